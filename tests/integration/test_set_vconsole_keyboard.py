# SPDX-License-Identifier: LGPL-2.1-or-later
"""SetVConsoleKeyboard: keymap checks, authorization, /etc/vconsole.conf, the reload and the X11 conversion."""

import subprocess

import pytest

from conftest import LOCALE_IFACE, NOBODY, BusError, this_caller, wait_until
from x11_keyboard import X11_CONF, x11_file

SET_KEYBOARD = "org.ondrel.locale1.set-keyboard"
FAILED = "org.freedesktop.DBus.Error.Failed"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"

VCONSOLE_CONF = "etc/vconsole.conf"
MODEL_MAP = "usr/share/velkor/kbd-model-map"
CONSOLE_PROPERTIES = ("VConsoleKeymap", "VConsoleKeymapToggle")
X11_PROPERTIES = ("X11Layout", "X11Model", "X11Variant", "X11Options")

# Empty files are enough: only their names are looked at. One in each keymap directory.
KEYMAP_FILES = (
    "usr/share/keymaps/i386/qwertz/de-latin1.kmap.gz",
    "usr/share/kbd/keymaps/legacy/i386/qwerty/us.map.gz",
    "usr/lib/kbd/keymaps/i386/dvorak/dvorak.map",
    "usr/share/keymaps/i386/qwerty/unmapped.kmap",
)

MAP_TEXT = """\
# keymap  layout model variant options
de-latin1  de  pc105  -       -
de-latin1  fr  pc105  -       -
dvorak     us  pc105  dvorak  terminate:ctrl_alt_bksp
us         us  pc105  -       -
"""


@pytest.fixture
def keyboard(sandbox):
    for rel in KEYMAP_FILES:
        sandbox.write(rel, "")
    sandbox.write(MODEL_MAP, MAP_TEXT)
    return sandbox


@pytest.fixture
def vernad(keyboard, start_daemon):
    return start_daemon()


def set_vc(daemon, keymap, toggle="", convert=False, interactive=False, uid=None):
    return daemon.call("SetVConsoleKeyboard", keymap, toggle, convert, interactive, uid=uid)


def snapshot(sandbox):
    """Text and modification time of both keyboard files, None for a missing one."""
    out = {}
    for rel in (VCONSOLE_CONF, X11_CONF):
        p = sandbox.path(rel)
        out[rel] = (p.read_text(), p.stat().st_mtime_ns) if p.exists() else None
    return out


def signals(daemon):
    """The changed values of each PropertiesChanged so far, after a round trip that orders them before now."""
    daemon.call("Ping", interface="org.freedesktop.DBus.Peer")
    return [changed for _, _, changed, _ in daemon.properties_changed(LOCALE_IFACE)]


def read_back_in_sh(sandbox, *names):
    script = '. "$1" && printf "%s\\n" ' + " ".join(f'"${{{n}-unset}}"' for n in names)
    out = subprocess.run(["/bin/sh", "-c", script, "sh", str(sandbox.path(VCONSOLE_CONF))],
                         env={}, capture_output=True, text=True, check=True).stdout
    return out.split("\n")[:-1]


def assert_nothing_done(sandbox, daemon, before, manager=None):
    assert snapshot(sandbox) == before
    assert signals(daemon) == []
    if manager is not None:
        assert manager.calls("RestartUnit") == []


# Answers without a change


@pytest.mark.parametrize("vconsole, x11, keymap, toggle", [
    (None, None, "", ""),
    ("KEYMAP=de-latin1\nKEYMAP_TOGGLE=us\n", x11_file("fr"), "de-latin1", "us"),
], ids=["nothing set, nothing asked", "same keymaps, X11 left alone"])
def test_no_change_asks_nobody(keyboard, vernad, polkitd, manager, needs_root, vconsole, x11, keymap, toggle):
    if vconsole:
        keyboard.write(VCONSOLE_CONF, vconsole)
    if x11:
        keyboard.write(X11_CONF, x11)
    before = snapshot(keyboard)
    assert set_vc(vernad, keymap, toggle, convert=True, uid=NOBODY) is None
    assert polkitd.check_calls() == []
    assert_nothing_done(keyboard, vernad, before, manager)


NOT_INSTALLED = [
    ("both missing: keymap named", None, "xx", "yy", "xx"),
    ("toggle missing", None, "de-latin1", "yy", "yy"),
    ("only the toggle is tested", None, "", "yy", "yy"),
    ("checked even when stored", "KEYMAP=gone\n", "gone", "", "gone"),
    ("prefix of an installed name", None, "de", "", "de"),
]


@pytest.mark.parametrize("vconsole, keymap, toggle, missing", [c[1:] for c in NOT_INSTALLED],
                         ids=[c[0] for c in NOT_INSTALLED])
def test_keymap_not_installed(keyboard, vernad, polkitd, needs_root, vconsole, keymap, toggle, missing):
    polkitd.set_allowed(SET_KEYBOARD)
    if vconsole:
        keyboard.write(VCONSOLE_CONF, vconsole)
    before = snapshot(keyboard)
    with pytest.raises(BusError) as e:
        set_vc(vernad, keymap, toggle, uid=NOBODY)
    assert (e.value.name, e.value.message) == (FAILED, f"Keymap {missing} is not installed.")
    assert polkitd.check_calls() == []
    assert_nothing_done(keyboard, vernad, before)
    assert f"Keymap {missing}" not in vernad.stderr_text()


# vconsole.conf is sourced by sh: an installed keymap of such a name is refused too.
SHELL_NAMES = ["x$(touch${IFS}PWNED)", "`id`", "we'ird", 'q"uote', "back\\slash"]
INVALID_NAMES = ["../../../../etc/passwd", "i386/qwertz/de-latin1", ".hidden", "-de", "with blank", "tab\there",
                 "line\nbreak", "x" * 256, *SHELL_NAMES]


@pytest.mark.parametrize("field", ["keymap", "keymap_toggle"])
def test_invalid_names_are_refused_before_any_lookup(keyboard, start_daemon, field):
    # Files that a name reaching the search or the file would find.
    keyboard.write("usr/share/keymaps/.hidden.map", "")
    keyboard.write("usr/share/keymaps/with blank.map", "")
    for name in SHELL_NAMES:
        keyboard.write(f"usr/share/keymaps/{name}.map", "")
    # A directory that cannot be read as the file: any look at it would fail the call differently.
    keyboard.path(VCONSOLE_CONF).mkdir()
    vernad = start_daemon()
    for name in INVALID_NAMES:
        args = (name, "us") if field == "keymap" else ("us", name)
        with pytest.raises(BusError) as e:
            set_vc(vernad, *args)
        assert (e.value.name, e.value.message) == (INVALID_ARGS, f'Invalid keymap "{name}"')
    with pytest.raises(BusError) as e:
        set_vc(vernad, "us", "")
    assert (e.value.name, e.value.message) == (
        FAILED, f"Failed to read virtual console keymap data from {keyboard.path(VCONSOLE_CONF)}: Is a directory")
    assert signals(vernad) == []


# Changes


def test_root_changes_without_polkit(keyboard, vernad, polkitd, manager):
    assert set_vc(vernad, "de-latin1", "us") is None
    assert polkitd.check_calls() == []
    assert keyboard.read(VCONSOLE_CONF) == "KEYMAP=de-latin1\nKEYMAP_TOGGLE=us\n"
    assert manager.calls("RestartUnit") == [["velkor-vconsole-setup.service", "replace"]]
    assert signals(vernad) == [{"VConsoleKeymap": "de-latin1", "VConsoleKeymapToggle": "us"}]
    assert [vernad.get(p) for p in CONSOLE_PROPERTIES] == ["de-latin1", "us"]
    assert f"Changed virtual console keymap to KEYMAP=de-latin1, KEYMAP_TOGGLE=us; {this_caller()}." in vernad.stderr_text()
    # No conversion asked for.
    assert not keyboard.exists(X11_CONF)


@pytest.mark.parametrize("allowed", [True, False], ids=["allowed", "refused"])
def test_unprivileged_caller_is_judged_by_polkit(keyboard, vernad, polkitd, manager, needs_root, allowed):
    if allowed:
        polkitd.set_allowed(SET_KEYBOARD)
    keyboard.write(VCONSOLE_CONF, "KEYMAP=de-latin1\n")
    before = snapshot(keyboard)
    # Only the toggle differs: still a change.
    if allowed:
        assert set_vc(vernad, "de-latin1", "us", convert=True, uid=NOBODY) is None
        assert keyboard.read(VCONSOLE_CONF) == "KEYMAP=de-latin1\nKEYMAP_TOGGLE=us\n"
        assert len(manager.calls("RestartUnit")) == 1
    else:
        with pytest.raises(BusError) as e:
            set_vc(vernad, "de-latin1", "us", convert=True, uid=NOBODY)
        assert (e.value.name, e.value.message) == (ACCESS_DENIED, f"Not authorized to perform {SET_KEYBOARD}.")
        assert_nothing_done(keyboard, vernad, before, manager)
        assert vernad.get("VConsoleKeymapToggle") == ""
    ((_, action, _, _, _),) = polkitd.check_calls()
    assert action == SET_KEYBOARD


def test_pending_answer_holds_the_change(keyboard, vernad, polkitd, needs_root):
    polkitd.set_allowed(SET_KEYBOARD)
    polkitd.simulate_hang(True)
    keyboard.write(VCONSOLE_CONF, "KEYMAP=us\n")
    call = vernad.call_async("SetVConsoleKeyboard", "de-latin1", "", False, True, uid=NOBODY)
    try:
        wait_until(polkitd.have_hanging_calls, what="a pending CheckAuthorization")
        assert vernad.get("VConsoleKeymap") == "us"
        assert not call.done()
        polkitd.release_hanging_calls()
        assert call.result() is None
        assert keyboard.read(VCONSOLE_CONF) == "KEYMAP=de-latin1\n"
        ((_, _, _, flags, _),) = polkitd.check_calls()
        assert flags == 1  # interactive
    finally:
        call.kill()


# Every character a keymap name may hold.
ODD_KEYMAP = "de_CH-latin1+dead@x.y"


@pytest.mark.parametrize("before, keymap, toggle, after", [
    ("FONT=eurlatgr\nKEYMAP=us\nXKBLAYOUT=\"de,us\"\n", "de-latin1", "us",
     {"FONT": "eurlatgr", "KEYMAP": "de-latin1", "KEYMAP_TOGGLE": "us", "XKBLAYOUT": "de,us"}),
    ("FONT=eurlatgr\nKEYMAP=de-latin1\nKEYMAP_TOGGLE=us\n", "", "",
     {"FONT": "eurlatgr", "KEYMAP": "unset", "KEYMAP_TOGGLE": "unset", "XKBLAYOUT": "unset"}),
    ("KEYMAP=de-latin1\n", "", "us",
     {"FONT": "unset", "KEYMAP": "unset", "KEYMAP_TOGGLE": "us", "XKBLAYOUT": "unset"}),
    ("FONT='lat 2'\n", ODD_KEYMAP, "",
     {"FONT": "lat 2", "KEYMAP": ODD_KEYMAP, "KEYMAP_TOGGLE": "unset", "XKBLAYOUT": "unset"}),
], ids=["foreign variables kept", "both cleared", "keymap cleared, toggle set", "name characters"])
def test_file_keeps_foreign_variables_and_reads_back_in_sh(keyboard, vernad, before, keymap, toggle, after):
    keyboard.write(f"usr/share/keymaps/{ODD_KEYMAP}.map", "")
    keyboard.write(VCONSOLE_CONF, before)
    assert set_vc(vernad, keymap, toggle) is None
    assert read_back_in_sh(keyboard, *after) == list(after.values())
    assert [vernad.get(p) for p in CONSOLE_PROPERTIES] == [keymap, toggle]


def test_both_cleared_removes_a_file_of_only_keymaps(keyboard, vernad):
    keyboard.write(VCONSOLE_CONF, "KEYMAP=de-latin1\nKEYMAP_TOGGLE=us\n")
    assert set_vc(vernad, "", "") is None
    assert not keyboard.exists(VCONSOLE_CONF)
    assert signals(vernad) == [{"VConsoleKeymap": "", "VConsoleKeymapToggle": ""}]


def test_failing_reload_only_logs(keyboard, vernad, manager):
    manager.fail("RestartUnit", message="unit is masked")
    assert set_vc(vernad, "de-latin1") is None
    assert keyboard.read(VCONSOLE_CONF) == "KEYMAP=de-latin1\n"
    assert signals(vernad) == [{"VConsoleKeymap": "de-latin1", "VConsoleKeymapToggle": ""}]
    assert vernad.stderr_text().count("Failed to issue method call: unit is masked") == 1


@pytest.fixture
def immutable_etc(keyboard):
    """etc/ made immutable, so that even root cannot create the temporary file beside vconsole.conf."""
    etc = str(keyboard.path("etc"))
    if subprocess.run(["chattr", "+i", etc], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not available here")
    yield lambda: subprocess.run(["chattr", "-i", etc], check=True)
    subprocess.run(["chattr", "-i", etc], check=False)


def test_failed_write_does_nothing_more_and_a_retry_writes(keyboard, start_daemon, manager, request):
    keyboard.write(VCONSOLE_CONF, "KEYMAP=us\n")
    keyboard.write(X11_CONF, x11_file("us", "pc105"))
    release = request.getfixturevalue("immutable_etc")
    vernad = start_daemon()
    before = snapshot(keyboard)

    with pytest.raises(BusError) as e:
        set_vc(vernad, "de-latin1", convert=True)
    assert (e.value.name, e.value.message) == (
        FAILED, "Failed to set virtual console keymap: Operation not permitted")
    assert_nothing_done(keyboard, vernad, before, manager)
    assert "X11 keyboard to" not in vernad.stderr_text()
    # What is on disk, not what the failed call wanted.
    assert vernad.get("VConsoleKeymap") == "us"

    release()
    assert set_vc(vernad, "de-latin1", convert=True) is None
    assert keyboard.read(VCONSOLE_CONF) == "KEYMAP=de-latin1\n"
    assert keyboard.read(X11_CONF) == x11_file("de", "pc105")
    assert len(manager.calls("RestartUnit")) == 1


# Conversion to X11

CONVERSIONS = [
    # id, console file, X11 file, keymap, X11 file after (None: removed), X11 properties announced, log line
    ("every column", None, None, "dvorak",
     x11_file("us", "pc105", "dvorak", "terminate:ctrl_alt_bksp"),
     {"X11Layout": "us", "X11Model": "pc105", "X11Variant": "dvorak", "X11Options": "terminate:ctrl_alt_bksp"},
     "Changed X11 keyboard to XkbLayout=us, XkbModel=pc105, XkbVariant=dvorak, XkbOptions=terminate:ctrl_alt_bksp"),
    ("first row wins, dashes unset", None, x11_file("fr", "pc104", "oss", "ctrl:nocaps"), "de-latin1",
     x11_file("de", "pc105"),
     {"X11Layout": "de", "X11Model": "pc105", "X11Variant": "", "X11Options": ""},
     "Changed X11 keyboard to XkbLayout=de, XkbModel=pc105"),
    ("keymap cleared while a layout is set", "KEYMAP=de-latin1\n", x11_file("de", "pc105"), "",
     None,
     {"X11Layout": "", "X11Model": "", "X11Variant": "", "X11Options": ""},
     "Changed X11 keyboard to unset"),
]


@pytest.mark.parametrize("vconsole, x11, keymap, x11_after, announced, log", [c[1:] for c in CONVERSIONS],
                         ids=[c[0] for c in CONVERSIONS])
def test_conversion_writes_and_announces_x11_after_the_console(keyboard, vernad, vconsole, x11, keymap,
                                                                x11_after, announced, log):
    if vconsole:
        keyboard.write(VCONSOLE_CONF, vconsole)
    if x11:
        keyboard.write(X11_CONF, x11)
    assert set_vc(vernad, keymap, convert=True) is None
    if x11_after is None:
        assert not keyboard.exists(X11_CONF)
    else:
        assert keyboard.read(X11_CONF) == x11_after
    assert signals(vernad) == [{"VConsoleKeymap": keymap, "VConsoleKeymapToggle": ""}, announced]
    assert [vernad.get(p) for p in X11_PROPERTIES] == [announced[p] for p in X11_PROPERTIES]
    assert f"{log} (converted from the virtual console keymap); {this_caller()}." in vernad.stderr_text()


NO_CONVERSIONS = [
    ("no row", "unmapped", 'X11 keyboard layout was not modified: no conversion found for "unmapped".'),
    ("row equal to the settings", "us", "X11 keyboard layout did not need to be modified."),
    ("missing map", "de-latin1", "Failed to convert keymap data: No such file or directory"),
]


@pytest.mark.parametrize("keymap, log", [c[1:] for c in NO_CONVERSIONS], ids=[c[0] for c in NO_CONVERSIONS])
def test_conversion_without_change_leaves_x11_alone(keyboard, vernad, keymap, log):
    if log.startswith("Failed"):
        keyboard.remove(MODEL_MAP)
    keyboard.write(X11_CONF, x11_file("us", "pc105"))
    before = snapshot(keyboard)[X11_CONF]
    assert set_vc(vernad, keymap, convert=True) is None
    assert keyboard.read(VCONSOLE_CONF) == f"KEYMAP={keymap}\n"
    assert snapshot(keyboard)[X11_CONF] == before
    assert signals(vernad) == [{"VConsoleKeymap": keymap, "VConsoleKeymapToggle": ""}]
    assert log in vernad.stderr_text()
