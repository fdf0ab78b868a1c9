#!/usr/bin/python3
"""A fake settings portal (org.freedesktop.portal.Desktop) on the bed's session bus.

It knows one setting, org.freedesktop.appearance color-scheme (0 no preference, the start
value; 1 prefer dark; 2 prefer light). Read answers it wrapped in one variant more, as the
real portal's Read does; ReadOne answers it plain. Control: SetColorScheme(u) changes it
and emits SettingChanged, as a desktop does when the user switches its style.
"""

import dbus
import dbus.service

import fakelib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"
NS, KEY = "org.freedesktop.appearance", "color-scheme"


class Settings(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self.log = log
        self.scheme = 0

    def value(self, ns, key):
        if ns != NS or key != KEY:
            raise dbus.exceptions.DBusException(
                f"{ns} {key} is not a setting here",
                name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.scheme)

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v", sender_keyword="sender")
    def Read(self, ns, key, sender=None):
        self.log.write("Read", ns=str(ns), key=str(key), sender=sender)
        return dbus.types.Variant(self.value(ns, key), variant_level=1)

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def ReadOne(self, ns, key):
        return self.value(ns, key)

    @dbus.service.signal(IFACE, signature="ssv")
    def SettingChanged(self, ns, key, value):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, settings):
        super().__init__(bus, fakelib.CONTROL_PATH)
        self.settings = settings

    @dbus.service.method(fakelib.CONTROL_IFACE, in_signature="u", out_signature="")
    def SetColorScheme(self, scheme):
        self.settings.scheme = int(scheme)
        self.settings.log.write("SetColorScheme", scheme=int(scheme))
        self.settings.SettingChanged(NS, KEY, dbus.UInt32(scheme))


def main():
    bus = fakelib.connect("DBUS_SESSION_BUS_ADDRESS")
    settings = Settings(bus, fakelib.Log("portal"))
    Control(bus, settings)
    fakelib.own_name(bus, NAME)
    fakelib.run(bus, "portal")


if __name__ == "__main__":
    main()
