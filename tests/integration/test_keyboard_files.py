# SPDX-License-Identifier: LGPL-2.1-or-later
"""The keyboard properties as read from /etc/vconsole.conf and the X11 keyboard file."""

import os

import pytest


X11_CONF = "etc/X11/xorg.conf.d/00-keyboard.conf"
VCONSOLE_CONF = "etc/vconsole.conf"
KEYBOARD_PROPERTIES = ("X11Layout", "X11Model", "X11Variant", "X11Options", "VConsoleKeymap",
                       "VConsoleKeymapToggle")

X11_TEXT = """\
# a comment
Section "InputClass"
        Identifier "system-keyboard"
        MatchIsKeyboard "on"
        Option "XkbLayout" "de,us"
        Option "XkbModel" "pc105"
        Option "XkbOptions" "grp:alt_shift_toggle, ctrl:nocaps"
EndSection
Section "Device"
        Option "XkbVariant" "not-a-keyboard"
EndSection
"""


def later(path, seconds=10):
    """Moves the file's modification time on, as an edit seconds later would."""
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + seconds * 1_000_000_000))


def keyboard_properties(daemon):
    props = daemon.get_all(typed=True)
    return {name: props[name] for name in KEYBOARD_PROPERTIES}


def test_without_files_all_keyboard_properties_are_empty_strings(daemon):
    assert keyboard_properties(daemon) == {name: ("s", "") for name in KEYBOARD_PROPERTIES}
    for name in KEYBOARD_PROPERTIES:
        assert daemon.get_type(name) == "s"
        assert daemon.get(name) == ""


def test_properties_come_from_the_files(sandbox, daemon):
    sandbox.write(VCONSOLE_CONF, "FONT=eurlatgr\nKEYMAP=de-latin1-nodeadkeys\n")
    sandbox.write(X11_CONF, X11_TEXT)
    want = {
        "X11Layout": "de,us",
        "X11Model": "pc105",
        "X11Variant": "",
        "X11Options": "grp:alt_shift_toggle, ctrl:nocaps",
        "VConsoleKeymap": "de-latin1-nodeadkeys",
        "VConsoleKeymapToggle": "",
    }
    assert keyboard_properties(daemon) == {name: ("s", value) for name, value in want.items()}
    for name, value in want.items():
        assert daemon.get_type(name) == "s"
        assert daemon.get(name) == value


def x11_variant_file(variant):
    return f'Section "InputClass"\nOption "XkbVariant" "{variant}"\nEndSection\n'


@pytest.mark.parametrize("rel, prop, text_of", [
    (VCONSOLE_CONF, "VConsoleKeymapToggle", lambda value: f"KEYMAP_TOGGLE={value}\n"),
    (X11_CONF, "X11Variant", x11_variant_file),
])
def test_an_edited_file_is_read_again_and_a_removed_one_reads_empty(sandbox, daemon, rel, prop, text_of):
    path = sandbox.write(rel, text_of("nodeadkeys"))
    assert daemon.get(prop) == "nodeadkeys"
    sandbox.write(rel, text_of("dvorak"))
    later(path)
    assert daemon.get(prop) == "dvorak"
    sandbox.remove(rel)
    assert daemon.get(prop) == ""


def test_a_malformed_x11_line_is_skipped_and_the_rest_read(sandbox, daemon):
    sandbox.write(VCONSOLE_CONF, "KEYMAP=us\n")
    path = sandbox.write(X11_CONF, 'Section "InputClass"\nOption "XkbLayout" "de\nOption "XkbModel" "pc105"\n'
                                   'EndSection\n')
    assert [daemon.get(p) for p in ("X11Layout", "X11Model")] == ["", "pc105"]
    assert daemon.get("VConsoleKeymap") == "us"
    assert f"{path}:2: unbalanced quote or trailing backslash, ignoring line." in daemon.stderr_text()
