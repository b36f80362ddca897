# SPDX-License-Identifier: LGPL-2.1-or-later
"""scripts/demo, run with the programs under test: it shows what it says, and its shell."""

import os
import re
import subprocess
from pathlib import Path

from conftest import DAEMON_BINARY, TOOL

DEMO = Path(__file__).resolve().parents[2] / "scripts/demo"


def run_demo(*args, stdin=""):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "VELKOR_", "LOCPATH"))}
    env.update({"VELKOR_VERNAD": DAEMON_BINARY, "VERNATOOL": TOOL, "SHELL": "/bin/bash", "LC_ALL": "C.UTF-8"})
    # As a terminal would show it: vernatool's reports are on stderr.
    proc = subprocess.run([str(DEMO), *args], env=env, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout
    root = re.search(r"^Sandbox root (\S+), with", proc.stdout, re.MULTILINE).group(1)
    assert not os.path.exists(root), "the sandbox outlived the demo"
    return proc.stdout, Path(root)


def step(out, command):
    """What the demo showed for one "$ vernatool ..." step."""
    shown = out.split(f"\n$ {TOOL} {command}\n", 1)[1]
    return shown.split("\n\n", 1)[0]


def test_each_refusal_the_demo_announces_refuses():
    out, _ = run_demo()
    assert "is refused" in out
    assert step(out, "set-locale LANG=C.UTF-8 LC_TIME=fr_FR.UTF-8") == (
        "vernatool: Failed to set locale: Locale fr_FR.UTF-8 not installed, refusing.\n"
        "'vernatool list-locales' shows the installed locales.")
    assert step(out, "set-x11-keymap de pc105typo") == (
        "vernatool: Failed to set X11 keymap: Model 'pc105typo' is not known; 'vernatool list-x11-keymap-models' "
        "shows the valid names.")
    assert "velkor-vernad exited with status 0 after SIGTERM" in out


def test_the_shell_is_in_the_sandbox_until_it_exits():
    commands = ('echo "root=$VELKOR_ROOT locpath=$LOCPATH"\n'
                "command -v vernatool\n"
                "vernatool --quiet set-keymap --no-convert us && cat \"$VELKOR_ROOT/etc/vconsole.conf\"\n")
    out, root = run_demo("--shell", stdin=commands)
    shell = out.split("Leave it with 'exit'; the sandbox goes with it.\n", 1)[1]
    assert shell.startswith(f"root={root} locpath={root.parent}/locales\n{Path(TOOL).resolve()}\nKEYMAP=us\n")
    log = shell.split("Its log:\n", 1)[1]
    assert "Invalid idle time-out" not in log
