# SPDX-License-Identifier: LGPL-2.1-or-later
"""vernatool's pager: lists on a terminal go through $PAGER, and through sudo only through less in
secure mode."""

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import TOOL, tool_env
from vernatool_harness import BASE_LST, BASE_LST_TEXT, Terminal, run_on_terminal, write_rules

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
