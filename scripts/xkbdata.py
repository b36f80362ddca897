# SPDX-License-Identifier: LGPL-2.1-or-later
"""The xkb side of the map generator: base.lst's layouts and libxkbcommon's compiled keymaps.

Only what the generator asks: does a keymap compile, which characters sit on which keys, and which
languages base.xml says a layout is for.
"""

import ctypes
import unicodedata
import xml.etree.ElementTree as ET
from pathlib import Path

DEFAULT_BASE_LST = "/usr/share/X11/xkb/rules/base.lst"
DEFAULT_BASE_XML = "/usr/share/X11/xkb/rules/base.xml"

# Keys by their kernel keycodes, the numbers that console keymaps use too; xkb adds 8.
KEY_Q, KEY_W, KEY_Y, KEY_A = 16, 17, 21, 30
# The keys that type text: digits row, three letter rows, and the key left of Z.
TEXT_KEYS = [*range(2, 14), *range(16, 28), *range(30, 42), *range(43, 54), 86]
# Plain, Shift, AltGr and AltGr+Shift.
LEVELS = 4
# xkb's dead keysyms, whose names the console spells alike (dead_acute, dead_caron).
DEAD_KEYSYMS = range(0xFE50, 0xFE90)


def parse_base_lst(path=DEFAULT_BASE_LST):
    """{layout: [its variants]} from the "! layout" and "! variant" sections, in file order."""
    return _base_lst(path)[0]


def parse_base_models(path=DEFAULT_BASE_LST):
    """The keyboard models of the "! model" section."""
    return _base_lst(path)[1]


def _base_lst(path):
    layouts, models, section = {}, set(), None
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line.startswith("!"):
            section = line[1:].strip()
            continue
        words = line.split()
        if not words:
            continue
        if section == "model":
            models.add(words[0])
        elif section == "layout":
            layouts.setdefault(words[0], [])
        elif section == "variant" and len(words) >= 2 and words[1].endswith(":"):
            layouts.setdefault(words[1][:-1], []).append(words[0])
    return layouts, models


def parse_base_xml(path=DEFAULT_BASE_XML):
    """{(layout, variant or None): {ISO 639 codes}}: a variant without a list of its own is for its layout's."""
    languages = {}
    for layout in ET.parse(path).getroot().iter("layout"):
        item = layout.find("configItem")
        name = item.findtext("name")
        own = {e.text for e in item.iter("iso639Id")}
        languages[name, None] = own
        for variant in layout.iter("variant"):
            v_item = variant.find("configItem")
            languages[name, v_item.findtext("name")] = {e.text for e in v_item.iter("iso639Id")} or own
    return languages


class _Names(ctypes.Structure):
    _fields_ = [(n, ctypes.c_char_p) for n in ("rules", "model", "layout", "variant", "options")]


class Xkb:
    """Compiles keymaps as the daemon's check does: rule names only, no defaults from the environment."""

    def __init__(self):
        lib = ctypes.CDLL("libxkbcommon.so.0")
        lib.xkb_context_new.restype = ctypes.c_void_p
        lib.xkb_context_new.argtypes = [ctypes.c_int]
        lib.xkb_context_set_log_level.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.xkb_keymap_new_from_names.restype = ctypes.c_void_p
        lib.xkb_keymap_new_from_names.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Names), ctypes.c_int]
        lib.xkb_keymap_unref.argtypes = [ctypes.c_void_p]
        lib.xkb_keymap_key_get_syms_by_level.argtypes = [
            ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
            ctypes.POINTER(ctypes.POINTER(ctypes.c_uint32))]
        lib.xkb_keysym_to_utf32.restype = ctypes.c_uint32
        lib.xkb_keysym_to_utf32.argtypes = [ctypes.c_uint32]
        lib.xkb_keysym_get_name.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]
        self.lib = lib
        self.ctx = lib.xkb_context_new(2)  # XKB_CONTEXT_NO_ENVIRONMENT_NAMES
        lib.xkb_context_set_log_level(self.ctx, 10)  # critical only: failures are reported by the caller
        self.cache = {}

    def chars(self, model, layout, variant=None, options=None):
        """{(key, group, level): character or dead key name} of the compiled keymap, or None when it does
        not compile."""
        key = (model, layout, variant, options)
        if key not in self.cache:
            self.cache[key] = self._chars(*key)
        return self.cache[key]

    def compiles(self, model, layout, variant=None, options=None):
        return self.chars(model, layout, variant, options) is not None

    def _chars(self, model, layout, variant, options):
        enc = lambda s: s.encode() if s else None
        names = _Names(None, enc(model), enc(layout), enc(variant), enc(options))
        keymap = self.lib.xkb_keymap_new_from_names(self.ctx, ctypes.byref(names), 0)
        if not keymap:
            return None
        out = {}
        syms = ctypes.POINTER(ctypes.c_uint32)()
        name = ctypes.create_string_buffer(64)
        for group in range(layout.count(",") + 1):
            for key in TEXT_KEYS:
                for level in range(LEVELS):
                    n = self.lib.xkb_keymap_key_get_syms_by_level(keymap, key + 8, group, level, ctypes.byref(syms))
                    if n <= 0:
                        continue
                    u = self.lib.xkb_keysym_to_utf32(syms[0])
                    if u:
                        out[key, group, level] = chr(u)
                    elif syms[0] in DEAD_KEYSYMS:
                        self.lib.xkb_keysym_get_name(syms[0], name, len(name))
                        out[key, group, level] = name.value.decode()
        self.lib.xkb_keymap_unref(keymap)
        return out


def letter_order(chars, group=0):
    """How the letters sit: qwerty, qwertz, azerty, dvorak, fgGIod (Turkish F), or None for anything else."""
    q, w, y, a = (chars.get((k, group, 0), "") for k in (KEY_Q, KEY_W, KEY_Y, KEY_A))
    if (q, w) == ("q", "w"):
        return {"y": "qwerty", "z": "qwertz"}.get(y)
    if (q, w) == ("a", "z"):
        return "azerty"
    if q in ("'", "/", ";") or w == ",":
        return "dvorak"
    if (q, w, a) == ("f", "g", "u"):
        return "fgGIod"
    return None


def is_latin(chars, group=0):
    """Whether most letters on the plain level are Latin ones."""
    letters = [c for (k, g, lv), c in chars.items() if g == group and lv == 0 and c.isalpha()]
    latin = sum(unicodedata.name(c, "").startswith("LATIN") for c in letters)
    return latin * 2 > len(letters)


def xkb_typed(chars, group=0, levels=2):
    """{(key, level): what it types} of one group; the plain and Shift levels are the side that d compares."""
    return {(k, lv): c for (k, g, lv), c in chars.items() if g == group and lv < levels}


def distance(a, b, levels=2):
    """d: the places (text key, plain or Shift) where two keymaps type differently, of 96.

    AltGr is left out: the console maps fill it by whim, and a user judges a keyboard by what the keys
    show. A dead key counts as itself, so a map without dead keys differs from a layout with them.
    """
    return sum(a.get((k, lv)) != b.get((k, lv)) for k in TEXT_KEYS for lv in range(levels))
