# SPDX-License-Identifier: LGPL-2.1-or-later
"""SetLocale with Debian's real locale-gen and glibc's locale compiler, in the daemon's own mount
namespace: an empty /usr/lib/locale and the sandbox's locale.gen stand in for the machine's, which stay as
they are."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUS_NAME, LOCALE_GEN, LOCALE_GEN_ARGS, LOCALE_IFACE, LOCALE_PATH, BusError

DEBIAN_LOCALE_GEN = Path("/usr/sbin/locale-gen")
SUPPORTED = Path("/usr/share/i18n/SUPPORTED")
LOCALE = "de_DE.UTF-8"
LOCALE_GEN_BEFORE = "# en_US.UTF-8 UTF-8\n# de_DE.UTF-8 UTF-8\n"
LOCALE_GEN_AFTER = "# en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n"
# A locale compiles in a few seconds, more on a busy machine.
GENERATION_TIMEOUT_MS = 120_000

# The namespace ends with the daemon: nothing to undo, on any path. "$1" is the sandbox's etc, which the
# real generator must see as /etc (a directory: the daemon replaces locale.gen by a rename, and the
# generator, confined like the daemon, can mount nothing itself); "$2" is what else to hide.
NAMESPACE = ('mount -t tmpfs tmpfs /usr/lib/locale && mount --bind "$1" /etc && '
             'for d in $2; do mount -t tmpfs tmpfs "$d" || exit; done && shift 2 && exec "$@"')

# Run by the daemon at its configured path; it may write only where the daemon writes.
GENERATOR = """#!/bin/sh
echo run >> /etc/generator-runs
{redirect}exec {real} "$@"
"""


@pytest.fixture
def namespace_daemon(sandbox, start_daemon, tmp_path):
    """start(hide=(), redirect=""): the daemon in a mount namespace of its own, the real generator behind
    its configured path; hide lists directories that are empty in there, redirect goes before the exec of
    the real generator."""
    if not DEBIAN_LOCALE_GEN.exists():
        pytest.skip(f"{DEBIAN_LOCALE_GEN} is not installed (Debian package locales)")
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no private mount namespaces here (unshare --mount)")

    def start(hide=(), redirect=""):
        sandbox.write("etc/locale.gen", LOCALE_GEN_BEFORE)
        sandbox.write(str(SUPPORTED), SUPPORTED.read_text())
        generator = GENERATOR.format(redirect=redirect, real=DEBIAN_LOCALE_GEN)
        sandbox.write(LOCALE_GEN, generator, mode=0o755)
        d = start_daemon(wrapper=["unshare", "--mount", "--propagation", "private",
                                  "sh", "-c", NAMESPACE, "sh", str(sandbox.path("etc")), " ".join(hide)])
        assert archive(d) == []
        return d
    return start


def archive(daemon):
    """The locales the daemon sees generated: /usr/lib/locale is empty in there but for what was built, and
    glibc's own C and POSIX are left out."""
    env = {k: v for k, v in os.environ.items() if k != "LOCPATH"}
    out = subprocess.run(["nsenter", f"--mount=/proc/{daemon.pid}/ns/mnt", "locale", "-a"],
                         capture_output=True, text=True, check=True, env=env).stdout
    return sorted(name for name in out.split() if name not in ("C", "C.utf8", "POSIX"))


def generate(daemon, tmp_path, entry):
    """Builds a locale into the daemon's /usr/lib/locale with Debian's generator, from a locale.gen of its
    own, bound over the sandbox's only in a namespace of its own."""
    own = tmp_path / "locale.gen.own"
    own.write_text(entry + "\n")
    subprocess.run(["nsenter", f"--mount=/proc/{daemon.pid}/ns/mnt", "unshare", "--mount", "sh", "-c",
                    'mount --bind "$1" /etc/locale.gen && exec "$2" --keep-existing', "sh", str(own),
                    str(DEBIAN_LOCALE_GEN)], capture_output=True, check=True)


def runs(sandbox):
    return len(sandbox.read("etc/generator-runs").splitlines()) if sandbox.exists("etc/generator-runs") else 0


def set_locale(daemon, *locale):
    return daemon.bus.call(BUS_NAME, LOCALE_PATH, LOCALE_IFACE, "SetLocale", list(locale), False,
                           timeout_ms=GENERATION_TIMEOUT_MS)


def test_real_generator_builds_a_missing_locale(namespace_daemon, sandbox, tmp_path):
    d = namespace_daemon()
    assert set_locale(d, f"LANG={LOCALE}") is None
    assert sandbox.read("etc/locale.gen") == LOCALE_GEN_AFTER
    assert archive(d) == ["de_DE.utf8"]
    assert sandbox.read("etc/locale.conf") == f"LANG={LOCALE}\n"
    assert d.get("Locale") == [f"LANG={LOCALE}"]
    assert runs(sandbox) == 1

    assert set_locale(d, f"LANG={LOCALE}") is None
    assert "Locale settings were not modified." in d.stderr_text()
    assert runs(sandbox) == 1


def test_locales_built_before_stay(namespace_daemon, sandbox, tmp_path):
    """Debian's generator deletes the archive first unless it is told to keep what is there: a locale
    that is in the archive but not in locale.gen would be lost."""
    if "--keep-existing" not in LOCALE_GEN_ARGS:
        pytest.skip("built without -Dlocale-gen-args=--keep-existing")
    d = namespace_daemon()
    generate(d, tmp_path, "fr_FR.UTF-8 UTF-8")
    assert archive(d) == ["fr_FR.utf8"]
    assert set_locale(d, f"LANG={LOCALE}") is None
    assert archive(d) == ["de_DE.utf8", "fr_FR.utf8"]
    assert runs(sandbox) == 1


@pytest.mark.parametrize("hide, redirect, error, message", [
    # The compiler finds no source; Debian's locale-gen carries on and exits 0.
    pytest.param(["/usr/share/i18n/locales"], "", "org.freedesktop.DBus.Error.Failed",
                 f"Failed to generate locale: {LOCALE} is not installed after {LOCALE_GEN} ran.",
                 id="locale source missing"),
    # Its first line of progress cannot be written: it exits 1.
    pytest.param([], "exec >/dev/full\n", None, "Failed to generate locale: Protocol error",
                 id="generator fails"),
])
def test_locale_not_generated_writes_nothing(namespace_daemon, sandbox, tmp_path, hide, redirect, error,
                                            message):
    d = namespace_daemon(hide, redirect)
    with pytest.raises(BusError) as e:
        set_locale(d, f"LANG={LOCALE}")
    assert e.value.message == message
    if error:
        assert e.value.name == error
    assert runs(sandbox) == 1
    assert archive(d) == []
    assert not sandbox.exists("etc/locale.conf")
    assert d.get("Locale") == []
    # Enabled for the next attempt, as after any generator run.
    assert sandbox.read("etc/locale.gen") == LOCALE_GEN_AFTER
