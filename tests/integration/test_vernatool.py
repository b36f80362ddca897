"""vernatool: the calls it sends, what it prints, its lists and its errors."""

import fcntl
import json
import os
import pty
import shutil
import socket
import subprocess
import termios
from pathlib import Path

import dbusmock
import pytest
from gi.repository import GLib

from conftest import (BUS_NAME, DAEMON_BINARY, LOCALE_IFACE, LOCALE_PATH, MOCK_IFACE, wait_until)
from test_set_locale import C_UTF8_DATA

TOOL = os.environ.get("VERNATOOL", str(Path(DAEMON_BINARY).parents[1] / "vernatool" / "vernatool"))

BASE_LST = "usr/share/X11/xkb/rules/base.lst"
BASE_LST_TEXT = """\
! model
  pc105           Generic 105-key PC
  apple           Apple

! layout
  us              English (US)
  de              German

! variant
  nodeadkeys      de: German (no dead keys)
  dvorak          us: English (Dvorak)
  nodeadkeys      us: English (no dead keys)
  deadtilde       de: German (dead tilde)

! option
  grp                  Switching to another layout
  grp:alt_shift_toggle Alt+Shift
  ctrl:nocaps          Caps Lock as Ctrl
"""


def tool_env(sandbox, bus_address, extra=None):
    env = {k: v for k, v in os.environ.items()
           if k in ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
    env.update({"DBUS_SYSTEM_BUS_ADDRESS": bus_address, "VELKOR_ROOT": str(sandbox.root)})
    env.update(extra or {})
    return env


@pytest.fixture
def tool(sandbox, system_bus):
    """tool(*args, env={}) runs vernatool without a terminal, against the private bus and the sandbox."""
    def run(*args, env=None, bus_address=None):
        return subprocess.run([TOOL, *args], env=tool_env(sandbox, bus_address or system_bus.address, env),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    return run


def run_on_terminal(args, env, stdout_too=False):
    """Runs vernatool with a pseudo-terminal as stdin and controlling terminal (and stdout if asked).

    Returns (exit status, what reached the terminal, stdout when it was a pipe).
    """
    master, slave = pty.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([TOOL, *args], env=env, stdin=slave, stdout=slave if stdout_too else subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=take_terminal)
    os.close(slave)
    out, err = proc.communicate(timeout=30)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the terminal has no process left
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert err == "", err
    return proc.returncode, seen.decode(), out


@pytest.fixture
def locale1(request, system_bus):
    """A dbusmock stand-in for the daemon, to see exactly which call arrives."""
    proc = dbusmock.DBusTestCase.spawn_server(BUS_NAME, LOCALE_PATH, LOCALE_IFACE, system_bus=True,
                                              stdout=subprocess.DEVNULL)

    def mock(method, *args, signature=None):
        return system_bus.call(BUS_NAME, LOCALE_PATH, MOCK_IFACE, method, *args, signature=signature)

    for name, signature in (("SetLocale", "asb"), ("SetVConsoleKeyboard", "ssbb"), ("SetX11Keyboard", "ssssbb")):
        mock("AddMethod", LOCALE_IFACE, name, signature, "", "")

    def finish():
        proc.terminate()
        proc.wait(timeout=10)
        wait_until(lambda: not system_bus.name_has_owner(BUS_NAME), 5, what="stand-in gone")
    request.addfinalizer(finish)
    mock.calls = lambda: [(method, list(args)) for _, method, args in mock("GetCalls", signature="")]
    mock.call_times = lambda: [t for t, _, _ in mock("GetCalls", signature="")]
    return mock


SET_CASES = [
    (["set-locale", "de_DE.UTF-8"], "SetLocale", [["de_DE.UTF-8"], False]),
    (["set-locale", "LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"], "SetLocale",
     [["LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"], False]),
    (["set-keymap", "de"], "SetVConsoleKeyboard", ["de", "", True, False]),
    (["set-keymap", "de-latin1", "us", "--no-convert"], "SetVConsoleKeyboard", ["de-latin1", "us", False, False]),
    (["set-x11-keymap", "de"], "SetX11Keyboard", ["de", "", "", "", True, False]),
    (["set-x11-keymap", "de", "", "nodeadkeys"], "SetX11Keyboard", ["de", "", "nodeadkeys", "", True, False]),
    (["--no-convert", "set-x11-keymap", "de,us", "pc105", "nodeadkeys,", "grp:alt_shift_toggle"], "SetX11Keyboard",
     ["de,us", "pc105", "nodeadkeys,", "grp:alt_shift_toggle", False, False]),
]


@pytest.mark.parametrize("args, method, want", SET_CASES, ids=[" ".join(c[0]) for c in SET_CASES])
def test_each_set_command_sends_exactly_its_call(tool, locale1, args, method, want):
    proc = tool(*args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert locale1.calls() == [(method, want)]


@pytest.mark.parametrize("args, message", [
    (["set-locale", "FOO=de_DE.UTF-8"], "Failed to set locale: FOO is not a locale variable.\n"),
    (["set-locale", "LANG=de_DE.UTF-8", "en_GB.UTF-8"],
     "Failed to set locale: en_GB.UTF-8 is not a VARIABLE=LOCALE assignment.\n"),
    # "LANGUAGE" starts with "LANG": the whole name must match.
    (["set-locale", "LANGX=C"], "Failed to set locale: LANGX is not a locale variable.\n"),
])
def test_an_assignment_that_cannot_be_right_is_refused_before_any_call(tool, locale1, args, message):
    proc = tool(*args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", message)
    assert locale1.calls() == []


def polkit_agent_methods(polkitd):
    polkitd.add_method("RegisterAuthenticationAgentWithOptions", "(sa{sv})ssa{sv}", "", "")
    polkitd.add_method("UnregisterAuthenticationAgent", "(sa{sv})s", "", "")


def test_on_a_terminal_the_call_is_interactive_with_an_agent_running(sandbox, system_bus, polkitd, locale1):
    if not os.access("/usr/bin/pkttyagent", os.X_OK):
        pytest.skip("pkttyagent is not installed")
    polkit_agent_methods(polkitd)
    code, seen, out = run_on_terminal(["set-keymap", "de"], tool_env(sandbox, system_bus.address))
    assert (code, out) == (0, "")
    assert locale1.calls() == [("SetVConsoleKeyboard", ["de", "", True, True])]
    registered = polkitd.mock_call("GetMethodCalls", "RegisterAuthenticationAgentWithOptions")
    assert len(registered) == 1
    # The agent was there before the call went out.
    assert registered[0][0] <= locale1.call_times()[0]


def test_no_ask_password_on_a_terminal_is_not_interactive_and_starts_no_agent(sandbox, system_bus, polkitd,
                                                                             locale1):
    polkit_agent_methods(polkitd)
    code, _, out = run_on_terminal(["--no-ask-password", "set-x11-keymap", "us"],
                                   tool_env(sandbox, system_bus.address))
    assert (code, out) == (0, "")
    assert locale1.calls() == [("SetX11Keyboard", ["us", "", "", "", True, False])]
    assert polkitd.calls("RegisterAuthenticationAgentWithOptions") == []


@pytest.mark.parametrize("args, message", [
    (["set-locale", "xx_XX.UTF-8"], "Failed to set locale: Specified locale is not installed: xx_XX.UTF-8\n"),
    (["set-keymap", "xx"], "Failed to set keymap: Keymap xx is not installed.\n"),
    (["set-x11-keymap", 'de"'], "Failed to set X11 keymap: Received invalid keyboard data\n"),
])
def test_a_refused_call_prints_the_daemons_message_and_exits_1(sandbox, daemon, tool, args, message):
    sandbox.write("etc/locale.conf", "LANG=C.UTF-8\n")
    sandbox.write("etc/vconsole.conf", "KEYMAP=us\n")
    proc = tool(*args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", message)
    assert sandbox.read("etc/locale.conf") == "LANG=C.UTF-8\n"
    assert sandbox.read("etc/vconsole.conf") == "KEYMAP=us\n"
    assert not sandbox.exists("etc/X11/xorg.conf.d/00-keyboard.conf")


X11_CONF_TEXT = """\
Section "InputClass"
        Identifier "system-keyboard"
        MatchIsKeyboard "on"
        Option "XkbLayout" "de,us"
        Option "XkbModel" "pc105"
        Option "XkbOptions" "grp:alt_shift_toggle"
EndSection
"""

STATUS_TEXT = """\
        System locale: LANG=de_DE.UTF-8
                       LC_TIME=en_GB.UTF-8
       Console keymap: de-latin1
Console toggle keymap: (unset)
           X11 layout: de,us
            X11 model: pc105
          X11 variant: (unset)
          X11 options: grp:alt_shift_toggle
"""


def test_status_shows_the_sandbox_state(sandbox, daemon, tool):
    sandbox.write("etc/locale.conf", "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n")
    sandbox.write("etc/vconsole.conf", "KEYMAP=de-latin1\n")
    sandbox.write("etc/X11/xorg.conf.d/00-keyboard.conf", X11_CONF_TEXT)
    for args in ([], ["status"]):
        proc = tool(*args)
        assert (proc.returncode, proc.stderr) == (0, "")
        assert proc.stdout == STATUS_TEXT

    proc = tool("status", "--json")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.count("\n") == 1
    assert json.loads(proc.stdout) == {
        "Locale": ["LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"],
        "VConsoleKeymap": "de-latin1",
        "VConsoleKeymapToggle": "",
        "X11Layout": "de,us",
        "X11Model": "pc105",
        "X11Variant": "",
        "X11Options": "grp:alt_shift_toggle",
    }


def test_status_of_nothing_set_says_unset(daemon, tool):
    proc = tool("status")
    assert proc.returncode == 0
    assert proc.stdout.splitlines() == [
        "        System locale: (unset)",
        "       Console keymap: (unset)",
        "Console toggle keymap: (unset)",
        "           X11 layout: (unset)",
        "            X11 model: (unset)",
        "          X11 variant: (unset)",
        "          X11 options: (unset)",
    ]


def test_status_escapes_what_a_terminal_or_json_would_misread(tool, locale1):
    values = {
        "Locale": GLib.Variant("as", ["LANG=a\"b\\c"]),
        "VConsoleKeymap": "x\ny\x1b[2J",
        "VConsoleKeymapToggle": "",
        "X11Layout": "é",
        "X11Model": "\t",
        # DEL and C1 controls (U+009B starts a control sequence, as ESC [ does); U+00A0 is no control.
        "X11Variant": "a\x7fb\u009b2J\u0080\u009f",
        "X11Options": "\u00a0\u00e9",
    }
    locale1("AddProperties", LOCALE_IFACE, {k: v if isinstance(v, GLib.Variant) else GLib.Variant("s", v)
                                           for k, v in values.items()}, signature="sa{sv}")
    proc = tool("--json")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == (
        '{"Locale": ["LANG=a\\"b\\\\c"], "VConsoleKeymap": "x\\u000ay\\u001b[2J", "VConsoleKeymapToggle": "", '
        '"X11Layout": "é", "X11Model": "\\u0009", "X11Variant": "a\\u007fb\\u009b2J\\u0080\\u009f", '
        '"X11Options": "\u00a0é"}\n')
    json.loads(proc.stdout)
    text = tool("status").stdout
    assert "       Console keymap: x\\x0ay\\x1b[2J\n" in text
    assert "            X11 model: \\x09\n" in text
    assert "          X11 variant: a\\x7fb\\xc2\\x9b2J\\xc2\\x80\\xc2\\x9f\n" in text
    assert "          X11 options: \u00a0é\n" in text


USAGE_ERRORS = [
    ["frob"],
    ["--frob"],
    ["-x", "status"],
    ["status", "extra"],
    ["set-locale"],
    ["set-keymap"],
    ["set-keymap", "de", "us", "fr"],
    ["set-x11-keymap"],
    ["set-x11-keymap", "de", "pc105", "nodeadkeys", "ctrl:nocaps", "extra"],
    ["list-locales", "extra"],
    ["list-x11-keymap-variants", "de", "extra"],
    ["--json", "list-keymaps"],
]


def test_usage_errors_exit_2_without_touching_the_bus(tool, tmp_path):
    # A socket that would see any connection attempt; there is no bus behind it.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(tmp_path / "bus"))
    listener.listen(8)
    listener.setblocking(False)
    for args in USAGE_ERRORS:
        proc = tool(*args, bus_address=f"unix:path={tmp_path / 'bus'}")
        assert (proc.returncode, proc.stdout) == (2, ""), args
        lines = proc.stderr.splitlines()
        assert len(lines) == 2 and lines[0].startswith("vernatool: "), (args, proc.stderr)
        assert lines[1] == "Try 'vernatool --help' for more information."
    with pytest.raises(BlockingIOError):
        listener.accept()
    listener.close()


def test_help_and_version_go_to_stdout(tool):
    for args, first in ((["--help"], "vernatool [OPTIONS...] COMMAND ..."), (["-h", "set-locale"], None),
                        (["--version"], "vernatool ")):
        proc = tool(*args)
        assert (proc.returncode, proc.stderr) == (0, "")
        if first:
            assert proc.stdout.startswith(first)


def test_without_a_bus_a_command_says_so(tool, tmp_path):
    proc = tool("status", bus_address=f"unix:path={tmp_path / 'none'}")
    assert proc.returncode == 1
    assert proc.stderr.startswith("Failed to connect to the system bus: ")


@pytest.mark.parametrize("args, want", [
    (["list-x11-keymap-models"], ["apple", "pc105"]),
    (["list-x11-keymap-layouts"], ["de", "us"]),
    (["list-x11-keymap-variants"], ["deadtilde", "dvorak", "nodeadkeys"]),
    (["list-x11-keymap-variants", "de"], ["deadtilde", "nodeadkeys"]),
    (["list-x11-keymap-options"], ["ctrl:nocaps", "grp:alt_shift_toggle"]),
])
def test_x11_lists_come_from_the_rules_under_the_root(sandbox, tool, args, want):
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    proc = tool(*args)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == want


def test_x11_lists_fail_clearly_without_rules_or_for_an_unknown_layout(sandbox, tool):
    proc = tool("list-x11-keymap-layouts")
    assert proc.returncode == 1
    assert proc.stderr == (f"Failed to list layouts: cannot read {sandbox.path(BASE_LST)}: "
                           "No such file or directory\n")
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    proc = tool("list-x11-keymap-variants", "xx")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", "Failed to list variants: Layout xx is not known.\n")


def test_a_list_on_a_terminal_goes_through_the_pager(sandbox, system_bus, tmp_path):
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    paged = tmp_path / "paged"
    env = tool_env(sandbox, system_bus.address, {"PAGER": f"cat > {paged}"})
    code, seen, _ = run_on_terminal(["list-x11-keymap-layouts"], env, stdout_too=True)
    assert (code, seen) == (0, "")
    assert paged.read_text() == "de\nus\n"

    paged.unlink()
    code, seen, _ = run_on_terminal(["--no-pager", "list-x11-keymap-layouts"], env, stdout_too=True)
    assert (code, seen) == (0, "de\r\nus\r\n")
    assert not paged.exists()

    # Not a terminal: no pager, whatever $PAGER says.
    proc = subprocess.run([TOOL, "list-x11-keymap-layouts"], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)
    assert proc.stdout == "de\nus\n"
    assert not paged.exists()


def test_list_keymaps_names_each_keymap_of_the_three_directories_once(sandbox, tool):
    for rel in ("usr/share/keymaps/i386/qwertz/de-latin1.map.gz", "usr/share/keymaps/i386/qwerty/us.map",
                "usr/share/kbd/keymaps/i386/qwerty/us.map.gz", "usr/lib/kbd/keymaps/xkb/ch.kmap.gz",
                "usr/share/keymaps/README", "usr/share/keymaps/include/euro.inc"):
        sandbox.write(rel, "")
    proc = tool("list-keymaps")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == "ch\nde-latin1\nus\n"


def test_list_locales_sees_a_locale_installed_a_moment_ago(tool, tmp_path):
    locpath = tmp_path / "locales"
    shutil.copytree(C_UTF8_DATA, locpath / "de_DE.utf8")
    env = {"LOCPATH": str(locpath)}
    proc = tool("list-locales", env=env)
    assert (proc.returncode, proc.stderr) == (0, "")
    before = proc.stdout.splitlines()
    assert {"C", "POSIX", "de_DE.utf8"} <= set(before)
    assert before == sorted(set(before))

    shutil.copytree(C_UTF8_DATA, locpath / "fr_FR.utf8")
    after = tool("list-locales", env=env).stdout.splitlines()
    assert sorted(set(after) - set(before)) == ["fr_FR.utf8"]
