# SPDX-License-Identifier: LGPL-2.1-or-later
"""The maps in data/, as users of the keyboards and languages in them would judge them: through the bus,
with the shipped files, and against the real console-data keymaps, kbd and libxkbcommon."""

import json
import re
import shutil
import subprocess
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
    refused = set()
    for name in keymaps:
        # --parse loads nothing into a console; the name is found as the daemon's users name it.
        r = subprocess.run(["loadkeys", "--parse", name], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            refused.add(name)
    assert refused == refused_in_header()
    assert len(refused) < 10

    # X11-to-console takes the earliest of equal rows: a refused map wins only where nothing else fits.
    rows = map_rows()
    for row in rows:
        if row[0] not in refused:
            continue
        first = next(r for r in rows if r[1:5] == row[1:5])
        loading_alike = [r[0] for r in rows if r[1] == row[1] and r[0] not in refused]
        assert first[0] not in refused or not loading_alike, (row, loading_alike)


def test_a_layout_without_variant_gets_its_plain_map_first():
    # A client that names no variant scores every row of its layout alike, and the earliest wins.
    rows = map_rows()
    for layout in {row[1] for row in rows}:
        of_layout = [row for row in rows if row[1] == layout]
        if any(row[3] == "-" for row in of_layout):
            assert of_layout[0][3] == "-", of_layout[0]


@pytest.fixture
def shipped(sandbox, start_daemon):
    """The daemon with the shipped keyboard map, and every console keymap it names installed."""
    for name in {row[0] for row in map_rows()}:
        sandbox.write(f"usr/share/keymaps/i386/{name}.kmap.gz", "")
    return start_daemon(env={"VELKOR_KBD_MODEL_MAP": str(KBD_MODEL_MAP)})


def x11_properties(daemon):
    return tuple(daemon.get(p) for p in ("X11Layout", "X11Model", "X11Variant", "X11Options"))


# Console keymap and the X11 settings a user of that keyboard expects.
TO_X11 = [
    ("de-latin1", ("de", "pc105", "", "")),
    ("uk", ("gb", "pc105", "", "")),
    ("fr", ("fr", "pc105", "", "")),
    ("dvorak", ("us", "pc105", "dvorak", "")),
    # QWERTY console maps of QWERTZ countries.
    ("cz-lat2", ("cz", "pc105", "qwerty", "")),
    ("sk-prog", ("sk", "pc105", "qwerty", "")),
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
]


@pytest.mark.parametrize("keymap, x11", TO_X11, ids=[c[0] for c in TO_X11])
def test_console_keymap_converts_to_x11(shipped, keymap, x11):
    assert shipped.call("SetVConsoleKeyboard", keymap, "", True, False) is None
    assert x11_properties(shipped) == x11


# X11 settings and the console keymap a user of that keyboard expects.
TO_CONSOLE = [
    (("de", "pc105", "", ""), "de"),
    (("de", "pc105", "nodeadkeys", ""), "de-latin1-nodeadkeys"),
    (("gb", "pc105", "", ""), "uk"),
    (("us", "", "", ""), "us"),
    (("cz", "pc105", "", ""), "cz-us-qwertz"),
    (("cz", "pc105", "qwerty", ""), "cz-lat2"),
    (("sk", "pc105", "", ""), "sk-qwertz"),
    (("hu", "pc105", "", ""), "hu"),
    (("pl", "pc105", "qwertz", ""), "pl-qwertz"),
    (("us,ru", "pc105", "", "grp:alt_shift_toggle"), "ru"),
    (("us,ua", "pc105", "", "grp:caps_toggle"), "ua"),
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
    # Layouts without a console map of their own borrow the closest.
    (("at", "pc105", "", ""), "de"),
    (("ie", "pc105", "", ""), "uk"),
    (("au", "pc105", "", ""), "us"),
]


@pytest.mark.parametrize("x11, keymap", TO_CONSOLE, ids=["/".join(filter(None, c[0])) for c in TO_CONSOLE])
def test_x11_converts_to_console_keymap(shipped, x11, keymap):
    assert shipped.call("SetX11Keyboard", *x11, True, False) is None
    assert shipped.get("VConsoleKeymap") == keymap


FALLBACKS = [
    ("en_AU.UTF-8", "en_AU:en_GB:en"),
    ("en_IE.UTF-8", "en_IE:en_GB:en"),
    ("zh_HK.UTF-8", "zh_HK:zh_TW"),
    ("zh_SG.UTF-8", "zh_SG:zh_CN:zh"),
    ("nb_NO.UTF-8", "nb_NO:nb:no"),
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
    assert x11_properties(d) == ("cz", "pc105", "qwerty", "")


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
