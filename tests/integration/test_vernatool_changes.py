# SPDX-License-Identifier: LGPL-2.1-or-later
"""vernatool against the sandboxed daemon: what each change reports, as text and as JSON."""

import json
import subprocess

import pytest

from conftest import TOOL, tool_env
from vernatool_harness import as_nobody, run_on_terminal

KBD_MODEL_MAP = "usr/share/velkor/kbd-model-map"
KEYMAPS = ("usr/share/keymaps/i386/qwerty/us.map.gz", "usr/share/keymaps/i386/qwertz/de-latin1.map.gz")

EMPTY = {"Locale": [], "VConsoleKeymap": "", "VConsoleKeymapToggle": "", "X11Layout": "", "X11Model": "",
         "X11Variant": "", "X11Options": ""}

# Each step: the command, what it changes in the status --json form, and the report on stderr.
STEPS = [
    # us has no row in the map: the X11 settings stay as they were, unset.
    (["set-keymap", "us"], {"VConsoleKeymap": "us"},
     "Console keymap: (unset) → us\n"
     "No X11 layout matches console keymap 'us'; X11 settings left as they were\n"),
    (["set-x11-keymap", "de"], {"VConsoleKeymap": "de-latin1", "X11Layout": "de"},
     "Console keymap: us → de-latin1\nX11 layout: (unset) → de\n"),
    (["set-x11-keymap", "de"], {}, "Nothing changed.\n"),
    (["set-x11-keymap", "us"], {"VConsoleKeymap": "", "X11Layout": "us"},
     "Console keymap: de-latin1 → (unset)\nX11 layout: de → us\n"
     "No console keymap matches X11 layout 'us'; console keymap cleared\n"),
    (["set-keymap", "de-latin1"], {"VConsoleKeymap": "de-latin1", "X11Layout": "de", "X11Model": "pc105"},
     "Console keymap: (unset) → de-latin1\nX11 layout: us → de\nX11 model: (unset) → pc105\n"),
    # An empty keymap clears the console keymap, and with conversion the X11 settings.
    (["set-keymap", ""], {"VConsoleKeymap": "", "X11Layout": "", "X11Model": ""},
     "Console keymap: de-latin1 → (unset)\nX11 layout: de → (unset)\nX11 model: pc105 → (unset)\n"),
    (["set-locale", "LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"], {"Locale": ["LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"]},
     "LANG: (unset) → de_DE.UTF-8\nLC_TIME: (unset) → en_GB.UTF-8\n"),
    (["set-locale", "LC_TIME="], {"Locale": ["LANG=de_DE.UTF-8"]}, "LC_TIME: en_GB.UTF-8 → (unset)\n"),
    (["set-locale", "LC_TIME="], {}, "Nothing changed.\n"),
]


@pytest.fixture
def keyboard_sandbox(sandbox, manager):
    for rel in KEYMAPS:
        sandbox.write(rel, "")
    sandbox.write(KBD_MODEL_MAP, "de-latin1 de pc105 - -\n")
    return sandbox


@pytest.fixture
def vernad(start_daemon, keyboard_sandbox, locpath):  # noqa: F811
    return start_daemon(env={"LOCPATH": locpath})


def run(sandbox, vernad, *args, extra=None):
    env = tool_env(sandbox, vernad.bus.address, {"LC_ALL": "C.UTF-8", **(extra or {})})
    return subprocess.run([TOOL, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60)


def test_each_change_says_what_changed(keyboard_sandbox, vernad):
    for args, _, report in STEPS:
        proc = run(keyboard_sandbox, vernad, *args)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", report), args
    assert keyboard_sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\n"


def test_each_change_as_json_gives_before_and_after(keyboard_sandbox, vernad):
    state = dict(EMPTY)
    for args, changes, _ in STEPS:
        proc = run(keyboard_sandbox, vernad, "--json", *args)
        assert (proc.returncode, proc.stderr) == (0, ""), args
        assert proc.stdout.count("\n") == 1
        after = {**state, **changes}
        assert json.loads(proc.stdout) == {"changed": after != state, "before": state, "after": after}, args
        state = after


def test_quiet_reports_nothing_and_a_refusal_only_its_error(keyboard_sandbox, vernad):
    proc = run(keyboard_sandbox, vernad, "--quiet", "set-keymap", "us")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    proc = run(keyboard_sandbox, vernad, "set-keymap", "xx")
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        1, "", "vernatool: Failed to set keymap: Keymap xx is not installed.\n")


def test_a_user_without_polkit_on_the_bus_is_told_to_run_as_root(keyboard_sandbox, vernad, needs_root):
    env = tool_env(keyboard_sandbox, vernad.bus.address, {"LC_ALL": "C.UTF-8"})
    for options in ([], ["--json"]):
        proc = subprocess.run([*as_nobody(), TOOL, *options, "set-keymap", "us"], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        assert (proc.returncode, proc.stderr) == (
            1, "vernatool: Failed to set keymap: polkit is not running on this bus; run as root.\n")
    assert json.loads(proc.stdout)["error"]["message"] == (
        "Failed to set keymap: polkit is not running on this bus; run as root.")
    assert not keyboard_sandbox.exists("etc/vconsole.conf")


def test_without_a_utf8_locale_the_arrow_is_ascii(keyboard_sandbox, vernad):
    proc = run(keyboard_sandbox, vernad, "set-keymap", "--no-convert", "us", extra={"LC_ALL": "C"})
    assert (proc.returncode, proc.stderr) == (0, "Console keymap: (unset) -> us\n")


def test_root_on_a_terminal_without_polkitd_hears_only_the_report(keyboard_sandbox, vernad):
    # No polkitd on the bus: no agent may start, and none may complain that it could not register.
    assert not vernad.bus.name_has_owner("org.freedesktop.PolicyKit1")
    env = tool_env(keyboard_sandbox, vernad.bus.address, {"LC_ALL": "C.UTF-8"})
    code, seen, out, err = run_on_terminal(["set-keymap", "--no-convert", "us"], env)
    assert (code, seen, out, err) == (0, "", "", "Console keymap: (unset) → us\n")
    code, seen, out, err = run_on_terminal(["--quiet", "set-keymap", "--no-convert", "de-latin1"], env)
    assert (code, seen, out, err) == (0, "", "", "")
    assert keyboard_sandbox.read("etc/vconsole.conf") == "KEYMAP=de-latin1\n"


def test_a_language_list_is_set_as_given(keyboard_sandbox, vernad):
    proc = run(keyboard_sandbox, vernad, "set-locale", "LANG=de_DE.UTF-8", "LANGUAGE=fr:en")
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        0, "", "LANG: (unset) → de_DE.UTF-8\nLANGUAGE: (unset) → fr:en\n")
    assert keyboard_sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\nLANGUAGE=fr:en\n"
    proc = run(keyboard_sandbox, vernad, "set-locale", "LANGUAGE=")
    assert (proc.returncode, proc.stderr) == (0, "LANGUAGE: fr:en → (unset)\n")
