# SPDX-License-Identifier: LGPL-2.1-or-later
"""The console side of the map generator: console-data's PC keymaps as kbd's loadkeys reads them."""

import gzip
import re
import subprocess
import unicodedata
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path

from xkbdata import TEXT_KEYS

# The kernel's key types (linux/keyboard.h), the high byte of an entry in loadkeys' tables less 0xF0;
# an entry below 0xF000 is a Unicode character.
KT_LATIN, KT_DEAD, KT_LOCK, KT_LETTER, KT_DEAD2 = 0, 4, 10, 11, 13
# KT_DEAD's values in the kernel's order, spelled as xkb spells its dead keysyms after "dead_".
DEAD_KEYS = ["grave", "acute", "circumflex", "tilde", "diaeresis", "cedilla", "macron", "breve", "abovedot",
             "abovering", "doubleacute", "caron", "ogonek", "iota", "voiced_sound", "semivoiced_sound", "belowdot",
             "hook", "horn", "stroke", "abovecomma", "abovereversedcomma", "doublegrave", "invertedbreve",
             "belowcomma", "currency", "greek"]
# KT_DEAD2 names its accent by a Latin-1 character.
DEAD2_KEYS = {"`": "grave", "\xb4": "acute", "'": "acute", "^": "circumflex", "~": "tilde", "\xa8": "diaeresis",
              '"': "diaeresis", "\xb8": "cedilla", ",": "cedilla", "\xaf": "macron", "\xb0": "abovering"}
# Modifiers that select another table of the same keys rather than a command (ctrl, alt).
TEXT_MODIFIERS = {"altgr", "shl", "shr", "ctl", "ctr"}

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

    @cached_property
    def tables(self):
        return loadkeys_tables(self.path)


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


def loadkeys_tables(path):
    """{table name: entries by keycode} as loadkeys --mktable builds them for a UTF-8 console, or None
    when loadkeys refuses the map."""
    r = subprocess.run(["loadkeys", "--unicode", "--mktable", str(path)], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        return None
    out, table = {}, None
    for line in r.stdout.splitlines():
        m = re.match(r"(?:static )?(?:unsigned )?u?_?short (\w+)_map\[NR_KEYS\]", line)
        if m:
            table = out.setdefault(m.group(1), [])
        elif table is not None and line.startswith("}"):
            table = None
        elif table is not None:
            table += [int(value, 16) for value in re.findall(r"0x([0-9a-f]{4})", line)]
    return out


def symbol(entry):
    """What a table entry types: a character, a dead key's xkb name, or None for anything else.

    An 8-bit entry is taken as Latin-1, as a UTF-8 console reads it with the kernel's default table.
    """
    if entry < 0xF000:
        return chr(entry) if entry >= 0x20 else None
    kind, value = (entry >> 8) - 0xF0, entry & 0xFF
    if kind in (KT_LATIN, KT_LETTER):
        return chr(value) if 0x20 <= value != 0x7F else None
    if kind == KT_DEAD and value < len(DEAD_KEYS):
        return "dead_" + DEAD_KEYS[value]
    if kind == KT_DEAD2 and chr(value) in DEAD2_KEYS:
        return "dead_" + DEAD2_KEYS[chr(value)]
    return None


def console_typed(tables, layer="plain"):
    """{(key, level): what it types} on the text keys of one layer, plain and Shift levels."""
    shifted = "shift" if layer == "plain" else "shift_" + layer
    out = {}
    for level, name in enumerate((layer, shifted)):
        for key in TEXT_KEYS:
            s = symbol(tables[name][key]) if name in tables else None
            if s:
                out[key, level] = s
    return out


def script_layer(tables):
    """The layer that holds a non-Latin map's script: the one with the most letters that are not Latin,
    where those are most of its letters; plain for a map without one (a Latin map, an 8-bit one)."""
    def foreign(name):
        letters = [c for c in console_typed(tables, name).values() if len(c) == 1 and c.isalpha()]
        n = sum(not unicodedata.name(c, "").startswith("LATIN") for c in letters)
        return n if n * 2 > len(letters) else 0
    layers = [n for n in tables if set(n.split("_")) <= TEXT_MODIFIERS]
    return max(["plain", *layers], key=foreign)


def lock_keys(tables):
    """{(modifier map, keycode)} of the keys that lock a shift state: a console map's script toggle."""
    return {(table, keycode) for table, entries in tables.items()
            for keycode, entry in enumerate(entries) if entry >> 8 == 0xF0 + KT_LOCK}


def toggle_option(tables):
    """The xkb group-switch option for the key that the map uses to toggle its script.

    A lock on a key alone comes first (a map may offer more than one toggle); then a pair of keys; then
    a lock that only works with some modifier held, by its key.
    """
    keys = lock_keys(tables)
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
