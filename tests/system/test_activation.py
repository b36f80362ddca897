# SPDX-License-Identifier: LGPL-2.1-or-later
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
BURST_SPREAD_MS = 3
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
    """Fires bursts of calls, each aimed at the moment the daemon would give up its name, and counts the replies."""

    def __init__(self, bus, seed):
        self.bus = bus
        self.rng = random.Random(seed)
        self.loop = GLib.MainLoop()
        self.sent = 0
        self.replied = 0
        self.lost = []
        self.exits = 0
        self.outstanding = 0
        self.stopping = False
        # Per burst, the unique names that answered it.
        self.answered_by = []
        self.deadline = time.monotonic() + RACE_TIME_LIMIT
        bus.conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                  "/org/freedesktop/DBus", BUS_NAME, Gio.DBusSignalFlags.NONE, self.on_owner)

    def straddled(self):
        """Bursts answered by an instance on its way out and by its successor: they met the exit."""
        return sum(len(names) > 1 for names in self.answered_by)

    def on_owner(self, _conn, _sender, _path, _iface, _member, params):
        _, old, new = params.unpack()
        if old and not new:
            self.exits += 1

    def start_burst(self):
        enough = self.sent >= RACE_MIN_CALLS and self.exits >= RACE_MIN_EXITS
        if enough or time.monotonic() > self.deadline:
            self.stopping = True
            if self.outstanding == 0:
                self.loop.quit()
            return GLib.SOURCE_REMOVE
        self.answered_by.append(set())
        offsets = sorted(self.rng.uniform(0, BURST_SPREAD_MS) for _ in range(BURST_CALLS))
        for n, offset in enumerate(offsets):
            GLib.timeout_add(int(offset), self.fire, (len(self.answered_by) - 1, n, n == BURST_CALLS - 1))
        return GLib.SOURCE_REMOVE

    def fire(self, call):
        burst, n, last = call
        # Half reads, half calls that change nothing (answered without polkit): both paths through the loop.
        if n % 2:
            iface, member, args = PROPERTIES_IFACE, "Get", GLib.Variant("(ss)", (LOCALE_IFACE, "Locale"))
        else:
            iface, member, args = LOCALE_IFACE, "SetLocale", GLib.Variant("(asb)", (["LANG=C.UTF-8"], False))
        message = Gio.DBusMessage.new_method_call(BUS_NAME, LOCALE_PATH, iface, member)
        message.set_body(args)
        self.sent += 1
        self.outstanding += 1
        self.bus.conn.send_message_with_reply(message, Gio.DBusSendMessageFlags.NONE, CALL_TIMEOUT_MS, None,
                                              self.on_reply, (burst, member))
        if last:
            # The daemon counts its idle time from the last call it got: aim at the moment it gives up.
            GLib.timeout_add(int(RACE_IDLE_USEC / 1000 + self.rng.uniform(-2, 4)), self.start_burst)
        return GLib.SOURCE_REMOVE

    def on_reply(self, conn, result, call):
        burst, member = call
        try:
            reply = conn.send_message_with_reply_finish(result)
            if reply.get_message_type() == Gio.DBusMessageType.ERROR:
                self.lost.append(f"{member}: {reply.get_error_name()}")
            else:
                self.replied += 1
                self.answered_by[burst].add(reply.get_sender())
        except GLib.Error as e:
            self.lost.append(f"{member}: {e.message}")
        self.outstanding -= 1
        if self.stopping and self.outstanding == 0:
            self.loop.quit()

    def run(self):
        self.start_burst()
        self.loop.run()


def test_no_call_is_lost_around_the_idle_exit(activation_bus, capsys):
    bus = activation_bus(RACE_IDLE_USEC)
    seed = random.randrange(1 << 32)
    race = Race(bus, seed)
    race.run()
    with capsys.disabled():
        print(f"\nidle-exit race (seed {seed}): {race.sent} calls, {race.exits} idle exits, "
              f"{race.straddled()} bursts answered by both sides of an exit, {len(race.lost)} lost")
    assert race.lost == []
    assert race.replied == race.sent
    assert race.sent >= RACE_MIN_CALLS and race.exits >= RACE_MIN_EXITS, "too slow for the time limit"


@pytest.mark.parametrize("value", ["0", "-1", "50ms", "30000001", "18446744073709551616"])
def test_idle_time_out_that_does_not_shorten_is_ignored(start_daemon, value):
    d = start_daemon(env={"VELKOR_IDLE_TIMEOUT_USEC": value}, log_level="warning")
    assert f'Invalid idle time-out "{value}" in VELKOR_IDLE_TIMEOUT_USEC, ignoring.' in d.stderr_text()
