# SPDX-License-Identifier: LGPL-2.1-or-later
"""The daemon as a bus service: its interface, Locale, process life and log control."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

import pytest

import privatebus
from conftest import BUS_NAME, NOBODY, REPO, Bus, BusError, errno_lines

LOCALE_PROPERTIES = [
    ("Locale", "as"),
    ("X11Layout", "s"),
    ("X11Model", "s"),
    ("X11Variant", "s"),
    ("X11Options", "s"),
    ("VConsoleKeymap", "s"),
    ("VConsoleKeymapToggle", "s"),
]
LOCALE_METHODS = [
    ("SetLocale", [("locale", "as"), ("interactive", "b")]),
    ("SetVConsoleKeyboard", [("keymap", "s"), ("keymap_toggle", "s"), ("convert", "b"), ("interactive", "b")]),
    ("SetX11Keyboard", [("layout", "s"), ("model", "s"), ("variant", "s"), ("options", "s"), ("convert", "b"),
                        ("interactive", "b")]),
]
KEYBOARD_PROPERTIES = [name for name, _ in LOCALE_PROPERTIES if name != "Locale"]
EMITS_CHANGED = "org.freedesktop.DBus.Property.EmitsChangedSignal"


def introspect(system_bus, path):
    proc = subprocess.run(["gdbus", "introspect", "--system", "--dest", BUS_NAME, "--object-path", path, "--xml"],
                          env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address},
                          capture_output=True, text=True, timeout=20, check=True)
    return ET.fromstring(proc.stdout)


def interface(node, name):
    found = [i for i in node.iter("interface") if i.get("name") == name]
    assert len(found) == 1, f"interface {name} appears {len(found)} times"
    return found[0]


def describe(iface):
    """A comparable summary of an interface element."""
    props = [(p.get("name"), p.get("type"), p.get("access"),
              {a.get("name"): a.get("value") for a in p.findall("annotation")})
             for p in iface.findall("property")]
    methods = [(m.get("name"), [(a.get("name"), a.get("type"), a.get("direction", "in")) for a in m.findall("arg")])
               for m in iface.findall("method")]
    signals = [s.get("name") for s in iface.findall("signal")]
    return props, methods, signals


def assert_locale_interface(iface):
    props, methods, signals = describe(iface)
    assert props == [(n, t, "read", {EMITS_CHANGED: "true"}) for n, t in LOCALE_PROPERTIES]
    assert methods == [(n, [(a, t, "in") for a, t in args]) for n, args in LOCALE_METHODS]
    assert signals == []


# Introspection


def test_introspection_shows_the_locale_interface_exactly(daemon, system_bus):
    node = introspect(system_bus, "/org/ondrel/locale1")
    assert_locale_interface(interface(node, "org.ondrel.locale1"))
    names = {i.get("name") for i in node.findall("interface")}
    assert {"org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable"} <= names


def test_introspection_shows_the_log_control_object(daemon, system_bus):
    props, methods, signals = describe(interface(introspect(system_bus, "/org/ondrel/LogControl1"),
                                                 "org.ondrel.LogControl1"))
    assert [(n, t, a) for n, t, a, _ in props] == [("LogLevel", "s", "readwrite"), ("SyslogIdentifier", "s", "read")]
    assert methods == [] and signals == []


INTERFACES = [("org.ondrel.locale1", "/org/ondrel/locale1"), ("org.ondrel.LogControl1", "/org/ondrel/LogControl1")]


def write_introspection(start_daemon, directory, joined=True):
    args = [f"--bus-introspect={directory}"] if joined else ["--bus-introspect", str(directory)]
    offline = start_daemon(args=args, wait=False, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert offline.wait() == 0


@pytest.mark.parametrize("joined", [True, False], ids=["--bus-introspect=PATH", "--bus-introspect PATH"])
def test_bus_introspect_option_writes_each_interface_as_served(start_daemon, daemon, system_bus, tmp_path, joined):
    out = tmp_path / "interfaces"
    write_introspection(start_daemon, out, joined)
    assert sorted(p.name for p in out.iterdir()) == sorted(f"{name}.xml" for name, _ in INTERFACES)
    for name, path in INTERFACES:
        root = ET.parse(out / f"{name}.xml").getroot()
        # The interface at the top, where generators look; no child node, no other interface.
        assert [i.get("name") for i in root.iter("interface")] == [name] and root.findall("node") == []
        assert describe(root.find("interface")) == describe(interface(introspect(system_bus, path), name))
    assert_locale_interface(ET.parse(out / "org.ondrel.locale1.xml").getroot().find("interface"))


# Calls each method with the settings it already has (answered at once, for root), and reads a
# property of each interface.
PROXY_CLIENT = r"""
#include <stdio.h>
#include "vk.h"

int main(void) {
    GError *error = NULL;
    VkLocale1 *locale1 = vk_locale1_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, "org.ondrel.locale1", "/org/ondrel/locale1", NULL, &error);
    VkLogControl1 *log_control = locale1 ? vk_log_control1_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, "org.ondrel.locale1", "/org/ondrel/LogControl1", NULL,
        &error) : NULL;
    const gchar *const locale[] = {"LANG=C.UTF-8", NULL};
    if (!log_control ||
        !vk_locale1_call_set_locale_sync(locale1, locale, FALSE, NULL, &error) ||
        !vk_locale1_call_set_vconsole_keyboard_sync(locale1, "", "", FALSE, FALSE, NULL, &error) ||
        !vk_locale1_call_set_x11_keyboard_sync(locale1, "", "", "", "", FALSE, FALSE, NULL, &error)) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    printf("%s %s\n", vk_locale1_get_locale(locale1)[0], vk_log_control1_get_log_level(log_control));
    return 0;
}
"""


def test_gdbus_codegen_makes_a_working_proxy_of_the_introspection_files(start_daemon, sandbox, daemon, system_bus,
                                                                       tmp_path):
    out = tmp_path / "interfaces"
    write_introspection(start_daemon, out)
    subprocess.run(["gdbus-codegen", "--interface-prefix", "org.ondrel.", "--c-namespace", "Vk",
                    "--generate-c-code", "vk", *sorted(str(p) for p in out.iterdir())],
                   cwd=tmp_path, check=True, timeout=60)
    (tmp_path / "client.c").write_text(PROXY_CLIENT)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gio-2.0"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-o", "client", "client.c", "vk.c", *flags], cwd=tmp_path, check=True, timeout=120)

    sandbox.write("etc/locale.conf", "LANG=C.UTF-8\n")
    run = subprocess.run([str(tmp_path / "client")], env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address},
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "LANG=C.UTF-8 debug\n", "")
    assert sandbox.read("etc/locale.conf") == "LANG=C.UTF-8\n"


# Locale

LOCALE_CASES = [
    ("LC_* equal to LANG is dropped", "LANG=de_DE.UTF-8\nLC_MESSAGES=de_DE.UTF-8\n", ["LANG=de_DE.UTF-8"]),
    ("LANGUAGE equal to LANG is dropped", "LANG=de_DE.UTF-8\nLANGUAGE=de_DE.UTF-8\n", ["LANG=de_DE.UTF-8"]),
    ("LC_* alone stays", "LC_TIME=C\n", ["LC_TIME=C"]),
    ("different LC_* stays, in fixed order", "LC_TIME=de_DE.UTF-8\nLANG=en_US.UTF-8\n",
     ["LANG=en_US.UTF-8", "LC_TIME=de_DE.UTF-8"]),
    ("empty value is unset", "LANG=C.UTF-8\nLC_TIME=\n", ["LANG=C.UTF-8"]),
    ("quotes and comments", "# set by the installer\nLANG=\"fr_FR.UTF-8\"\n", ["LANG=fr_FR.UTF-8"]),
    ("unknown keys are ignored", "FOO=bar\nLANG=C\n", ["LANG=C"]),
    ("empty file", "", []),
]


@pytest.mark.parametrize("text,want", [c[1:] for c in LOCALE_CASES], ids=[c[0] for c in LOCALE_CASES])
def test_locale_reads_locale_conf(sandbox, daemon, text, want):
    sandbox.write("etc/locale.conf", text)
    assert daemon.get("Locale") == want
    assert daemon.get_type("Locale") == "as"


@pytest.mark.parametrize("env,want", [
    ({"LANG": "C.UTF-8", "LC_TIME": ""}, ["LANG=C.UTF-8"]),
    ({"LANG": "C.UTF-8", "LC_TIME": "de_DE.UTF-8"}, ["LANG=C.UTF-8", "LC_TIME=de_DE.UTF-8"]),
    ({}, []),
], ids=["LANG with empty LC_TIME", "LANG and LC_TIME", "nothing set"])
def test_locale_falls_back_to_environment_without_file(start_daemon, env, want):
    d = start_daemon(env=env)
    assert d.get("Locale") == want


def test_locale_file_in_place_wins_over_environment(sandbox, start_daemon):
    sandbox.write("etc/locale.conf", "LANG=de_DE.UTF-8\n")
    d = start_daemon(env={"LANG": "C.UTF-8"})
    assert d.get("Locale") == ["LANG=de_DE.UTF-8"]


def test_locale_file_appearing_later_is_read(sandbox, daemon):
    assert daemon.get("Locale") == []
    sandbox.write("etc/locale.conf", "LANG=de_DE.UTF-8\n")
    assert daemon.get("Locale") == ["LANG=de_DE.UTF-8"]


# Files count as settled at once, so that only what the stamp holds can tell of a change.
SETTLED = {"VELKOR_FILE_SETTLE_USEC": "0"}


def test_locale_follows_the_file_not_only_its_mtime(sandbox, start_daemon):
    path = sandbox.write("etc/locale.conf", "LANG=de_DE.UTF-8\n")
    daemon = start_daemon(env=SETTLED)
    assert daemon.get("Locale") == ["LANG=de_DE.UTF-8"]
    before = path.stat()

    # Same length, same inode, the old mtime: the change time still tells.
    with open(path, "r+") as f:
        f.write("LANG=fr_FR.UTF-8\n")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert daemon.get("Locale") == ["LANG=fr_FR.UTF-8"]


# As rsync -t, cp -p or tar leave a file: another inode behind the old mtime.
@pytest.mark.parametrize("rel, prop, old, was, new, now", [
    ("etc/vconsole.conf", "VConsoleKeymap", "KEYMAP=us\n", "us", "KEYMAP=fr\n", "fr"),
    ("etc/locale.conf", "Locale", "LANG=de_DE.UTF-8\n", ["LANG=de_DE.UTF-8"], "LANG=fr_FR.UTF-8\n",
     ["LANG=fr_FR.UTF-8"]),
], ids=["vconsole.conf", "locale.conf"])
def test_a_file_renamed_over_with_the_old_mtime_is_read_again(sandbox, start_daemon, rel, prop, old, was, new,
                                                              now):
    path = sandbox.write(rel, old)
    daemon = start_daemon(env=SETTLED)
    assert daemon.get(prop) == was
    before = path.stat()
    temp = sandbox.write(rel + ".new", new)
    os.utime(temp, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.rename(temp, path)
    assert daemon.get(prop) == now


def test_locale_removed_file_falls_back(sandbox, start_daemon):
    sandbox.write("etc/locale.conf", "LANG=de_DE.UTF-8\n")
    d = start_daemon(env={"LANG": "C.UTF-8"})
    assert d.get("Locale") == ["LANG=de_DE.UTF-8"]
    sandbox.remove("etc/locale.conf")
    assert d.get("Locale") == ["LANG=C.UTF-8"]


def test_locale_unreadable_file_is_failed_naming_it_until_fixed(sandbox, daemon):
    sandbox.path("etc/locale.conf").mkdir()
    for _ in range(2):
        with pytest.raises(BusError) as e:
            daemon.get("Locale")
        assert e.value.name == "org.freedesktop.DBus.Error.Failed"
        assert e.value.message == (f"Failed to read locale data from {sandbox.path('etc/locale.conf')}: "
                                   "Is a directory")
    assert daemon.running()

    sandbox.remove("etc/locale.conf")
    sandbox.write("etc/locale.conf", "LANG=de_DE.UTF-8\n")
    assert daemon.get("Locale") == ["LANG=de_DE.UTF-8"]


# Property types

@pytest.mark.parametrize("prop", KEYBOARD_PROPERTIES)
def test_keyboard_property_without_files_is_an_empty_string(daemon, prop):
    assert daemon.get_type(prop) == "s"
    assert daemon.get(prop) == ""


def test_get_all_has_every_property_with_its_type(sandbox, daemon):
    sandbox.write("etc/locale.conf", "LANG=de_DE.UTF-8\n")
    sandbox.write("etc/vconsole.conf", "KEYMAP=de\n")
    sandbox.write("etc/X11/xorg.conf.d/00-keyboard.conf",
                  'Section "InputClass"\nOption "XkbLayout" "de"\nOption "XkbOptions" "ctrl:nocaps"\nEndSection\n')
    props = daemon.get_all(typed=True)
    assert props == {
        "Locale": ("as", ["LANG=de_DE.UTF-8"]),
        "X11Layout": ("s", "de"),
        "X11Model": ("s", ""),
        "X11Variant": ("s", ""),
        "X11Options": ("s", "ctrl:nocaps"),
        "VConsoleKeymap": ("s", "de"),
        "VConsoleKeymapToggle": ("s", ""),
    }
    assert list(props) == [name for name, _ in LOCALE_PROPERTIES]


def test_unknown_property_is_an_error(daemon):
    with pytest.raises(BusError) as e:
        daemon.get("Bogus")
    assert e.value.name.startswith("org.freedesktop.DBus.Error.")
    assert daemon.get("Locale") == []


# Process life

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_stops_cleanly(daemon, system_bus, sig):
    assert daemon.stop(sig) == 0
    assert errno_lines(daemon) == []
    assert not system_bus.name_has_owner(BUS_NAME)


def project_version():
    return re.search(r"version\s*:\s*'([^']+)'", (REPO / "meson.build").read_text()).group(1)


@pytest.mark.parametrize("option,expect", [("--help", "--version"), ("--version", None)])
def test_help_and_version_exit_without_the_bus(start_daemon, option, expect):
    d = start_daemon(args=[option], wait=False, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert d.wait() == 0
    out = d.stdout_text()
    assert (expect or project_version()) in out
    assert "bus connection" not in d.stderr_text()
    assert errno_lines(d) == []


@pytest.mark.parametrize("args", [["--bogus"], ["positional"], ["--bus-introspect"], ["--bus-introspect="]],
                         ids=["unknown option", "positional argument", "introspect without path",
                              "introspect with empty path"])
@pytest.mark.parametrize("abstract", [False, True], ids=["path socket", "abstract socket"])
def test_bad_command_line_exits_1_with_einval(start_daemon, system_bus, args, abstract):
    d = start_daemon(args=args, wait=False, abstract_notify=abstract)
    assert d.wait() == 1
    assert errno_lines(d) == ["ERRNO=22"]
    assert not system_bus.name_has_owner(BUS_NAME)


def test_unreachable_bus_exits_1_with_errno(start_daemon):
    d = start_daemon(wait=False, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert d.wait() == 1
    assert "Failed to get system bus connection: " in d.stderr_text()
    lines = errno_lines(d)
    assert len(lines) == 1 and re.fullmatch(r"ERRNO=[1-9][0-9]*", lines[0])


def test_second_instance_exits_and_leaves_the_first_serving(sandbox, start_daemon, daemon, system_bus):
    second = start_daemon(wait=False)
    assert second.wait() == 1
    assert second.stderr_text().strip()
    assert system_bus.owner_pid(BUS_NAME) == daemon.pid
    sandbox.write("etc/locale.conf", "LANG=C\n")
    assert daemon.get("Locale") == ["LANG=C"]


@pytest.mark.slow
def test_idle_daemon_exits_after_30_seconds(daemon, system_bus):
    started = time.monotonic()
    assert daemon.wait(timeout=40) == 0
    elapsed = time.monotonic() - started
    assert 29 <= elapsed <= 36, f"exited after {elapsed:.1f}s"
    assert not system_bus.name_has_owner(BUS_NAME)
    assert errno_lines(daemon) == []


# Log control

LOG = {"interface": "org.ondrel.LogControl1", "path": "/org/ondrel/LogControl1"}


@pytest.mark.parametrize("level,want", [(None, "info"), ("debug", "debug")])
def test_log_level_starts_from_environment(start_daemon, level, want):
    d = start_daemon(log_level=level)
    assert d.get("LogLevel", **LOG) == want


def test_log_level_set_by_root(start_daemon):
    d = start_daemon(log_level=None)
    d.set("LogLevel", "debug")
    assert d.get("LogLevel", **LOG) == "debug"


def test_log_level_refused_for_other_users(start_daemon, needs_root):
    d = start_daemon(log_level=None)
    with pytest.raises(BusError) as e:
        d.set("LogLevel", "debug", uid=NOBODY)
    assert e.value.name == "org.freedesktop.DBus.Error.AccessDenied"
    assert d.get("LogLevel", **LOG) == "info"


def test_log_level_rejects_unknown_level(start_daemon):
    d = start_daemon(log_level=None)
    with pytest.raises(BusError) as e:
        d.set("LogLevel", "bogus")
    assert e.value.name == "org.freedesktop.DBus.Error.InvalidArgs"
    assert d.get("LogLevel", **LOG) == "info"


def test_syslog_identifier_is_a_read_only_string(daemon):
    assert daemon.get_type("SyslogIdentifier", **LOG) == "s"
    ident = daemon.get("SyslogIdentifier", **LOG)
    assert ident == "velkor-vernad"
    with pytest.raises(BusError):
        daemon.set("SyslogIdentifier", "other")
    assert daemon.get("SyslogIdentifier", **LOG) == ident


# Shipped configuration

DATA = REPO / "data"


@pytest.mark.parametrize("name", ["org.ondrel.locale1.conf", "org.ondrel.locale1.policy"])
def test_shipped_xml_parses(name):
    ET.parse(DATA / name)


def test_polkit_policy_declares_both_actions():
    actions = {a.get("id"): a for a in ET.parse(DATA / "org.ondrel.locale1.policy").getroot().iter("action")}
    assert set(actions) == {"org.ondrel.locale1.set-locale", "org.ondrel.locale1.set-keyboard"}
    for action in actions.values():
        assert action.findtext("description") and action.findtext("message")
        defaults = action.find("defaults")
        assert [(d.tag, d.text) for d in defaults] == [
            ("allow_any", "auth_admin_keep"), ("allow_inactive", "auth_admin_keep"),
            ("allow_active", "auth_admin_keep")]


@pytest.fixture
def strict_bus():
    """A bus that denies by default, as a distribution's does, plus the shipped policy."""
    directory = tempfile.mkdtemp(prefix="vernad-strict-")
    proc, address = privatebus.start(directory, policy=privatebus.STRICT_POLICY,
                                     includes=[DATA / "org.ondrel.locale1.conf"])
    bus = Bus(address)
    yield bus
    bus.conn.close_sync(None)
    proc.terminate()
    proc.wait(timeout=10)
    shutil.rmtree(directory, ignore_errors=True)


# strict_bus comes first so that it outlives the daemon.
def test_bus_policy_lets_anyone_read_and_only_root_set(strict_bus, sandbox, start_daemon, needs_root):
    sandbox.write("etc/locale.conf", "LANG=de_DE.UTF-8\n")
    d = start_daemon(bus=strict_bus, log_level=None)
    assert d.get("Locale", uid=NOBODY) == ["LANG=de_DE.UTF-8"]
    assert d.get("LogLevel", uid=NOBODY, **LOG) == "info"
    d.call("Ping", uid=NOBODY, interface="org.freedesktop.DBus.Peer")
    assert "org.ondrel.locale1" in d.call("Introspect", uid=NOBODY, interface="org.freedesktop.DBus.Introspectable")

    with pytest.raises(BusError) as e:
        d.set("LogLevel", "debug", uid=NOBODY)
    assert e.value.name == "org.freedesktop.DBus.Error.AccessDenied"
    assert d.get("LogLevel", **LOG) == "info"
    d.set("LogLevel", "debug")
    assert d.get("LogLevel", **LOG) == "debug"


def test_bus_policy_lets_only_root_own_the_name(strict_bus, needs_root):
    with pytest.raises(BusError) as e:
        strict_bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                        "org.ondrel.locale1", 0, uid=NOBODY)
    assert e.value.name == "org.freedesktop.DBus.Error.AccessDenied"
    # DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    assert strict_bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", "org.ondrel.locale1", 0) == 1
