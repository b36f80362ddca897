# SPDX-License-Identifier: LGPL-2.1-or-later
"""SELinux labels: every file and directory the daemon creates gets the label the policy names for its
final path, looked up by libselinux itself in a file_contexts of the test's own. The kernel's side
(enabled, creation label) is the preloaded stand-in, which also logs each creation with the label it
would get; and without SELinux a write makes no label call at all."""

import errno
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import C_UTF8_DATA, DAEMON_BINARY, BusError, configured_locale_gen, errno_lines, wait_until

STAND_IN = Path(DAEMON_BINARY).parents[2] / "tests" / "selinux-stand-in.so"

LABEL = {
    "etc": "system_u:object_r:etc_t:s0",
    "locale.conf": "system_u:object_r:locale_t:s0",
    "vconsole.conf": "system_u:object_r:vconsole_conf_t:s0",
    "locale.gen": "system_u:object_r:locale_gen_t:s0",
    "X11": "system_u:object_r:x11_conf_dir_t:s0",
    "xorg.conf.d": "system_u:object_r:xorg_conf_dir_t:s0",
    "00-keyboard.conf": "system_u:object_r:xkb_conf_t:s0",
}

# Debian's policy gives all four files the label of /etc, which could not tell a right label from the
# directory's; this one gives each path its own. The catch-all comes first: later lines win.
FILE_CONTEXTS = rf"""
/etc(/.*)?                                      {LABEL["etc"]}
/etc/locale\.conf                           --  {LABEL["locale.conf"]}
/etc/vconsole\.conf                         --  {LABEL["vconsole.conf"]}
/etc/locale\.gen                            --  {LABEL["locale.gen"]}
/etc/X11                                    -d  {LABEL["X11"]}
/etc/X11/xorg\.conf\.d                      -d  {LABEL["xorg.conf.d"]}
/etc/X11/xorg\.conf\.d/00-keyboard\.conf    --  {LABEL["00-keyboard.conf"]}
"""

KEYMAP = "usr/share/keymaps/i386/qwertz/de-latin1.kmap.gz"
X11_DIR = "etc/X11/xorg.conf.d"

EPERM = errno.EPERM
ENOENT = errno.ENOENT


def labelled(label, directory, error=0):
    """The creation of a replacement file in directory with label, cleared after."""
    return [("fscreate", label), ("file", directory, label, error), ("fscreate", "-")]


def made_dir(label, path, error=0):
    return [("fscreate", label), ("dir", path, label, error), ("fscreate", "-")]


def setup_generation(sandbox):
    # The generator builds the locale where the daemon looks (its LOCPATH), without the stand-in: only
    # the daemon's own creations are logged.
    os.makedirs(sandbox.path("locales"), exist_ok=True)
    generator = f"#!/bin/sh\nexec env -u LD_PRELOAD cp -r {C_UTF8_DATA} {sandbox.path('locales')}/de_DE.utf8\n"
    sandbox.write(configured_locale_gen().lstrip("/"), generator, mode=0o755)
    sandbox.write("etc/locale.gen", "# de_DE.UTF-8 UTF-8\n")
    sandbox.write("usr/share/i18n/SUPPORTED", "de_DE.UTF-8 UTF-8\n")


# id, setup, call, files written, events of a write that succeeds; the directory that is made immutable
# for a write that fails, and the events then
CASES = [
    ("SetLocale", lambda s: None, ("SetLocale", ["LANG=de_DE.UTF-8"], False), ["etc/locale.conf"],
     labelled(LABEL["locale.conf"], "/etc"),
     "etc", labelled(LABEL["locale.conf"], "/etc", EPERM)),
    ("SetLocale generating", setup_generation, ("SetLocale", ["LANG=de_DE.UTF-8"], False),
     ["etc/locale.gen", "etc/locale.conf"],
     labelled(LABEL["locale.gen"], "/etc") + labelled(LABEL["locale.conf"], "/etc"),
     "etc", labelled(LABEL["locale.gen"], "/etc", EPERM)),
    ("SetVConsoleKeyboard", lambda s: s.write(KEYMAP, ""), ("SetVConsoleKeyboard", "de-latin1", "", False, False),
     ["etc/vconsole.conf"],
     labelled(LABEL["vconsole.conf"], "/etc"),
     "etc", labelled(LABEL["vconsole.conf"], "/etc", EPERM)),
    ("SetX11Keyboard", lambda s: None, ("SetX11Keyboard", "de", "", "", "", False, False),
     [X11_DIR + "/00-keyboard.conf"],
     made_dir(LABEL["X11"], "/etc/X11") + made_dir(LABEL["xorg.conf.d"], "/etc/X11/xorg.conf.d")
     + labelled(LABEL["00-keyboard.conf"], "/etc/X11/xorg.conf.d"),
     # The directory cannot be made, so the file cannot be created in it.
     "etc", made_dir(LABEL["X11"], "/etc/X11", EPERM)
     + labelled(LABEL["00-keyboard.conf"], "/etc/X11/xorg.conf.d", ENOENT)),
    ("SetX11Keyboard, directory there", lambda s: s.path(X11_DIR).mkdir(parents=True),
     ("SetX11Keyboard", "de", "", "", "", False, False), [X11_DIR + "/00-keyboard.conf"],
     labelled(LABEL["00-keyboard.conf"], "/etc/X11/xorg.conf.d"),
     X11_DIR, labelled(LABEL["00-keyboard.conf"], "/etc/X11/xorg.conf.d", EPERM)),
]


class LabelLog:
    """The stand-in's log: label changes, and creations under the sandbox root by their system paths."""

    def __init__(self, path, root):
        self.path = path
        self.root = str(root)

    def clear(self):
        self.path.write_text("")

    def events(self):
        out = []
        for line in self.path.read_text().splitlines():
            words = line.split(" ")
            if words[0] == "fscreate":
                out.append(tuple(words))
                continue
            _, kind, path, label, error = words
            if not path.startswith(self.root + "/"):
                continue
            path = path[len(self.root):].rstrip("/")
            # An anonymous file is created in its directory, a named one beside its target: the same here.
            if kind == "mkostemp":
                path = os.path.dirname(path)
            kind = "dir" if kind == "mkdir" else "file"
            out.append((kind, path, label, int(error)))
        return out


@pytest.fixture
def start_labelled(start_daemon, sandbox, tmp_path):
    """Factory: the daemon on the stand-in, with FILE_CONTEXTS (or contexts) as the policy's labels."""
    if not STAND_IN.exists() or b"setfscreatecon_raw" not in Path(DAEMON_BINARY).read_bytes():
        pytest.skip("built without SELinux support")
    log = LabelLog(tmp_path / "selinux.log", sandbox.root)

    def start(contexts=FILE_CONTEXTS, enforcing=False, env=None, wait=True):
        file_contexts = tmp_path / "file_contexts"
        if contexts is not None:
            file_contexts.write_text(contexts)
        full_env = {
            "LD_PRELOAD": str(STAND_IN),
            # The sanitizers' runtime would insist on coming first.
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
            "VELKOR_SELINUX_FILE_CONTEXTS": str(file_contexts),
            "VELKOR_TEST_SELINUX_LOG": str(log.path),
            "VELKOR_TEST_SELINUX_ENFORCING": "1" if enforcing else "0",
            **(env or {}),
        }
        d = start_daemon(env=full_env, wait=wait)
        if wait:
            log.clear()
        return d, log

    return start


@pytest.mark.parametrize("setup, call, written, events", [c[1:5] for c in CASES], ids=[c[0] for c in CASES])
def test_each_file_is_created_with_the_label_of_its_final_path(sandbox, start_labelled, locpath,  # noqa: F811
                                                               setup, call, written, events):
    setup(sandbox)
    env = {"LOCPATH": sandbox.path("locales") if setup is setup_generation else locpath}
    d, log = start_labelled(env=env)
    assert d.call(*call) is None
    assert log.events() == events
    for rel in written:
        assert sandbox.exists(rel)


@pytest.mark.parametrize("setup, call, directory, events", [(c[1], c[2], c[5], c[6]) for c in CASES],
                         ids=[c[0] for c in CASES])
def test_a_failed_write_clears_the_label_too(sandbox, start_labelled, locpath, immutable,  # noqa: F811
                                             setup, call, directory, events):
    setup(sandbox)
    env = {"LOCPATH": sandbox.path("locales") if setup is setup_generation else locpath}
    d, log = start_labelled(env=env)
    immutable(directory)
    with pytest.raises(BusError):
        d.call(*call)
    assert log.events() == events


def test_a_path_the_policy_names_no_label_for_gets_the_default(sandbox, start_labelled, locpath):  # noqa: F811
    sandbox.write(KEYMAP, "")
    # locale.conf explicitly without a label, vconsole.conf not named at all.
    contexts = rf"""
/etc/locale\.conf    --  <<none>>
/etc/locale\.gen     --  {LABEL["locale.gen"]}
"""
    d, log = start_labelled(contexts=contexts, env={"LOCPATH": locpath})
    assert d.call("SetLocale", ["LANG=de_DE.UTF-8"], False) is None
    assert d.call("SetVConsoleKeyboard", "de-latin1", "", False, False) is None
    assert log.events() == [("file", "/etc", "-", 0), ("file", "/etc", "-", 0)]
    assert sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\n"


def test_without_labels_an_enforcing_policy_stops_the_daemon(start_labelled):
    d, _ = start_labelled(contexts=None, enforcing=True, wait=False)
    assert d.wait() == 1
    assert "Failed to initialize SELinux labeling handle: No such file or directory" in d.stderr_text()
    wait_until(lambda: errno_lines(d), what="ERRNO notification")
    assert errno_lines(d) == [f"ERRNO={ENOENT}"]


def test_without_labels_a_permissive_policy_warns_and_writes_unlabelled(sandbox, start_labelled, locpath):  # noqa: F811
    d, log = start_labelled(contexts=None, env={"LOCPATH": locpath})
    assert "Failed to initialize SELinux labeling handle, creating files without labels" in d.stderr_text()
    assert d.call("SetLocale", ["LANG=de_DE.UTF-8"], False) is None
    assert log.events() == [("file", "/etc", "-", 0)]
    assert sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\n"


def test_without_selinux_a_write_makes_no_label_call(sandbox, start_daemon, locpath, tmp_path):  # noqa: F811
    if not shutil.which("strace"):
        pytest.skip("strace not installed")
    d = start_daemon(env={"LOCPATH": locpath})
    trace = tmp_path / "trace"
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", str(trace), "-p", str(d.pid)],
                              stderr=subprocess.PIPE, text=True)
    try:
        # A call the tracer has seen says that it is attached.
        wait_until(lambda: d.get("Locale") is not None and trace.exists() and trace.stat().st_size > 0,
                   what="strace attached")
        assert d.call("SetLocale", ["LANG=de_DE.UTF-8"], False) is None
        assert sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\n"
    finally:
        tracer.terminate()
        tracer.wait(timeout=10)
    text = trace.read_text()
    assert "locale.conf" in text
    assert not re.search(r"attr/fscreate|/sys/fs/selinux", text)


@pytest.mark.parametrize("enforcing", [True, False], ids=["enforcing", "permissive"])
def test_a_label_the_kernel_refuses_fails_the_write_only_when_enforcing(sandbox, start_labelled, locpath,  # noqa: F811
                                                                        enforcing):
    before = sandbox.write("etc/locale.conf", "LANG=C.UTF-8\n").stat()
    d, log = start_labelled(enforcing=enforcing, env={"LOCPATH": locpath, "VELKOR_TEST_SELINUX_REFUSE": "1"})
    if enforcing:
        with pytest.raises(BusError) as e:
            d.call("SetLocale", ["LANG=de_DE.UTF-8"], False)
        assert e.value.message == "Failed to set locale: Invalid argument"
        assert log.events() == []
        assert sandbox.path("etc/locale.conf").stat().st_mtime_ns == before.st_mtime_ns
        assert d.get("Locale") == ["LANG=C.UTF-8"]
    else:
        assert d.call("SetLocale", ["LANG=de_DE.UTF-8"], False) is None
        assert log.events() == [("file", "/etc", "-", 0)]
        assert (f"Failed to set SELinux label {LABEL['locale.conf']} for /etc/locale.conf, creating it without: "
                "Invalid argument") in d.stderr_text()
        assert d.get("Locale") == ["LANG=de_DE.UTF-8"]
