#!/usr/bin/python3
"""A fake org.kde.StatusNotifierWatcher on the bed's session bus.

Items register with RegisterStatusNotifierItem(service): an object path (what
libayatana-appindicator sends; the bus name is then the caller's) or a bus name (the item
is then at /StatusNotifierItem). A host is always said to be there. An item goes when
its bus name loses its owner. Log: tray.jsonl. Control: Items() -> JSON list.
"""

import json
import time

import dbus
import dbus.service

import fakelib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
IFACE = "org.kde.StatusNotifierWatcher"


class Watcher(fakelib.PropsObject):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self.bus = bus
        self.log = log
        self.items = []  # dicts: service, bus_name, path, registered_at
        self.hosts = []
        bus.add_signal_receiver(self._owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus", "org.freedesktop.DBus",
                                "/org/freedesktop/DBus")

    def props(self, iface):
        if iface != IFACE:
            return {}
        return {
            "RegisteredStatusNotifierItems": dbus.Array(
                [i["service"] for i in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            bus_name, path = sender, str(service)
        else:
            bus_name, path = str(service), "/StatusNotifierItem"
        full = bus_name + path
        self.log.write("RegisterStatusNotifierItem", arg=str(service), sender=sender,
                       bus_name=bus_name, path=path)
        if any(i["service"] == full for i in self.items):
            return
        self.items.append({"service": full, "bus_name": bus_name, "path": path,
                           "sender": sender, "registered_at": round(time.time(), 3)})
        self.StatusNotifierItemRegistered(full)

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierHost(self, service, sender=None):
        self.log.write("RegisterStatusNotifierHost", arg=str(service), sender=sender)
        self.hosts.append(str(service))
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _owner_changed(self, name, old, new):
        if new:
            return
        for item in [i for i in self.items if i["bus_name"] == name or i["sender"] == name]:
            self.items.remove(item)
            self.log.write("ItemGone", service=item["service"])
            self.StatusNotifierItemUnregistered(item["service"])


class Control(dbus.service.Object):
    def __init__(self, bus, watcher):
        super().__init__(bus, fakelib.CONTROL_PATH)
        self.watcher = watcher

    @dbus.service.method(fakelib.CONTROL_IFACE, in_signature="", out_signature="s")
    def Items(self):
        return json.dumps(self.watcher.items)


def main():
    bus = fakelib.connect("DBUS_SESSION_BUS_ADDRESS")
    log = fakelib.Log("tray")
    watcher = Watcher(bus, log)
    Control(bus, watcher)
    fakelib.own_name(bus, NAME)
    fakelib.run(bus, "sni_watcher")


if __name__ == "__main__":
    main()
