# SPDX-License-Identifier: LGPL-2.1-or-later
"""vernatool's bash completion and the man pages, as bash and man see them."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import C_UTF8_DATA, DAEMON_BINARY, TOOL
from vernatool_harness import BASE_LST, BASE_LST_TEXT

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(DAEMON_BINARY).parents[2]
COMPLETION = REPO / "shell-completion/bash/vernatool"
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

# Sets up what bash does before it calls a completion function, then prints the candidates.
COMPLETE_SCRIPT = r"""
source "$BASH_COMPLETION"
source "$COMPLETION"
read -ra COMP_WORDS <<< "$WORDS"
[[ $LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$LINE
COMP_POINT=${#LINE}
_vernatool
printf '%s\n' "${COMPREPLY[@]}"
"""


def complete(sandbox, line, locpath=None):
    """The candidates for the end of line, with bash splitting words at "=" and ":" as readline does."""
    words = " ".join(re.findall(r"[=:]|[^\s=:]+", line))
    env = {
        "LOCPATH": str(locpath or "/nonexistent"),
        "PATH": f"{Path(TOOL).parent}:{os.environ['PATH']}",
        "VELKOR_ROOT": str(sandbox.root),
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent",
        "BASH_COMPLETION": BASH_COMPLETION,
        "COMPLETION": str(COMPLETION),
        "WORDS": words,
        "LINE": line,
    }
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", COMPLETE_SCRIPT], env=env,
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    return sorted(w for w in proc.stdout.split("\n") if w)


@pytest.mark.skipif(not os.path.exists(BASH_COMPLETION), reason="bash-completion is not installed")
@pytest.mark.parametrize("line, want", [
    ("vernatool set-", ["set-keymap", "set-locale", "set-x11-keymap"]),
    ("vernatool list-x11-keymap-v", ["list-x11-keymap-variants"]),
    ("vernatool --no-", ["--no-ask-password", "--no-convert", "--no-pager"]),
    ("vernatool --no-convert set-x11-keymap ", ["de", "us"]),
    ("vernatool set-x11-keymap de ", ["apple", "pc105"]),
    ("vernatool set-x11-keymap de pc105 ", ["deadtilde", "nodeadkeys"]),
    ("vernatool set-x11-keymap us pc105 dvorak grp:", ["alt_shift_toggle"]),
    ("vernatool list-x11-keymap-variants ", ["de", "us"]),
    ("vernatool set-locale LC_T", ["LC_TELEPHONE=", "LC_TIME="]),
    ("vernatool set-locale de", ["de_DE.utf8"]),
    ("vernatool set-locale LANG=C.UTF-8 LC_TIME=de", ["de_DE.utf8"]),  # only the part after "="
    ("vernatool status ", []),
    # Lists: the last element after a comma, the variants of the layout at the same place.
    ("vernatool set-x11-keymap de,", ["de,de", "de,us"]),
    ("vernatool set-x11-keymap de,us pc105 ,", [",dvorak", ",nodeadkeys"]),
    ("vernatool set-x11-keymap de,us pc105 nodeadkeys,d", ["nodeadkeys,dvorak"]),
    ("vernatool set-x11-keymap us pc105 dvorak ctrl:nocaps,grp:", ["alt_shift_toggle"]),
    # A lone locale stands for LANG and takes nothing after it.
    ("vernatool set-locale de_DE.utf8 ", []),
    ("vernatool set-locale LANG=C.UTF-8 LC_TI", ["LC_TIME="]),
    # No variable twice, nor a second spelling of one locale.
    ("vernatool set-locale LANG=C.UTF-8 LA", ["LANGUAGE="]),
    ("vernatool set-locale LC_TIME=C.UTF-8 LANG=fr LC_T", ["LC_TELEPHONE="]),
    ("vernatool set-locale fr", ["fr_FR.utf8"]),
    ("vernatool --j", ["--json"]),
    ("vernatool set-keymap --j", ["--json"]),
    ("vernatool list-keymaps --j", []),
    ("vernatool list-locales --", ["--help", "--no-ask-password", "--no-convert", "--no-pager", "--version"]),
])
def test_completion_offers_commands_options_and_listed_values(sandbox, tmp_path, line, want):
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    shutil.copytree(C_UTF8_DATA, tmp_path / "locales/de_DE.utf8")
    for spelling in ("fr_FR.utf8", "fr_FR.UTF-8"):
        shutil.copytree(C_UTF8_DATA, tmp_path / "locales" / spelling)
    assert complete(sandbox, line, tmp_path / "locales") == want


def test_completion_never_expands_a_listed_name(sandbox, tmp_path):
    marker = tmp_path / "ran"
    sandbox.write(BASE_LST, f"! layout\n  $(touch${{IFS}}{marker})  x\n")
    assert complete(sandbox, "vernatool set-x11-keymap ") == [f"$(touch${{IFS}}{marker})"]
    assert not marker.exists()


@pytest.mark.parametrize("page", ["man/vernatool.1", "man/velkor-vernad.8"])
def test_man_page_renders_without_warnings(page):
    env = {"PATH": os.environ["PATH"], "MANWIDTH": "80", "MANPAGER": "cat", "LANG": "C.UTF-8"}
    proc = subprocess.run(["man", "--warnings=w", "-l", str(BUILD / page)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")
    sections = re.findall(r"^([A-Z][A-Z ]+)$", proc.stdout, re.MULTILINE)
    for needed in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "ENVIRONMENT"):
        assert needed in sections
    assert "@" not in proc.stdout  # every placeholder filled in
