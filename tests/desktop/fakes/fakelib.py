"""What the bed's fake desktop services share: the bus connection, the JSON log, the
control interface's names, and a main loop that ends on SIGTERM or when the bus goes.

Every fake takes its bus address from the environment variable the bed names (never a
default bus), owns one well-known name, writes DIR/NAME.ready once it has it, and logs
what it sees as one JSON object a line into DIR/log/NAME.jsonl.
"""

import json
import os
import signal
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

# The bed's own interface on every fake, at CONTROL_PATH, for ctl.py.
CONTROL_IFACE = "test.deskbed.Control"
CONTROL_PATH = "/test/deskbed/Control"


def die(msg):
    print(f"{os.path.basename(sys.argv[0])}: {msg}", file=sys.stderr)
    sys.exit(1)


def bed_dir():
    d = os.environ.get("DESK_DIR")
    if not d or not os.path.isdir(d):
        die("DESK_DIR is not set to the bed's directory")
    return d


def connect(env_var):
    """A connection to the bus whose address is in env_var; unix sockets only."""
    addr = os.environ.get(env_var, "")
    if not addr.startswith("unix:"):
        die(f"{env_var} must be a unix: address of the bed's bus, is {addr!r}")
    DBusGMainLoop(set_as_default=True)
    return dbus.bus.BusConnection(addr)


def own_name(bus, name):
    flags = dbus.bus.NAME_FLAG_DO_NOT_QUEUE
    if bus.request_name(name, flags) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        die(f"could not own {name}")


class Log:
    def __init__(self, name):
        os.makedirs(os.path.join(bed_dir(), "log"), exist_ok=True)
        self.path = os.path.join(bed_dir(), "log", name + ".jsonl")
        self.f = open(self.path, "a", encoding="utf-8")

    def write(self, event, **fields):
        rec = {"t": round(time.time(), 3), "event": event}
        rec.update(fields)
        self.f.write(json.dumps(rec, sort_keys=False) + "\n")
        self.f.flush()


def plain(v):
    """A D-Bus value as plain JSON-able python (None for what has no simple form)."""
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                      dbus.UInt32, dbus.UInt64)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(v)
    if isinstance(v, dbus.types.UnixFd):
        return "<fd>"
    if isinstance(v, (dbus.Array, list)):
        if getattr(v, "signature", None) == "y":
            return f"<{len(v)} bytes>"
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Struct, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    return v


def run(bus, name):
    """Marks the fake ready and runs until SIGTERM/SIGINT or the bus disconnects."""
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    bus.call_on_disconnection(lambda _conn: loop.quit())
    ready = os.path.join(bed_dir(), name + ".ready")
    with open(ready, "w") as f:
        f.write(f"{os.getpid()}\n")
    loop.run()


class PropsObject(dbus.service.Object):
    """An object whose org.freedesktop.DBus.Properties are served from props(iface), a
    dict of already-typed D-Bus values; all read-only."""

    def props(self, iface):
        return {}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        p = self.props(iface)
        if prop not in p:
            raise dbus.exceptions.DBusException(
                f"no property {iface}.{prop}", name="org.freedesktop.DBus.Error.UnknownProperty")
        return p[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return dbus.Dictionary(self.props(iface), signature="sv")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
    def Set(self, iface, prop, value):
        raise dbus.exceptions.DBusException(
            f"{iface}.{prop} is read-only", name="org.freedesktop.DBus.Error.PropertyReadOnly")

    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


def invalid_args(msg):
    return dbus.exceptions.DBusException(msg, name="org.freedesktop.DBus.Error.InvalidArgs")
