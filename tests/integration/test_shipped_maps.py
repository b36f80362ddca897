# SPDX-License-Identifier: LGPL-2.1-or-later
"""The maps in data/, as users of the keyboards and languages in them would judge them: through the bus,
with the shipped files, and against the real console-data keymaps, kbd and libxkbcommon."""

import importlib.machinery
import importlib.util
import json
import re
import shutil
import subprocess
import sys
from functools import cached_property
from pathlib import Path

import pytest

from conftest import C_UTF8_DATA, DAEMON_BINARY, REPO

KBD_MODEL_MAP = REPO / "data/kbd-model-map"
LANGUAGE_FALLBACK_MAP = REPO / "data/language-fallback-map"
REFUSED_MARK = "# kbd's loadkeys refuses "


def rows_of(text):
    return [line for line in text.splitlines() if line and not line.startswith("#")]


def map_rows():
    return [line.split() for line in rows_of(KBD_MODEL_MAP.read_text())]


def refused_in_header():
    """The console maps that the generator found kbd refusing, as it lists them in the header."""
    return {line[len(REFUSED_MARK):].split(":")[0] for line in KBD_MODEL_MAP.read_text().splitlines()
            if line.startswith(REFUSED_MARK)}


def test_every_console_keymap_of_the_map_loads():
    assert shutil.which("loadkeys"), "kbd is not installed: run scripts/setup"
    keymaps = sorted({row[0] for row in map_rows()})
    refused = []
    for name in keymaps:
        # --parse loads nothing into a console; the name is found as the daemon's users name it.
        r = subprocess.run(["loadkeys", "--parse", name], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            refused.append(name)
    # Those the generator found refused have no row, so X11 never converts to them.
    assert refused == []
    assert 0 < len(refused_in_header()) < 10


CONSOLE_DATA_KEYMAPS = sorted(p.name[:-len(".kmap.gz")] for p in Path("/usr/share/keymaps/i386").glob("*/*.kmap.gz")
                              if p.parent.name != "include")


def install_keymaps(sandbox, names):
    for name in names:
        sandbox.write(f"usr/share/keymaps/i386/{name}.kmap.gz", "")


@pytest.fixture
def shipped(sandbox, start_daemon):
    """The daemon with the shipped keyboard map, and console-data's keymaps installed by their names."""
    assert CONSOLE_DATA_KEYMAPS, "console-data is not installed: run scripts/setup"
    install_keymaps(sandbox, CONSOLE_DATA_KEYMAPS)
    return start_daemon(env={"VELKOR_KBD_MODEL_MAP": str(KBD_MODEL_MAP)})


def x11_properties(daemon):
    return tuple(daemon.get(p) for p in ("X11Layout", "X11Model", "X11Variant", "X11Options"))


# Console keymap and the X11 settings a user of that keyboard expects.
TO_X11 = [
    ("de-latin1", ("de", "pc105", "", "")),
    ("uk", ("gb", "pc105", "", "")),
    ("fr-latin1", ("fr", "pc105", "", "")),
    ("fr", ("fr", "pc105", "nodeadkeys", "")),  # 7-bit: no dead keys
    ("dvorak", ("us", "pc105", "dvorak", "")),
    # QWERTY console maps of QWERTZ countries.
    ("cz-lat2", ("cz", "pc105", "qwerty_bksl", "")),
    ("sk-prog", ("sk", "pc105", "qwerty_bksl", "")),
    ("hu101", ("hu", "pc105", "qwerty", "")),
    ("pl-qwertz", ("pl", "pc105", "qwertz", "")),
    # Non-Latin maps keep their Latin side and their toggle key.
    ("ru", ("us,ru", "pc105", "", "grp:rctrl_toggle")),
    ("ua", ("us,ua", "pc105", "", "grp:rctrl_toggle")),
    ("gr", ("us,gr", "pc105", "", "grp:menu_toggle")),
    ("bg", ("us,bg", "pc105", ",phonetic", "grp:rctrl_toggle")),
    ("ru-yawerty", ("us,ru", "pc105", ",phonetic", "grp:toggle")),
    ("br-latin1", ("us", "pc105", "intl", "")),
    ("mac-usb-de-latin1", ("de", "pc105", "mac", "")),
    # What the keys type beats what the name says.
    ("azerty", ("be", "pc105", "", "")),
    ("hebrew", ("us,il", "pc105", ",phonetic", "grp:rctrl_toggle")),
    ("lt", ("lt", "pc105", "us", "")),
    ("dk", ("dk", "pc105", "nodeadkeys", "")),
    ("ro-academic", ("ro", "pc105", "std", "")),
    ("trfu", ("tr", "pc105", "f", "")),
    ("cz-us-qwerty", ("cz", "pc105", "qwerty_bksl", "")),
    # A map that loadkeys refuses has no row: the X11 settings stay.
    ("ar", ("us", "pc105", "", "")),
]


@pytest.mark.parametrize("keymap, x11", TO_X11, ids=[c[0] for c in TO_X11])
def test_console_keymap_converts_to_x11(shipped, keymap, x11):
    assert shipped.call("SetX11Keyboard", "us", "pc105", "", "", False, False) is None
    assert shipped.call("SetVConsoleKeyboard", keymap, "", True, False) is None
    assert x11_properties(shipped) == x11


# X11 settings and the console keymap a user of that keyboard expects.
TO_CONSOLE = [
    (("de", "pc105", "", ""), "de-latin1"),
    (("de", "pc105", "nodeadkeys", ""), "de-latin1-nodeadkeys"),
    (("gb", "pc105", "", ""), "uk"),
    (("us", "", "", ""), "us"),
    (("cz", "pc105", "", ""), "cz-us-qwertz"),
    (("cz", "pc105", "qwerty", ""), "cz-us-qwerty"),
    (("sk", "pc105", "", ""), "sk-qwertz"),
    (("hu", "pc105", "", ""), "hu"),
    (("pl", "pc105", "qwertz", ""), "pl-qwertz"),
    (("us,ru", "pc105", "", "grp:alt_shift_toggle"), "ru"),
    (("us,ua", "pc105", "", "grp:caps_toggle"), "ua-utf"),  # ua types KOI8-U codes
    (("ru", "pc105", "", ""), "ru"),
    (("ru", "pc105", "phonetic", ""), "ru-yawerty"),
    (("bg", "pc105", "phonetic", ""), "bg"),
    (("pt", "pc105", "", ""), "pt-latin1"),
    (("se", "pc105", "", ""), "se-latin1"),
    (("us", "pc105", "mac", ""), "mac-usb-us"),
    (("us", "pc105", "dvorak", ""), "dvorak"),
    (("rs", "pc105", "", ""), "sr-cy"),
    (("rs", "pc105", "latin", ""), "sr"),
    (("de", "pc105", "mac", ""), "mac-usb-de-latin1"),
    # The console map with the letters, not the 7-bit one the name matches best.
    (("ch", "pc105", "", ""), "sg-latin1"),
    (("ch", "pc105", "fr", ""), "fr_CH-latin1"),
    (("fr", "pc105", "", ""), "fr-latin1"),
    (("fr", "pc105", "oss", ""), "fr-latin1"),
    (("fr", "pc105", "latin9", ""), "fr-latin1"),
    (("fi", "pc105", "", ""), "fi-latin1"),
    (("no", "pc105", "", ""), "no-standard"),
    (("dk", "pc105", "", ""), "dk-latin1"),
    (("tr", "pc105", "", ""), "trq"),
    (("tr", "pc105", "f", ""), "trfu"),
    (("be", "pc105", "", ""), "azerty"),
    # Layouts without a console map of their own borrow the closest.
    (("at", "pc105", "", ""), "de-latin1"),
    (("ie", "pc105", "", ""), "uk"),
    (("au", "pc105", "", ""), "us"),
    # Only maps that loadkeys refuses type Arabic or Persian: the console keeps US.
    (("ara", "pc105", "", ""), ""),
    (("ir", "pc105", "", ""), ""),
]


@pytest.mark.parametrize("x11, keymap", TO_CONSOLE, ids=["/".join(filter(None, c[0])) for c in TO_CONSOLE])
def test_x11_converts_to_console_keymap(shipped, x11, keymap):
    assert shipped.call("SetVConsoleKeyboard", "us", "", False, False) is None
    assert shipped.call("SetX11Keyboard", *x11, True, False) is None
    assert shipped.get("VConsoleKeymap") == keymap


def test_x11_converts_to_the_next_best_installed_keymap(sandbox, start_daemon):
    install_keymaps(sandbox, [n for n in CONSOLE_DATA_KEYMAPS if n != "de-latin1"])
    d = start_daemon(env={"VELKOR_KBD_MODEL_MAP": str(KBD_MODEL_MAP)})
    assert d.call("SetX11Keyboard", "de", "pc105", "", "", True, False) is None
    assert d.get("VConsoleKeymap") == "de-latin1-nodeadkeys"


def test_conversions_settle(shipped):
    # A configuration tool that sets both, again and again, must reach a fixed point.
    for _ in range(2):
        assert shipped.call("SetVConsoleKeyboard", "de-latin1", "", True, False) is None
        assert shipped.call("SetX11Keyboard", "de", "pc105", "", "", True, False) is None
        assert (shipped.get("VConsoleKeymap"), x11_properties(shipped)) == ("de-latin1", ("de", "pc105", "", ""))


FALLBACKS = [
    ("en_AU.UTF-8", "en_AU:en_GB:en"),
    ("en_IE.UTF-8", "en_IE:en_GB:en"),
    ("en_IN.UTF-8", "en_IN:en_GB:en"),
    ("zh_HK.UTF-8", "zh_HK:zh_TW"),
    ("zh_SG.UTF-8", "zh_SG:zh_CN:zh"),
    ("yue_HK.UTF-8", "yue_HK:yue:zh_HK:zh_TW"),
    ("nan_TW.UTF-8", "nan_TW:nan:zh_TW"),
    ("nb_NO.UTF-8", "nb_NO:nb:no"),
    ("nn_NO.UTF-8", "nn_NO:nn:nb_NO:nb:no"),
    ("lb_LU", "lb_LU:lb:de_LU:de"),
    ("de_DE.UTF-8", None),
]


@pytest.fixture(scope="module")
def fallback_locales(tmp_path_factory):
    """Stand-ins for the locales of FALLBACKS: glibc loads a copy of C.UTF-8 under any name."""
    directory = tmp_path_factory.mktemp("locales")
    for lang, _ in FALLBACKS:
        shutil.copytree(C_UTF8_DATA, directory / lang.replace(".UTF-8", ".utf8"))
    return str(directory)


@pytest.mark.parametrize("lang, language", FALLBACKS, ids=[c[0] for c in FALLBACKS])
def test_set_locale_fills_language_from_the_shipped_map(sandbox, start_daemon, fallback_locales, lang, language):
    d = start_daemon(env={"LOCPATH": fallback_locales, "VELKOR_LANGUAGE_FALLBACK_MAP": str(LANGUAGE_FALLBACK_MAP)})
    assert d.call("SetLocale", [f"LANG={lang}"], False) is None
    assert sandbox.read("etc/locale.conf") == f"LANG={lang}\n" + (f"LANGUAGE={language}\n" if language else "")


def build_option(build, name):
    r = subprocess.run(["meson", "introspect", "--buildoptions", str(build)], capture_output=True, text=True,
                       check=True)
    return next(o["value"] for o in json.loads(r.stdout) if o["name"] == name)


def test_install_puts_both_maps_where_the_daemon_reads_them(sandbox, start_daemon, fallback_locales):
    build = Path(DAEMON_BINARY).resolve().parents[2]
    subprocess.run(["meson", "install", "-C", str(build), "--no-rebuild", "--quiet", "--destdir", str(sandbox.root)],
                   check=True, capture_output=True)
    prefix, datadir, libexecdir = (build_option(build, o) for o in ("prefix", "datadir", "libexecdir"))
    maps = Path(prefix) / datadir / "velkor"
    for shipped in (KBD_MODEL_MAP, LANGUAGE_FALLBACK_MAP):
        assert sandbox.read(str(maps / shipped.name).lstrip("/")) == shipped.read_text()

    # The installed daemon, without the variables, reads both where they were installed.
    sandbox.write("usr/share/keymaps/i386/qwerty/cz-lat2.kmap.gz", "")
    daemon = sandbox.path(str(Path(prefix) / libexecdir / "velkor-vernad").lstrip("/"))
    d = start_daemon(env={"LOCPATH": fallback_locales, "VELKOR_KBD_MODEL_MAP": None,
                          "VELKOR_LANGUAGE_FALLBACK_MAP": None}, binary=daemon)
    assert d.call("SetLocale", ["LANG=en_AU.UTF-8"], False) is None
    assert sandbox.read("etc/locale.conf") == "LANG=en_AU.UTF-8\nLANGUAGE=en_AU:en_GB:en\n"
    assert d.call("SetVConsoleKeyboard", "cz-lat2", "", True, False) is None
    assert x11_properties(d) == ("cz", "pc105", "qwerty_bksl", "")


def header_versions(path, packages):
    """{package: version} as the map's header names them, e.g. "xkb-data 2.35.1-1," -> 2.35.1-1."""
    header = " ".join(line for line in path.read_text().splitlines() if line.startswith("#"))
    found = {p: re.search(rf"(?<![\w-]){re.escape(p)} (\S*[^\s.,])", header) for p in packages}
    return {p: m.group(1) if m else None for p, m in found.items()}


def installed_version(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


@pytest.mark.parametrize("generator, shipped, packages", [
    ("gen-kbd-model-map", KBD_MODEL_MAP, ("console-data", "xkb-data", "kbd", "libxkbcommon0")),
    ("gen-language-fallback-map", LANGUAGE_FALLBACK_MAP, ("unicode-cldr-core", "locales")),
])
def test_generators_make_the_shipped_rows(generator, shipped, packages):
    made_from = header_versions(shipped, packages)
    assert None not in made_from.values(), f"{shipped.name}'s header names no version for some of {packages}"
    # Offline, from this machine's packages: other versions than the map was made from may make other rows.
    installed = {p: installed_version(p) for p in packages}
    moved = [f"{p} {v} (installed: {installed[p] or 'none'})" for p, v in made_from.items() if installed[p] != v]
    if moved:
        pytest.skip(f"{shipped.name} was made from other package versions than this machine has: "
                    + ", ".join(moved) + f"; run scripts/{generator} to bring it to them")
    r = subprocess.run([str(REPO / "scripts" / generator)], capture_output=True, text=True, check=True)
    assert rows_of(r.stdout) == rows_of(shipped.read_text())


def load_generator():
    """gen-kbd-model-map as a module: the test measures d with the generator's own tools."""
    sys.path.insert(0, str(REPO / "scripts"))
    loader = importlib.machinery.SourceFileLoader("gen_kbd_model_map", str(REPO / "scripts/gen-kbd-model-map"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def daemon_pick(rows, layout, model, variant):
    """The console map that X11-to-console takes with every map installed: the earliest best score."""
    best, best_score = None, 0
    for name, r_layout, r_model, r_variant, _ in rows:
        first = r_layout.split(",")[0]
        if layout == r_layout:
            score = 10
        elif layout.startswith(r_layout + ","):
            score = 5
        elif layout == first or layout.startswith(first + ","):
            score = 1
        else:
            continue
        if model is None or model == r_model:
            score += 1 + (variant is not None and variant == r_variant)
        if score > best_score:
            best, best_score = name, score
    return best


def script_group(setting):
    """ru pc105 phonetic for us,ru pc105 ,phonetic: the group that d compares."""
    layout, model, variant = setting
    return layout.split(",")[-1], model, (variant or "").split(",")[-1] or None


class Measured:
    """d of the shipped rows, measured on this machine's console-data, kbd and xkb-data."""

    def __init__(self):
        self.gen_module = gen = load_generator()
        layouts = gen.parse_base_lst()
        self.gen = gen.Generator(layouts, gen.parse_base_models(), gen.parse_base_xml(), gen.Xkb())
        self.keymaps = gen.pc_keymaps(Path("/"))
        self.rows = [tuple(None if w == "-" else w for w in row[:5]) for row in map_rows()]
        self.own = {}
        for row in self.rows:
            self.own.setdefault(row[0], row)

    def d(self, name, setting):
        return self.gen.judged(self.keymaps[name], setting)

    @cached_property
    def candidates(self):
        gen = self.gen_module
        return {name: [s[:3] for s in self.gen.candidates(self.keymaps[name], gen.name_layout(self.keymaps[name],
                                                                                           self.gen.layouts))]
                for name in self.own}

    def settings(self):
        return dict.fromkeys(row[1:4] for row in self.rows)

    def best_for(self, setting):
        """The least d of a map of the setting's language; for a layout that has none, of any map."""
        fits = [n for n, c in self.candidates.items() if script_group(setting) in map(script_group, c)]
        return min(self.d(n, setting) for n in fits or self.own)

    def pick(self, setting):
        layout, model, variant = setting
        return daemon_pick([tuple(w or "-" for w in r) for r in self.rows], layout, model, variant)


@pytest.fixture(scope="module")
def measured():
    packages = ("console-data", "xkb-data", "kbd", "libxkbcommon0")
    made_from = header_versions(KBD_MODEL_MAP, packages)
    moved = [f"{p} {v} (installed: {installed_version(p) or 'none'})" for p, v in made_from.items()
             if installed_version(p) != v]
    if moved:
        pytest.skip("d is measured on the packages the map was made from; this machine has " + ", ".join(moved))
    return Measured()


def test_every_row_types_like_the_best_pairing(measured):
    # d may exceed the best pairing by a little: ties of the rules, a few keys of punctuation.
    worse = []
    for name, row in measured.own.items():
        best = min(measured.d(name, s) for s in measured.candidates[name])
        if measured.d(name, row[1:4]) > best + 2:
            worse.append(f"{name} -> {' '.join(filter(None, row[1:4]))}: d={measured.d(name, row[1:4])}, best {best}")
    for setting in measured.settings():
        name, best = measured.pick(setting), measured.best_for(setting)
        if measured.d(name, setting) > best + 2:
            worse.append(f"{' '.join(filter(None, setting))} -> {name}: d={measured.d(name, setting)}, best {best}")
    assert worse == []


def test_round_trips_come_back(measured):
    # A map that is the closest of all to its own X11 setting comes back from it; of equals, one as close.
    lost = []
    for name, row in measured.own.items():
        setting = row[1:4]
        d = measured.d(name, setting)
        if d > min(measured.d(n, setting) for n in measured.own):
            continue
        back = measured.pick(setting)
        if measured.d(back, setting) != d:
            lost.append(f"{name} -> {' '.join(filter(None, setting))} -> {back}")
    assert lost == []
    assert measured.pick(measured.own["de-latin1"][1:4]) == "de-latin1"
