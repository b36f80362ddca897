# SPDX-License-Identifier: LGPL-2.1-or-later
"""vernatool on a terminal of its own, and the xkb rules lists it reads, for the vernatool tests."""

import fcntl
import json
import os
import pty
import select
import struct
import subprocess
import termios
import time

from conftest import NOBODY, TOOL, wait_until

BASE_LST = "usr/share/X11/xkb/rules/base.lst"
BASE_LST_TEXT = """\
! model
  pc105           Generic 105-key PC
  apple           Apple

! layout
  us              English (US)
  de              German

! variant
  nodeadkeys      de: German (no dead keys)
  dvorak          us: English (Dvorak)
  nodeadkeys      us: English (no dead keys)
  deadtilde       de: German (dead tilde)

! option
  grp                  Switching to another layout
  grp:alt_shift_toggle Alt+Shift
  ctrl:nocaps          Caps Lock as Ctrl
"""

# The rarer names xkb-data keeps only here: a layout of its own, a variant of a base.lst layout, and
# an option under a group heading.
BASE_EXTRAS = "usr/share/X11/xkb/rules/base.extras.xml"
BASE_EXTRAS_TEXT = """\
<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE xkbConfigRegistry SYSTEM "xkb.dtd">
<xkbConfigRegistry>
  <modelList/>
  <layoutList>
    <layout>
      <configItem popularity="exotic">
        <name>apl</name>
        <description>APL</description>
        <languageList><iso639Id>eng</iso639Id></languageList>
      </configItem>
      <variantList>
        <variant>
          <configItem><name>dyalog</name><description>APL symbols (Dyalog APL)</description></configItem>
        </variant>
      </variantList>
    </layout>
    <layout>
      <configItem><name>de</name><description>German</description></configItem>
      <variantList>
        <variant>
          <configItem><name>us</name><description>German (with US keyboard)</description></configItem>
        </variant>
      </variantList>
    </layout>
  </layoutList>
  <optionList>
    <group allowMultipleSelection="true">
      <!-- A heading, not an option -->
      <configItem><name>lv3</name><description>Key to choose the 3rd level</description></configItem>
      <option>
        <configItem><name>lv3:4_switch_isolated</name><description>4 in isolation</description></configItem>
      </option>
    </group>
  </optionList>
</xkbConfigRegistry>
"""


def write_rules(sandbox):
    sandbox.write(BASE_LST, BASE_LST_TEXT)
    sandbox.write(BASE_EXTRAS, BASE_EXTRAS_TEXT)


class Terminal:
    """vernatool with a pseudo-terminal as stdin and controlling terminal (and stdout, stderr if asked),
    read while it runs."""

    def __init__(self, args, env, stdout_too=False, stderr_too=False, prefix=(), preexec=None, rows=24):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, 80, 0, 0))

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if preexec:
                preexec()

        self.proc = subprocess.Popen([*prefix, TOOL, *args], env=env, stdin=slave,
                                     stdout=slave if stdout_too else subprocess.PIPE,
                                     stderr=slave if stderr_too else subprocess.PIPE, text=True,
                                     preexec_fn=take_terminal)
        os.close(slave)
        self.seen = b""

    def _read(self, timeout):
        """Takes what reached the terminal within timeout; False once no process has it open."""
        if not select.select([self.master], [], [], timeout)[0]:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO once the terminal has no process left
            return False
        self.seen += chunk
        return bool(chunk)

    def wait_for(self, text, timeout=10):
        try:
            wait_until(lambda: text in self.seen.decode(errors="replace") or not self._read(0.05), timeout,
                       what=f"{text!r} on the terminal")
            assert text in self.seen.decode(errors="replace"), self.seen
        except AssertionError:
            self.proc.kill()
            raise

    def send(self, keys):
        os.write(self.master, keys)

    def finish(self):
        """(exit status, what reached the terminal, stdout, stderr), the last two when they were pipes."""
        deadline = time.monotonic() + 30
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._read(0.05)
        out, err = self.proc.communicate(timeout=30)
        while self._read(0):
            pass
        os.close(self.master)
        return self.proc.returncode, self.seen.decode(), out, err


def run_on_terminal(args, env, **kwargs):
    return Terminal(args, env, **kwargs).finish()


def as_nobody():
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def json_error(proc):
    """The {"error": {"name", "message"}} object that is all of a failed --json run's stdout."""
    assert proc.stdout.count("\n") == 1, proc.stdout
    out = json.loads(proc.stdout)
    assert list(out) == ["error"] and sorted(out["error"]) == ["message", "name"], out
    return out["error"]["name"], out["error"]["message"]
