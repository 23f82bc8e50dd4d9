#!/usr/bin/python3
# An independent observer of the keyword list's change notifications: prints
# "READY" once subscribed on the session bus, then one JSON line for each
# notification, with the keywords that the preferences file (argv[1]) lists
# at the moment the notification arrives. Ends at "QZTestObserverStop" or
# after 60 seconds.
import json
import plistlib
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.String, str)):
        return str(value)
    if isinstance(value, (int, float)):
        return value
    return repr(value)


def listed():
    try:
        with open(sys.argv[1], "rb") as f:
            return [e.get("Keyword") for e in plistlib.load(f).get("CustomKeywords", [])]
    except Exception as error:  # a missing or damaged file is worth seeing as such
        return "unreadable: %s" % type(error).__name__


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()

    def received(name, sender, info):
        print(json.dumps({"name": str(name), "object": str(sender), "userInfo": plain(info),
                          "listed": listed()}, ensure_ascii=False), flush=True)
        if str(name) == "QZTestObserverStop":
            loop.quit()

    bus.add_signal_receiver(received, signal_name="Notification",
                            dbus_interface="org.qzkeywords.DistributedNotification1",
                            path="/org/qzkeywords/DistributedNotifications")
    print("READY", flush=True)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()


main()
