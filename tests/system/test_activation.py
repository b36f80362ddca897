"""Bus activation from the generated activation file, the idle exit, and calls racing that exit."""

import os
import random
import shutil
import time
from pathlib import Path

import pytest
from gi.repository import Gio, GLib

from conftest import (BUS_NAME, DAEMON_BINARY, LOCALE_IFACE, LOCALE_PATH, PROPERTIES_IFACE, SystemBus, process_gone,
                      stop_process, wait_until, world_readable_tempdir)

LOCALE_CONF = "LANG=C.UTF-8\n"

# The race: bursts of calls at random moments around the moment the idle daemon gives up its name.
RACE_IDLE_USEC = 50_000
RACE_MIN_CALLS = 2000
RACE_MIN_EXITS = 50
RACE_TIME_LIMIT = 40
BURST_CALLS = 25
BURST_SPREAD_MS = 30
CALL_TIMEOUT_MS = 5000


def activation_file():
    """The activation file the build generated, with Exec moved from the install prefix to the build."""
    generated = Path(DAEMON_BINARY).resolve().parents[2] / "data/org.ondrel.locale1.service"
    text = generated.read_text()
    execs = [line for line in text.splitlines() if line.startswith("Exec=")]
    assert len(execs) == 1 and execs[0].endswith("/velkor-vernad"), text
    return text.replace(execs[0], f"Exec={DAEMON_BINARY}")


class ActivationBus(SystemBus):
    """A system bus that starts the daemon on demand, over a sandbox root of its own."""

    def __init__(self, idle_usec):
        self.root = world_readable_tempdir("vernad-root-")
        (self.root / "etc").mkdir()
        (self.root / "etc/locale.conf").write_text(LOCALE_CONF)
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
        env.update({"VELKOR_ROOT": str(self.root), "VELKOR_IDLE_TIMEOUT_USEC": str(idle_usec),
                    "VELKOR_LOG_LEVEL": "warning", "G_DEBUG": "fatal-criticals"})
        super().__init__(services={"org.ondrel.locale1.service": activation_file()}, env=env)

    def get_locale(self):
        return self.call(BUS_NAME, LOCALE_PATH, PROPERTIES_IFACE, "Get", LOCALE_IFACE, "Locale")

    def problems(self):
        """Failed activations, and all that the started daemons printed: warnings, errors, sanitizer reports."""
        return [line for line in self.log().splitlines()
                if not line.startswith("dbus-daemon[") or "Activated service" in line]

    def close(self):
        pid = self.owner_pid(BUS_NAME)
        if pid:
            stop_process(pid)
        super().close()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def activation_bus():
    """Factory: activation_bus(idle_usec); checks at the end that every activated daemon ran cleanly."""
    buses = []

    def start(idle_usec):
        buses.append(ActivationBus(idle_usec))
        return buses[-1]

    yield start
    problems = []
    for bus in buses:
        problems += bus.problems()
        bus.close()
    assert problems == []


def test_first_call_starts_the_daemon_idle_exit_releases_the_name_next_call_restarts(activation_bus):
    bus = activation_bus(1_000_000)
    assert not bus.name_has_owner(BUS_NAME)
    assert bus.get_locale() == ["LANG=C.UTF-8"]
    first = bus.owner_pid(BUS_NAME)
    assert os.path.realpath(f"/proc/{first}/exe") == os.path.realpath(DAEMON_BINARY)

    wait_until(lambda: not bus.name_has_owner(BUS_NAME), 10, what="idle exit")
    wait_until(lambda: process_gone(first), 10, what="the idle daemon's end")
    assert bus.get_locale() == ["LANG=C.UTF-8"]
    assert bus.owner_pid(BUS_NAME) not in (None, first)


class Race:
    """Fires bursts of calls, each after a random gap around the idle time, and counts every reply."""

    def __init__(self, bus, seed):
        self.bus = bus
        self.rng = random.Random(seed)
        self.loop = GLib.MainLoop()
        self.sent = 0
        self.replied = 0
        self.lost = []
        self.exits = 0
        self.outstanding = 0
        self.deadline = time.monotonic() + RACE_TIME_LIMIT
        bus.conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                  "/org/freedesktop/DBus", BUS_NAME, Gio.DBusSignalFlags.NONE, self.on_owner)

    def done(self):
        enough = self.sent >= RACE_MIN_CALLS and self.exits >= RACE_MIN_EXITS
        return enough or time.monotonic() > self.deadline

    def on_owner(self, _conn, _sender, _path, _iface, _member, params):
        _, old, new = params.unpack()
        if old and not new:
            self.exits += 1

    def fire(self, n):
        # Half reads, half calls that change nothing (answered without polkit): both paths through the loop.
        if n % 2:
            iface, member, args = PROPERTIES_IFACE, "Get", GLib.Variant("(ss)", (LOCALE_IFACE, "Locale"))
        else:
            iface, member, args = LOCALE_IFACE, "SetLocale", GLib.Variant("(asb)", (["LANG=C.UTF-8"], False))
        self.sent += 1
        self.bus.conn.call(BUS_NAME, LOCALE_PATH, iface, member, args, None, Gio.DBusCallFlags.NONE,
                           CALL_TIMEOUT_MS, None, self.on_reply, member)
        return GLib.SOURCE_REMOVE

    def on_reply(self, conn, result, member):
        try:
            conn.call_finish(result)
            self.replied += 1
        except GLib.Error as e:
            self.lost.append(f"{member}: {e.message}")
        self.outstanding -= 1
        if self.outstanding == 0:
            self.next_burst()

    def next_burst(self):
        if self.done():
            self.loop.quit()
            return
        idle_ms = RACE_IDLE_USEC / 1000
        gap = self.rng.uniform(0.6 * idle_ms, 1.6 * idle_ms)
        self.outstanding = BURST_CALLS
        for n in range(BURST_CALLS):
            GLib.timeout_add(int(gap + self.rng.uniform(0, BURST_SPREAD_MS)), self.fire, n)

    def run(self):
        self.next_burst()
        self.loop.run()


def test_no_call_is_lost_around_the_idle_exit(activation_bus, capsys):
    bus = activation_bus(RACE_IDLE_USEC)
    seed = random.randrange(1 << 32)
    race = Race(bus, seed)
    race.run()
    with capsys.disabled():
        print(f"\nidle-exit race (seed {seed}): {race.sent} calls, {race.exits} idle exits, "
              f"{len(race.lost)} lost")
    assert race.lost == []
    assert race.replied == race.sent
    assert race.sent >= RACE_MIN_CALLS and race.exits >= RACE_MIN_EXITS, "too slow for the time limit"
