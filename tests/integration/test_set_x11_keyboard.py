# SPDX-License-Identifier: LGPL-2.1-or-later
"""SetX11Keyboard: the cheap checks first, the compile check against the machine's libxkbcommon and
xkb-data, polkit, the X11 file, and the console keymap derived on request."""

import subprocess
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import DAEMON_BINARY, LOCALE_IFACE, LOCALE_PATH, NOBODY, BusError, this_caller, wait_until
from x11_keyboard import INVALID_DATA, NOT_COMPILED, X11_CONF, set_x11, x11_file

SET_KEYBOARD = "org.ondrel.locale1.set-keyboard"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
FAILED = "org.freedesktop.DBus.Error.Failed"
NOT_SUPPORTED = "org.freedesktop.DBus.Error.NotSupported"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"

VCONSOLE_CONF = "etc/vconsole.conf"
KBD_MODEL_MAP = "usr/share/velkor/kbd-model-map"
X11_PROPERTIES = ("X11Layout", "X11Model", "X11Variant", "X11Options")
CONSOLE_SETUP = ["velkor-vconsole-setup.service", "replace"]

NOT_SUPPORTED_TEXT = "Local keyboard configuration not supported on this system."


def signals(daemon):
    """[changed properties] of each PropertiesChanged so far, after a round trip that orders them before now."""
    daemon.get("X11Layout")
    return [changed for path, _, changed, _ in daemon.properties_changed(LOCALE_IFACE) if path == LOCALE_PATH]


def x11_signal(layout="", model="", variant="", options=""):
    return dict(zip(X11_PROPERTIES, (layout, model, variant, options)))


def assert_refused(sandbox, daemon, error, name, message, x11_text):
    assert (error.name, error.message) == (name, message)
    assert sandbox.read(X11_CONF) == x11_text
    assert signals(daemon) == []


# Stand-ins for a machine without a usable libxkbcommon: found first through LD_LIBRARY_PATH, they
# lack the functions under the version the daemon asks for. A plain unversioned definition would not
# do: the dynamic loader hands it out for any version asked.
STAND_INS = {
    "no functions": ("int xkb_stand_in(void) { return 0; }\n", None),
    "another version": (
        "void *xkb_context_new(int f) { (void)f; return 0; }\n"
        "void xkb_context_unref(void *c) { (void)c; }\n"
        "void xkb_context_set_log_fn(void *c, void *f) { (void)c; (void)f; }\n"
        "void *xkb_keymap_new_from_names(void *c, const void *n, int f) { (void)c; (void)n; (void)f; return 0; }\n"
        "void xkb_keymap_unref(void *k) { (void)k; }\n",
        "V_0.4.0 { global: xkb_*; local: *; };\n",
    ),
}


@pytest.fixture(scope="session")
def stand_in_libraries(tmp_path_factory):
    """{name: directory holding a stand-in libxkbcommon.so.0}."""
    out = {}
    for name, (source, version_script) in STAND_INS.items():
        directory = tmp_path_factory.mktemp("xkb-stand-in")
        (directory / "stand-in.c").write_text(source)
        argv = ["gcc", "-shared", "-fPIC", "-Wl,-soname,libxkbcommon.so.0", "-o",
                str(directory / "libxkbcommon.so.0"), str(directory / "stand-in.c")]
        if version_script:
            (directory / "version.map").write_text(version_script)
            argv.append(f"-Wl,--version-script={directory / 'version.map'}")
        subprocess.run(argv, check=True)
        out[name] = str(directory)
    return out


@pytest.fixture(params=sorted(STAND_INS))
def without_xkbcommon(request, start_daemon, stand_in_libraries):
    return start_daemon(env={"LD_LIBRARY_PATH": stand_in_libraries[request.param]})


@pytest.fixture
def immutable(needs_root):
    """immutable(dir): nothing can be created in dir or renamed into it while the block runs."""
    @contextmanager
    def hold(path):
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("the file system cannot mark directories immutable")
        try:
            yield
        finally:
            subprocess.run(["chattr", "-i", str(path)], check=True)
    return hold


def test_the_daemon_does_not_link_libxkbcommon():
    libraries = subprocess.run(["ldd", DAEMON_BINARY], capture_output=True, text=True, check=True).stdout
    assert "libxkbcommon" not in libraries


# The compile check

@pytest.mark.parametrize("values", [
    ("de", "", "", ""),
    ("de,us", "", "nodeadkeys,", ""),
    ("de", "pc105", "nodeadkeys", "ctrl:nocaps,compose:ralt"),
])
def test_a_layout_that_compiles_is_written_and_announced(sandbox, daemon, values):
    assert set_x11(daemon, *values) is None
    assert sandbox.read(X11_CONF) == x11_file(*values)
    assert [daemon.get(p) for p in X11_PROPERTIES] == list(values)
    assert signals(daemon) == [x11_signal(*values)]
    # Each value by its own name, unset ones left out.
    named = ", ".join(f"{name}={value}" for name, value in zip(("XkbLayout", "XkbModel", "XkbVariant", "XkbOptions"),
                                                               values) if value)
    assert f"Changed X11 keyboard to {named}; {this_caller()}." in daemon.stderr_text()


@pytest.mark.parametrize("log_level", ["debug", "info"])
def test_a_layout_that_does_not_compile_is_refused(sandbox, start_daemon, log_level):
    before = sandbox.write(X11_CONF, x11_file("us")).read_text()
    daemon = start_daemon(log_level=log_level)
    with pytest.raises(BusError) as e:
        set_x11(daemon, "zz", "", "nodeadkeys")
    assert_refused(sandbox, daemon, e.value, INVALID_ARGS, NOT_COMPILED, before)
    log = daemon.stderr_text()
    assert ("Cannot compile XKB keymap for new x11 keyboard layout ('' / 'zz' / 'nodeadkeys' / ''): "
            "Invalid argument") in log
    library_lines = [line for line in log.splitlines() if line.startswith("libxkbcommon: ")]
    # The library's own complaints are for debugging only.
    assert bool(library_lines) == (log_level == "debug")


def test_without_the_library_changes_are_not_supported(sandbox, without_xkbcommon, polkitd, needs_root):
    polkitd.set_allowed(SET_KEYBOARD)
    before = sandbox.write(X11_CONF, x11_file("us")).read_text()
    with pytest.raises(BusError) as e:
        set_x11(without_xkbcommon, "de", uid=NOBODY)
    assert_refused(sandbox, without_xkbcommon, e.value, NOT_SUPPORTED, NOT_SUPPORTED_TEXT, before)
    assert ("Cannot compile XKB keymap for new x11 keyboard layout ('' / 'de' / '' / ''): "
            "Operation not supported") in without_xkbcommon.stderr_text()
    assert polkitd.check_calls() == []


# Names looked up in xkb-data's lists: libxkbcommon compiles while it ignores an unknown model, variant
# or option, and the file would keep it.

RULES = ("usr/share/X11/xkb/rules/base.lst", "usr/share/X11/xkb/rules/base.extras.xml")


@pytest.fixture
def rules(sandbox):
    """The machine's lists of rules, under the sandbox root where the daemon looks."""
    for rel in RULES:
        try:
            sandbox.write(rel, Path(f"/{rel}").read_text())
        except FileNotFoundError:
            pytest.skip(f"/{rel} is not installed")
    return sandbox


@pytest.mark.parametrize("values, message", [
    (("de", "pc105typo", "", "grp:alt_shift_toggl,nonsense:foo"), "Unknown X11 model 'pc105typo'"),
    (("de", "", "", "nonsense:foo"), "Unknown X11 option 'nonsense:foo'"),
    (("de", "", "", "ctrl:nocaps,grp:alt_shift_toggl"), "Unknown X11 option 'grp:alt_shift_toggl'"),
    # A group heading is no option.
    (("de", "", "", "grp"), "Unknown X11 option 'grp'"),
    (("us,zz", "", "", ""), "Unknown X11 layout 'zz'"),
    (("de,us", "", ",nodeadkeys", ""), "Unknown X11 variant 'nodeadkeys' for layout 'us'"),
    (("de", "", "nodeadkeys,intl", ""), "X11 variant 'intl' has no layout"),
], ids=["model first", "option", "option in a list", "group heading", "layout in a list",
        "variant of another layout", "variant without a layout"])
def test_names_the_rules_do_not_know_are_refused_by_name(rules, daemon, values, message):
    before = rules.write(X11_CONF, x11_file("us")).read_text()
    with pytest.raises(BusError) as e:
        set_x11(daemon, *values)
    assert_refused(rules, daemon, e.value, INVALID_ARGS, message, before)
    # Refused before the library is loaded.
    assert "Cannot compile" not in daemon.stderr_text()


@pytest.mark.parametrize("values", [
    ("de,us", "pc105", "nodeadkeys,dvorak", "grp:alt_shift_toggle,ctrl:nocaps"),
    # Names only base.extras.xml holds.
    ("apl", "", "dyalog", ""),
], ids=["base.lst", "base.extras.xml"])
def test_names_the_rules_know_are_written(rules, daemon, values):
    assert set_x11(daemon, *values) is None
    assert rules.read(X11_CONF) == x11_file(*values)


@pytest.mark.parametrize("files, line", [
    ((), "Cannot read {root}/usr/share/X11/xkb/rules/base.lst, leaving X11 names to the compile check: "
         "No such file or directory"),
    (RULES[:1], "No {root}/usr/share/X11/xkb/rules/base.extras.xml, leaving X11 names to the compile check."),
], ids=["no rules", "no extras"])
def test_without_the_lists_the_compile_check_decides_alone(rules, start_daemon, files, line):
    for rel in RULES:
        if rel not in files:
            rules.remove(rel)
    daemon = start_daemon()
    assert set_x11(daemon, "de", "pc105typo") is None
    assert rules.read(X11_CONF) == x11_file("de", "pc105typo")
    assert line.format(root=rules.root) in daemon.stderr_text()


# The cheap checks come first

def test_an_unchanged_request_needs_neither_library_nor_polkit(sandbox, without_xkbcommon, needs_root):
    before = sandbox.write(X11_CONF, x11_file("de", variant="nodeadkeys")).read_text()
    sandbox.write(VCONSOLE_CONF, "KEYMAP=us\n")
    # Empty arguments are unset values, as the file has them; convert does not make it a change.
    assert set_x11(without_xkbcommon, "de", "", "nodeadkeys", "", True, uid=NOBODY) is None
    assert sandbox.read(X11_CONF) == before
    assert sandbox.read(VCONSOLE_CONF) == "KEYMAP=us\n"
    assert signals(without_xkbcommon) == []
    assert "Cannot compile" not in without_xkbcommon.stderr_text()


@pytest.mark.parametrize("values", [
    ('de" "us', "", "", ""),
    ("de", "", "", "ctrl:nocaps\nEndSection"),
    ("de", "", "no\\deadkeys", ""),
    ("de", "pc\t105", "", ""),
    # One byte more than an Option line the file's reader takes back.
    ("de", "", "", "x" * (1024 * 1024 - 63)),
], ids=["quote", "newline", "backslash", "tab", "too-long"])
def test_unsafe_values_are_refused_before_the_library_is_loaded(sandbox, without_xkbcommon, values):
    before = sandbox.write(X11_CONF, x11_file("de")).read_text()
    with pytest.raises(BusError) as e:
        set_x11(without_xkbcommon, *values)
    # Loading the stand-in would have answered NotSupported.
    assert_refused(sandbox, without_xkbcommon, e.value, INVALID_ARGS, INVALID_DATA, before)
    assert "Cannot compile" not in without_xkbcommon.stderr_text()


# Writing and removing the file

def test_all_values_empty_removes_the_file_and_the_console_keymap(sandbox, daemon, manager):
    sandbox.write(X11_CONF, x11_file("de", "pc105"))
    sandbox.write(VCONSOLE_CONF, "FONT=eurlatgr\nKEYMAP=de-latin1\nKEYMAP_TOGGLE=us\n")
    assert set_x11(daemon, convert=True) is None
    assert not sandbox.exists(X11_CONF)
    assert sandbox.read(VCONSOLE_CONF) == "FONT=eurlatgr\n"
    assert signals(daemon) == [x11_signal(), {"VConsoleKeymap": "", "VConsoleKeymapToggle": ""}]
    assert manager.calls("RestartUnit") == [CONSOLE_SETUP]


# Authorization

def test_only_the_model_changing_is_authorized_and_rewrites_all_four(sandbox, daemon, polkitd, needs_root):
    polkitd.set_allowed(SET_KEYBOARD)
    values = ["de", "pc105", "nodeadkeys", "ctrl:nocaps"]
    sandbox.write(X11_CONF, x11_file(*values))
    values[1] = "pc104"
    assert set_x11(daemon, *values, uid=NOBODY) is None
    assert sandbox.read(X11_CONF) == x11_file(*values)
    assert [(action, details) for _, action, details, _, _ in polkitd.check_calls()] == [(SET_KEYBOARD, {})]
    assert signals(daemon) == [x11_signal(*values)]


def test_a_refused_caller_changes_nothing(sandbox, daemon, polkitd, needs_root):
    before = sandbox.write(X11_CONF, x11_file("us")).read_text()
    with pytest.raises(BusError) as e:
        set_x11(daemon, "de", uid=NOBODY)
    assert_refused(sandbox, daemon, e.value, ACCESS_DENIED, f"Not authorized to perform {SET_KEYBOARD}.", before)
    assert daemon.get("X11Layout") == "us"


def test_a_pending_answer_holds_the_change_back(sandbox, daemon, polkitd, needs_root):
    before = sandbox.write(X11_CONF, x11_file("us")).read_text()
    polkitd.set_allowed(SET_KEYBOARD)
    polkitd.simulate_hang(True)
    call = daemon.call_async("SetX11Keyboard", "de", "", "", "", False, True, uid=NOBODY)
    try:
        wait_until(polkitd.have_hanging_calls, what="a pending CheckAuthorization")
        assert daemon.get("X11Layout") == "us"
        assert sandbox.read(X11_CONF) == before
        assert not call.done()

        polkitd.release_hanging_calls()
        assert call.result() is None
        assert sandbox.read(X11_CONF) == x11_file("de")
        assert [flags for _, _, _, flags, _ in polkitd.check_calls()] == [1]  # interactive
        assert signals(daemon) == [x11_signal("de")]
    finally:
        call.kill()


# Failures after authorization

def test_a_failed_write_announces_and_converts_nothing(sandbox, daemon, manager, immutable):
    sandbox.write(X11_CONF, x11_file("us"))
    sandbox.write(VCONSOLE_CONF, "KEYMAP=us\n")
    sandbox.write(KBD_MODEL_MAP, "de-latin1 de pc105 - -\n")
    with immutable(sandbox.path("etc/X11/xorg.conf.d")):
        with pytest.raises(BusError) as e:
            set_x11(daemon, "de", convert=True)
        assert (e.value.name, e.value.message) == (
            FAILED, "Failed to set X11 keyboard layout: Operation not permitted")
        assert sandbox.read(X11_CONF) == x11_file("us")
        assert sandbox.read(VCONSOLE_CONF) == "KEYMAP=us\n"
        assert signals(daemon) == []
        assert manager.calls("RestartUnit") == []
        # What is served is what is on disk.
        assert daemon.get("X11Layout") == "us"

    # The same request again is a change, and now it is made.
    assert set_x11(daemon, "de") is None
    assert sandbox.read(X11_CONF) == x11_file("de")


# Conversion to a console keymap

CONVERSIONS = [
    # converted keymap files, model map, request (layout, model, variant, options), KEYMAP= derived
    ("converted keymap of layout and variant", ["usr/lib/kbd/keymaps/xkb/de-nodeadkeys.map.gz"], "",
     ("de", "", "nodeadkeys", ""), "de-nodeadkeys"),
    ("best row of the model map", ["usr/share/keymaps/i386/de-latin1.kmap.gz", "usr/share/keymaps/i386/de-legacy.map"],
     "de-latin1 de,us pc105 - -\nde-legacy de pc105 - -\n", ("de", "pc105", "", ""), "de-legacy"),
    ("best row whose keymap is installed", ["usr/share/keymaps/i386/de-latin1.kmap.gz"],
     "de-legacy de pc105 - -\nde-latin1 de pc105 - -\n", ("de", "pc105", "", ""), "de-latin1"),
    ("converted keymap of the first layout beats a partial row", ["usr/share/keymaps/xkb/fr.map"],
     "fr-latin9 fr,us pc105 - -\n", ("fr,de", "", "", ""), "fr"),
]


@pytest.mark.parametrize("files, model_map, values, keymap", [c[1:] for c in CONVERSIONS],
                         ids=[c[0] for c in CONVERSIONS])
def test_convert_derives_the_console_keymap(sandbox, daemon, manager, files, model_map, values, keymap):
    for rel in files:
        sandbox.write(rel, "")
    sandbox.write(KBD_MODEL_MAP, model_map)
    sandbox.write(VCONSOLE_CONF, "FONT=eurlatgr\nKEYMAP=us\nKEYMAP_TOGGLE=fr\n")
    assert set_x11(daemon, *values, convert=True) is None
    # Foreign variables stay; the toggle of the old keymap goes.
    assert sandbox.read(VCONSOLE_CONF) == f"FONT=eurlatgr\nKEYMAP={keymap}\n"
    # The X11 change is announced first.
    assert signals(daemon) == [x11_signal(*values), {"VConsoleKeymap": keymap, "VConsoleKeymapToggle": ""}]
    assert manager.calls("RestartUnit") == [CONSOLE_SETUP]
    assert (f"Changed virtual console keymap to KEYMAP={keymap} (converted from the X11 keyboard); {this_caller()}."
            in daemon.stderr_text())


def test_a_failed_conversion_is_only_logged(sandbox, daemon, manager):
    sandbox.write(VCONSOLE_CONF, "KEYMAP=us\n")
    # Neither a converted keymap nor a model map.
    assert set_x11(daemon, "de", convert=True) is None
    assert sandbox.read(X11_CONF) == x11_file("de")
    assert sandbox.read(VCONSOLE_CONF) == "KEYMAP=us\n"
    assert signals(daemon) == [x11_signal("de")]
    assert manager.calls("RestartUnit") == []
    assert "Failed to convert keymap data: No such file or directory" in daemon.stderr_text()


def test_a_console_file_that_cannot_be_written_is_not_announced(sandbox, daemon, manager, immutable):
    sandbox.path("etc/X11/xorg.conf.d").mkdir(parents=True)
    sandbox.write(VCONSOLE_CONF, "KEYMAP=us\n")
    sandbox.write(KBD_MODEL_MAP, "de-latin1 de pc105 - -\n")
    with immutable(sandbox.path("etc")):
        assert set_x11(daemon, "de", convert=True) is None
        assert sandbox.read(X11_CONF) == x11_file("de")
        assert sandbox.read(VCONSOLE_CONF) == "KEYMAP=us\n"
        assert signals(daemon) == [x11_signal("de")]
        assert manager.calls("RestartUnit") == []
        assert daemon.get("VConsoleKeymap") == "us"
    log = daemon.stderr_text()
    assert "Failed to save virtual console keymap: Operation not permitted" in log
    assert "Failed to convert keymap data: Operation not permitted" in log
