#!/usr/bin/python3
"""A fake org.freedesktop.login1 Manager on the bed's private system bus.

Inhibit(what, who, why, mode) hands the caller the write end of a pipe and keeps the read
end: when every copy of the caller's fd is closed the read end hangs up and the
inhibitor counts as released. Checks the arguments as logind does (known "what" words,
mode block or delay, delay only for sleep/shutdown). Log: login1.jsonl.
Control: PrepareForSleep(b) emits the signal (and sets PreparingForSleep);
Inhibitors() -> JSON list with "held" and, once released, "released_at".
"""

import json
import os
import time

import dbus
import dbus.service
from gi.repository import GLib

import fakelib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
IFACE = "org.freedesktop.login1.Manager"
WHATS = {"shutdown", "sleep", "idle", "handle-power-key", "handle-suspend-key",
         "handle-hibernate-key", "handle-lid-switch", "handle-reboot-key"}


class Manager(fakelib.PropsObject):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self.bus = bus
        self.log = log
        self.inhibitors = []
        self.preparing = False

    def props(self, iface):
        if iface != IFACE:
            return {}
        held = [i for i in self.inhibitors if i["held"]]
        joined = lambda mode: ":".join(sorted({w for i in held if i["mode"] == mode
                                               for w in i["what"].split(":")}))
        return {
            "PreparingForSleep": dbus.Boolean(self.preparing),
            "PreparingForShutdown": dbus.Boolean(False),
            "InhibitDelayMaxUSec": dbus.UInt64(5000000),
            "BlockInhibited": dbus.String(joined("block")),
            "DelayInhibited": dbus.String(joined("delay")),
        }

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="h", sender_keyword="sender")
    def Inhibit(self, what, who, why, mode, sender=None):
        words = str(what).split(":")
        self.log.write("Inhibit", what=str(what), who=str(who), why=str(why), mode=str(mode),
                       sender=sender)
        if not what or any(w not in WHATS for w in words):
            raise fakelib.invalid_args(f"invalid what specification {what}")
        if mode not in ("block", "delay"):
            raise fakelib.invalid_args(f"invalid mode specification {mode}")
        if mode == "delay" and any(w not in ("sleep", "shutdown") for w in words):
            raise fakelib.invalid_args("delay inhibitors only make sense for shutdown and sleep")
        try:
            pid = int(self.bus.call_blocking(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", "s", (sender,)))
        except dbus.exceptions.DBusException:
            pid = None
        r, w = os.pipe()
        inh = {"id": len(self.inhibitors) + 1, "what": str(what), "who": str(who),
               "why": str(why), "mode": str(mode), "sender": sender, "pid": pid,
               "held": True, "taken_at": round(time.time(), 3)}
        self.inhibitors.append(inh)
        GLib.io_add_watch(r, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                          self._watch, inh)
        fd = dbus.types.UnixFd(w)  # holds its own copy until the reply is sent
        os.close(w)
        return fd

    def _watch(self, r, cond, inh):
        if cond & GLib.IO_IN and not cond & GLib.IO_HUP:
            if os.read(r, 4096):
                return True
        os.close(r)
        inh["held"] = False
        inh["released_at"] = round(time.time(), 3)
        self.log.write("Released", id=inh["id"], what=inh["what"], who=inh["who"],
                       mode=inh["mode"])
        return False

    @dbus.service.method(IFACE, in_signature="", out_signature="a(ssssuu)")
    def ListInhibitors(self):
        return dbus.Array([(i["what"], i["who"], i["why"], i["mode"], dbus.UInt32(0),
                            dbus.UInt32(i["pid"] or 0))
                           for i in self.inhibitors if i["held"]], signature="(ssssuu)")

    @dbus.service.signal(IFACE, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.signal(IFACE, signature="b")
    def PrepareForShutdown(self, start):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, manager):
        super().__init__(bus, fakelib.CONTROL_PATH)
        self.m = manager

    @dbus.service.method(fakelib.CONTROL_IFACE, in_signature="b", out_signature="")
    def PrepareForSleep(self, start):
        m = self.m
        m.preparing = bool(start)
        held = [i["id"] for i in m.inhibitors if i["held"] and i["mode"] == "delay"
                and "sleep" in i["what"].split(":")]
        m.log.write("PrepareForSleep", start=bool(start), delay_inhibitors_held=held)
        m.PrepareForSleep(dbus.Boolean(start))
        m.PropertiesChanged(IFACE, {"PreparingForSleep": dbus.Boolean(start)}, [])

    @dbus.service.method(fakelib.CONTROL_IFACE, in_signature="", out_signature="s")
    def Inhibitors(self):
        return json.dumps(self.m.inhibitors)


def main():
    bus = fakelib.connect("DBUS_SYSTEM_BUS_ADDRESS")
    manager = Manager(bus, fakelib.Log("login1"))
    Control(bus, manager)
    fakelib.own_name(bus, NAME)
    fakelib.run(bus, "login1")


if __name__ == "__main__":
    main()
