# SPDX-License-Identifier: LGPL-2.1-or-later
"""SetX11Keyboard calls kept in flight by one client process, for the tests of callers before authorization
and for scripts/bench, which run it as another user.

    flood.py ADDRESS CONNECTIONS CALLS [again]

Opens CONNECTIONS connections to the bus at ADDRESS and sends CALLS calls on each, every call naming another
pair of layouts, so that a cache of the last few dozen answers none of them. Prints {"sent": true} once all
are out. Then, by default, prints each reply as a JSON line as it comes ({"call": [connection, number],
"reply": true}, or "error" and "message" in place of "reply") and ends once all are answered; with "again",
sends a new call in place of each one answered, prints nothing more and runs until it is killed.
"""

import json
import sys

from gi.repository import Gio, GLib

LAYOUTS = ("us", "de", "fr", "gb", "it", "es", "pl", "se", "no", "fi", "dk", "pt", "br", "ru", "cz", "sk", "hu",
           "ro", "tr", "ch", "be", "nl")


def layouts(n):
    """The n-th pair of two different layouts; they repeat only after 462 calls."""
    first = n % len(LAYOUTS)
    second = (first + 1 + n // len(LAYOUTS) % (len(LAYOUTS) - 1)) % len(LAYOUTS)
    return f"{LAYOUTS[first]},{LAYOUTS[second]}"


def main():
    address, connections, calls = sys.argv[1:4]
    again = sys.argv[4:] == ["again"]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    loop = GLib.MainLoop()
    state = {"left": int(connections) * int(calls), "sent": 0}

    def send(conn, number):
        args = GLib.Variant("(ssssbb)", (layouts(state["sent"]), "", "", "", False, True))
        state["sent"] += 1
        conn.call("org.ondrel.locale1", "/org/ondrel/locale1", "org.ondrel.locale1", "SetX11Keyboard", args,
                  None, Gio.DBusCallFlags.NONE, 60000, None, done, number)

    def done(conn, res, number):
        try:
            conn.call_finish(res)
            out = {"call": number, "reply": True}
        except GLib.Error as e:
            name = Gio.DBusError.get_remote_error(e)
            prefix = f"GDBus.Error:{name}: "
            message = e.message[len(prefix):] if e.message.startswith(prefix) else e.message
            out = {"call": number, "error": name, "message": message}
        if again:
            return send(conn, number)
        print(json.dumps(out), flush=True)
        state["left"] -= 1
        if state["left"] == 0:
            loop.quit()

    held = []
    for c in range(int(connections)):
        held.append(Gio.DBusConnection.new_for_address_sync(address, flags, None, None))
        for i in range(int(calls)):
            send(held[-1], (c, i))
    print(json.dumps({"sent": True}), flush=True)
    loop.run()


if __name__ == "__main__":
    main()
