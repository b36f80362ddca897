# SPDX-License-Identifier: LGPL-2.1-or-later
"""Unprivileged callers before authorization: what their arguments may make the daemon open, how long
they may keep it busy, how much they may make it log, and how many polkit checks they may hold."""

import json
import os
import pwd
import select
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUS_NAME, LOCALE_IFACE, LOCALE_PATH, NOBODY, PROPERTIES_IFACE, BusError, wait_until
from x11_keyboard import INVALID_DATA, NOT_COMPILED, X11_CONF, set_x11, x11_file

INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
FAILED = "org.freedesktop.DBus.Error.Failed"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
TOO_MANY = "Too many pending authorization requests"
SET_KEYBOARD = "org.ondrel.locale1.set-keyboard"

# The daemon's limits on pending authorization checks: per caller connection, per uid, in all.
PENDING_PER_CALLER = 4
PENDING_PER_UID = 7
PENDING_TOTAL = 120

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


def test_an_unprivileged_callers_refused_layouts_stay_out_of_the_journal(sandbox, start_daemon, polkitd,
                                                                          needs_root):
    daemon = start_daemon(log_level="info")
    log_before = daemon.stderr_text()
    for layout in ("zz", "zy", "zz,zy"):
        with pytest.raises(BusError) as e:
            set_x11(daemon, layout, uid=NOBODY)
        assert (e.value.name, e.value.message) == (INVALID_ARGS, NOT_COMPILED)
    assert daemon.stderr_text() == log_before
    assert polkitd.check_calls() == []


# Pending authorization checks

# The client that keeps calls in flight, run as another user; -c, so that the user need not read our tree.
FLOOD_SOURCE = (Path(__file__).parent / "flood.py").read_text()


def flood_argv(daemon, uid, connections, calls, *more):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "/usr/bin/python3", "-I", "-c",
            FLOOD_SOURCE, daemon.bus.address, str(connections), str(calls), *more]


class Holder:
    """A client process as uid that keeps connections * calls SetX11Keyboard calls waiting on polkit."""

    def __init__(self, daemon, uid, connections, calls):
        self.proc = subprocess.Popen(flood_argv(daemon, uid, connections, calls), stdout=subprocess.PIPE)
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
    over = connections * PENDING_PER_CALLER - PENDING_PER_UID
    assert len(refused(holder.replies(over))) == over
    wait_until(lambda: checks(polkitd) == PENDING_PER_UID, what="the capped checks at polkit", timeout=60)

    # Another user is still asked about.
    other = holders(daemon, other_users(1)[0], 1, 1)
    wait_until(lambda: checks(polkitd) == PENDING_PER_UID + 1, what="the other user's check")
    polkitd.release_hanging_calls()
    answers = holder.replies(PENDING_PER_UID) + other.replies(1)
    assert {r.get("error") for r in answers} == {ACCESS_DENIED}


def hold_share(daemon, holders, uid):
    """A holder of uid's full share of checks, and more calls, which are refused."""
    connections = PENDING_PER_UID // PENDING_PER_CALLER + 1
    holder = holders(daemon, uid, connections, PENDING_PER_CALLER)
    assert len(refused(holder.replies(connections * PENDING_PER_CALLER - PENDING_PER_UID))) > 0
    return holder


def test_the_pending_checks_of_all_callers_are_bounded(daemon, polkitd, holders, needs_root):
    polkitd.simulate_hang(True)
    # Every user that holds no check yet gets one, until all checks together would crowd the bus.
    uids = [NOBODY] + other_users(PENDING_TOTAL // PENDING_PER_UID + 1)
    for held, uid in enumerate(uids[:PENDING_TOTAL // PENDING_PER_UID]):
        hold_share(daemon, holders, uid)
        wait_until(lambda: checks(polkitd) == (held + 1) * PENDING_PER_UID, what=f"{held + 1} users' checks",
                   timeout=60)
    full = PENDING_TOTAL - PENDING_TOTAL // PENDING_PER_UID * PENDING_PER_UID
    nearly_last = holders(daemon, uids[-2], 1, PENDING_PER_CALLER)
    assert len(refused(nearly_last.replies(PENDING_PER_CALLER - full))) == PENDING_PER_CALLER - full
    wait_until(lambda: checks(polkitd) == PENDING_TOTAL, what="the checks of all users at polkit")

    late = holders(daemon, uids[-1], 1, 1)
    assert refused(late.replies(1)) != []
    assert checks(polkitd) == PENDING_TOTAL

    # Once polkit has answered, there is room again.
    polkitd.simulate_hang(False)
    polkitd.release_hanging_calls()

    def answer():
        try:
            set_x11(daemon, "de", uid=uids[-1])
        except BusError as e:
            return e.name if e.message != TOO_MANY else None
    assert wait_until(answer, what="room for another check") == ACCESS_DENIED


def compiles(daemon):
    return daemon.stderr_text().count("Compiling XKB keymap")


def test_calls_over_the_cap_are_refused_before_the_compile(daemon, polkitd, holders, needs_root):
    polkitd.simulate_hang(True)
    holder = holders(daemon, NOBODY, 1, PENDING_PER_CALLER + 6)
    assert len(refused(holder.replies(6))) == 6
    wait_until(lambda: checks(polkitd) == PENDING_PER_CALLER, what="the capped checks at polkit")
    # Each call names other layouts: only those that went on to polkit were compiled.
    assert compiles(daemon) == PENDING_PER_CALLER

    polkitd.release_hanging_calls()
    assert {r.get("error") for r in holder.replies(PENDING_PER_CALLER)} == {ACCESS_DENIED}
    assert compiles(daemon) == PENDING_PER_CALLER


def test_a_caller_that_leaves_takes_its_checks_with_it(sandbox, daemon, polkitd, holders, needs_root):
    polkitd.set_allowed(SET_KEYBOARD)
    polkitd.simulate_hang(True)
    holder = hold_share(daemon, holders, NOBODY)
    wait_until(lambda: checks(polkitd) == PENDING_PER_UID, what="the user's checks at polkit")
    ids = sorted(call[4] for call in polkitd.check_calls())
    with pytest.raises(BusError) as e:
        set_x11(daemon, "fr", uid=NOBODY)
    assert e.value.message == TOO_MANY

    holder.close()
    # polkit is told to drop each check, and the user's slots are free again.
    wait_until(lambda: sorted(args[0] for args in polkitd.calls("CancelCheckAuthorization")) == ids,
               what="the checks cancelled")
    call = daemon.call_async("SetX11Keyboard", "fr", "", "", "", False, True, uid=NOBODY)
    try:
        wait_until(lambda: checks(polkitd) == PENDING_PER_UID + 1, what="the new caller's check")
        # polkit says yes to all, the gone caller's checks first: only the new caller's change is made.
        polkitd.release_hanging_calls()
        assert call.result() is None
    finally:
        call.kill()
    assert sandbox.read(X11_CONF) == x11_file("fr")
    assert daemon.stderr_text().count("Changed X11 keyboard") == 1


def test_reads_are_answered_during_a_flood_before_authorization(daemon, polkitd, needs_root):
    # polkit refuses at once, so the flood's slots keep coming free and its calls keep being compiled.
    flood = subprocess.Popen(flood_argv(daemon, NOBODY, 64, 32, "again"), stdout=subprocess.PIPE)
    other = other_users(1)[0]
    try:
        assert json.loads(flood.stdout.readline()) == {"sent": True}
        wait_until(lambda: compiles(daemon) > 50, what="the flood's compiles", timeout=30)
        # Far longer than either takes; a compile for every call in flight, as before, takes longer still.
        for _ in range(10):
            reply = daemon.bus.call(BUS_NAME, LOCALE_PATH, PROPERTIES_IFACE, "GetAll", LOCALE_IFACE,
                                    timeout_ms=5000)
            assert reply["X11Layout"] == ""
            # Another user's compile takes its turn in between.
            with pytest.raises(BusError) as e:
                daemon.bus.call(BUS_NAME, LOCALE_PATH, LOCALE_IFACE, "SetX11Keyboard", "de", "pc105", "", "", False,
                                False, uid=other, timeout_ms=5000)
            assert e.value.name == ACCESS_DENIED
        assert flood.poll() is None
    finally:
        flood.kill()
        flood.wait()
