# SPDX-License-Identifier: LGPL-2.1-or-later
"""Settings files as installers, administrators and other tools leave them: each is read, then rewritten by
the method that owns it, and afterwards holds exactly what it held before except the lines we own."""

import os
import re
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import C_UTF8_DATA, DAEMON_BINARY, LOCALE_GEN, NOBODY, BusError, wait_until
from x11_keyboard import X11_CONF, x11_file

SET_KEYBOARD = "org.ondrel.locale1.set-keyboard"
SET_LOCALE = "org.ondrel.locale1.set-locale"
FAILED = "org.freedesktop.DBus.Error.Failed"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"

VCONSOLE_CONF = "etc/vconsole.conf"
LOCALE_CONF = "etc/locale.conf"
MODEL_MAP = "usr/share/velkor/kbd-model-map"
FALLBACK_MAP = "usr/share/velkor/language-fallback-map"
KEYMAPS = ("usr/share/keymaps/i386/qwertz/de-latin1.map.gz", "usr/share/keymaps/i386/qwerty/us.map.gz",
           "usr/share/keymaps/i386/qwerty/fr.map.gz")
CONSOLE_PROPERTIES = ("VConsoleKeymap", "VConsoleKeymapToggle")
X11_PROPERTIES = ("X11Layout", "X11Model", "X11Variant", "X11Options")

@pytest.fixture
def keyboard(sandbox):
    for rel in KEYMAPS:
        sandbox.write(rel, "")
    return sandbox


def sourced(sandbox, *names):
    """What /bin/sh sees after sourcing vconsole.conf: {name: value or None}, and what it complained about."""
    script = '. "$1"; printf "%s\\0" ' + " ".join(f'"${{{n}-(unset)}}"' for n in names)
    proc = subprocess.run(["/bin/sh", "-c", script, "sh", str(sandbox.path(VCONSOLE_CONF))],
                          env={}, capture_output=True, text=True)
    values = proc.stdout.split("\0")[:-1]
    return {n: None if v == "(unset)" else v for n, v in zip(names, values)}, proc.stderr


def properties(daemon, names):
    return {name: daemon.get(name) for name in names}


# vconsole.conf: every line but our two assignments is carried through as it stands.

INSTALLER = "KEYMAP=us\nFONT=$DEFAULT_FONT\nXKBLAYOUT=de\n# set by the installer\n"

VCONSOLE_FILES = [
    # id, file before, keymap read from it, (keymap, toggle) set, file after (None: removed)
    ("installer's file", INSTALLER, "us", ("de-latin1", ""),
     "KEYMAP=de-latin1\nFONT=$DEFAULT_FONT\nXKBLAYOUT=de\n# set by the installer\n"),
    ("shell statement in its place", "[ -e /x ] && FONT=lat9w-16\nKEYMAP=us # old\nFONT_MAP=8859-1\n", "us",
     ("de-latin1", ""), "[ -e /x ] && FONT=lat9w-16\nKEYMAP=de-latin1\nFONT_MAP=8859-1\n"),
    ("new ones appended to a file without a last newline", "# console\n\nFONT=eurlatgr", "",
     ("de-latin1", "us"), "# console\n\nFONT=eurlatgr\nKEYMAP=de-latin1\nKEYMAP_TOGGLE=us\n"),
    ("the effective one replaced, earlier ones and the toggle dropped",
     "KEYMAP=fr\n  export KEYMAP='us'\nKEYMAP_TOGGLE=us\nFONT=x\n", "us", ("de-latin1", ""),
     "KEYMAP=de-latin1\nFONT=x\n"),
    ("continued and multi-line quoted values",
     'FONT="lat9w-16\n"\nKEYMAP=de\\\n-latin1\nXKBLAYOUT=de\n', "de-latin1", ("us", ""),
     'FONT="lat9w-16\n"\nKEYMAP=us\nXKBLAYOUT=de\n'),
    ("a line continued at the end of the file", "FONT=eurlatgr\\\n", "", ("us", ""),
     "FONT=eurlatgr\\\n\nKEYMAP=us\n"),
    ("CRLF lines", "FONT=eurlatgr\r\nKEYMAP=us\r\n", "us", ("fr", ""), "FONT=eurlatgr\r\nKEYMAP=fr\n"),
    ("a statement left keeps the file", "[ -e /x ] && FONT=y\nKEYMAP=us\n", "us", ("", ""),
     "[ -e /x ] && FONT=y\n"),
    ("an administrator's note keeps the file", "# admin note, keep me\nKEYMAP=us\nKEYMAP_TOGGLE=de\n", "us",
     ("", ""), "# admin note, keep me\n"),
    ("only blank lines left: removed", "\n\nKEYMAP=us\n \t\nKEYMAP_TOGGLE=fr\r\n", "us", ("", ""), None),
]


@pytest.mark.parametrize("before, read, request_, after", [c[1:] for c in VCONSOLE_FILES],
                         ids=[c[0] for c in VCONSOLE_FILES])
def test_vconsole_rewrite_keeps_every_line_it_does_not_own(keyboard, start_daemon, manager, before, read,
                                                          request_, after):
    keyboard.write(VCONSOLE_CONF, before)
    d = start_daemon()
    assert d.get("VConsoleKeymap") == read
    assert d.call("SetVConsoleKeyboard", *request_, False, False) is None
    if after is None:
        assert not keyboard.exists(VCONSOLE_CONF)
    else:
        assert keyboard.path(VCONSOLE_CONF).read_bytes().decode() == after
        values, complaints = sourced(keyboard, "KEYMAP", "KEYMAP_TOGGLE")
        assert values == {"KEYMAP": request_[0] or None, "KEYMAP_TOGGLE": request_[1] or None}
        assert complaints == ""
    assert properties(d, CONSOLE_PROPERTIES) == dict(zip(CONSOLE_PROPERTIES, request_))
    # The reader's complaints belong to the read; rewriting the file does not repeat them.
    complaints = [line for line in d.stderr_text().splitlines() if "ignoring line" in line]
    assert len(complaints) == len(set(complaints))


def test_the_installers_other_variables_still_read_in_sh(keyboard, start_daemon):
    keyboard.write(VCONSOLE_CONF, INSTALLER)
    d = start_daemon()
    d.call("SetVConsoleKeyboard", "de-latin1", "", False, False)
    values, complaints = sourced(keyboard, "KEYMAP", "XKBLAYOUT", "FONT")
    assert (values, complaints) == ({"KEYMAP": "de-latin1", "XKBLAYOUT": "de", "FONT": ""}, "")


# The X11 file: what the X server accepts, the daemon reads.

X11_FILES = [
    # id, file, properties read (others empty), lines skipped with a warning
    ("comments with apostrophes",
     "# keyboard\n"
     'Section "InputClass"   # don\'t touch\n'
     '        Identifier "system-keyboard"   # it\'s ours\n'
     '        Option "XkbLayout" "de"   # don\'t change\n'
     '        Option "XkbOptions" "grp:alt#shift"  # a hash inside quotes is no comment\n'
     "EndSection  # that's all\n",
     {"X11Layout": "de", "X11Options": "grp:alt#shift"}, []),
    ("lines that cannot be split",
     'Section "InputClass"\n'
     '        Identifier "a\\"\n'
     '        Option "XkbModel" "a\\"\n'
     '        Option "XkbLayout" "fr"\n'
     "        Option \"XkbVariant\" 'oss\n"
     "EndSection\n",
     {"X11Layout": "fr"}, [3, 5]),
    ("a Section line that cannot be split opens nothing",
     'Section "InputClass\n'
     '        Option "XkbLayout" "fr"\n'
     "EndSection\n"
     'Section "InputClass"\n'
     '        Option "XkbModel" "pc105"\n'
     "EndSection\n",
     {"X11Model": "pc105"}, [1]),
    ("an empty value is no value",
     'Section "InputClass"\n        Option "XkbLayout" "de"\n        Option "XkbVariant" ""\nEndSection\n',
     {"X11Layout": "de"}, []),
]


@pytest.mark.parametrize("text, want, skipped", [c[1:] for c in X11_FILES], ids=[c[0] for c in X11_FILES])
def test_x11_file_is_read_as_the_x_server_reads_it_and_can_be_rewritten(sandbox, start_daemon, text, want,
                                                                         skipped):
    path = sandbox.write(X11_CONF, text)
    d = start_daemon()
    expected = {name: want.get(name, "") for name in X11_PROPERTIES}
    assert properties(d, X11_PROPERTIES) == expected
    log = d.stderr_text()
    for line in skipped:
        assert log.count(f"{path}:{line}: unbalanced quote or trailing backslash, ignoring line.") == 1
    assert log.count(f"{path}:") == len(skipped)

    assert d.call("SetX11Keyboard", "us", "", "", "", False, False) is None
    assert sandbox.read(X11_CONF) == x11_file("us")
    assert properties(d, X11_PROPERTIES) == {"X11Layout": "us", "X11Model": "", "X11Variant": "",
                                             "X11Options": ""}


# Empty in a file is unset: sending back what the properties show changes nothing.

@pytest.mark.parametrize("rel, text, method, args", [
    (VCONSOLE_CONF, "KEYMAP=\nKEYMAP_TOGGLE=\n", "SetVConsoleKeyboard", ("", "", False, False)),
    (X11_CONF, 'Section "InputClass"\n Option "XkbLayout" "de"\n Option "XkbVariant" ""\n'
               ' Option "XkbModel" ""\nEndSection\n', "SetX11Keyboard", ("de", "", "", "", False, False)),
], ids=["vconsole.conf", "X11 file"])
def test_empty_values_read_back_unchanged_ask_nobody(keyboard, start_daemon, polkitd, needs_root, rel, text,
                                                     method, args):
    keyboard.write(rel, text)
    d = start_daemon()
    before = keyboard.path(rel).stat().st_mtime_ns
    assert d.call(method, *args, uid=NOBODY) is None
    assert polkitd.check_calls() == []
    assert keyboard.read(rel) == text
    assert keyboard.path(rel).stat().st_mtime_ns == before


# Maps: one bad row is skipped; names taken from them pass the checks a client's names pass.

def map_warnings(daemon, path):
    """The log lines about lines of the file at path, without the source location debug logs add."""
    return [re.sub(r" \([^()]*\)$", "", line) for line in daemon.stderr_text().splitlines() if f"{path}:" in line]


def test_a_bad_map_row_is_skipped_in_both_directions(keyboard, start_daemon, manager):
    path = keyboard.write(MODEL_MAP, "# keymap layout model variant options\n"
                                     'broken "de pc105 - -\n'
                                     "trailing de pc105 - -\\\n"
                                     "de-latin1 de pc105 - -\n")
    d = start_daemon()
    assert d.call("SetVConsoleKeyboard", "de-latin1", "", True, False) is None
    assert keyboard.read(X11_CONF) == x11_file("de", "pc105")

    keyboard.remove(VCONSOLE_CONF)
    assert d.call("SetX11Keyboard", "de", "pc104", "", "", True, False) is None
    assert keyboard.read(VCONSOLE_CONF) == "KEYMAP=de-latin1\n"
    assert map_warnings(d, path) == [
        f"{path}:{n}: unbalanced quote or trailing backslash, ignoring line." for n in (2, 3)] * 2


def test_a_bad_fallback_row_is_skipped(sandbox, start_daemon, locpath):  # noqa: F811
    path = sandbox.write(FALLBACK_MAP, 'de_DE.UTF-8 "de_DE:de\nde_DE.UTF-8 de_DE:de\n')
    d = start_daemon(env={"LOCPATH": locpath})
    assert d.call("SetLocale", ["LANG=de_DE.UTF-8"], False) is None
    assert sandbox.read(LOCALE_CONF) == "LANG=de_DE.UTF-8\nLANGUAGE=de_DE:de\n"
    assert map_warnings(d, path) == [f"{path}:1: unbalanced quote or trailing backslash, ignoring line."]


def test_console_keymaps_from_the_map_pass_the_client_check(keyboard, start_daemon, manager):
    path = keyboard.write(MODEL_MAP, "../../../etc/evil de pc105 - -\n"
                                     "-C/dev/tty9 de pc105 - -\n"
                                     "x$(touch${IFS}PWNED) de pc105 - -\n"
                                     "de-latin1 de pc105 - -\n")
    d = start_daemon()
    assert d.call("SetX11Keyboard", "de", "pc105", "", "", True, False) is None
    assert keyboard.read(VCONSOLE_CONF) == "KEYMAP=de-latin1\n"
    assert d.get("VConsoleKeymap") == "de-latin1"
    assert map_warnings(d, path) == [f"{path}:{n}: invalid keymap name, ignoring line." for n in (1, 2, 3)]


def test_x11_values_from_the_map_pass_the_client_check(keyboard, start_daemon, manager):
    path = keyboard.write(MODEL_MAP, "de-latin1 'de\"x' pc105 - -\n"
                                     "de-latin1 de pc105 - -\n")
    d = start_daemon()
    assert d.call("SetVConsoleKeyboard", "de-latin1", "", True, False) is None
    assert keyboard.read(X11_CONF) == x11_file("de", "pc105")
    assert map_warnings(d, path) == [f"{path}:1: invalid X11 keyboard settings, ignoring line."]


def test_a_converted_keymap_is_a_regular_file(keyboard, start_daemon, manager):
    # Neither a FIFO nor a directory counts; a link to a regular file does.
    os.mkfifo(keyboard.path("usr/share/keymaps/i386/de.fifo"))
    keyboard.path("usr/share/keymaps/xkb").mkdir()
    keyboard.path("usr/share/keymaps/xkb/de.map").symlink_to("../i386/de.fifo")
    keyboard.path("usr/share/kbd/keymaps/xkb/de.map.gz").mkdir(parents=True)
    keyboard.path("usr/lib/kbd/keymaps/xkb").mkdir(parents=True)
    keyboard.path("usr/lib/kbd/keymaps/xkb/fr.map").symlink_to(keyboard.path(KEYMAPS[2]))
    keyboard.write(MODEL_MAP, "de-latin1 de pc105 - -\n")
    d = start_daemon()
    assert d.call("SetX11Keyboard", "de", "", "", "", True, False) is None
    assert keyboard.read(VCONSOLE_CONF) == "KEYMAP=de-latin1\n"
    assert d.call("SetX11Keyboard", "fr", "", "", "", True, False) is None
    assert keyboard.read(VCONSOLE_CONF) == "KEYMAP=fr\n"


# locale.conf is edited in place too: the administrator's notes and other lines stay where they stand.

LOCALE_FILES = [
    # id, file before, items set, file after
    ("commented", "# chosen at install, see the wiki\nLANG=en_US.UTF-8\nLC_TIME=en_GB.UTF-8\n# end\n",
     ["LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"],
     "# chosen at install, see the wiki\nLANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n# end\n"),
    ("other lines kept, a dropped variable goes from its place",
     "export LC_ALL=C\nLC_TIME=en_GB.UTF-8 # for the dates\n\nLANG=fr_FR.UTF-8\n",
     ["LANG=de_DE.UTF-8", "LC_TIME=de_DE.UTF-8"], "export LC_ALL=C\n\nLANG=de_DE.UTF-8\n"),
]


@pytest.mark.parametrize("before, items, after", [c[1:] for c in LOCALE_FILES], ids=[c[0] for c in LOCALE_FILES])
def test_locale_conf_keeps_every_line_it_does_not_own(sandbox, start_daemon, locpath, before, items, after):
    sandbox.write(LOCALE_CONF, before)
    d = start_daemon(env={"LOCPATH": locpath})
    assert d.call("SetLocale", items, False) is None
    assert sandbox.read(LOCALE_CONF) == after
    assert d.get("Locale") == [i for i in items if i != "LC_TIME=de_DE.UTF-8"]


# Another writer's edit while the daemon writes: kept, or the call fails and leaves it in place.

SLOW_SYNC = Path(DAEMON_BINARY).parents[2] / "tests" / "slow-sync.so"
CHANGED_MEANWHILE = "The file was changed by another program meanwhile"


def setup_generation(sandbox):
    os.makedirs(sandbox.path("locales"), exist_ok=True)
    generator = f"#!/bin/sh\nexec cp -r {C_UTF8_DATA} {sandbox.path('locales')}/de_DE.utf8\n"
    sandbox.write(LOCALE_GEN.lstrip("/"), generator, mode=0o755)
    return {"LOCPATH": str(sandbox.path("locales"))}


RACES = [
    # id, file, its text before, call, what the other writer appends, the file after (or the error)
    ("vconsole.conf", VCONSOLE_CONF, "KEYMAP=us\n", ("SetVConsoleKeyboard", "de-latin1", "", False, False),
     "FONT=eurlatgr\n", "KEYMAP=de-latin1\nFONT=eurlatgr\n"),
    ("locale.conf", LOCALE_CONF, "LANG=fr_FR.UTF-8\n", ("SetLocale", ["LANG=de_DE.UTF-8"], False), "# note\n",
     "LANG=de_DE.UTF-8\n# note\n"),
    ("locale.gen", "etc/locale.gen", "# de_DE.UTF-8 UTF-8\n", ("SetLocale", ["LANG=de_DE.UTF-8"], False),
     "fr_FR.UTF-8 UTF-8\n", "de_DE.UTF-8 UTF-8\nfr_FR.UTF-8 UTF-8\n"),
    # Our text replaces the whole file: made again, it would drop the other writer's.
    ("X11 file", X11_CONF, x11_file("us"), ("SetX11Keyboard", "de", "", "", "", False, False), "# note\n",
     BusError(FAILED, f"Failed to set X11 keyboard layout: {CHANGED_MEANWHILE}")),
]


@pytest.mark.parametrize("rel, before, call, appended, after", [c[1:] for c in RACES], ids=[c[0] for c in RACES])
def test_an_edit_made_while_the_daemon_writes_is_not_lost(keyboard, start_daemon, locpath, tmp_path, rel, before,
                                                          call, appended, after):
    if not SLOW_SYNC.exists():
        pytest.skip("slow-sync.so is not built")
    env = setup_generation(keyboard) if rel == "etc/locale.gen" else {"LOCPATH": locpath}
    keyboard.write(rel, before)
    hold = tmp_path / "hold"
    d = start_daemon(env={**env, "LD_PRELOAD": str(SLOW_SYNC), "VELKOR_TEST_SYNC_HOLD": str(hold),
                          # The sanitizers' runtime would insist on coming first.
                          "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"})
    hold.touch()
    outcome = []

    def run():
        try:
            outcome.append(d.call(*call))
        except BusError as e:
            outcome.append(e)
    caller = threading.Thread(target=run)
    caller.start()
    # The daemon has read the file and syncs its new text: another writer appends now.
    held = Path(f"{hold}.held")
    wait_until(lambda: held.exists() and held.stat().st_size > 0, 10, what="the daemon's data sync")
    with open(keyboard.path(rel), "a") as f:
        f.write(appended)
    hold.unlink()
    caller.join(15)

    if isinstance(after, BusError):
        assert (outcome[0].name, outcome[0].message) == (after.name, after.message)
        assert keyboard.read(rel) == before + appended
        # What is on disk is served.
        assert d.get("X11Layout") == "us"
    else:
        assert outcome == [None]
        assert keyboard.read(rel) == after


# LANGUAGE holds a list of languages, not a locale.

@pytest.mark.parametrize("items, after", [
    (["LANG=de_DE.UTF-8", "LANGUAGE=fr:en"], "LANG=de_DE.UTF-8\nLANGUAGE=fr:en\n"),
    (["LANG=de_DE.UTF-8", "LANGUAGE=de"], "LANG=de_DE.UTF-8\nLANGUAGE=de\n"),
    # Message catalogs, looked up by gettext: no element needs to be an installed locale.
    (["LANG=fr_FR.UTF-8", "LANGUAGE=pt_BR:xx_YY.UTF-8@euro:en"],
     "LANG=fr_FR.UTF-8\nLANGUAGE=pt_BR:xx_YY.UTF-8@euro:en\n"),
], ids=["two languages", "one language", "uninstalled elements"])
def test_language_lists_are_accepted_and_read_back(sandbox, start_daemon, locpath, items, after):  # noqa: F811
    d = start_daemon(env={"LOCPATH": locpath})
    assert d.call("SetLocale", items, False) is None
    assert sandbox.read(LOCALE_CONF) == after
    assert d.get("Locale") == after.splitlines()


def test_the_fallback_list_the_daemon_wrote_can_be_sent_back(sandbox, start_daemon, locpath, polkitd,  # noqa: F811
                                                             needs_root):
    sandbox.write(FALLBACK_MAP, "de_DE.UTF-8 de_DE:de\n")
    d = start_daemon(env={"LOCPATH": locpath})
    assert d.call("SetLocale", ["LANG=de_DE.UTF-8"], False) is None
    shown = d.get("Locale")
    assert shown == ["LANG=de_DE.UTF-8", "LANGUAGE=de_DE:de"]
    assert d.call("SetLocale", shown, False, uid=NOBODY) is None
    assert polkitd.check_calls() == []


@pytest.mark.parametrize("item, message", [
    ("LANGUAGE=fr::en", "Locale fr::en is not valid, refusing."),
    ("LANGUAGE=:fr", "Locale :fr is not valid, refusing."),
    ("LANGUAGE=fr:", "Locale fr: is not valid, refusing."),
    ("LANGUAGE=fr:.hidden", "Locale fr:.hidden is not valid, refusing."),
    ("LANGUAGE=fr:../../x", "Locale fr:../../x is not valid, refusing."),
    ("LANGUAGE=fr:/x", "Locale fr:/x is not valid, refusing."),
    # The other variables keep holding one installed locale.
    ("LANG=fr:en", "Locale fr:en not installed, refusing."),
    ("LC_MESSAGES=fr_FR.UTF-8:en", "Locale fr_FR.UTF-8:en not installed, refusing."),
])
def test_an_invalid_language_list_is_refused(sandbox, start_daemon, locpath, item, message):  # noqa: F811
    sandbox.write(LOCALE_CONF, "LANG=de_DE.UTF-8\n")
    d = start_daemon(env={"LOCPATH": locpath})
    with pytest.raises(BusError) as e:
        d.call("SetLocale", [item], False)
    assert (e.value.name, e.value.message) == (INVALID_ARGS, message)
    assert sandbox.read(LOCALE_CONF) == "LANG=de_DE.UTF-8\n"


# Errors say what happened.

@pytest.mark.parametrize("rel, method, args, what", [
    (VCONSOLE_CONF, "SetVConsoleKeyboard", ("us", "", False, False), "virtual console keymap data"),
    (X11_CONF, "SetX11Keyboard", ("us", "", "", "", False, False), "x11 keyboard layout data"),
    (LOCALE_CONF, "SetLocale", (["LANG=de_DE.UTF-8"], False), "locale data"),
], ids=["vconsole.conf", "X11 file", "locale.conf"])
def test_a_file_that_is_no_regular_file_is_named_in_reply_and_log(keyboard, start_daemon, locpath, rel,  # noqa: F811
                                                                   method, args, what):
    path = keyboard.path(rel)
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)
    d = start_daemon(env={"LOCPATH": locpath})
    with pytest.raises(BusError) as e:
        d.call(method, *args)
    text = f"Failed to read {what} from {path}: Not a regular file"
    assert (e.value.name, e.value.message) == (FAILED, text)
    assert d.stderr_text().count(text) == 1


def test_a_map_that_is_no_regular_file_is_named_in_the_log(keyboard, start_daemon, manager):
    path = keyboard.path(MODEL_MAP)
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)
    d = start_daemon()
    assert d.call("SetVConsoleKeyboard", "de-latin1", "", True, False) is None
    assert d.call("SetX11Keyboard", "de", "", "", "", True, False) is None
    log = d.stderr_text()
    assert log.count(f"Failed to open {path}: Not a regular file") == 2
    assert "File descriptor in bad state" not in log


LONG = "x" * (1024 * 1024)
CUT = "x" * 256 + "..."


@pytest.mark.parametrize("method, args, message", [
    ("SetVConsoleKeyboard", (LONG, "", False, False), f'Invalid keymap "{CUT}"'),
    ("SetVConsoleKeyboard", ("us", "a" + "é" * 200, False, False), 'Invalid keymap "a' + "é" * 127 + '..."'),
    ("SetLocale", ([f"LANG={LONG}"], False), f"Locale {CUT} is not valid, refusing."),
    ("SetLocale", ([LONG], False), f"Invalid locale specification: {CUT}"),
    ("SetLocale", ([f"LC_ALL={LONG}"], False), "Locale assignment LC_ALL=" + "x" * 249 + "... not valid, refusing."),
], ids=["keymap", "keymap cut between characters", "locale value", "single locale name", "assignment"])
def test_a_long_value_is_cut_in_the_error_reply(keyboard, start_daemon, method, args, message):
    d = start_daemon()
    with pytest.raises(BusError) as e:
        d.call(method, *args)
    assert (e.value.name, e.value.message) == (INVALID_ARGS, message)
