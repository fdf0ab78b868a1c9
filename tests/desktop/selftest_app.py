#!/usr/bin/python3
"""A stand-in desktop app for bed_selftest.sh: a tray icon with a menu, a notification, a
logind delay inhibitor with PrepareForSleep handling, and a titled window. It writes what
happens to it as JSON lines into the file given as its argument."""

import json
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("AyatanaAppIndicator3", "0.1")
from gi.repository import AyatanaAppIndicator3 as AppIndicator  # noqa: E402
from gi.repository import Gio, GLib, Gtk  # noqa: E402

OUT = open(sys.argv[1], "a", encoding="utf-8")
WINDOW_TITLE = "Bed Selftest Window"


def note(event, **fields):
    OUT.write(json.dumps({"t": round(time.time(), 3), "event": event, **fields}) + "\n")
    OUT.flush()


class Tray:
    def __init__(self):
        self.clicks = 0
        self.menu = Gtk.Menu()
        self.status = Gtk.MenuItem(label="Show Status")
        self.status.connect("activate", self.on_status)
        self.pause = Gtk.CheckMenuItem.new_with_mnemonic("_Pause Sharing")
        self.pause.connect("toggled", lambda i: note("toggled", active=i.get_active()))
        off = Gtk.MenuItem(label="Unavailable")
        off.set_sensitive(False)
        for w in (self.status, Gtk.SeparatorMenuItem(), self.pause, off):
            self.menu.append(w)
        self.menu.show_all()
        self.ind = AppIndicator.Indicator.new(
            "deskbed-selftest", "dialog-information",
            AppIndicator.IndicatorCategory.APPLICATION_STATUS)
        self.ind.set_title("Bed Selftest")
        self.ind.set_status(AppIndicator.IndicatorStatus.ACTIVE)
        self.ind.set_menu(self.menu)

    def on_status(self, _item):
        # A label that changes after the menu was exported: the host must see the new one.
        self.clicks += 1
        self.status.set_label(f"Show Status ({self.clicks})")
        note("clicked", entry="status")


class Sleep:
    """Holds a delay inhibitor; lets it go on PrepareForSleep(true), takes it again after."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
        self.fd = -1
        self.bus.signal_subscribe("org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", "/org/freedesktop/login1", None,
                                  Gio.DBusSignalFlags.NONE, self.on_sleep)
        self.take()

    def take(self):
        ret, fds = self.bus.call_with_unix_fd_list_sync(
            "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "Inhibit",
            GLib.Variant("(ssss)", ("sleep", "deskbed-selftest", "testing the bed", "delay")),
            GLib.VariantType("(h)"), Gio.DBusCallFlags.NONE, -1, None, None)
        # The list keeps its own copy of the fd: take them all, or it is never released.
        self.fd = fds.steal_fds()[ret.unpack()[0]]
        note("inhibit-taken", fd=self.fd)

    def on_sleep(self, _conn, _sender, _path, _iface, _signal, params):
        going = params.unpack()[0]
        note("prepare-for-sleep", start=going)
        if going and self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
            note("inhibit-released")
        elif not going and self.fd < 0:
            self.take()


def notify():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.signal_subscribe("org.freedesktop.Notifications", "org.freedesktop.Notifications",
                         "ActionInvoked", "/org/freedesktop/Notifications", None,
                         Gio.DBusSignalFlags.NONE,
                         lambda *a: note("action", args=a[5].unpack()))
    ret = bus.call_sync(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        GLib.Variant("(susssasa{sv}i)", (
            "Bed Selftest", 0, "dialog-information", "Hello from the bed",
            "A body with <b>markup</b>", ["default", "Open"],
            {"urgency": GLib.Variant("y", 1),
             "desktop-entry": GLib.Variant("s", "deskbed-selftest")}, 5000)),
        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    note("notified", id=ret.unpack()[0])


def main():
    keep = (Tray(), Sleep())  # alive as long as the main loop runs
    notify()
    win = Gtk.Window(title=WINDOW_TITLE)
    win.set_default_size(420, 160)
    win.move(100, 100)
    label = Gtk.Label()
    label.set_markup('<span size="xx-large" weight="bold">Desktop bed is up</span>')
    win.add(label)
    win.connect("map-event", lambda *_a: note("window-mapped") or False)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    note("started", pid=os.getpid())
    Gtk.main()
    del keep


if __name__ == "__main__":
    main()
