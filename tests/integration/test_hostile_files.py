# SPDX-License-Identifier: LGPL-2.1-or-later
"""Settings files a machine may really hold, or an attacker may plant: what each property reads, and
that a SetLocale afterwards keeps every variable that could be read."""

import os

import pytest

from conftest import LOCALE_GEN, BusError

FAILED = "org.freedesktop.DBus.Error.Failed"
LOCALE_CONF = "etc/locale.conf"
VCONSOLE_CONF = "etc/vconsole.conf"
X11_CONF = "etc/X11/xorg.conf.d/00-keyboard.conf"
FALLBACK_MAP = "usr/share/velkor/language-fallback-map"
PROPERTIES = ("Locale", "X11Layout", "X11Model", "X11Variant", "X11Options", "VConsoleKeymap",
              "VConsoleKeymapToggle")
X11_HEAD = b'Section "InputClass"\n'

HUGE = 16 * 1024 * 1024 + 1


def write(sandbox, rel, data):
    p = sandbox.path(rel)
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data)


def fifo(sandbox, rel):
    p = sandbox.path(rel)
    p.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(p)


def symlink(sandbox, rel, target):
    p = sandbox.path(rel)
    p.parent.mkdir(parents=True, exist_ok=True)
    p.symlink_to(target)


def directory(sandbox, rel):
    sandbox.path(rel).mkdir(parents=True)


def huge(sandbox, rel):
    write(sandbox, rel, b"")
    os.truncate(sandbox.path(rel), HUGE)


def unreadable(rel, what, reason):
    """The error a property read gets for that file."""
    return ("error", f"Failed to read {what} from {{root}}/{rel}: {reason}")


LOCALE_ERROR = "locale data"
X11_ERROR = "x11 keyboard layout data"
VCONSOLE_ERROR = "virtual console keymap data"

STRAY_LINES = b"LANG=de_DE.UTF-8\nFOO=$BAR\nLC_PAPER = en_GB.UTF-8\nunset LC_ALL\nLANG=a b\n"

# (id, setup, properties that differ from unset, locale.conf after SetLocale(["LC_TIME=en_GB.UTF-8"])
# or the error that call gets)
CASES = [
    # locale.conf is edited in place: what the reader skips stays as it stands, and so does every other
    # line of the administrator's.
    ("CRLF", lambda s: write(s, LOCALE_CONF, b"LANG=de_DE.UTF-8\r\nLC_MESSAGES=fr_FR.UTF-8\r\n"),
     {"Locale": ["LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"]},
     b"LANG=de_DE.UTF-8\nLC_MESSAGES=fr_FR.UTF-8\nLC_TIME=en_GB.UTF-8\n"),
    ("stray lines", lambda s: write(s, LOCALE_CONF, STRAY_LINES + b"LC_MESSAGES=fr_FR.UTF-8\n"),
     {"Locale": ["LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"]},
     STRAY_LINES + b"LC_MESSAGES=fr_FR.UTF-8\nLC_TIME=en_GB.UTF-8\n"),
    ("byte-order mark", lambda s: write(s, LOCALE_CONF, b"\xef\xbb\xbfLANG=de_DE.UTF-8\n"),
     {"Locale": ["LANG=de_DE.UTF-8"]},
     b"\xef\xbb\xbfLANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n"),
    ("invalid UTF-8 in locale.conf", lambda s: write(s, LOCALE_CONF, b"LANG=de_DE.UTF-8\nLC_MESSAGES=\xff\n"),
     {"Locale": ["LANG=de_DE.UTF-8"]},
     b"LANG=de_DE.UTF-8\nLC_MESSAGES=\xff\nLC_TIME=en_GB.UTF-8\n"),
    ("NUL in locale.conf", lambda s: write(s, LOCALE_CONF, b"LANG=de_DE.UTF-8\nLC_MESSAGES=fr\0FR\n"),
     {"Locale": ["LANG=de_DE.UTF-8"]},
     b"LANG=de_DE.UTF-8\nLC_MESSAGES=fr\0FR\nLC_TIME=en_GB.UTF-8\n"),
    ("invalid UTF-8 in vconsole.conf",
     lambda s: write(s, VCONSOLE_CONF, b"KEYMAP=de\xc3\nKEYMAP_TOGGLE=us\r\n"),
     {"VConsoleKeymapToggle": "us"}, "LC_TIME=en_GB.UTF-8\n"),
    ("invalid UTF-8 and NUL in the X11 file",
     lambda s: write(s, X11_CONF, X11_HEAD + b'Option "XkbLayout" "d\xe9"\nOption "XkbVariant" "de\0us"\n'
                                             b'Option "XkbModel" "pc105"\nEndSection\n'),
     {"X11Model": "pc105"}, "LC_TIME=en_GB.UTF-8\n"),
    ("FIFO as locale.conf", lambda s: fifo(s, LOCALE_CONF),
     {"Locale": unreadable(LOCALE_CONF, LOCALE_ERROR, "Not a regular file")}, FAILED),
    ("FIFO as vconsole.conf", lambda s: fifo(s, VCONSOLE_CONF),
     {p: unreadable(VCONSOLE_CONF, VCONSOLE_ERROR, "Not a regular file")
      for p in ("VConsoleKeymap", "VConsoleKeymapToggle")}, "LC_TIME=en_GB.UTF-8\n"),
    ("FIFO as the X11 file", lambda s: fifo(s, X11_CONF),
     {p: unreadable(X11_CONF, X11_ERROR, "Not a regular file") for p in PROPERTIES if p.startswith("X11")},
     "LC_TIME=en_GB.UTF-8\n"),
    ("device as locale.conf", lambda s: symlink(s, LOCALE_CONF, "/dev/zero"),
     {"Locale": unreadable(LOCALE_CONF, LOCALE_ERROR, "Not a regular file")}, FAILED),
    ("device as the X11 file", lambda s: symlink(s, X11_CONF, "/dev/urandom"),
     {p: unreadable(X11_CONF, X11_ERROR, "Not a regular file") for p in PROPERTIES if p.startswith("X11")},
     "LC_TIME=en_GB.UTF-8\n"),
    ("directory as locale.conf", lambda s: directory(s, LOCALE_CONF),
     {"Locale": unreadable(LOCALE_CONF, LOCALE_ERROR, "Is a directory")}, FAILED),
    ("huge locale.conf", lambda s: huge(s, LOCALE_CONF),
     {"Locale": unreadable(LOCALE_CONF, LOCALE_ERROR, "File too large")}, FAILED),
    ("huge vconsole.conf", lambda s: huge(s, VCONSOLE_CONF),
     {p: unreadable(VCONSOLE_CONF, VCONSOLE_ERROR, "File too large")
      for p in ("VConsoleKeymap", "VConsoleKeymapToggle")}, "LC_TIME=en_GB.UTF-8\n"),
]


def read_property(daemon, name):
    try:
        return daemon.get(name)
    except BusError as e:
        assert e.name == FAILED, e
        return ("error", e.message)


@pytest.mark.parametrize("setup,want,after", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_file(sandbox, start_daemon, locpath, setup, want, after):  # noqa: F811
    setup(sandbox)
    d = start_daemon(env={"LOCPATH": locpath})
    expected = {name: [] if name == "Locale" else "" for name in PROPERTIES}
    for name, value in want.items():
        if isinstance(value, tuple):
            value = (value[0], value[1].format(root=sandbox.root))
        expected[name] = value
    # Twice: an unreadable file stays an error, it does not turn into an empty one.
    for _ in range(2):
        assert {name: read_property(d, name) for name in PROPERTIES} == expected

    before = sandbox.path(LOCALE_CONF)
    kind = os.lstat(before).st_mode if os.path.lexists(before) else None
    if after == FAILED:
        with pytest.raises(BusError) as e:
            d.call("SetLocale", ["LC_TIME=en_GB.UTF-8"], False)
        assert (e.value.name, e.value.message) == (FAILED, expected["Locale"][1])
        assert os.lstat(before).st_mode == kind
    else:
        assert d.call("SetLocale", ["LC_TIME=en_GB.UTF-8"], False) is None
        assert sandbox.path(LOCALE_CONF).read_bytes() == (after if isinstance(after, bytes) else after.encode())
    assert d.running()


def test_hostile_fallback_map_is_not_used(sandbox, start_daemon, locpath):  # noqa: F811
    d = start_daemon(env={"LOCPATH": locpath})
    for data in (b"fr_FR.UTF-8 \xff\xfe\n", b'fr_FR.UTF-8 "fr\0"\n', None):
        sandbox.remove(FALLBACK_MAP)
        if data is None:
            fifo(sandbox, FALLBACK_MAP)
        else:
            write(sandbox, FALLBACK_MAP, data)
        sandbox.remove(LOCALE_CONF)
        assert d.call("SetLocale", ["LANG=fr_FR.UTF-8"], False) is None
        assert sandbox.read(LOCALE_CONF) == "LANG=fr_FR.UTF-8\n"
        assert d.get("Locale") == ["LANG=fr_FR.UTF-8"]


@pytest.mark.parametrize("rel", ["etc/locale.gen", "usr/share/i18n/SUPPORTED"])
def test_locale_generation_files_that_are_fifos(sandbox, start_daemon, rel):
    sandbox.write(LOCALE_GEN, "#!/bin/sh\nexit 0\n", mode=0o755)
    sandbox.write("etc/locale.gen", "# de_DE.UTF-8 UTF-8\n")
    sandbox.write("usr/share/i18n/SUPPORTED", "de_DE.UTF-8 UTF-8\n")
    sandbox.remove(rel)
    fifo(sandbox, rel)
    d = start_daemon()
    with pytest.raises(BusError) as e:
        d.call("SetLocale", ["LANG=de_DE.UTF-8"], False)
    assert e.value.message == "Failed to enable locale generation: Not a regular file"
    failed = "Failed to update" if rel == "etc/locale.gen" else "Failed to open"
    assert f"{failed} {sandbox.path(rel)}: Not a regular file" in d.stderr_text()
    assert not sandbox.exists(LOCALE_CONF)
    assert d.get("Locale") == []


def test_a_locale_gen_the_file_system_refuses_is_a_failure_like_the_others(sandbox, start_daemon, immutable):
    sandbox.write(LOCALE_GEN, "#!/bin/sh\nexit 0\n", mode=0o755)
    sandbox.write("etc/locale.gen", "# de_DE.UTF-8 UTF-8\n")
    d = start_daemon(env={"LOCPATH": str(sandbox.path("locales"))})
    immutable("etc")
    with pytest.raises(BusError) as e:
        d.call("SetLocale", ["LANG=de_DE.UTF-8"], False)
    # The file system refused, not polkit: Failed, as for the three settings files.
    assert (e.value.name, e.value.message) == (FAILED, "Failed to enable locale generation: Operation not permitted")
    assert sandbox.read("etc/locale.gen") == "# de_DE.UTF-8 UTF-8\n"


def test_failed_write_leaves_what_is_on_disk_and_a_retry_fails_again(sandbox, start_daemon, locpath,  # noqa: F811
                                                                       manager, immutable):
    sandbox.write(LOCALE_CONF, "LANG=de_DE.UTF-8\n")
    d = start_daemon(env={"LOCPATH": locpath})
    assert d.get("Locale") == ["LANG=de_DE.UTF-8"]
    release = immutable("etc")
    for _ in range(2):
        with pytest.raises(BusError) as e:
            d.call("SetLocale", ["LANG=fr_FR.UTF-8"], False)
        # The file system refused, not polkit.
        assert (e.value.name, e.value.message) == (FAILED, "Failed to set locale: Operation not permitted")
        assert d.get("Locale") == ["LANG=de_DE.UTF-8"]
    assert manager.calls("UnsetAndSetEnvironment") == []
    assert sorted(os.listdir(sandbox.path("etc"))) == ["locale.conf"]

    release()
    assert d.call("SetLocale", ["LANG=fr_FR.UTF-8"], False) is None
    assert sandbox.read(LOCALE_CONF) == "LANG=fr_FR.UTF-8\n"
    assert len(manager.calls("UnsetAndSetEnvironment")) == 1
