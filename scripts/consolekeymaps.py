# SPDX-License-Identifier: LGPL-2.1-or-later
"""The console side of the map generator: console-data's PC keymaps as kbd's loadkeys reads them."""

import gzip
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

# The kernel's key type of the lock keys (KT_LOCK): the high byte of their entries in loadkeys' tables.
KT_LOCK = 0xFA

# The xkb option for a toggle on one key, by its kernel keycode: RCtrl 97, RAlt 100, LCtrl 29, LAlt 56,
# Caps 58, LWin 125, RWin 126, Menu 127, LShift 42, RShift 54.
KEY_TOGGLES = {97: "grp:rctrl_toggle", 100: "grp:toggle", 29: "grp:lctrl_toggle", 56: "grp:lalt_toggle",
               58: "grp:caps_toggle", 125: "grp:lwin_toggle", 126: "grp:rwin_toggle", 127: "grp:menu_toggle",
               42: "grp:lshift_toggle", 54: "grp:rshift_toggle"}
# Toggles on a pair of keys: the places (loadkeys' modifier table, keycode) that all have to hold a lock.
PAIR_TOGGLES = [
    ({("ctrl", 42), ("ctrl", 54)}, "grp:ctrl_shift_toggle"),
    ({("alt", 42)}, "grp:lalt_lshift_toggle"),
    ({("shift", 56)}, "grp:lalt_lshift_toggle"),
    ({("ctrl", 42)}, "grp:lctrl_lshift_toggle"),
    ({("ctrl", 54)}, "grp:rctrl_rshift_toggle"),
    ({("alt", 29)}, "grp:ctrl_alt_toggle"),
    ({("ctrl", 56)}, "grp:ctrl_alt_toggle"),
]
# A map that toggles in a way xkb has no option for gets the common one.
DEFAULT_TOGGLE = "grp:alt_shift_toggle"


@dataclass
class ConsoleKeymap:
    name: str
    folder: str      # console-data's folder: how the letters sit (qwerty, qwertz, azerty, dvorak, fgGIod)
    path: Path
    header: str      # the leading comment, where the maps say what they are

    def mentions(self, pattern):
        return re.search(pattern, self.header, re.IGNORECASE) is not None


def pc_keymaps(tree):
    """console-data's keymaps for PC keyboards (i386/), by name."""
    root = tree / "usr/share/keymaps/i386"
    if not root.is_dir():
        raise SystemExit(f"{tree}: no usr/share/keymaps/i386 in it: is console-data installed?")
    maps = {}
    for path in sorted(root.glob("*/*.kmap.gz")):
        if path.parent.name == "include":
            continue
        name = path.name[:-len(".kmap.gz")]
        maps[name] = ConsoleKeymap(name, path.parent.name, path, _header(path))
    return maps


def _header(path):
    lines = []
    with gzip.open(path, "rt", encoding="latin-1") as f:
        for line in f:
            s = line.strip()
            if s and s[0] not in "#!":
                break
            lines.append(s.lstrip("#! "))
    return " ".join(lines)


def loadkeys_refusal(path):
    """None when kbd's loadkeys parses the map, else its last message."""
    r = subprocess.run(["loadkeys", "--parse", str(path)], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    if r.returncode == 0:
        return None
    return (r.stderr.strip().splitlines() or [f"exit status {r.returncode}"])[-1]


def lock_keys(path):
    """{(modifier map, keycode)} of the keys that lock a shift state: a console map's script toggle."""
    r = subprocess.run(["loadkeys", "--unicode", "--mktable", str(path)], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        return set()
    keys, table, index = set(), None, 0
    for line in r.stdout.splitlines():
        m = re.match(r"(?:static )?(?:unsigned )?u?_?short (\w+)_map\[NR_KEYS\]", line)
        if m:
            table, index = m.group(1), 0
            continue
        if table is None:
            continue
        if line.startswith("}"):
            table = None
            continue
        for value in re.findall(r"0x([0-9a-f]{4})", line):
            if int(value, 16) >> 8 == KT_LOCK:
                keys.add((table, index))
            index += 1
    return keys


def toggle_option(path):
    """The xkb group-switch option for the key that the map uses to toggle its script.

    A lock on a key alone comes first (a map may offer more than one toggle); then a pair of keys; then
    a lock that only works with some modifier held, by its key.
    """
    keys = lock_keys(path)
    for table, keycode in sorted(keys):
        if table == "plain" and keycode in KEY_TOGGLES:
            return KEY_TOGGLES[keycode]
    for places, option in PAIR_TOGGLES:
        if places <= keys:
            return option
    for _, keycode in sorted(keys):
        if keycode in KEY_TOGGLES:
            return KEY_TOGGLES[keycode]
    return DEFAULT_TOGGLE
