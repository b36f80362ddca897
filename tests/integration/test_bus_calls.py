# SPDX-License-Identifier: LGPL-2.1-or-later
"""Calls as any D-Bus client may send them: without an interface field, to what does not exist, with
arguments of the wrong type."""

import pytest
from gi.repository import Gio, GLib

from conftest import (BUS_NAME, CALL_TIMEOUT_MS, LOCALE_IFACE, LOCALE_PATH, LOG_IFACE, LOG_PATH, PROPERTIES_IFACE,
                      BusError)

INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
PEER = "org.freedesktop.DBus.Peer"
NOWHERE = "/org/ondrel/nowhere"

LOCALE_CONF = "LANG=C.UTF-8\n"
LOCALE = ["LANG=C.UTF-8"]
PROPERTY_NAMES = {"Locale", "X11Layout", "X11Model", "X11Variant", "X11Options", "VConsoleKeymap",
                  "VConsoleKeymapToggle"}


def send(bus, path, interface, member, signature="", args=()):
    """The call exactly as given (interface None: no interface field); the reply's values, or BusError."""
    message = Gio.DBusMessage.new_method_call(BUS_NAME, path, interface, member)
    if signature:
        message.set_body(GLib.Variant(f"({signature})", tuple(args)))
    reply, _ = bus.conn.send_message_with_reply_sync(message, Gio.DBusSendMessageFlags.NONE, CALL_TIMEOUT_MS, None)
    if reply.get_message_type() == Gio.DBusMessageType.ERROR:
        raise BusError(reply.get_error_name(), reply.get_body().unpack()[0])
    body = reply.get_body()
    return body.unpack() if body is not None else ()


def refused(name, message):
    """The error a call must get; a message of None is GDBus's own text."""
    return BusError("org.freedesktop.DBus.Error." + name, message)


def has(text):
    return lambda reply: text in reply[0]


# (id, path, interface, member, signature, args, want): want is the reply's values, a check of them, or
# the error.
CASES = [
    # No interface field: the one interface of the object with that member.
    ("no interface, own method", LOCALE_PATH, None, "SetLocale", "asb", (LOCALE, False), ()),
    ("no interface, Get", LOCALE_PATH, None, "Get", "ss", (LOCALE_IFACE, "Locale"), (LOCALE,)),
    ("no interface, GetAll", LOCALE_PATH, None, "GetAll", "s", (LOCALE_IFACE,),
     lambda reply: set(reply[0]) == PROPERTY_NAMES),
    ("no interface, Introspect", LOCALE_PATH, None, "Introspect", "", (),
     has('<interface name="org.ondrel.locale1">')),
    ("no interface, Ping", LOCALE_PATH, None, "Ping", "", (), ()),
    ("no interface, Set", LOG_PATH, None, "Set", "ssv", (LOG_IFACE, "SyslogIdentifier", GLib.Variant("s", "x")),
     refused("PropertyReadOnly", "Property SyslogIdentifier is read-only.")),
    ("no interface, above the objects", "/org/ondrel", None, "Introspect", "", (), has('<node name="locale1"/>')),
    ("no interface, unknown member", LOCALE_PATH, None, "Bogus", "", (),
     refused("UnknownMethod", "Object /org/ondrel/locale1 has no method Bogus.")),
    ("no interface, another object's method", LOG_PATH, None, "SetLocale", "asb", (LOCALE, False),
     refused("UnknownMethod", "Object /org/ondrel/LogControl1 has no method SetLocale.")),
    ("no interface, unknown object", NOWHERE, None, "SetLocale", "asb", (LOCALE, False),
     refused("UnknownObject", f"Unknown object {NOWHERE}.")),

    # Objects
    ("unknown object", NOWHERE, LOCALE_IFACE, "SetLocale", "asb", (LOCALE, False),
     refused("UnknownObject", f"Unknown object {NOWHERE}.")),
    ("unknown object, Introspect", NOWHERE, INTROSPECTABLE, "Introspect", "", (),
     refused("UnknownObject", f"Unknown object {NOWHERE}.")),
    ("unknown object, Get", NOWHERE, PROPERTIES_IFACE, "Get", "ss", (LOCALE_IFACE, "Locale"),
     refused("UnknownObject", f"Unknown object {NOWHERE}.")),
    ("a path that only starts like an object", "/org/ondrel/locale", LOCALE_IFACE, "SetLocale", "asb",
     (LOCALE, False), refused("UnknownObject", "Unknown object /org/ondrel/locale.")),
    ("Ping on any path", NOWHERE, PEER, "Ping", "", (), ()),

    # Interfaces and methods
    ("unknown interface", LOCALE_PATH, "org.ondrel.Bogus", "SetLocale", "asb", (LOCALE, False),
     refused("UnknownInterface", "Object /org/ondrel/locale1 has no interface org.ondrel.Bogus.")),
    ("another object's interface", LOG_PATH, LOCALE_IFACE, "SetLocale", "asb", (LOCALE, False),
     refused("UnknownInterface", "Object /org/ondrel/LogControl1 has no interface org.ondrel.locale1.")),
    ("properties above the objects", "/org/ondrel", PROPERTIES_IFACE, "GetAll", "s", (LOCALE_IFACE,),
     refused("UnknownInterface", "Object /org/ondrel has no interface org.freedesktop.DBus.Properties.")),
    ("unknown method", LOCALE_PATH, LOCALE_IFACE, "Bogus", "", (),
     refused("UnknownMethod", "Interface org.ondrel.locale1 has no method Bogus.")),
    ("unknown standard method", LOCALE_PATH, PROPERTIES_IFACE, "Bogus", "", (),
     refused("UnknownMethod", "Interface org.freedesktop.DBus.Properties has no method Bogus.")),

    # Properties
    ("Get, unknown interface", LOCALE_PATH, PROPERTIES_IFACE, "Get", "ss", ("org.ondrel.Bogus", "Locale"),
     refused("UnknownInterface", "Object /org/ondrel/locale1 has no interface org.ondrel.Bogus.")),
    ("Get, unknown property", LOCALE_PATH, PROPERTIES_IFACE, "Get", "ss", (LOCALE_IFACE, "Bogus"),
     refused("UnknownProperty", "Object /org/ondrel/locale1 has no property Bogus.")),
    ("Get, property of a standard interface", LOCALE_PATH, PROPERTIES_IFACE, "Get", "ss", (PEER, "Locale"),
     refused("UnknownProperty", "Object /org/ondrel/locale1 has no property Locale.")),
    ("Get, empty interface", LOCALE_PATH, PROPERTIES_IFACE, "Get", "ss", ("", "Locale"), (LOCALE,)),
    ("GetAll, unknown interface", LOCALE_PATH, PROPERTIES_IFACE, "GetAll", "s", ("org.ondrel.Bogus",),
     refused("UnknownInterface", "Object /org/ondrel/locale1 has no interface org.ondrel.Bogus.")),
    ("GetAll, a standard interface", LOCALE_PATH, PROPERTIES_IFACE, "GetAll", "s", (PEER,), ({},)),
    ("GetAll, empty interface", LOCALE_PATH, PROPERTIES_IFACE, "GetAll", "s", ("",),
     lambda reply: set(reply[0]) == PROPERTY_NAMES),
    ("Set, read-only", LOCALE_PATH, PROPERTIES_IFACE, "Set", "ssv", (LOCALE_IFACE, "Locale", GLib.Variant("as", [])),
     refused("PropertyReadOnly", "Property Locale is read-only.")),
    ("Set, unknown property", LOCALE_PATH, PROPERTIES_IFACE, "Set", "ssv",
     (LOCALE_IFACE, "Bogus", GLib.Variant("s", "")),
     refused("UnknownProperty", "Object /org/ondrel/locale1 has no property Bogus.")),
    ("Set, empty interface, read-only", LOG_PATH, PROPERTIES_IFACE, "Set", "ssv",
     ("", "SyslogIdentifier", GLib.Variant("s", "x")),
     refused("PropertyReadOnly", "Property SyslogIdentifier is read-only.")),
    ("Set, value of the wrong type", LOG_PATH, PROPERTIES_IFACE, "Set", "ssv",
     (LOG_IFACE, "LogLevel", GLib.Variant("i", 7)), refused("InvalidArgs", None)),

    # Argument types
    ("own method, wrong arguments", LOCALE_PATH, LOCALE_IFACE, "SetLocale", "s", ("LANG=C",),
     refused("InvalidArgs", None)),
    ("Get, wrong arguments", LOCALE_PATH, PROPERTIES_IFACE, "Get", "s", ("Locale",),
     refused("InvalidArgs", "Method Get takes arguments (ss), not (s).")),
    ("Introspect, wrong arguments", LOCALE_PATH, INTROSPECTABLE, "Introspect", "s", ("x",),
     refused("InvalidArgs", "Method Introspect takes arguments (), not (s).")),
    ("Ping, wrong arguments", LOCALE_PATH, PEER, "Ping", "b", (True,),
     refused("InvalidArgs", "Method Ping takes arguments (), not (b).")),
]


@pytest.mark.parametrize("path,interface,member,signature,args,want", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_a_call_reaches_its_member_or_gets_the_standard_error(sandbox, daemon, system_bus, path, interface, member,
                                                              signature, args, want):
    sandbox.write("etc/locale.conf", LOCALE_CONF)
    if isinstance(want, BusError):
        with pytest.raises(BusError) as e:
            send(system_bus, path, interface, member, signature, args)
        assert e.value.name == want.name
        if want.message is not None:
            assert e.value.message == want.message
    else:
        reply = send(system_bus, path, interface, member, signature, args)
        assert want(reply) if callable(want) else reply == want
    # Whatever the call, nothing changed.
    assert sandbox.read("etc/locale.conf") == LOCALE_CONF
    assert daemon.get("Locale") == LOCALE
    assert daemon.get("LogLevel", interface=LOG_IFACE, path=LOG_PATH) == "debug"
    assert daemon.running()
