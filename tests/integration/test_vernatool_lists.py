# SPDX-License-Identifier: LGPL-2.1-or-later
"""vernatool's lists: the X11 names from the xkb rules, the console keymaps and the installed locales."""

import shutil

import pytest

from conftest import C_UTF8_DATA
from vernatool_harness import BASE_EXTRAS, BASE_EXTRAS_TEXT, BASE_LST, BASE_LST_TEXT, write_rules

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
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        1, "", "vernatool: Failed to list variants: Layout 'xx' is not known; 'vernatool list-x11-keymap-layouts' "
        "shows the valid names.\n")
    # base.lst alone is a list, if a shorter one; a file that is there but cannot be read is no list.
    proc = tool("list-x11-keymap-layouts")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "de\nus\n", "")
    sandbox.write(BASE_EXTRAS, BASE_EXTRAS_TEXT.replace("</xkbConfigRegistry>", ""))
    proc = tool("list-x11-keymap-layouts")
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        1, "", f"vernatool: Failed to list layouts: cannot read {sandbox.path(BASE_EXTRAS)}: Bad message\n")


def test_a_listed_name_cannot_reorder_or_hide_text(sandbox, tool):
    sandbox.write(BASE_LST, "! layout\n  \u202e1nimda  x\n  us\u2066  y\n  \u200bde  z\n")
    proc = tool("list-x11-keymap-layouts")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == "us\\xe2\\x81\\xa6\n\\xe2\\x80\\x8bde\n\\xe2\\x80\\xae1nimda\n"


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
