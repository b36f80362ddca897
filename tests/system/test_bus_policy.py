# SPDX-License-Identifier: LGPL-2.1-or-later
"""The shipped bus policy on a bus that denies by default: who may own the name, read, call and set."""

import pytest
from gi.repository import GLib

from conftest import BUS_NAME, LOCALE_IFACE, LOCALE_PATH, LOG_IFACE, LOG_PATH, NOBODY, PROPERTIES_IFACE, BusError

ROOT = 0
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
PEER = "org.freedesktop.DBus.Peer"

# (path, interface, member, signature, args): what a client sends to org.ondrel.locale1.
CALLS = {
    "Get Locale": (LOCALE_PATH, PROPERTIES_IFACE, "Get", "ss", (LOCALE_IFACE, "Locale")),
    "GetAll locale1": (LOCALE_PATH, PROPERTIES_IFACE, "GetAll", "s", (LOCALE_IFACE,)),
    "Get LogLevel": (LOG_PATH, PROPERTIES_IFACE, "Get", "ss", (LOG_IFACE, "LogLevel")),
    "GetAll LogControl1": (LOG_PATH, PROPERTIES_IFACE, "GetAll", "s", (LOG_IFACE,)),
    "Introspect": (LOCALE_PATH, INTROSPECTABLE, "Introspect", "", ()),
    "Ping": (LOCALE_PATH, PEER, "Ping", "", ()),
    # Refused by the daemon's own checks before polkit is asked; the bus must let them through.
    "SetLocale": (LOCALE_PATH, LOCALE_IFACE, "SetLocale", "asb", (["NOT_A_VARIABLE=x"], False)),
    "SetVConsoleKeyboard": (LOCALE_PATH, LOCALE_IFACE, "SetVConsoleKeyboard", "ssbb", ("../x", "", False, False)),
    "SetX11Keyboard": (LOCALE_PATH, LOCALE_IFACE, "SetX11Keyboard", "ssssbb",
                       ("us\n", "", "", "", False, False)),
    "Set LogLevel": (LOG_PATH, PROPERTIES_IFACE, "Set", "ssv", (LOG_IFACE, "LogLevel", GLib.Variant("s", "info"))),
    "Set Locale": (LOCALE_PATH, PROPERTIES_IFACE, "Set", "ssv",
                   (LOCALE_IFACE, "Locale", GLib.Variant("as", ["LANG=C"]))),
    "unnamed method": (LOCALE_PATH, LOCALE_IFACE, "Reboot", "", ()),
    "unnamed interface": (LOCALE_PATH, "org.ondrel.Other1", "Get", "", ()),
    "ObjectManager": (LOCALE_PATH, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", "", ()),
}

# Whatever the caller, the bus passes these; the daemon answers them.
OPEN_TO_ALL = ["Get Locale", "GetAll locale1", "Get LogLevel", "GetAll LogControl1", "Introspect", "Ping",
               "SetLocale", "SetVConsoleKeyboard", "SetX11Keyboard"]
ROOT_ONLY = ["Set LogLevel", "Set Locale", "unnamed method", "unnamed interface", "ObjectManager"]

TABLE = ([(ROOT, name, True) for name in OPEN_TO_ALL + ROOT_ONLY]
         + [(NOBODY, name, True) for name in OPEN_TO_ALL]
         + [(NOBODY, name, False) for name in ROOT_ONLY])


def refused_by_bus(error):
    # The daemon answers AccessDenied too (polkit); only the bus's own refusal names the rules.
    return error.name == "org.freedesktop.DBus.Error.AccessDenied" and error.message.startswith(
        "Rejected send message")


# One daemon for the whole table: a daemon per row would cost more than the rows.
def test_policy_decides_who_may_send_what(start_daemon):
    d = start_daemon(log_level=None)
    wrong = []
    for uid, call, allowed in TABLE:
        path, interface, member, signature, args = CALLS[call]
        try:
            d.bus.call(BUS_NAME, path, interface, member, *args, uid=None if uid == ROOT else uid,
                       signature=signature)
            passed = True
        except BusError as e:
            passed = not refused_by_bus(e)
        if passed != allowed:
            wrong.append(f"uid {uid} {call}: {'passed' if passed else 'refused by the bus'}")
    assert wrong == []


def test_only_root_sets_log_level(start_daemon):
    d = start_daemon(log_level=None)
    with pytest.raises(BusError) as e:
        d.set("LogLevel", "debug", uid=NOBODY)
    assert refused_by_bus(e.value)
    assert d.get("LogLevel", path=LOG_PATH, interface=LOG_IFACE) == "info"
    d.set("LogLevel", "debug")
    assert d.get("LogLevel", path=LOG_PATH, interface=LOG_IFACE) == "debug"


def test_only_root_owns_the_name(system_bus):
    def request_name(uid):
        return system_bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", BUS_NAME, 0, uid=uid, signature="su")
    assert not system_bus.name_has_owner(BUS_NAME)
    with pytest.raises(BusError) as e:
        request_name(NOBODY)
    assert e.value.name == "org.freedesktop.DBus.Error.AccessDenied"
    # DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    assert request_name(None) == 1
    system_bus.bus_call("ReleaseName", BUS_NAME, signature="s")
