# SPDX-License-Identifier: LGPL-2.1-or-later
"""The X11 file as the X server reads it: whatever SetX11Keyboard accepts, Xorg must parse."""

import os
import string
import subprocess
from pathlib import Path

import pytest

from conftest import SYSTEM_TESTS

XORG = Path("/usr/bin/Xorg")
DUMMY_DRIVER = Path("/usr/lib/xorg/modules/drivers/dummy_drv.so")
CONFIG_DIR = "etc/X11/xorg.conf.d"
X11_FILE = "00-keyboard.conf"

# Sorted after the daemon's file and broken on its first line. The X server reads the files of its
# directory in order as one stream and stops at the first error, so this error, exactly here, proves
# that the daemon's file was read to its end and left the parser between sections.
PROBE = "zz-probe.conf"
PROBE_TEXT = 'Section "Probe"\n'
PROBE_ERROR = 'Parse error on line 1 of section Probe in file {}\n\t"Probe" is not a valid section name.'

# Every character an XKB name may hold, and the longest value SetX11Keyboard takes.
NAME_CHARACTERS = string.ascii_letters + string.digits + "_-"
LONGEST = 1024

# (layout, model, variant, options)
ACCEPTED = {
    "one layout": ("us", "", "", ""),
    "lists": ("de,us", "pc105", "nodeadkeys,dvorak", ""),
    "empty variant elements": ("us,de,fr", "", ",nodeadkeys,", ""),
    "options with colons and commas": ("us", "", "", "grp:alt_shift_toggle,ctrl:nocaps,compose:ralt"),
    "every character of a name": ("us", NAME_CHARACTERS, "", "a:" + NAME_CHARACTERS[2:]),
    "longest options": ("us", "", "", ("ctrl:nocaps," * (LONGEST // 12 + 1))[:LONGEST]),
}


def free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise AssertionError("no free X display number")


def xorg_complaints(config_dir, workdir):
    """Log lines of an X server reading config_dir that are not the probe's expected error."""
    probe = config_dir / PROBE
    probe.write_text(PROBE_TEXT)
    log_path = workdir / "Xorg.log"
    # No way to the real system bus: the X server would ask it for devices.
    env = {"PATH": os.environ["PATH"], "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={workdir}/no-bus"}
    try:
        proc = subprocess.run([XORG, f":{free_display()}", "-config", SYSTEM_TESTS / "xorg.conf",
                               "-configdir", config_dir, "-logfile", log_path, "-nolisten", "tcp", "-noreset"],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    finally:
        probe.unlink()
    assert proc.returncode != 0, "the X server started past a broken file"
    text = log_path.read_text(errors="replace")
    expected = PROBE_ERROR.format(probe)
    complaints = [] if expected in text else [f"no {expected!r}"]
    return complaints + [line for line in text.replace(expected, "").splitlines()
                         if X11_FILE in line or "Parse " in line]


@pytest.fixture(autouse=True)
def needs_xorg():
    for path, package in ((XORG, "xserver-xorg-core"), (DUMMY_DRIVER, "xserver-xorg-video-dummy")):
        if not path.exists():
            pytest.skip(f"{path} is not installed (Debian package {package})")


@pytest.mark.parametrize("keyboard", ACCEPTED.values(), ids=ACCEPTED)
def test_x_server_parses_what_the_daemon_writes(sandbox, start_daemon, tmp_path, keyboard):
    d = start_daemon(log_level="notice")
    d.call("SetX11Keyboard", *keyboard, False, False)
    assert [d.get(p) for p in ("X11Layout", "X11Model", "X11Variant", "X11Options")] == list(keyboard)
    assert xorg_complaints(sandbox.path(CONFIG_DIR), tmp_path) == []


# The probe's check itself: a file the X server refuses is caught, even one that swallows the probe.
@pytest.mark.parametrize("text", [
    'Section "InputClass"\n    Option "XkbLayout" "us\nEndSection\n',
    'Section "InputClass"\n    Identifier "system-keyboard"\n    XkbLayout "us"\nEndSection\n',
], ids=["unterminated string", "unknown keyword"])
def test_a_file_the_x_server_refuses_is_caught(sandbox, tmp_path, text):
    sandbox.write(f"{CONFIG_DIR}/{X11_FILE}", text)
    assert xorg_complaints(sandbox.path(CONFIG_DIR), tmp_path) != []


# Comments and quotes as an administrator writes them: the X server reads this file, so the daemon does.
COMMENTED = (
    "# keyboard, set up by hand\n"
    'Section "InputClass"   # don\'t touch\n'
    '        Identifier "system-keyboard"   # it\'s ours\n'
    '        MatchIsKeyboard "on"\n'
    '        Option "XkbLayout" "de"   # don\'t change\n'
    '        Option "XkbOptions" "grp:alt#shift"  # a hash inside quotes is no comment\n'
    "EndSection  # that's all\n"
)


def test_the_daemon_reads_a_commented_file_the_x_server_reads(sandbox, start_daemon, tmp_path):
    sandbox.write(f"{CONFIG_DIR}/{X11_FILE}", COMMENTED)
    assert xorg_complaints(sandbox.path(CONFIG_DIR), tmp_path) == []
    d = start_daemon(log_level="notice")
    assert [d.get(p) for p in ("X11Layout", "X11Model", "X11Variant", "X11Options")] == \
        ["de", "", "", "grp:alt#shift"]
    assert d.stderr_text() == ""
