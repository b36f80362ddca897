# SPDX-License-Identifier: LGPL-2.1-or-later
"""vernatool status: the settings as text and as JSON, escaped for a terminal."""

import json

from gi.repository import GLib

from conftest import LOCALE_IFACE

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
        "X11Layout": "é\u202e",  # RIGHT-TO-LEFT OVERRIDE reorders what follows it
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
        '"X11Layout": "é\\u202e", "X11Model": "\\u0009", "X11Variant": "a\\u007fb\\u009b2J\\u0080\\u009f", '
        '"X11Options": "\u00a0é"}\n')
    json.loads(proc.stdout)
    text = tool("status").stdout
    assert "       Console keymap: x\\x0ay\\x1b[2J\n" in text
    assert "           X11 layout: é\\xe2\\x80\\xae\n" in text
    assert "            X11 model: \\x09\n" in text
    assert "          X11 variant: a\\x7fb\\xc2\\x9b2J\\xc2\\x80\\xc2\\x9f\n" in text
    assert "          X11 options: \u00a0é\n" in text


# U+202E reverses what follows ("1nimda" shows as "admin1"), U+2066 isolates, U+200B is not seen.
HIDDEN = "\u202e\u2066\u200b"


def test_status_spells_out_what_would_reorder_or_hide_text(sandbox, daemon, tool):
    sandbox.write("etc/vconsole.conf", "KEYMAP=us\u200b\nKEYMAP_TOGGLE=\u202e1nimda\n")
    sandbox.write("etc/locale.conf", "LANG=de_DE.UTF-8\u2066\n")
    proc = tool("status")
    assert (proc.returncode, proc.stderr) == (0, "")
    lines = proc.stdout.splitlines()
    assert lines[:3] == ["        System locale: LANG=de_DE.UTF-8\\xe2\\x81\\xa6",
                         "       Console keymap: us\\xe2\\x80\\x8b",
                         "Console toggle keymap: \\xe2\\x80\\xae1nimda"]
    assert not any(c in proc.stdout for c in HIDDEN)
