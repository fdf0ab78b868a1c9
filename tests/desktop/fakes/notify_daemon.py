#!/usr/bin/python3
"""A fake org.freedesktop.Notifications server on the bed's session bus.

Notify returns 1, 2, ... (or replaces_id when that one is still open) and logs each call
as one line of notifications.jsonl (event "Notify"); hints are logged with simple values,
others as "<SIGNATURE>". CloseNotification is logged too. Control: InvokeAction(id, key)
and Close(id, reason) make the server send ActionInvoked/NotificationClosed as a user
would cause them.
"""

import dbus
import dbus.service

import fakelib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
CAPS = ["actions", "body", "body-markup", "icon-static", "persistence"]


def simple_hint(v):
    if isinstance(v, (dbus.Boolean, dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64,
                      dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Double, dbus.String,
                      dbus.ObjectPath)):
        return fakelib.plain(v)
    sig = getattr(v, "signature", None)
    if isinstance(v, dbus.Struct):
        return "<struct>"
    return f"<a{sig}>" if sig else f"<{type(v).__name__}>"


class Server(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self.log = log
        self.next_id = 1
        self.open = set()

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
               expire_timeout, sender=None):
        if replaces_id and int(replaces_id) in self.open:
            nid = int(replaces_id)
        else:
            nid = self.next_id
            self.next_id += 1
        self.open.add(nid)
        self.log.write("Notify", id=nid, sender=sender, app_name=str(app_name),
                       replaces_id=int(replaces_id), app_icon=str(app_icon),
                       summary=str(summary), body=str(body), actions=[str(a) for a in actions],
                       hints={str(k): simple_hint(v) for k, v in hints.items()},
                       expire_timeout=int(expire_timeout))
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u", out_signature="", sender_keyword="sender")
    def CloseNotification(self, nid, sender=None):
        self.log.write("CloseNotification", id=int(nid), sender=sender)
        self.close(int(nid), 3)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(CAPS, signature="s")

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("deskbed-notifications", "deskbed", "1.0", "1.2")

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    def close(self, nid, reason):
        if nid in self.open:
            self.open.discard(nid)
            self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(reason))


class Control(dbus.service.Object):
    def __init__(self, bus, server):
        super().__init__(bus, fakelib.CONTROL_PATH)
        self.server = server

    @dbus.service.method(fakelib.CONTROL_IFACE, in_signature="us", out_signature="")
    def InvokeAction(self, nid, key):
        if int(nid) not in self.server.open:
            raise fakelib.invalid_args(f"notification {nid} is not open")
        self.server.log.write("ActionInvoked", id=int(nid), key=str(key))
        self.server.ActionInvoked(dbus.UInt32(nid), key)
        self.server.close(int(nid), 2)

    @dbus.service.method(fakelib.CONTROL_IFACE, in_signature="uu", out_signature="")
    def Close(self, nid, reason):
        if int(nid) not in self.server.open:
            raise fakelib.invalid_args(f"notification {nid} is not open")
        self.server.log.write("Closed", id=int(nid), reason=int(reason))
        self.server.close(int(nid), int(reason))


def main():
    bus = fakelib.connect("DBUS_SESSION_BUS_ADDRESS")
    server = Server(bus, fakelib.Log("notifications"))
    Control(bus, server)
    fakelib.own_name(bus, NAME)
    fakelib.run(bus, "notify_daemon")


if __name__ == "__main__":
    main()
