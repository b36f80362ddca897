# SPDX-License-Identifier: LGPL-2.1-or-later
"""vernatool's set commands: the call each sends, the X11 names it checks first, the polkit agent, the
waiting line and the daemon's refusals."""

import os
import signal
import time

import pytest
from gi.repository import GLib

from conftest import LOCALE_IFACE, tool_env, wait_until
from vernatool_harness import (BASE_EXTRAS, BASE_EXTRAS_TEXT, BASE_LST, BASE_LST_TEXT, Terminal, as_nobody, json_error,
                               run_on_terminal, write_rules)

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
