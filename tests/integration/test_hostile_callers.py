# SPDX-License-Identifier: LGPL-2.1-or-later
"""Unprivileged callers before authorization: what their arguments may make the daemon open, how long
they may keep it busy, how much they may make it log, and how many polkit checks they may hold."""

import json
import os
import pwd
import select
import subprocess
import time

import pytest

from conftest import BUS_NAME, LOCALE_IFACE, LOCALE_PATH, NOBODY, BusError, wait_until
from x11_keyboard import INVALID_DATA, NOT_COMPILED, X11_CONF, set_x11, x11_file

INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
FAILED = "org.freedesktop.DBus.Error.Failed"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
TOO_MANY = "Too many pending authorization requests"

# The daemon's limits on pending authorization checks: per caller connection, per uid, in all.
PENDING_PER_CALLER = 8
PENDING_PER_UID = 16
PENDING_TOTAL = 64

# The longest value SetX11Keyboard takes: longer than any real list of XKB names.
X11_VALUE_LIMIT = 1024


# Enough to climb from any XKB directory to /.
TO_ROOT = "../" * 16


def just_too_long(name):
    """A list of plain names, one byte or a few longer than SetX11Keyboard takes."""
    return ",".join([name] * (X11_VALUE_LIMIT // (len(name) + 1) + 1))


# Names that a rules file would turn into a path or an include statement.
PATH_LIKE = [
    ("layout", "../../../../../../../etc/shadow"),
    ("layout", "us/../../../../../etc/shadow"),
    ("layout", "/etc/shadow"),
    ("layout", "us,../../evil"),
    ("layout", ".."),
    ("layout", ".hidden"),
    ("layout", "-x"),
    ("layout", "us(intl)"),
    ("layout", "us+evil"),
    ("layout", "us:2"),
    ("layout", "us|evil"),
    ("layout", "us evil"),
    ("layout", "us%H"),
    ("layout", "\u00e9"),
    ("layout", "x" * 65),
    ("model", "pc105,pc104"),
    ("model", "../pc"),
    ("variant", "nodeadkeys/../../x"),
    ("variant", ",.."),
    ("options", "grp:../../../x"),
    ("options", "ctrl:nocaps,-x"),
    ("options", "include(evil)"),
]


@pytest.fixture
def fifo_layout(tmp_path):
    """A layout naming a FIFO the caller made: whoever opens it waits for a writer that never comes."""
    directory = tmp_path / "lock"
    directory.mkdir()
    fifo = directory / "kbd"
    os.mkfifo(fifo)
    return TO_ROOT + str(fifo).lstrip("/")


def test_a_layout_naming_a_fifo_is_refused_at_once(sandbox, daemon, fifo_layout, needs_root):
    before = sandbox.write(X11_CONF, x11_file("us")).read_text()
    with pytest.raises(BusError) as e:
        set_x11(daemon, fifo_layout, uid=NOBODY)
    assert (e.value.name, e.value.message) == (INVALID_ARGS, INVALID_DATA)
    assert daemon.get("X11Layout") == "us"
    assert sandbox.read(X11_CONF) == before


@pytest.mark.parametrize("field,value", PATH_LIKE)
def test_names_that_are_no_plain_xkb_names_are_refused_before_the_compile_check(sandbox, daemon, polkitd,
                                                                              needs_root, field, value):
    values = dict(layout="us", model="", variant="", options="")
    values[field] = value
    with pytest.raises(BusError) as e:
        set_x11(daemon, uid=NOBODY, **values)
    assert (e.value.name, e.value.message) == (INVALID_ARGS, INVALID_DATA)
    assert "Cannot compile XKB keymap" not in daemon.stderr_text()
    assert polkitd.check_calls() == []
    assert not sandbox.exists(X11_CONF)


@pytest.mark.parametrize("variable,subdirectory", [
    ("HOME", ".xkb"),
    ("XDG_CONFIG_HOME", "xkb"),
    ("XKB_CONFIG_EXTRA_PATH", ""),
])
def test_the_compile_check_reads_only_the_system_xkb_directory(sandbox, start_daemon, tmp_path, variable,
                                                               subdirectory):
    symbols = tmp_path / "include" / subdirectory / "symbols"
    symbols.mkdir(parents=True)
    (symbols / "velkorhome").write_text(
        'default partial alphanumeric_keys\nxkb_symbols "basic" { include "us(basic)" };\n')
    daemon = start_daemon(env={variable: str(tmp_path / "include")})
    with pytest.raises(BusError) as e:
        set_x11(daemon, "velkorhome")
    assert (e.value.name, e.value.message) == (INVALID_ARGS, NOT_COMPILED)
    assert not sandbox.exists(X11_CONF)


def test_an_xkb_root_from_the_environment_is_not_used(sandbox, start_daemon, tmp_path):
    empty = tmp_path / "xkb"
    empty.mkdir()
    daemon = start_daemon(env={"XKB_CONFIG_ROOT": str(empty)})
    assert set_x11(daemon, "de") is None
    assert sandbox.read(X11_CONF) == x11_file("de")


@pytest.mark.parametrize("field,value", [
    ("layout", just_too_long("us")),
    ("model", "p" * (X11_VALUE_LIMIT + 1)),
    ("variant", just_too_long("nodeadkeys")),
    ("options", just_too_long("ctrl:nocaps")),
])
def test_a_value_longer_than_any_name_list_is_refused_unlogged(sandbox, start_daemon, polkitd, needs_root, field,
                                                               value):
    daemon = start_daemon(log_level="info")
    values = dict(layout="us", model="", variant="", options="")
    values[field] = value
    log_before = daemon.stderr_text()
    with pytest.raises(BusError) as e:
        set_x11(daemon, uid=NOBODY, **values)
    assert (e.value.name, e.value.message) == (INVALID_ARGS, INVALID_DATA)
    assert daemon.stderr_text() == log_before
    assert polkitd.check_calls() == []


def test_refused_requests_log_one_short_line_each(sandbox, start_daemon):
    daemon = start_daemon(log_level="info")
    long_list = ",".join(["us"] * (X11_VALUE_LIMIT // 3))
    long_options = ",".join(["ctrl:nocaps"] * (X11_VALUE_LIMIT // 12))
    log_before = len(daemon.stderr_text())
    for _ in range(20):
        with pytest.raises(BusError) as e:
            set_x11(daemon, "zz," + long_list[3:], "p" * 64, long_list, long_options)
        assert (e.value.name, e.value.message) == (INVALID_ARGS, NOT_COMPILED)
    added = daemon.stderr_text()[log_before:].splitlines()
    assert len(added) == 20
    assert all(line.startswith("Cannot compile XKB keymap for new x11 keyboard layout") for line in added)
    assert max(len(line) for line in added) < 1500
    # The cut is marked.
    assert "..." in added[0]


# Pending authorization checks

# Holds calls on several connections of one process, and prints each reply as a JSON line as it comes.
HOLDER_SOURCE = r"""
import json, sys
from gi.repository import Gio, GLib
address, dest, path, iface, connections, calls = sys.argv[1:]
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
loop = GLib.MainLoop()
left = int(connections) * int(calls)
def done(conn, res, number):
    global left
    try:
        conn.call_finish(res)
        out = {"call": number, "reply": True}
    except GLib.Error as e:
        name = Gio.DBusError.get_remote_error(e)
        prefix = f"GDBus.Error:{name}: "
        message = e.message[len(prefix):] if e.message.startswith(prefix) else e.message
        out = {"call": number, "error": name, "message": message}
    print(json.dumps(out), flush=True)
    left -= 1
    if left == 0:
        loop.quit()
held = []
for c in range(int(connections)):
    conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    held.append(conn)
    for i in range(int(calls)):
        args = GLib.Variant("(ssssbb)", ("de", "", "", "", False, True))
        conn.call(dest, path, iface, "SetX11Keyboard", args, None, Gio.DBusCallFlags.NONE, 60000, None, done,
                  (c, i))
print(json.dumps({"sent": True}), flush=True)
loop.run()
"""


class Holder:
    """A client process as uid that keeps connections * calls SetX11Keyboard calls waiting on polkit."""

    def __init__(self, daemon, uid, connections, calls):
        argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "/usr/bin/python3", "-I", "-c",
                HOLDER_SOURCE, daemon.bus.address, BUS_NAME, LOCALE_PATH, LOCALE_IFACE, str(connections),
                str(calls)]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE)
        self.buffer = b""
        assert self.line() == {"sent": True}

    def line(self, timeout=20):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.proc.stdout], [], [], remaining)[0]:
                raise AssertionError(f"no reply within {timeout}s")
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                raise AssertionError(f"the client ended with {self.proc.wait()}")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def replies(self, count):
        """The next count replies, in the order they came."""
        return [self.line() for _ in range(count)]

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def holders():
    made = []

    def make(*args):
        made.append(Holder(*args))
        return made[-1]

    yield make
    for h in made:
        h.close()


def other_users(count):
    """Uids besides nobody that the bus knows (it refuses a uid without a passwd entry)."""
    uids = sorted({p.pw_uid for p in pwd.getpwall() if 0 < p.pw_uid < NOBODY})
    if len(uids) < count:
        pytest.skip(f"needs {count} users besides root and nobody")
    return uids[:count]


def checks(polkitd):
    """How many checks reached polkit."""
    return len(polkitd.check_calls())


def refused(replies):
    return [r for r in replies if r.get("error") == FAILED and r.get("message") == TOO_MANY]


def test_one_caller_cannot_hold_more_checks_than_its_share(daemon, polkitd, holders, needs_root):
    polkitd.simulate_hang(True)
    holder = holders(daemon, NOBODY, 1, PENDING_PER_CALLER + 2)
    # The calls past the cap are answered at once, the others keep waiting.
    assert len(refused(holder.replies(2))) == 2
    wait_until(lambda: checks(polkitd) == PENDING_PER_CALLER, what="the capped checks at polkit", timeout=60)

    # Another caller's check still reaches polkit, even one of the same user.
    other = holders(daemon, NOBODY, 1, 1)
    wait_until(lambda: checks(polkitd) == PENDING_PER_CALLER + 1, what="the other caller's check")
    assert daemon.get("X11Layout") == ""

    polkitd.release_hanging_calls()
    answers = holder.replies(PENDING_PER_CALLER) + other.replies(1)
    assert {r.get("error") for r in answers} == {ACCESS_DENIED}


def test_one_user_cannot_hold_more_checks_than_its_share(daemon, polkitd, holders, needs_root):
    polkitd.simulate_hang(True)
    connections = PENDING_PER_UID // PENDING_PER_CALLER + 1
    holder = holders(daemon, NOBODY, connections, PENDING_PER_CALLER)
    assert len(refused(holder.replies(PENDING_PER_CALLER))) == PENDING_PER_CALLER
    wait_until(lambda: checks(polkitd) == PENDING_PER_UID, what="the capped checks at polkit", timeout=60)

    # Another user is still asked about.
    other = holders(daemon, other_users(1)[0], 1, 1)
    wait_until(lambda: checks(polkitd) == PENDING_PER_UID + 1, what="the other user's check")
    polkitd.release_hanging_calls()
    answers = holder.replies(PENDING_PER_UID) + other.replies(1)
    assert {r.get("error") for r in answers} == {ACCESS_DENIED}


def test_the_pending_checks_of_all_callers_are_bounded(daemon, polkitd, holders, needs_root):
    polkitd.simulate_hang(True)
    *users, late_user = [NOBODY] + other_users(PENDING_TOTAL // PENDING_PER_UID)
    for uid in users:
        holders(daemon, uid, PENDING_PER_UID // PENDING_PER_CALLER, PENDING_PER_CALLER)
    wait_until(lambda: checks(polkitd) == PENDING_TOTAL, what="the checks of all users at polkit", timeout=60)

    late = holders(daemon, late_user, 1, 1)
    assert refused(late.replies(1)) != []
    assert checks(polkitd) == PENDING_TOTAL

    # Once polkit has answered, there is room again.
    polkitd.simulate_hang(False)
    polkitd.release_hanging_calls()

    def answer():
        try:
            set_x11(daemon, "de", uid=late_user)
        except BusError as e:
            return e.name if e.message != TOO_MANY else None
    assert wait_until(answer, what="room for another check") == ACCESS_DENIED
