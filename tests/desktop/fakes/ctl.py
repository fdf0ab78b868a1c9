#!/usr/bin/python3
"""The bed's side of the fakes: what a tray host, a user and the OS would do, for bed.sh.

  ctl.py items                      registered tray items with their properties (JSON list)
  ctl.py menu [ITEM]                the item's menu entries, after AboutToShow (JSON list)
  ctl.py click PREFIX [ITEM]        sends "clicked" to the first entry whose label starts so
  ctl.py notifications              the Notify calls so far, one JSON object a line
  ctl.py notify-action ID KEY       the user picks action KEY of notification ID
  ctl.py notify-close ID [REASON]   notification ID closes (reason 2: dismissed by the user)
  ctl.py sleep true|false           PrepareForSleep(true|false)
  ctl.py inhibitors                 logind inhibitors taken so far (JSON list, "held")
  ctl.py color-scheme 0|1|2         the desktop's style: no preference, dark, light

ITEM picks a tray item by its Id property, bus name or "busname/path"; the first one
registered otherwise. Errors go to stderr with exit status 1.
"""

import json
import os
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

import fakelib

SNI = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
ITEM_PROPS = ["Id", "Category", "Title", "Status", "IconName", "IconThemePath",
              "AttentionIconName", "ToolTip", "Menu", "ItemIsMenu", "XAyatanaLabel"]
# After AboutToShow, wait for the menu's update signals to settle: QUIET without one,
# at most SETTLE in all.
QUIET, SETTLE = 0.15, 2.0


class Fail(Exception):
    pass


def session():
    return fakelib.connect("DBUS_SESSION_BUS_ADDRESS")


def control(bus, name, method, *args):
    try:
        obj = bus.get_object(name, fakelib.CONTROL_PATH, introspect=False)
        return obj.get_dbus_method(method, fakelib.CONTROL_IFACE)(*args)
    except dbus.exceptions.DBusException as e:
        raise Fail(f"{name}: {e.get_dbus_message() or e.get_dbus_name()}")


def items(bus):
    out = []
    for item in json.loads(control(bus, "org.kde.StatusNotifierWatcher", "Items")):
        try:
            obj = bus.get_object(item["bus_name"], item["path"], introspect=False)
            props = obj.GetAll(SNI, dbus_interface=dbus.PROPERTIES_IFACE)
            for k in ITEM_PROPS:
                if k in props:
                    item[k] = fakelib.plain(props[k])
        except dbus.exceptions.DBusException as e:
            item["error"] = e.get_dbus_message() or e.get_dbus_name()
        out.append(item)
    return out


def pick(bus, which):
    all_items = items(bus)
    for item in all_items:
        if which in (None, item.get("Id"), item["bus_name"], item["service"]):
            if "Menu" not in item:
                raise Fail(f"tray item {item['service']} has no Menu property "
                           f"({item.get('error', 'not exported')})")
            return item
    raise Fail("no tray item registered" if not all_items else f"no tray item {which!r}")


def shown_label(raw):
    """The label as a host shows it: "__" is "_", any other "_" marks the access key."""
    return raw.replace("__", "\0").replace("_", "").replace("\0", "_")


def flatten(node, parent, out):
    for child in node[2]:
        cid, props, _ = child
        p = {str(k): fakelib.plain(v) for k, v in props.items()}
        out.append({
            "id": int(cid),
            "label": shown_label(p.get("label", "")),
            "enabled": p.get("enabled", True),
            "visible": p.get("visible", True),
            "type": p.get("type", "standard"),
            "toggle_type": p.get("toggle-type", ""),
            "toggle_state": p.get("toggle-state", -1),
            "submenu": p.get("children-display") == "submenu",
            "parent": parent,
        })
        flatten(child, int(cid), out)
    return out


def about_to_show(bus, menu, item, entry_id):
    """AboutToShow(entry_id) as a host sends before it opens a menu, then waits until the
    layout/property signals it may cause have settled."""
    seen = [time.monotonic()]
    touch = lambda *_a: seen.__setitem__(0, time.monotonic())
    matches = [bus.add_signal_receiver(touch, sig, MENU, item["bus_name"], item["Menu"])
               for sig in ("LayoutUpdated", "ItemsPropertiesUpdated")]
    try:
        menu.AboutToShow(dbus.Int32(entry_id), dbus_interface=MENU)
    except dbus.exceptions.DBusException:
        pass  # servers may refuse AboutToShow for entries without children
    start = seen[0] = time.monotonic()
    ctx = GLib.MainContext.default()
    while time.monotonic() - start < SETTLE and time.monotonic() - seen[0] < QUIET:
        ctx.iteration(False) or time.sleep(0.01)
    for m in matches:
        m.remove()


def menu_entries(bus, which, show=True):
    item = pick(bus, which)
    menu = bus.get_object(item["bus_name"], item["Menu"], introspect=False)
    try:
        if show:
            about_to_show(bus, menu, item, 0)
        _rev, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], "s"),
                                      dbus_interface=MENU)
    except dbus.exceptions.DBusException as e:
        raise Fail(f"reading the menu of {item['service']}: {e.get_dbus_message()}")
    return item, menu, flatten(layout, 0, [])


def click(bus, prefix, which):
    item, menu, entries = menu_entries(bus, which)
    for e in entries:
        if e["type"] != "separator" and e["label"].startswith(prefix):
            break
    else:
        raise Fail(f"no menu entry starts with {prefix!r}; labels: "
                   + json.dumps([e["label"] for e in entries]))
    if not (e["enabled"] and e["visible"]):
        raise Fail(f"menu entry {e['label']!r} is not clickable: {json.dumps(e)}")
    if e["parent"]:
        about_to_show(bus, menu, item, e["parent"])
    menu.Event(dbus.Int32(e["id"]), "clicked", dbus.Int32(0, variant_level=1),
               dbus.UInt32(int(time.time()) & 0xFFFFFFFF), dbus_interface=MENU)
    return e


def notifications():
    path = os.path.join(fakelib.bed_dir(), "log", "notifications.jsonl")
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as f:
        for line in f:
            if json.loads(line).get("event") == "Notify":
                sys.stdout.write(line)


def main(argv):
    DBusGMainLoop(set_as_default=True)
    cmd, args = (argv[0], argv[1:]) if argv else ("", [])
    if cmd == "items":
        print(json.dumps(items(session()), indent=1))
    elif cmd == "menu":
        print(json.dumps(menu_entries(session(), args[0] if args else None)[2], indent=1))
    elif cmd == "click" and args:
        print(json.dumps(click(session(), args[0], args[1] if len(args) > 1 else None)))
    elif cmd == "notifications":
        notifications()
    elif cmd == "notify-action" and len(args) == 2:
        control(session(), "org.freedesktop.Notifications", "InvokeAction",
                dbus.UInt32(int(args[0])), args[1])
    elif cmd == "notify-close" and args:
        control(session(), "org.freedesktop.Notifications", "Close",
                dbus.UInt32(int(args[0])), dbus.UInt32(int(args[1]) if len(args) > 1 else 2))
    elif cmd == "sleep" and args and args[0] in ("true", "false"):
        control(fakelib.connect("DBUS_SYSTEM_BUS_ADDRESS"), "org.freedesktop.login1",
                "PrepareForSleep", dbus.Boolean(args[0] == "true"))
    elif cmd == "inhibitors":
        sysbus = fakelib.connect("DBUS_SYSTEM_BUS_ADDRESS")
        print(json.dumps(json.loads(control(sysbus, "org.freedesktop.login1", "Inhibitors")),
                         indent=1))
    elif cmd == "color-scheme" and args and args[0] in ("0", "1", "2"):
        control(session(), "org.freedesktop.portal.Desktop", "SetColorScheme",
                dbus.UInt32(int(args[0])))
    else:
        raise Fail("usage: see the top of ctl.py")


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Fail as e:
        print(f"ctl.py: {e}", file=sys.stderr)
        sys.exit(1)
