# SPDX-License-Identifier: LGPL-2.1-or-later
"""vernatool: the calls it sends, what it prints, its lists and its errors."""

import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import termios
import time
from pathlib import Path

import dbusmock
import pytest
from gi.repository import GLib

from conftest import (BUS_NAME, DAEMON_BINARY, LOCALE_IFACE, LOCALE_PATH, MOCK_IFACE, NOBODY, wait_until)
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

# The rarer names xkb-data keeps only here: a layout of its own, a variant of a base.lst layout, and
# an option under a group heading.
BASE_EXTRAS = "usr/share/X11/xkb/rules/base.extras.xml"
BASE_EXTRAS_TEXT = """\
<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE xkbConfigRegistry SYSTEM "xkb.dtd">
<xkbConfigRegistry>
  <modelList/>
  <layoutList>
    <layout>
      <configItem popularity="exotic">
        <name>apl</name>
        <description>APL</description>
        <languageList><iso639Id>eng</iso639Id></languageList>
      </configItem>
      <variantList>
        <variant>
          <configItem><name>dyalog</name><description>APL symbols (Dyalog APL)</description></configItem>
        </variant>
      </variantList>
    </layout>
    <layout>
      <configItem><name>de</name><description>German</description></configItem>
      <variantList>
        <variant>
          <configItem><name>us</name><description>German (with US keyboard)</description></configItem>
        </variant>
      </variantList>
    </layout>
  </layoutList>
  <optionList>
    <group allowMultipleSelection="true">
      <!-- A heading, not an option -->
      <configItem><name>lv3</name><description>Key to choose the 3rd level</description></configItem>
      <option>
        <configItem><name>lv3:4_switch_isolated</name><description>4 in isolation</description></configItem>
      </option>
    </group>
  </optionList>
</xkbConfigRegistry>
"""


def write_rules(sandbox):
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    sandbox.write(BASE_EXTRAS, BASE_EXTRAS_TEXT)


def tool_env(sandbox, bus_address, extra=None):
    env = {k: v for k, v in os.environ.items()
           if k in ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
    env.update({"DBUS_SYSTEM_BUS_ADDRESS": bus_address, "VELKOR_ROOT": str(sandbox.root)})
    env.update(extra or {})
    return env


def json_error(proc):
    """The {"error": {"name", "message"}} object that is all of a failed --json run's stdout."""
    assert proc.stdout.count("\n") == 1, proc.stdout
    out = json.loads(proc.stdout)
    assert list(out) == ["error"] and sorted(out["error"]) == ["message", "name"], out
    return out["error"]["name"], out["error"]["message"]


@pytest.fixture
def tool(sandbox, system_bus):
    """tool(*args, env={}) runs vernatool without a terminal, against the private bus and the sandbox."""
    def run(*args, env=None, bus_address=None):
        return subprocess.run([TOOL, *args], env=tool_env(sandbox, bus_address or system_bus.address, env),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    return run


class Terminal:
    """vernatool with a pseudo-terminal as stdin and controlling terminal (and stdout, stderr if asked),
    read while it runs."""

    def __init__(self, args, env, stdout_too=False, stderr_too=False, prefix=(), preexec=None, rows=24):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, 80, 0, 0))

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if preexec:
                preexec()

        self.proc = subprocess.Popen([*prefix, TOOL, *args], env=env, stdin=slave,
                                     stdout=slave if stdout_too else subprocess.PIPE,
                                     stderr=slave if stderr_too else subprocess.PIPE, text=True,
                                     preexec_fn=take_terminal)
        os.close(slave)
        self.seen = b""

    def _read(self, timeout):
        """Takes what reached the terminal within timeout; False once no process has it open."""
        if not select.select([self.master], [], [], timeout)[0]:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO once the terminal has no process left
            return False
        self.seen += chunk
        return bool(chunk)

    def wait_for(self, text, timeout=10):
        try:
            wait_until(lambda: text in self.seen.decode(errors="replace") or not self._read(0.05), timeout,
                       what=f"{text!r} on the terminal")
            assert text in self.seen.decode(errors="replace"), self.seen
        except AssertionError:
            self.proc.kill()
            raise

    def send(self, keys):
        os.write(self.master, keys)

    def finish(self):
        """(exit status, what reached the terminal, stdout, stderr), the last two when they were pipes."""
        deadline = time.monotonic() + 30
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._read(0.05)
        out, err = self.proc.communicate(timeout=30)
        while self._read(0):
            pass
        os.close(self.master)
        return self.proc.returncode, self.seen.decode(), out, err


def run_on_terminal(args, env, **kwargs):
    return Terminal(args, env, **kwargs).finish()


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
    proc = tool("--quiet", *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert locale1.calls() == [(method, want)]


def stand_in_settings(locale1, locale=(), **strings):
    values = {"Locale": GLib.Variant("as", list(locale))}
    for name in ("VConsoleKeymap", "VConsoleKeymapToggle", "X11Layout", "X11Model", "X11Variant", "X11Options"):
        values[name] = GLib.Variant("s", strings.get(name, ""))
    locale1("AddProperties", LOCALE_IFACE, values, signature="sa{sv}")


@pytest.mark.parametrize("locale, args, want", [
    # The daemon drops what equals LANG: the new LANG when the call gives one, else the current.
    (["LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"], ["LC_TIME="], ["LC_TIME=de_DE.UTF-8"]),
    (["LANG=de_DE.UTF-8", "LANGUAGE=de_DE:de"], ["LANG=fr_FR.UTF-8", "LANGUAGE="],
     ["LANG=fr_FR.UTF-8", "LANGUAGE=fr_FR.UTF-8"]),
    # Nothing to drop where nothing is set.
    ([], ["LC_TIME="], []),
    (["LANG=C.UTF-8"], ["LANGUAGE=fr:en"], ["LANGUAGE=fr:en"]),
])
def test_an_empty_value_sends_what_the_daemon_drops(tool, locale1, locale, args, want):
    stand_in_settings(locale1, locale)
    proc = tool("--quiet", "set-locale", *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert locale1.calls() == [("SetLocale", [want, False])]


def test_a_failure_the_daemon_words_is_not_prefixed_again(tool, locale1):
    stand_in_settings(locale1)
    locale1("AddMethod", LOCALE_IFACE, "SetLocale", "asb", "",
            "raise dbus.exceptions.DBusException('Failed to set locale: Read-only file system', "
            "name='System.Error.EROFS')")
    proc = tool("set-locale", "C.UTF-8")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", "vernatool: Failed to set locale: Read-only file "
                                                                  "system\n")


def test_a_variable_cannot_be_dropped_without_lang(tool, locale1):
    stand_in_settings(locale1, ["LC_TIME=en_GB.UTF-8"])
    proc = tool("set-locale", "LC_TIME=")
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        1, "", "vernatool: Failed to set locale: cannot drop LC_TIME while LANG is not set; give LANG=LOCALE in the "
        "same command.\n")
    assert locale1.calls() == []


@pytest.mark.parametrize("args, message", [
    (["us", "pc105typo"], "Model 'pc105typo' is not known; 'vernatool list-x11-keymap-models' shows the valid names."),
    (["de,xx"], "Layout 'xx' is not known; 'vernatool list-x11-keymap-layouts' shows the valid names."),
    # A variant belongs to its layout of the list: dvorak is one of us, not of de.
    (["us,de", "", ",dvorak"], "Variant 'dvorak' is not known for layout 'de'; "
     "'vernatool list-x11-keymap-variants de' shows the valid names."),
    (["de", "", "nodeadkeys,dvorak"], "2 variants for 1 layouts; give at most one variant per layout."),
    (["us", "pc105", "", "ctrl:nocap"], "Option 'ctrl:nocap' is not known; "
     "'vernatool list-x11-keymap-options' shows the valid names."),
    # A group heading is not an option, in either file.
    (["us", "", "", "ctrl:nocaps,grp"], "Option 'grp' is not known; "
     "'vernatool list-x11-keymap-options' shows the valid names."),
    (["us", "", "", "lv3"], "Option 'lv3' is not known; 'vernatool list-x11-keymap-options' shows the valid names."),
    # An extra variant belongs to the layout it is listed under.
    (["apl", "", "us"], "Variant 'us' is not known for layout 'apl'; "
     "'vernatool list-x11-keymap-variants apl' shows the valid names."),
])
def test_x11_names_unknown_to_the_rules_are_refused_before_the_call(sandbox, tool, locale1, args, message):
    write_rules(sandbox)
    proc = tool("set-x11-keymap", *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", f"vernatool: Failed to set X11 keymap: {message}\n")
    proc = tool("--json", "set-x11-keymap", *args)
    assert (proc.returncode, json_error(proc)) == (
        1, ("org.freedesktop.DBus.Error.InvalidArgs", f"Failed to set X11 keymap: {message}"))
    assert locale1.calls() == []


def test_x11_names_the_rules_know_go_out(sandbox, tool, locale1):
    write_rules(sandbox)
    sent = [["us,de", "apple", "dvorak,nodeadkeys", "grp:alt_shift_toggle,ctrl:nocaps"],
            # Names that only base.extras.xml holds.
            ["apl,de", "", "dyalog,us", "lv3:4_switch_isolated"],
            # A variant without its layout has nothing to be checked against.
            ["", "", "nodeadkeys", ""]]
    for args in sent:
        proc = tool("--quiet", "set-x11-keymap", *args)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", ""), args
    assert locale1.calls() == [("SetX11Keyboard", [*args, True, False]) for args in sent]


@pytest.mark.parametrize("files", [{}, {BASE_LST: BASE_LST_TEXT}, {BASE_EXTRAS: BASE_EXTRAS_TEXT},
                                   {BASE_LST: BASE_LST_TEXT, BASE_EXTRAS: "<xkbConfigRegistry><layoutList>"}],
                         ids=["none", "no extras", "no base.lst", "broken extras"])
def test_without_both_lists_of_names_the_daemon_is_the_only_judge(sandbox, tool, locale1, files):
    for rel, text in files.items():
        sandbox.write(rel, text)
    proc = tool("--quiet", "set-x11-keymap", "us", "pc105typo")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert locale1.calls() == [("SetX11Keyboard", ["us", "pc105typo", "", "", True, False])]


def polkit_agent_methods(polkitd):
    polkitd.add_method("RegisterAuthenticationAgentWithOptions", "(sa{sv})ssa{sv}", "", "")
    polkitd.add_method("UnregisterAuthenticationAgent", "(sa{sv})s", "", "")


def test_on_a_terminal_a_user_gets_an_interactive_call_with_an_agent_running(sandbox, system_bus, polkitd, locale1,
                                                                              needs_root):
    if not os.access("/usr/bin/pkttyagent", os.X_OK):
        pytest.skip("pkttyagent is not installed")
    polkit_agent_methods(polkitd)
    code, seen, out, err = run_on_terminal(["set-keymap", "de"], tool_env(sandbox, system_bus.address),
                                           prefix=as_nobody())
    assert (code, out, err) == (0, "", "Nothing changed.\n")
    assert locale1.calls() == [("SetVConsoleKeyboard", ["de", "", True, True])]
    registered = polkitd.mock_call("GetMethodCalls", "RegisterAuthenticationAgentWithOptions")
    assert len(registered) == 1
    # The agent was there before the call went out.
    assert registered[0][0] <= locale1.call_times()[0]


def as_nobody():
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


@pytest.mark.parametrize("args, as_user, interactive", [
    (["--no-ask-password", "set-x11-keymap", "us"], True, False),
    # polkit asks root nothing.
    (["set-x11-keymap", "us"], False, True),
], ids=["no-ask-password", "root"])
def test_no_agent_starts_where_none_can_matter(sandbox, system_bus, polkitd, locale1, needs_root, args, as_user,
                                               interactive):
    polkit_agent_methods(polkitd)
    code, seen, out, err = run_on_terminal(args, tool_env(sandbox, system_bus.address),
                                           prefix=as_nobody() if as_user else ())
    assert (code, seen, out, err) == (0, "", "", "Nothing changed.\n")
    assert locale1.calls() == [("SetX11Keyboard", ["us", "", "", "", True, interactive])]
    assert polkitd.calls("RegisterAuthenticationAgentWithOptions") == []


class HeldAnswer:
    """Makes the stand-in hold its answer to method until release(): the call blocks on a FIFO."""

    def __init__(self, locale1, tmp_path, method, signature):
        self.arrived = tmp_path / f"{method}-arrived"
        self.fifo = tmp_path / f"{method}-release"
        os.mkfifo(self.fifo)
        locale1("AddMethod", LOCALE_IFACE, method, signature, "",
                f"open({str(self.arrived)!r}, 'w').close()\nopen({str(self.fifo)!r}).read()")

    def wait_for_call(self):
        wait_until(self.arrived.exists, 10, what="the call at the stand-in")

    def release(self):
        self.wait_for_call()
        os.close(os.open(self.fifo, os.O_WRONLY))
        self.arrived.unlink()


def test_a_slow_answer_is_announced_on_a_terminal_only(sandbox, system_bus, locale1, tmp_path):
    held = HeldAnswer(locale1, tmp_path, "SetLocale", "asb")
    env = tool_env(sandbox, system_bus.address, {"TERM": "xterm"})
    args = ["--no-ask-password", "set-locale", "C.UTF-8"]
    waiting = "Waiting for velkor-vernad (building a missing locale can take a minute)..."
    term = Terminal(args, env, stdout_too=True, stderr_too=True)
    term.wait_for(waiting)
    held.release()
    # The line goes once the answer is there.
    assert term.finish()[:2] == (0, waiting + "\r\x1b[KNothing changed.\r\n")

    term = Terminal(args, env, stdout_too=True)
    held.wait_for_call()
    # Past the time after which a terminal would have seen the line.
    time.sleep(1.5)
    held.release()
    code, seen, _, err = term.finish()
    assert (code, seen, err) == (0, "", "Nothing changed.\n")


def test_a_stopped_daemon_is_announced_from_the_first_read(sandbox, system_bus, daemon):
    env = tool_env(sandbox, system_bus.address, {"TERM": "xterm"})
    os.kill(daemon.pid, signal.SIGSTOP)
    try:
        term = Terminal(["status"], env, stdout_too=True, stderr_too=True)
        term.wait_for("Waiting for velkor-vernad...", timeout=2)
    finally:
        os.kill(daemon.pid, signal.SIGCONT)
    code, seen, _, _ = term.finish()
    assert code == 0
    assert seen.startswith("Waiting for velkor-vernad...\r\x1b[K        System locale: ")


@pytest.mark.parametrize("args, message, name", [
    (["set-locale", "xx_XX.UTF-8"], "Failed to set locale: Specified locale is not installed: xx_XX.UTF-8\n"
     "'vernatool list-locales' shows the installed locales.\n", "InvalidArgs"),
    (["set-locale", "LANG=C.UTF-8", "LC_TIME=xx_XX.UTF-8"], "Failed to set locale: Locale xx_XX.UTF-8 not "
     "installed, refusing.\n'vernatool list-locales' shows the installed locales.\n", "InvalidArgs"),
    (["set-keymap", "xx"], "Failed to set keymap: Keymap xx is not installed.\n", "Failed"),
    (["set-x11-keymap", 'de"'], "Failed to set X11 keymap: Received invalid keyboard data\n", "InvalidArgs"),
])
def test_a_refused_call_prints_the_daemons_message_and_exits_1(sandbox, daemon, tool, args, message, name):
    sandbox.write("etc/locale.conf", "LANG=C.UTF-8\n")
    sandbox.write("etc/vconsole.conf", "KEYMAP=us\n")
    proc = tool(*args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", "vernatool: " + message)
    # Under --json the same refusal is also the one object on stdout, named as the daemon named it.
    proc = tool("--json", *args)
    assert (proc.returncode, proc.stderr) == (1, "vernatool: " + message)
    assert json_error(proc) == ("org.freedesktop.DBus.Error." + name, message.splitlines()[0])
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
    (["frob"], 'unknown command "frob"'),
    (["--frob"], "unrecognized option '--frob'"),
    (["-x", "status"], "invalid option -- 'x'"),
    (["--no-pager=1", "list-keymaps"], "option '--no-pager' doesn't allow an argument"),
    (["--no", "status"], "option '--no' is ambiguous; possibilities: '--no-ask-password' '--no-convert' '--no-pager'"),
    (["status", "extra"], "too many arguments for status"),
    (["set-locale"], "missing argument for set-locale"),
    (["set-locale", "FOO=x"], "FOO is not a locale variable"),
    # "LANGUAGE" starts with "LANG": the whole name must match.
    (["set-locale", "LANGX=C"], "LANGX is not a locale variable"),
    (["set-locale", "de_DE.UTF-8", "en_US.UTF-8"], "de_DE.UTF-8 is not a VARIABLE=LOCALE assignment"),
    (["set-locale", "LANG=de_DE.UTF-8", "en_GB.UTF-8"], "en_GB.UTF-8 is not a VARIABLE=LOCALE assignment"),
    (["set-locale", "LC_TIME=C", "LC_TIME="], "LC_TIME is given twice"),
    (["set-locale", "LANG="], "LANG cannot be dropped, only set to another locale"),
    (["set-keymap"], "missing argument for set-keymap"),
    (["set-keymap", "de", "us", "fr"], "too many arguments for set-keymap"),
    (["set-x11-keymap"], "missing argument for set-x11-keymap"),
    (["set-x11-keymap", "de", "pc105", "nodeadkeys", "ctrl:nocaps", "extra"], "too many arguments for set-x11-keymap"),
    (["list-locales", "extra"], "too many arguments for list-locales"),
    (["list-x11-keymap-variants", "de", "extra"], "too many arguments for list-x11-keymap-variants"),
    (["--json", "list-keymaps"], "--json goes only with status and the set commands"),
]


def test_usage_errors_exit_2_without_touching_the_bus(tool, tmp_path):
    # A socket that would see any connection attempt; there is no bus behind it.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(tmp_path / "bus"))
    listener.listen(8)
    listener.setblocking(False)
    for args, first in USAGE_ERRORS:
        proc = tool(*args, bus_address=f"unix:path={tmp_path / 'bus'}")
        assert (proc.returncode, proc.stderr.splitlines()) == (
            2, ["vernatool: " + first, "Try 'vernatool --help' for more information."]), args
        # Under --json, even one given after the error, the error is also on stdout; getopt's own words
        # stay on stderr.
        if "--json" not in args:
            assert proc.stdout == "", args
            proc = tool(*args, "--json", bus_address=f"unix:path={tmp_path / 'bus'}")
        getopt_error = args[0].startswith("-") and args[0] != "--json"
        want = "invalid option; 'vernatool --help' lists the options" if getopt_error else first
        assert (proc.returncode, json_error(proc)) == (2, ("org.ondrel.vernatool.Error.Usage", want)), args
    with pytest.raises(BlockingIOError):
        listener.accept()
    listener.close()


def test_help_and_version_go_to_stdout_or_fail(sandbox, system_bus):
    for args, first in ((["--help"], "vernatool [OPTIONS...] COMMAND ..."), (["-h", "set-locale"], None),
                        (["--version"], "vernatool ")):
        env = tool_env(sandbox, system_bus.address)
        proc = subprocess.run([TOOL, *args], env=env, capture_output=True, text=True, timeout=30)
        assert (proc.returncode, proc.stderr) == (0, "")
        if first:
            assert proc.stdout.startswith(first)
        with open("/dev/full", "w") as full:
            proc = subprocess.run([TOOL, *args], env=env, stdout=full, stderr=subprocess.PIPE, text=True, timeout=30)
        what = "version" if args == ["--version"] else "help"
        assert (proc.returncode, proc.stderr) == (1, f"vernatool: Failed to write the {what}: No space left on device\n")


def test_runtime_errors_name_what_failed_and_exit_by_kind(sandbox, system_bus, tool, tmp_path):
    nowhere = f"unix:path={tmp_path / 'none'}"
    no_bus = (f"vernatool: Failed to read the settings: no system bus at {nowhere} (No such "
              "file or directory); check that dbus is running, and DBUS_SYSTEM_BUS_ADDRESS if set.")
    no_daemon = (f"vernatool: Failed to set keymap: velkor-vernad is not on the system bus at {system_bus.address} "
                 "(The name org.ondrel.locale1 was not provided by any .service files); check that it is installed "
                 "and that its service can start.")
    cases = [
        # No bus at all, and a bus without velkor-vernad: both unreachable, told apart.
        (["status"], nowhere, 3, no_bus),
        (["set-keymap", "de"], system_bus.address, 3, no_daemon),
        (["list-keymaps"], nowhere, 1, "vernatool: Failed to list keymaps: no keymap directory ("
         + ", ".join(f"{sandbox.root}/{d}/" for d in ("usr/share/keymaps", "usr/share/kbd/keymaps",
                                                       "usr/lib/kbd/keymaps"))
         + "); are console keymaps installed?"),
    ]
    for args, address, code, first in cases:
        proc = tool(*args, bus_address=address)
        assert (proc.returncode, proc.stdout, proc.stderr.splitlines()[0]) == (code, "", first), args
    for args, address, name, message in ((["status"], nowhere, "org.freedesktop.DBus.Error.NoServer", no_bus),
                                         (["set-keymap", "de"], system_bus.address,
                                          "org.freedesktop.DBus.Error.ServiceUnknown", no_daemon)):
        proc = tool("--json", *args, bus_address=address)
        assert (proc.returncode, json_error(proc)) == (3, (name, message.removeprefix("vernatool: "))), args


@pytest.mark.parametrize("args, want", [
    (["list-x11-keymap-models"], ["apple", "pc105"]),
    (["list-x11-keymap-layouts"], ["apl", "de", "us"]),
    (["list-x11-keymap-variants"], ["deadtilde", "dvorak", "dyalog", "nodeadkeys", "us"]),
    (["list-x11-keymap-variants", "de"], ["deadtilde", "nodeadkeys", "us"]),
    (["list-x11-keymap-variants", "apl"], ["dyalog"]),
    (["list-x11-keymap-options"], ["ctrl:nocaps", "grp:alt_shift_toggle", "lv3:4_switch_isolated"]),
])
def test_x11_lists_come_from_the_rules_under_the_root(sandbox, tool, args, want):
    write_rules(sandbox)
    proc = tool(*args)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == want


def test_x11_lists_fail_clearly_without_rules_or_for_an_unknown_layout(sandbox, tool):
    proc = tool("list-x11-keymap-layouts")
    assert proc.returncode == 1
    assert proc.stderr == (f"vernatool: Failed to list layouts: cannot read {sandbox.path(BASE_LST)}: "
                           "No such file or directory\n")
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    proc = tool("list-x11-keymap-variants", "xx")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", "vernatool: Failed to list variants: Layout 'xx' is not known; 'vernatool list-x11-keymap-layouts' "
        "shows the valid names.\n")
    # base.lst alone is a list, if a shorter one; a file that is there but cannot be read is no list.
    proc = tool("list-x11-keymap-layouts")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "de\nus\n", "")
    sandbox.write(BASE_EXTRAS, BASE_EXTRAS_TEXT.replace("</xkbConfigRegistry>", ""))
    proc = tool("list-x11-keymap-layouts")
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        1, "", f"vernatool: Failed to list layouts: cannot read {sandbox.path(BASE_EXTRAS)}: Bad message\n")


def test_a_list_on_a_terminal_goes_through_the_pager(sandbox, system_bus, tmp_path):
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    paged = tmp_path / "paged"
    env = tool_env(sandbox, system_bus.address, {"PAGER": f"cat > {paged}"})
    code, seen, _, _ = run_on_terminal(["list-x11-keymap-layouts"], env, stdout_too=True)
    assert (code, seen) == (0, "")
    assert paged.read_text() == "de\nus\n"

    paged.unlink()
    code, seen, _, _ = run_on_terminal(["--no-pager", "list-x11-keymap-layouts"], env, stdout_too=True)
    assert (code, seen) == (0, "de\r\nus\r\n")
    assert not paged.exists()

    # Not a terminal: no pager, whatever $PAGER says.
    proc = subprocess.run([TOOL, "list-x11-keymap-layouts"], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)
    assert proc.stdout == "de\nus\n"
    assert not paged.exists()


def ignore_child_signal():
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


@pytest.mark.parametrize("pager, preexec", [
    ("nosuchpager", None), ("false", None), ("exit 126", None),
    # Inherited, an ignored SIGCHLD makes the wait for the pager fail; that is no success.
    ("false", ignore_child_signal),
], ids=["nosuchpager", "false", "exit 126", "false, SIGCHLD ignored"])
def test_a_pager_that_cannot_run_leaves_the_list_to_the_terminal(sandbox, system_bus, pager, preexec):
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    code, seen, _, err = run_on_terminal(["list-x11-keymap-layouts"],
                                         tool_env(sandbox, system_bus.address, {"PAGER": pager}), stdout_too=True,
                                         preexec=preexec)
    # The shell may say why; the list must follow.
    assert code == 0, err
    assert seen.endswith("de\r\nus\r\n")


def test_a_pager_that_took_the_list_has_shown_it_whatever_its_exit_status(sandbox, system_bus):
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    code, seen, _, err = run_on_terminal(["list-x11-keymap-layouts"],
                                         tool_env(sandbox, system_bus.address, {"PAGER": "cat; exit 1"}),
                                         stdout_too=True)
    assert (code, seen, err) == (0, "de\r\nus\r\n", "")


def test_a_pager_that_quits_early_ends_the_list(sandbox, system_bus):
    # Far more than a pipe holds, so that the writes wait on the pager.
    sandbox.write(BASE_LST, "! layout\n" + "".join(f"  l{i:06}  Layout {i}\n" for i in range(50000)))
    code, seen, _, err = run_on_terminal(["list-x11-keymap-layouts"],
                                         tool_env(sandbox, system_bus.address, {"PAGER": "head -n 2"}),
                                         stdout_too=True)
    assert (code, seen, err) == (0, "l000000\r\nl000001\r\n", "")


SECURE_LESS = "/usr/bin/less"
needs_less = pytest.mark.skipif(not os.access(SECURE_LESS, os.X_OK), reason=f"{SECURE_LESS} is not installed")


def fake_less(tmp_path):
    """A less on PATH that records its secure-mode variable and arguments, then shows its input."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    less = bin_dir / "less"
    less.write_text(f'#!/bin/sh\necho "LESSSECURE=$LESSSECURE $*" > {tmp_path / "less-ran"}\nexec cat\n')
    less.chmod(0o755)
    return f"{bin_dir}:{os.environ['PATH']}", tmp_path / "less-ran"


def terminal_lines(seen):
    """What a terminal shows of less's output, without its control sequences."""
    return re.sub(r"\x1b(\[[0-9;?]*[A-Za-z]|[=>])|\r", "", seen).split("\n")


@pytest.mark.parametrize("extra, want", [
    ({"SUDO_UID": "1000"}, "secure"),
    ({"PKEXEC_UID": "1000"}, "secure"),
    ({"DOAS_USER": "alice"}, "secure"),
    ({"VERNATOOL_PAGER_SECURE": "1"}, "secure"),
    # Whoever runs vernatool through sudo may be the one who set the environment.
    ({"SUDO_UID": "1000", "VERNATOOL_PAGER_SECURE": "0"}, "secure"),
    ({"VERNATOOL_PAGER_SECURE": "0"}, "pager"),
    ({}, "pager"),
    # The user's own less, from the user's PATH.
    ({"PAGER": None}, "less on PATH"),
], ids=["sudo", "pkexec", "doas", "asked", "no opting out", "not asked", "no sudo", "no PAGER"])
def test_through_sudo_only_less_in_secure_mode_pages(sandbox, system_bus, tmp_path, extra, want):
    if want == "secure" and not os.access(SECURE_LESS, os.X_OK):
        pytest.skip(f"{SECURE_LESS} is not installed")
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    path, less_ran = fake_less(tmp_path)
    paged = tmp_path / "paged"
    env = tool_env(sandbox, system_bus.address, {"PATH": path, "PAGER": f"cat > {paged}", "TERM": "xterm", **extra})
    env = {k: v for k, v in env.items() if v is not None}
    code, seen, _, err = run_on_terminal(["list-x11-keymap-layouts"], env, stdout_too=True)
    assert (code, err) == (0, "")
    if want == "secure":
        # Not the less first on the user's PATH.
        assert not less_ran.exists()
        assert not paged.exists()
        assert terminal_lines(seen)[:2] == ["de", "us"]
    elif want == "pager":
        assert paged.read_text() == "de\nus\n"
        assert not less_ran.exists()
    else:
        assert less_ran.read_text() == "LESSSECURE= -FRX\n"
        assert seen == "de\r\nus\r\n"


def child_environ(pid):
    children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    assert len(children) == 1, children
    entries = Path(f"/proc/{children[0]}/environ").read_bytes().decode().split("\0")
    return dict(e.split("=", 1) for e in entries if e)


@needs_less
def test_the_secure_pager_gets_no_less_settings_of_the_caller(sandbox, system_bus, tmp_path):
    write_rules(sandbox)
    opened = tmp_path / "opened"
    env = tool_env(sandbox, system_bus.address, {
        "SUDO_UID": "1000", "TERM": "xterm", "LANG": "C.UTF-8", "LESSSECURE": "0", "LESSSECURE_ALLOW": "shell,edit",
        "LESSOPEN": f"|touch {opened}; cat %s", "LESSCLOSE": f"touch {opened}", "LESSKEYIN": str(tmp_path / "keys"),
        "LESS": "-+F", "LESSHISTFILE": str(tmp_path / "history")})
    term = Terminal(["list-x11-keymap-variants"], env, stdout_too=True, rows=3)
    term.wait_for("\n:")
    less_env = child_environ(term.proc.pid)
    term.send(b"q")
    code, _, _, err = term.finish()
    assert (code, err) == (0, "")
    assert {k: v for k, v in less_env.items() if k.startswith("LESS")} == {"LESSSECURE": "1", "LESSSECURE_ALLOW": ""}
    assert (less_env["TERM"], less_env["LANG"]) == ("xterm", "C.UTF-8")
    assert not opened.exists()


@needs_less
def test_the_secure_pager_runs_no_command(sandbox, system_bus):
    write_rules(sandbox)
    env = tool_env(sandbox, system_bus.address, {"SUDO_UID": "1000", "TERM": "xterm"})
    # Fewer rows than variants, so that less waits at its prompt.
    term = Terminal(["list-x11-keymap-variants"], env, stdout_too=True, rows=3)
    term.wait_for("\n:")
    term.send(b"!")
    term.wait_for("Command not available")
    term.send(b"\rq")
    code, _, _, err = term.finish()
    assert (code, err) == (0, "")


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
