# SPDX-License-Identifier: LGPL-2.1-or-later
"""Harness for the system tests: the daemon among the real programs of a system, never the machine's own.

Builds on the integration harness (Bus, Daemon, sandbox, start_daemon). Here system_bus is a private
dbus-daemon configured like a distribution's system bus (system-bus.conf), with the shipped bus policy
and polkit's own in its system.d.
"""

import importlib.util
import os
import shutil
import signal
import sys
import tempfile
from pathlib import Path

import pytest

SYSTEM_TESTS = Path(__file__).resolve().parent
INTEGRATION = SYSTEM_TESTS.parent / "integration"
sys.path.insert(0, str(INTEGRATION))


def _load_integration_harness():
    # Under its own name: this file is the "conftest" module of this directory.
    found = importlib.util.spec_from_file_location("integration_harness", INTEGRATION / "conftest.py")
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    found.loader.exec_module(module)
    return module


_load_integration_harness()

import privatebus  # noqa: E402
# Imported fixtures and hooks take effect by their names here; system_bus below stands in for the harness's.
from integration_harness import (  # noqa: E402,F401
    BUS_NAME, DAEMON_BINARY, LOCALE_GEN, LOCALE_GEN_ARGS, LOCALE_IFACE, LOCALE_PATH, LOG_IFACE, LOG_PATH, NOBODY,
    PROPERTIES_IFACE, REPO, Bus, BusError, pytest_runtest_makereport, sandbox, start_daemon, wait_until)

POLKIT_BUS_POLICY = Path("/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf")


def pytest_collection_modifyitems(items):
    if os.geteuid() != 0:
        skip = pytest.mark.skip(reason="the system tests run as root, as CI does")
        for item in items:
            item.add_marker(skip)


outcomes = set()


def pytest_runtest_logreport(report):
    if report.when == "call" or report.skipped:
        outcomes.add(report.outcome)


def pytest_sessionfinish(session, exitstatus):
    # meson takes 77 for a test that was skipped: not root, or a real program missing for every test.
    if exitstatus == 0 and outcomes == {"skipped"}:
        session.exitstatus = 77


def world_readable_tempdir(prefix):
    """A directory that clients as uid 65534 and polkitd as its own user can enter (tmp_path cannot)."""
    directory = Path(tempfile.mkdtemp(prefix=prefix))
    directory.chmod(0o755)
    return directory


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state, ppid, ...); None once it is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def process_gone(pid):
    fields = stat_fields(pid)
    return fields is None or fields[0] == "Z"


def descendants(pid):
    """Every process below pid."""
    parent = {}
    for entry in Path("/proc").glob("[0-9]*"):
        fields = stat_fields(entry.name)
        if fields:
            parent[int(entry.name)] = int(fields[1])
    found, frontier = [], [pid]
    while frontier:
        below = frontier.pop()
        children = [c for c, p in parent.items() if p == below]
        found += children
        frontier += children
    return found


def stop_process(pid, timeout=10):
    """SIGTERM, then SIGKILL after timeout, for a process that is not our child."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        try:
            wait_until(lambda: process_gone(pid), timeout, what=f"pid {pid} gone")
            return
        except AssertionError:
            if sig == signal.SIGKILL:
                raise


class SystemBus(Bus):
    """A private dbus-daemon set up as a distribution's system bus; services is {file name: text}."""

    def __init__(self, services=None, env=None):
        self.directory = world_readable_tempdir("vernad-system-bus-")
        socket_path = self.directory / "system_bus_socket"
        address = f"unix:path={socket_path}"
        if env is not None:
            # What it starts inherits its environment, and must find this bus as the system bus.
            env = {**env, "DBUS_SYSTEM_BUS_ADDRESS": address}
        config = self.directory / "bus.conf"
        config.write_text((SYSTEM_TESTS / "system-bus.conf").read_text().replace("@SOCKET@", str(socket_path)))
        # Installed the way a package installs them: dropped into the bus's policy directory.
        policy_dir = self.directory / "system.d"
        policy_dir.mkdir()
        shutil.copy(REPO / "data/org.ondrel.locale1.conf", policy_dir)
        if POLKIT_BUS_POLICY.exists():
            shutil.copy(POLKIT_BUS_POLICY, policy_dir)
        services_dir = self.directory / "system-services"
        services_dir.mkdir()
        for name, text in (services or {}).items():
            (services_dir / name).write_text(text)
        self.log_path = self.directory / "bus.log"
        self.proc = privatebus.launch(str(config), str(self.log_path), env)
        try:
            super().__init__(address)
        except Exception:
            self.stop()
            raise

    def log(self):
        return self.log_path.read_text(errors="replace")

    def close(self):
        self.conn.close_sync(None)
        self.stop()

    def stop(self):
        # What it started (and what those started) ends with it; a straggler is ended here.
        started = descendants(self.proc.pid)
        self.proc.terminate()
        self.proc.wait(timeout=10)
        for pid in started:
            stop_process(pid)
        shutil.rmtree(self.directory, ignore_errors=True)


@pytest.fixture(scope="session")
def system_bus():
    """The bus start_daemon puts the daemon on: strict defaults, no activation."""
    bus = SystemBus()
    yield bus
    bus.close()
