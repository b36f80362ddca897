# SPDX-License-Identifier: LGPL-2.1-or-later
"""SetLocale: authorization through polkit, validation and completion, the file, the manager's environment."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest
from gi.repository import Gio

from conftest import (C_UTF8_DATA, LOCALE_GEN, LOCALE_IFACE, LOCALE_PATH, NOBODY, POLKIT_NAME, MANAGER_NAME, AsyncCall,
                      BusError, this_caller, wait_until)

SET_LOCALE = "org.ondrel.locale1.set-locale"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
INTERACTIVE_REQUIRED = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"

# The machine has only C.UTF-8. A copy of its compiled data under another name is a locale that
# glibc loads under that name, which is all the daemon asks of an installed locale.

VARIABLES = ["LANG", "LANGUAGE", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY",
             "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT",
             "LC_IDENTIFICATION"]


@pytest.fixture
def vernad(start_daemon, locpath):
    return start_daemon(env={"LOCPATH": locpath})


# The idle exit these tests wait for, shortened; the 30 s default has a test of its own.
IDLE_SECONDS = 2


@pytest.fixture
def quick_idle_vernad(start_daemon, locpath):
    return start_daemon(env={"LOCPATH": locpath, "VELKOR_IDLE_TIMEOUT_USEC": str(IDLE_SECONDS * 1_000_000)})


def set_locale(daemon, items, interactive=False, uid=None):
    return daemon.call("SetLocale", items, interactive, uid=uid)


def locale_signals(daemon):
    """PropertiesChanged of the locale interface, after a round trip that orders them before now."""
    daemon.get("Locale")
    return [(path, changed, invalidated) for path, _, changed, invalidated in daemon.properties_changed(LOCALE_IFACE)]


def bus_names_of_uid(bus, uid):
    def uid_of(name):
        try:
            return bus.bus_call("GetConnectionUnixUser", name, signature="s")
        except BusError:
            return None  # gone meanwhile
    return [n for n in bus.bus_call("ListNames", signature="") if n.startswith(":") and uid_of(n) == uid]


def assert_unchanged(sandbox, daemon, text, stat):
    if text is None:
        assert not sandbox.exists("etc/locale.conf")
    else:
        assert sandbox.read("etc/locale.conf") == text
        assert sandbox.path("etc/locale.conf").stat().st_mtime_ns == stat.st_mtime_ns
    assert locale_signals(daemon) == []


def write_locale_conf(sandbox, text):
    if text is None:
        return None
    return sandbox.write("etc/locale.conf", text).stat()


def read_back_in_sh(sandbox, *names):
    """The values /bin/sh sees after sourcing the file, "|"-joined; "unset" for an unset name."""
    script = '. "$1" && printf "%s|" ' + " ".join(f'"${{{n}-unset}}"' for n in names)
    out = subprocess.run(["/bin/sh", "-c", script, "sh", str(sandbox.path("etc/locale.conf"))],
                         env={}, capture_output=True, text=True, check=True).stdout
    return "|".join(out.split("|")[:-1])


# Authorization


def test_denied_call_changes_nothing(sandbox, vernad, polkitd, needs_root):
    before = write_locale_conf(sandbox, "LANG=C.UTF-8\n")
    with pytest.raises(BusError) as e:
        set_locale(vernad, ["LANG=de_DE.UTF-8"], uid=NOBODY)
    assert e.value.name == ACCESS_DENIED
    assert e.value.message == f"Not authorized to perform {SET_LOCALE}."
    assert_unchanged(sandbox, vernad, "LANG=C.UTF-8\n", before)
    assert vernad.get("Locale") == ["LANG=C.UTF-8"]


def test_allowed_call_writes_and_announces_only_locale(sandbox, vernad, polkitd, needs_root):
    polkitd.set_allowed(SET_LOCALE)
    assert set_locale(vernad, ["LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"], uid=NOBODY) is None
    assert sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n"
    assert locale_signals(vernad) == [
        (LOCALE_PATH, {"Locale": ["LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"]}, [])]
    # The run after the answer takes it from the registry instead of asking again.
    assert len(polkitd.check_calls()) == 1
    # The caller as the bus knows it: a client of nobody's, not this process.
    assert re.search(fr'^Changed locale to LANG=de_DE.UTF-8, LC_TIME=en_GB.UTF-8; caller uid={NOBODY} pid=[0-9]+ '
                     r'comm="python3"\.', vernad.stderr_text(), re.MULTILINE)


@pytest.mark.parametrize("interactive,flags", [(False, 0), (True, 1)])
def test_polkit_judges_the_callers_bus_name(system_bus, vernad, polkitd, needs_root, interactive, flags):
    polkitd.set_allowed(SET_LOCALE)
    polkitd.simulate_hang(True)
    call = vernad.call_async("SetLocale", ["LANG=de_DE.UTF-8"], interactive, uid=NOBODY)
    try:
        wait_until(polkitd.have_hanging_calls, what="a pending CheckAuthorization")
        (client,) = bus_names_of_uid(system_bus, NOBODY)
        ((subject, action, details, got_flags, _cancellation_id),) = polkitd.check_calls()
        assert subject == ("system-bus-name", {"name": client})
        assert (action, details, got_flags) == (SET_LOCALE, {}, flags)
        polkitd.release_hanging_calls()
        assert call.result() is None
    finally:
        call.kill()


def test_pending_check_lets_other_clients_be_served(sandbox, vernad, polkitd, needs_root):
    sandbox.write("etc/locale.conf", "LANG=C.UTF-8\n")
    polkitd.set_allowed(SET_LOCALE)
    polkitd.simulate_hang(True)
    call = vernad.call_async("SetLocale", ["LANG=de_DE.UTF-8"], False, uid=NOBODY)
    try:
        wait_until(polkitd.have_hanging_calls, what="a pending CheckAuthorization")
        assert vernad.get("Locale") == ["LANG=C.UTF-8"]
        assert vernad.get("Locale", uid=NOBODY) == ["LANG=C.UTF-8"]
        assert not call.done()
        assert sandbox.read("etc/locale.conf") == "LANG=C.UTF-8\n"

        polkitd.release_hanging_calls()
        assert call.result() is None
        assert sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\n"
        assert len(polkitd.check_calls()) == 1
    finally:
        call.kill()


def test_client_leaving_while_pending_cancels_the_change(sandbox, vernad, polkitd, needs_root):
    polkitd.set_allowed(SET_LOCALE)
    polkitd.simulate_hang(True)
    call = vernad.call_async("SetLocale", ["LANG=de_DE.UTF-8"], False, uid=NOBODY)
    wait_until(polkitd.have_hanging_calls, what="a pending CheckAuthorization")
    call.kill()
    # polkit is told to drop the check, and its late yes is not acted on.
    cancellation_id = polkitd.check_calls()[0][4]
    wait_until(lambda: polkitd.calls("CancelCheckAuthorization") == [[cancellation_id]], what="the check cancelled")
    polkitd.release_hanging_calls()
    assert vernad.get("Locale") == []
    assert vernad.running()
    assert not sandbox.exists("etc/locale.conf")


STOPPING = ("org.freedesktop.DBus.Error.Failed", "The service is stopping; the call was not carried out.")


def assert_refused_by_stop(sandbox, call, polkitd):
    with pytest.raises(BusError) as e:
        call.result()
    assert (e.value.name, e.value.message) == STOPPING
    polkitd.release_hanging_calls()
    assert not sandbox.exists("etc/locale.conf")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_while_pending_refuses_the_call(sandbox, vernad, polkitd, needs_root, sig):
    polkitd.set_allowed(SET_LOCALE)
    polkitd.simulate_hang(True)
    call = vernad.call_async("SetLocale", ["LANG=de_DE.UTF-8"], False, uid=NOBODY)
    try:
        wait_until(polkitd.have_hanging_calls, what="a pending CheckAuthorization")
        assert vernad.stop(sig, timeout=5) == 0
        assert_refused_by_stop(sandbox, call, polkitd)
    finally:
        call.kill()
        polkitd.release_hanging_calls()


# Sends a big message and then the call while the daemon is stopped; the bus has queued both for
# it once GetId returns. The big one keeps the daemon's reader busy after it resumes, so that the
# idle time-out is seen before the call is.
LATE_CLIENT_SOURCE = r"""
import json, sys
from gi.repository import Gio, GLib
address, filler_size = sys.argv[1], int(sys.argv[2])
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
filler = Gio.DBusMessage.new_signal("/org/example/Filler", "org.example.Filler", "Filler")
filler.set_destination("org.ondrel.locale1")
filler.set_body(GLib.Variant("(s)", ("x" * filler_size,)))
conn.send_message(filler, Gio.DBusSendMessageFlags.NONE)
loop = GLib.MainLoop()
result = {}
def done(c, res):
    try:
        c.call_finish(res)
        result["reply"] = "()"
    except GLib.Error as e:
        name = Gio.DBusError.get_remote_error(e)
        prefix = f"GDBus.Error:{name}: "
        result.update(error=name, message=e.message[len(prefix):] if e.message.startswith(prefix) else e.message)
    loop.quit()
conn.call("org.ondrel.locale1", "/org/ondrel/locale1", "org.ondrel.locale1", "SetLocale",
          GLib.Variant("(asb)", (["LANG=de_DE.UTF-8"], False)), None, Gio.DBusCallFlags.NONE, 120000, None, done)
conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", None, None,
               Gio.DBusCallFlags.NONE, -1, None)
print("queued", flush=True)
loop.run()
print(json.dumps(result), flush=True)
"""


def test_stop_after_the_idle_release_refuses_the_late_call(system_bus, sandbox, quick_idle_vernad, polkitd,
                                                           needs_root):
    vernad = quick_idle_vernad
    polkitd.set_allowed(SET_LOCALE)
    polkitd.simulate_hang(True)
    # While it is stopped the daemon's idle time passes, and the call arrives just before it ends.
    os.kill(vernad.pid, signal.SIGSTOP)
    argv = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "/usr/bin/python3", "-I",
            "-c", LATE_CLIENT_SOURCE, system_bus.address, str(8 << 20)]
    call = AsyncCall(argv)
    try:
        assert call.proc.stdout.readline() == "queued\n"
        time.sleep(IDLE_SECONDS + 1)  # the daemon is stopped: there is nothing to poll
        os.kill(vernad.pid, signal.SIGCONT)
        wait_until(polkitd.have_hanging_calls, what="a pending CheckAuthorization")
        assert "Released name org.ondrel.locale1 after the idle time-out." in vernad.stderr_text()
        assert vernad.stop(timeout=5) == 0
        assert_refused_by_stop(sandbox, call, polkitd)
    finally:
        if vernad.running():
            os.kill(vernad.pid, signal.SIGCONT)
        call.kill()
        polkitd.release_hanging_calls()


def test_pending_check_holds_off_the_idle_exit(quick_idle_vernad, polkitd, needs_root):
    vernad = quick_idle_vernad
    polkitd.set_allowed(SET_LOCALE)
    polkitd.simulate_hang(True)
    call = vernad.call_async("SetLocale", ["LANG=de_DE.UTF-8"], False, uid=NOBODY, timeout_ms=60000)
    try:
        wait_until(polkitd.have_hanging_calls, what="a pending CheckAuthorization")
        with pytest.raises(AssertionError, match="still running"):
            vernad.wait(timeout=IDLE_SECONDS * 3)
        polkitd.release_hanging_calls()
        assert call.result(timeout=20) is None
    finally:
        call.kill()


def test_polkit_absent_refuses(system_bus, sandbox, vernad, needs_root):
    assert not system_bus.name_has_owner(POLKIT_NAME)
    before = write_locale_conf(sandbox, "LANG=C.UTF-8\n")
    with pytest.raises(BusError) as e:
        set_locale(vernad, ["LANG=de_DE.UTF-8"], uid=NOBODY)
    assert e.value.message.startswith(f"Failed to check authorization for {SET_LOCALE}: ")
    assert_unchanged(sandbox, vernad, "LANG=C.UTF-8\n", before)
    assert vernad.running()


def test_root_needs_no_polkit(sandbox, vernad, polkitd):
    assert set_locale(vernad, ["LANG=de_DE.UTF-8"]) is None
    assert sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\n"
    assert polkitd.check_calls() == []


def test_root_request_is_handled_in_one_run(sandbox, vernad):
    sandbox.write("usr/share/velkor/language-fallback-map", "de_DE.UTF-8 de_DE:de\n")
    for items in (["LANG=de_DE.UTF-8"], ["LANG=fr_FR.UTF-8"], ["LANG=de_DE.UTF-8"]):
        set_locale(vernad, items)
    log = vernad.stderr_text()
    # The second de_DE request comes from a caller whose uid is known by then.
    assert log.count("Converted LANG=de_DE.UTF-8 to LANGUAGE=de_DE:de") == 2
    assert log.count("Changed locale to ") == 3


# Interaction is allowed by the argument or by the message's flag; polkit is told so either way.
@pytest.mark.parametrize("interactive,flags,polkit_flags,error", [
    (False, Gio.DBusCallFlags.NONE, 0, INTERACTIVE_REQUIRED),
    (False, Gio.DBusCallFlags.ALLOW_INTERACTIVE_AUTHORIZATION, 1, ACCESS_DENIED),
    (True, Gio.DBusCallFlags.NONE, 1, ACCESS_DENIED),
], ids=["neither", "message flag", "argument"])
def test_challenge_is_not_authorization(sandbox, vernad, polkitd, needs_root, interactive, flags, polkit_flags,
                                        error):
    polkitd.add_method("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", "ret = (False, True, {})")
    before = write_locale_conf(sandbox, "LANG=C.UTF-8\n")
    with pytest.raises(BusError) as e:
        vernad.call("SetLocale", ["LANG=de_DE.UTF-8"], interactive, uid=NOBODY, flags=flags)
    assert e.value.name == error
    assert [check[3] for check in polkitd.check_calls()] == [polkit_flags]
    assert_unchanged(sandbox, vernad, "LANG=C.UTF-8\n", before)


# Validation, completion and pruning


def test_locale_installed_after_a_refusal_is_accepted(start_daemon, sandbox, locpath, tmp_path):
    mine = tmp_path / "locales"
    mine.mkdir()
    d = start_daemon(env={"LOCPATH": f"{mine}:{locpath}"})
    with pytest.raises(BusError) as e:
        set_locale(d, ["LANG=it_IT.UTF-8"])
    assert (e.value.name, e.value.message) == (INVALID_ARGS, "Locale it_IT.UTF-8 not installed, refusing.")
    shutil.copytree(C_UTF8_DATA, mine / "it_IT.utf8")
    assert set_locale(d, ["LANG=it_IT.UTF-8"]) is None
    assert sandbox.read("etc/locale.conf") == "LANG=it_IT.UTF-8\n"


def test_the_generator_gets_nothing_of_ours_and_the_loop_feeds_the_watchdog_meanwhile(start_daemon, sandbox, locpath,
                                                                               tmp_path):
    mine = tmp_path / "locales"
    mine.mkdir()
    # Where the generator may write: the daemon confines its children to its own directories.
    record = mine / "environ"
    sandbox.write(LOCALE_GEN.lstrip("/"), "#!/bin/sh\n"
                  f"tr '\\0' '\\n' < /proc/$$/environ > '{record}'\n"
                  "sleep 1\n"
                  f"exec cp -r {C_UTF8_DATA} '{mine}/it_IT.utf8'\n", mode=0o755)
    sandbox.write("etc/locale.gen", "# it_IT.UTF-8 UTF-8\n")
    # Ten watchdog intervals while the generator runs.
    d = start_daemon(env={"LOCPATH": f"{mine}:{locpath}", "WATCHDOG_USEC": "200000"})

    def pings():
        return d.notifications().count("WATCHDOG=1")
    before = pings()
    assert set_locale(d, ["LANG=it_IT.UTF-8"]) is None
    assert pings() - before >= 5
    assert record.read_text() == "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\n"
    assert sandbox.read("etc/locale.gen") == "it_IT.UTF-8 UTF-8\n"
    assert sandbox.read("etc/locale.conf") == "LANG=it_IT.UTF-8\n"


REFUSED = [
    ("single name not valid", ["../x"], "Invalid locale specification: ../x"),
    ("single name not installed", ["xx_XX.UTF-8"], "Specified locale is not installed: xx_XX.UTF-8"),
    ("bare name among assignments", ["de_DE.UTF-8", "LC_TIME=C"],
     "Locale assignment de_DE.UTF-8 not valid, refusing."),
    ("unknown variable", ["LC_ALL=de_DE.UTF-8"], "Locale assignment LC_ALL=de_DE.UTF-8 not valid, refusing."),
    ("value not valid", ["LANG=de_DE.UTF-8 x"], "Locale de_DE.UTF-8 x is not valid, refusing."),
    ("line break cannot add a variable", ["LANG=de_DE.UTF-8\nLC_ALL=C"],
     "Locale de_DE.UTF-8\nLC_ALL=C is not valid, refusing."),
    ("value not installed", ["LC_TIME=xx_XX.UTF-8"], "Locale xx_XX.UTF-8 not installed, refusing."),
    ("set twice", ["LANG=de_DE.UTF-8", "LANG=en_GB.UTF-8"], "Locale variable LANG set twice, refusing."),
    ("invalid value before the duplicate", ["LANG=de_DE.UTF-8", "LANG=../x"], "Locale ../x is not valid, refusing."),
]


@pytest.mark.parametrize("items,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_before_polkit_is_asked(sandbox, vernad, polkitd, needs_root, items, message):
    polkitd.set_allowed(SET_LOCALE)
    before = write_locale_conf(sandbox, "LANG=C.UTF-8\n")
    with pytest.raises(BusError) as e:
        set_locale(vernad, items, uid=NOBODY)
    assert (e.value.name, e.value.message) == (INVALID_ARGS, message)
    assert_unchanged(sandbox, vernad, "LANG=C.UTF-8\n", before)
    assert polkitd.check_calls() == []


ACCEPTED = [
    ("single name", None, ["de_DE.UTF-8"], "LANG=de_DE.UTF-8\n"),
    ("assignment", None, ["LANG=de_DE.UTF-8"], "LANG=de_DE.UTF-8\n"),
    ("index order, not call order", None, ["LC_TIME=en_GB.UTF-8", "LANG=de_DE.UTF-8"],
     "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n"),
    ("LANGUAGE", "LANG=de_DE.UTF-8\n", ["LANGUAGE=fr_FR.UTF-8"], "LANG=de_DE.UTF-8\nLANGUAGE=fr_FR.UTF-8\n"),
    ("LANGUAGE=de is LANGUAGE", "LANG=de_DE.UTF-8\n", ["LANGUAGE=de"], "LANG=de_DE.UTF-8\nLANGUAGE=de\n"),
    ("unnamed variable keeps its value", "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n", ["LANG=fr_FR.UTF-8"],
     "LANG=fr_FR.UTF-8\nLC_TIME=en_GB.UTF-8\n"),
    ("variable equal to LANG is dropped", "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n", ["LC_TIME=de_DE.UTF-8"],
     "LANG=de_DE.UTF-8\n"),
    ("empty LANG in the file is not no LANG", "LANG=\n", [], None),
]


@pytest.mark.parametrize("before,items,after", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted_call_writes_the_completed_request(sandbox, vernad, before, items, after):
    write_locale_conf(sandbox, before)
    assert set_locale(vernad, items) is None
    if after is None:
        assert not sandbox.exists("etc/locale.conf")
        assert f"Changed locale to unset; {this_caller()}." in vernad.stderr_text()
    else:
        assert sandbox.read("etc/locale.conf") == after
        assert f"Changed locale to {', '.join(after.splitlines())}; {this_caller()}." in vernad.stderr_text()
    assert vernad.get("Locale") == ([] if after is None else after.splitlines())


FALLBACK = [
    ("LANG given", None, ["LANG=de_DE.UTF-8"], "LANG=de_DE.UTF-8\nLANGUAGE=de_DE:de\n"),
    ("single name", None, ["de_DE.UTF-8"], "LANG=de_DE.UTF-8\nLANGUAGE=de_DE:de\n"),
    ("LANGUAGE given too", None, ["LANG=de_DE.UTF-8", "LANGUAGE=fr_FR.UTF-8"],
     "LANG=de_DE.UTF-8\nLANGUAGE=fr_FR.UTF-8\n"),
    ("replaces the current LANGUAGE", "LANG=en_GB.UTF-8\nLANGUAGE=en_GB:en\n", ["LANG=de_DE.UTF-8"],
     "LANG=de_DE.UTF-8\nLANGUAGE=de_DE:de\n"),
    ("no row keeps a chosen LANGUAGE", "LANG=en_GB.UTF-8\nLANGUAGE=en_GB:en\n", ["LANG=fr_FR.UTF-8"],
     "LANG=fr_FR.UTF-8\nLANGUAGE=en_GB:en\n"),
    ("no row drops the LANGUAGE the map gave the old LANG", "LANG=de_DE.UTF-8\nLANGUAGE=de_DE:de\n",
     ["LANG=fr_FR.UTF-8"], "LANG=fr_FR.UTF-8\n"),
    ("a chosen LANGUAGE stays with the old LANG", "LANG=de_DE.UTF-8\nLANGUAGE=fr:de\n", ["LANG=fr_FR.UTF-8"],
     "LANG=fr_FR.UTF-8\nLANGUAGE=fr:de\n"),
    ("LANG not given", "LANG=de_DE.UTF-8\n", ["LC_TIME=en_GB.UTF-8"], "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n"),
]


@pytest.mark.parametrize("before,items,after", [c[1:] for c in FALLBACK], ids=[c[0] for c in FALLBACK])
def test_language_fallback_fills_language(sandbox, vernad, before, items, after):
    sandbox.write("usr/share/velkor/language-fallback-map", "# LANG LANGUAGE\nde_DE.UTF-8 de_DE:de\n")
    write_locale_conf(sandbox, before)
    assert set_locale(vernad, items) is None
    assert sandbox.read("etc/locale.conf") == after


def test_fallback_value_is_checked_like_a_clients(sandbox, vernad):
    # The map is a file like any other: what a client could not set is not taken from it.
    sandbox.write("usr/share/velkor/language-fallback-map", "de_DE.UTF-8 de;$HOME`id`\n")
    set_locale(vernad, ["LANG=de_DE.UTF-8"])
    assert sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\n"
    assert vernad.get("Locale") == ["LANG=de_DE.UTF-8"]
    assert "Language fallback map gives an invalid LANGUAGE for LANG=de_DE.UTF-8, ignoring." in vernad.stderr_text()


NO_CHANGE = [
    ("empty list", "LANG=de_DE.UTF-8\n", []),
    ("empty list, no file", None, []),
    ("same LANG", "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n", ["LANG=de_DE.UTF-8"]),
    ("same LANG as single name", "LANG=de_DE.UTF-8\n", ["de_DE.UTF-8"]),
    ("variable equal to LANG", "LANG=de_DE.UTF-8\n", ["LC_TIME=de_DE.UTF-8"]),
]


@pytest.mark.parametrize("before,items", [c[1:] for c in NO_CHANGE], ids=[c[0] for c in NO_CHANGE])
def test_no_change_is_answered_without_polkit(sandbox, vernad, polkitd, needs_root, before, items):
    stat = write_locale_conf(sandbox, before)
    assert set_locale(vernad, items, uid=NOBODY) is None
    assert_unchanged(sandbox, vernad, before, stat)
    assert polkitd.check_calls() == []
    assert "Locale settings were not modified." in vernad.stderr_text()


def test_written_file_reads_back_in_sh(sandbox, vernad):
    set_locale(vernad, ["LANG=de_DE.UTF-8", "LANGUAGE=fr_FR.UTF-8", "LC_MESSAGES=en_GB.UTF-8"])
    assert read_back_in_sh(sandbox, "LANG", "LANGUAGE", "LC_MESSAGES", "LC_TIME") == \
        "de_DE.UTF-8|fr_FR.UTF-8|en_GB.UTF-8|unset"


# The service manager's environment

ALL_SET = ["LANG=de_DE.UTF-8", "LANGUAGE=fr_FR.UTF-8"] + [f"{v}=en_GB.UTF-8" for v in VARIABLES[2:]]


@pytest.mark.parametrize("items,unset,assigned", [
    (["LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"], [v for v in VARIABLES if v not in ("LANG", "LC_TIME")],
     ["LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"]),
    (ALL_SET, [], ALL_SET),
], ids=["two set", "all fourteen set"])
def test_manager_gets_the_exact_lists(vernad, manager, items, unset, assigned):
    set_locale(vernad, items)
    assert manager.calls("UnsetAndSetEnvironment") == [[unset, assigned]]


@pytest.mark.parametrize("with_manager", [True, False], ids=["manager answers an error", "manager absent"])
def test_manager_failure_does_not_fail_the_call(request, system_bus, sandbox, vernad, with_manager):
    if with_manager:
        request.getfixturevalue("manager").fail("UnsetAndSetEnvironment")
    else:
        assert not system_bus.name_has_owner(MANAGER_NAME)
    assert set_locale(vernad, ["LANG=de_DE.UTF-8"]) is None
    assert sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\n"
    assert vernad.stderr_text().count("Failed to update the manager environment: ") == 1
    assert [changed for _, changed, _ in locale_signals(vernad)] == [{"Locale": ["LANG=de_DE.UTF-8"]}]
