# SPDX-License-Identifier: LGPL-2.1-or-later
"""The daemon confines itself however it is started: no new privileges, one capability, and writes (its
own and its children's) only where its work lies."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import C_UTF8_DATA, DAEMON_BINARY, LOCALE_GEN

# CAP_DAC_OVERRIDE.
KEPT = 1 << 1


def confined_build():
    """Whether this daemon was built with the confinement (-Dconfine)."""
    config = Path(DAEMON_BINARY).parents[2] / "config.h"
    return "#define HAVE_CONFINE 1" in config.read_text() if config.exists() else True


def landlock_available():
    probe = subprocess.run(["/usr/bin/python3", "-c", "import ctypes, sys; libc = ctypes.CDLL(None, use_errno=True); "
                            "sys.exit(0 if libc.syscall(444, None, 0, 1) > 0 else 1)"])
    return probe.returncode == 0


pytestmark = pytest.mark.skipif(not confined_build(), reason="built with -Dconfine=disabled")


def status(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return fields


def test_no_new_privileges_and_one_capability(daemon, needs_root):
    fields = status(daemon.pid)
    assert fields["NoNewPrivs"] == "1"
    for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(fields[name], 16) & ~KEPT == 0, (name, fields[name])
    assert int(fields["CapEff"], 16) == KEPT


@pytest.mark.skipif(not landlock_available(), reason="the kernel offers no Landlock")
def test_the_generator_writes_only_where_locales_are_built(sandbox, start_daemon, locpath, tmp_path, needs_root):
    mine = tmp_path / "locales"
    mine.mkdir()
    beside = sandbox.path("var/lib/beside")
    beside.parent.mkdir(parents=True)
    outside = tmp_path / "outside"
    # Each refused attempt leaves its status in the build directory, where the generator may write.
    sandbox.write(LOCALE_GEN.lstrip("/"), "#!/bin/sh\n"
                  f"touch '{beside}'; echo $? > '{mine}/beside'\n"
                  f"mkdir '{outside}'; echo $? > '{mine}/outside'\n"
                  f"exec cp -r {C_UTF8_DATA} '{mine}/it_IT.utf8'\n", mode=0o755)
    sandbox.write("etc/locale.gen", "# it_IT.UTF-8 UTF-8\n")
    d = start_daemon(env={"LOCPATH": f"{mine}:{locpath}"})

    assert d.call("SetLocale", ["LANG=it_IT.UTF-8"], False) is None
    assert not beside.exists() and not outside.exists()
    assert (mine / "beside").read_text() != "0\n" and (mine / "outside").read_text() != "0\n"
    assert sandbox.read("etc/locale.conf") == "LANG=it_IT.UTF-8\n"
    assert sandbox.read("etc/locale.gen") == "it_IT.UTF-8 UTF-8\n"


def test_the_x11_directory_is_made_beneath_etc(sandbox, daemon, needs_root):
    """/etc/X11 need not exist: mkdir -p makes it under the directory the settings live in."""
    assert not sandbox.exists("etc/X11")
    assert daemon.call("SetX11Keyboard", "us", "", "", "", False, False) is None
    assert '"XkbLayout" "us"' in sandbox.read("etc/X11/xorg.conf.d/00-keyboard.conf")
