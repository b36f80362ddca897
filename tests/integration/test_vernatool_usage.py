# SPDX-License-Identifier: LGPL-2.1-or-later
"""vernatool's command line: usage errors, help and version, and the exit status of each kind of failure."""

import socket
import subprocess

import pytest

from conftest import TOOL, tool_env
from vernatool_harness import json_error

USAGE_ERRORS = [
    (["frob"], 'unknown command "frob"'),
    (["--frob"], "unrecognized option '--frob'"),
    (["-x", "status"], "invalid option -- 'x'"),
    (["--no-pager=1", "list-keymaps"], "option '--no-pager' doesn't allow an argument"),
    (["--no", "status"], "option '--no' is ambiguous; possibilities: '--no-ask-password' '--no-convert' '--no-pager'"),
    (["status", "extra"], "too many arguments for status"),
    (["set-locale"], "missing argument for set-locale"),
    (["set-locale", "FOO=x"], "FOO is not a locale variable"),
    # "LANGUAGE" starts with "LANG": the whole name must match.
    (["set-locale", "LANGX=C"], "LANGX is not a locale variable"),
    (["set-locale", "de_DE.UTF-8", "en_US.UTF-8"], "de_DE.UTF-8 is not a VARIABLE=LOCALE assignment"),
    (["set-locale", "LANG=de_DE.UTF-8", "en_GB.UTF-8"], "en_GB.UTF-8 is not a VARIABLE=LOCALE assignment"),
    (["set-locale", "LC_TIME=C", "LC_TIME="], "LC_TIME is given twice"),
    (["set-locale", "LANG="], "LANG cannot be dropped, only set to another locale"),
    (["set-keymap"], "missing argument for set-keymap"),
    (["set-keymap", "de", "us", "fr"], "too many arguments for set-keymap"),
    (["set-x11-keymap"], "missing argument for set-x11-keymap"),
    (["set-x11-keymap", "de", "pc105", "nodeadkeys", "ctrl:nocaps", "extra"], "too many arguments for set-x11-keymap"),
    (["list-locales", "extra"], "too many arguments for list-locales"),
    (["list-x11-keymap-variants", "de", "extra"], "too many arguments for list-x11-keymap-variants"),
    (["--json", "list-keymaps"], "--json goes only with status and the set commands"),
]


def test_usage_errors_exit_2_without_touching_the_bus(tool, tmp_path):
    # A socket that would see any connection attempt; there is no bus behind it.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(tmp_path / "bus"))
    listener.listen(8)
    listener.setblocking(False)
    for args, first in USAGE_ERRORS:
        proc = tool(*args, bus_address=f"unix:path={tmp_path / 'bus'}")
        assert (proc.returncode, proc.stderr.splitlines()) == (
            2, ["vernatool: " + first, "Try 'vernatool --help' for more information."]), args
        # Under --json, even one given after the error, the error is also on stdout; getopt's own words
        # stay on stderr.
        if "--json" not in args:
            assert proc.stdout == "", args
            proc = tool(*args, "--json", bus_address=f"unix:path={tmp_path / 'bus'}")
        getopt_error = args[0].startswith("-") and args[0] != "--json"
        want = "invalid option; 'vernatool --help' lists the options" if getopt_error else first
        assert (proc.returncode, json_error(proc)) == (2, ("org.ondrel.vernatool.Error.Usage", want)), args
    with pytest.raises(BlockingIOError):
        listener.accept()
    listener.close()


def test_help_and_version_go_to_stdout_or_fail(sandbox, system_bus):
    for args, first in ((["--help"], "vernatool [OPTIONS...] COMMAND ..."), (["-h", "set-locale"], None),
                        (["--version"], "vernatool ")):
        env = tool_env(sandbox, system_bus.address)
        proc = subprocess.run([TOOL, *args], env=env, capture_output=True, text=True, timeout=30)
        assert (proc.returncode, proc.stderr) == (0, "")
        if first:
            assert proc.stdout.startswith(first)
        with open("/dev/full", "w") as full:
            proc = subprocess.run([TOOL, *args], env=env, stdout=full, stderr=subprocess.PIPE, text=True, timeout=30)
        what = "version" if args == ["--version"] else "help"
        assert (proc.returncode, proc.stderr) == (1, f"vernatool: Failed to write the {what}: No space left on device\n")


def test_runtime_errors_name_what_failed_and_exit_by_kind(sandbox, system_bus, tool, tmp_path):
    nowhere = f"unix:path={tmp_path / 'none'}"
    no_bus = (f"vernatool: Failed to read the settings: no system bus at {nowhere} (No such "
              "file or directory); check that dbus is running, and DBUS_SYSTEM_BUS_ADDRESS if set.")
    no_daemon = (f"vernatool: Failed to set keymap: velkor-vernad is not on the system bus at {system_bus.address} "
                 "(The name org.ondrel.locale1 was not provided by any .service files); check that it is installed "
                 "and that its service can start.")
    cases = [
        # No bus at all, and a bus without velkor-vernad: both unreachable, told apart.
        (["status"], nowhere, 3, no_bus),
        (["set-keymap", "de"], system_bus.address, 3, no_daemon),
        (["list-keymaps"], nowhere, 1, "vernatool: Failed to list keymaps: no keymap directory ("
         + ", ".join(f"{sandbox.root}/{d}/" for d in ("usr/share/keymaps", "usr/share/kbd/keymaps",
                                                       "usr/lib/kbd/keymaps"))
         + "); are console keymaps installed?"),
    ]
    for args, address, code, first in cases:
        proc = tool(*args, bus_address=address)
        assert (proc.returncode, proc.stdout, proc.stderr.splitlines()[0]) == (code, "", first), args
    for args, address, name, message in ((["status"], nowhere, "org.freedesktop.DBus.Error.NoServer", no_bus),
                                         (["set-keymap", "de"], system_bus.address,
                                          "org.freedesktop.DBus.Error.ServiceUnknown", no_daemon)):
        proc = tool("--json", *args, bus_address=address)
        assert (proc.returncode, json_error(proc)) == (3, (name, message.removeprefix("vernatool: "))), args
