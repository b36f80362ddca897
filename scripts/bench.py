# SPDX-License-Identifier: LGPL-2.1-or-later
"""Benchmark of velkor-vernad beside a bare GDBus service (bench/reference.c) on one private bus.

Every figure is set against a reference measured in the same run: the calls of both go out interleaved
from the C client (bench/client.c), in rounds; a row shows the median of the rounds' ratios and their
spread (lowest to highest). Property reads are also set against a second instance of the reference that
makes the stats the daemon's change tracking makes (a stat of each settings file per call), which no
trimming of the daemon can go below. The daemon runs over a sandbox root with stand-in locales and a
keyboard model map; stubs of the service manager and polkit (bench/stubs.c) answer it at once, so that
writing calls are carried out. Nothing outside the work directory is written. Run through scripts/bench,
which builds the programs and keeps a second run off the same build directory.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests/integration"))
import privatebus  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

BUILD = Path(os.environ.get("VELKOR_BENCH_BUILD", REPO / "build-bench"))
DAEMON = BUILD / "src/locale/velkor-vernad"
REFERENCE = BUILD / "bench/reference"
CLIENT = BUILD / "bench/client"
STUBS = BUILD / "bench/stubs"

NAME = "org.ondrel.locale1"
# The reference's name has the daemon's shape and length, so the bus does the same work for both.
REFERENCE_NAME = "org.ondrel.locale0"
TRACKING_NAME = "org.ondrel.locale2"
POLICY = privatebus.OPEN_POLICY + f"""\
  <policy context="default">
    <allow send_destination="{REFERENCE_NAME}"/>
    <allow send_destination="{TRACKING_NAME}"/>
  </policy>
"""

ROUNDS = 7
LATENCY_STEPS = 1000
WRITE_STEPS = 100
# CPU comes from these windows too: /proc/PID/stat counts clock ticks (10 ms), and a service kept busy
# for 3 s collects some 300 of them.
LOAD_ROUNDS = 3
LOAD_MS = 3000
LOAD_CLIENTS = (1, 16, 64)
STARTS = 30
WARM_UP = 1000
READS = 100000
SYSCALL_CALLS = 500
COMPILES = 20
NOBODY = 65534
# One user's calls kept in flight before authorization, as in the tests (tests/integration/flood.py).
FLOOD = (64, 32)
FLOOD_READS = 1000
FLOOD_SOURCE = (REPO / "tests/integration/flood.py").read_text()

# What the reference serves as constants (bench/reference.c) and the client writes (bench/client.c).
FILES = {
    "etc/locale.conf": "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n",
    "etc/vconsole.conf": "KEYMAP=de\n",
    "etc/X11/xorg.conf.d/00-keyboard.conf": 'Section "InputClass"\n'
                                            '        Identifier "system-keyboard"\n'
                                            '        Option "XkbLayout" "de"\n'
                                            '        Option "XkbModel" "pc105"\n'
                                            '        Option "XkbVariant" "nodeadkeys"\n'
                                            '        Option "XkbOptions" "compose:ralt"\n'
                                            "EndSection\n",
    # Rows that match nothing the bench sets: the lookup reads the whole file, as on most calls.
    "usr/share/velkor/language-fallback-map": "en_US.UTF-8 en_US:en\nzh_CN.UTF-8 zh_CN:zh\n",
    # The layouts the client alternates between, and rows before them for the search to pass.
    "usr/share/velkor/kbd-model-map": "us us pc105 - terminate:ctrl_alt_bksp\n"
                                      "uk gb pc105 - terminate:ctrl_alt_bksp\n"
                                      "de de pc105 nodeadkeys terminate:ctrl_alt_bksp\n"
                                      "fr fr pc105 - terminate:ctrl_alt_bksp\n",
}
STAND_IN_LOCALES = ("de_DE", "en_GB")
C_UTF8_DATA = "/usr/lib/locale/C.utf8"

SYSCALLS = {"stat": ("stat", "lstat", "fstat", "newfstatat", "statx", "access"), "open": ("open", "openat"),
            "read": ("read",)}


class Sandbox:
    def __init__(self, work):
        self.root = work / "root"
        for rel, text in FILES.items():
            (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.root / rel).write_text(text)
        locpath = work / "locales"
        for name in STAND_IN_LOCALES:
            shutil.copytree(C_UTF8_DATA, locpath / f"{name}.utf8")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "VELKOR_ROOT": str(self.root),
            "LOCPATH": str(locpath),
            "VELKOR_KBD_MODEL_MAP": str(self.root / "usr/share/velkor/kbd-model-map"),
            "VELKOR_LANGUAGE_FALLBACK_MAP": str(self.root / "usr/share/velkor/language-fallback-map"),
        }


def client(env, *args, timeout=120):
    """Runs the C client; returns its output lines split into words."""
    out = subprocess.run([str(CLIENT), *map(str, args)], env=env, capture_output=True, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"client {' '.join(map(str, args))} failed: {out.stderr.strip()}")
    return [line.split() for line in out.stdout.splitlines()]


def calls(env, steps, cases, user=None):
    """{case: p50 in µs or error name}."""
    args = (["-u", user] if user is not None else []) + ["calls", steps, *cases]
    results = {}
    for words in client(env, *args):
        if words[2] == "p50":
            results[cases[int(words[1])]] = int(words[3]) / 1000
        else:
            results[cases[int(words[1])]] = words[3]
    return results


def load(env, clients, case, ms=LOAD_MS, pid=None):
    """(calls made, calls per second, CPU µs per call of PID or None) of CLIENTS clients calling for MS."""
    lines = client(env, *(["-p", pid] if pid else []), "load", ms, clients, case)
    made = next(w for w in lines if w[0] == "calls")
    cpu = next((int(w[2]) / 1000 / int(made[1]) for w in lines if w[0] == "cpu"), None)
    return int(made[1]), float(made[3]), cpu


def resident_kb(pid):
    return int(re.search(r"^VmRSS:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M).group(1))


class Services:
    """The daemon, the reference and the reference with the tracking stats, running on the bus."""

    def __init__(self, env, work, root):
        self.conn = Gio.DBusConnection.new_for_address_sync(
            env["DBUS_SYSTEM_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.procs = []
        self.start([STUBS], env, work / "stubs.log", "org.freedesktop.PolicyKit1")
        self.daemon = self.start([DAEMON], env, work / "daemon.log", NAME)
        self.reference = self.start([REFERENCE, REFERENCE_NAME], env, work / "reference.log", REFERENCE_NAME)
        self.tracking = self.start([REFERENCE, TRACKING_NAME, root], env, work / "tracking.log", TRACKING_NAME)

    def start(self, argv, env, log, name):
        with open(log, "w") as err:
            proc = subprocess.Popen(list(map(str, argv)), env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append(proc)
        deadline = time.monotonic() + 10
        while not self.has_owner(name):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{argv[0]} did not take {name}: {log.read_text()}")
            time.sleep(0.01)
        return proc.pid

    def has_owner(self, name):
        return self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", (name,)), None,
                                   Gio.DBusCallFlags.NONE, 1000, None).unpack()[0]

    def stop(self):
        for proc in self.procs:
            proc.terminate()
            proc.wait(timeout=10)
        self.conn.close_sync(None)


def syscalls_per_call(env, pid, case):
    """{group: calls per call of CASE} of PID's file-system calls and their total, or None without strace."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile(suffix=".strace") as out:
        tracer = subprocess.Popen(["strace", "-f", "-c", "-U", "name,calls", "-o", out.name, "-p", str(pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(1)  # attached to every thread by then
        client(env, "calls", SYSCALL_CALLS, case)
        tracer.terminate()
        tracer.wait()
        text = Path(out.name).read_text()
    counts = {m.group(1): int(m.group(2)) for m in re.finditer(r"^\s*(\w+)\s+(\d+)\s*$", text, re.M)}
    groups = {group: sum(counts.get(n, 0) for n in names) / SYSCALL_CALLS for group, names in SYSCALLS.items()}
    return dict(groups, total=counts.get("total", 0) / SYSCALL_CALLS)


def flood_reads(env, conn):
    """(GetAll p99 during a flood, idle GetAll p50) in µs, or an error for both: the flood is one user's
    FLOOD calls, each naming other layouts and sent again once refused, while polkit answers none."""
    if os.geteuid() != 0:
        return "needs root", "needs root"
    idle = calls(env, FLOOD_READS, [f"{NAME}:getall"])[f"{NAME}:getall"]

    def hang(on):
        conn.call_sync("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                       "org.freedesktop.DBus.Mock", "SimulateHang", GLib.Variant("(b)", (on,)), None,
                       Gio.DBusCallFlags.NONE, 1000, None)
    hang(True)
    flood = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                              "/usr/bin/python3", "-I", "-c", FLOOD_SOURCE, env["DBUS_SYSTEM_BUS_ADDRESS"],
                              *map(str, FLOOD), "again"], env=env, stdout=subprocess.PIPE)
    try:
        flood.stdout.readline()  # all sent
        time.sleep(1)
        words = client(env, "calls", FLOOD_READS, f"{NAME}:getall")[0]
        return (int(words[5]) / 1000 if words[2] == "p50" else words[3]), idle
    finally:
        flood.kill()
        flood.wait()
        hang(False)


def compile_time(program):
    """p50 in µs of one compile of the bench's keymap names, or the program's error."""
    out = subprocess.run([str(BUILD / "bench" / program), str(COMPILES)], capture_output=True, text=True)
    words = out.stdout.split()
    if out.returncode != 0:
        return " ".join(words[1:]) or f"exit status {out.returncode}"
    return int(words[1]) / 1000


class Table:
    def __init__(self):
        self.rows = []

    def add(self, label, against, values, references, unit):
        """One row from per-round pairs; a value that is a string (an error) stands for the row."""
        errors = [v for v in values + references if isinstance(v, str)]
        if errors:
            self.rows.append((label, against, "n/a: " + errors[0].removeprefix("org.freedesktop.DBus.Error."),
                              "", "", ""))
            return
        ratios = sorted(v / r for v, r in zip(values, references))
        spread = f"{ratios[0]:.2f}-{ratios[-1]:.2f}" if len(ratios) > 1 else ""
        self.rows.append((label, against, f"{statistics.median(values):.1f} {unit}",
                          f"{statistics.median(references):.1f} {unit}", f"{statistics.median(ratios):.2f}",
                          spread))

    def note(self, label, text):
        self.rows.append((label, "", text, "", "", ""))

    def print(self):
        head = ("figure", "against", "measured", "reference", "ratio", "spread")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(len(head))]
        for row in [head] + self.rows:
            print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())


def start_bus(work, env):
    """The bench bus, able to start the daemon and the reference on a first call; returns (Popen, env)."""
    services = work / "services"
    services.mkdir()
    for name, argv in ((NAME, [DAEMON]), (REFERENCE_NAME, [REFERENCE, REFERENCE_NAME])):
        (services / f"{name}.service").write_text(
            f"[D-BUS Service]\nName={name}\nExec={' '.join(map(str, argv))}\n")
    config, address = privatebus.write_config(str(work), policy=POLICY + f"  <servicedir>{services}</servicedir>\n")
    env = dict(env, DBUS_SYSTEM_BUS_ADDRESS=address)
    # What the bus starts runs with the bus's environment: the sandbox's.
    return privatebus.launch(config, str(work / "bus.log"), env), env


def run(work):
    sandbox = Sandbox(work)
    bus, env = start_bus(work, sandbox.env)
    table = Table()
    d, r, t = NAME, REFERENCE_NAME, TRACKING_NAME
    try:
        starts = {d: [], r: []}
        for i in range(STARTS):
            for name, argv in sorted([(d, [DAEMON]), (r, [REFERENCE, r])], reverse=i % 2 == 1):
                starts[name].append(int(client(env, "start", name, *argv)[0][1]) / 1000)
        activations = {d: [], r: []}
        for words in client(env, "activate", STARTS, d, r):
            activations[words[1]].append(int(words[2]) / 1000)

        services = Services(env, work, sandbox.root)
        pids = (services.daemon, services.reference, services.tracking)
        try:
            rss_start = [resident_kb(pid) for pid in pids]
            for name in (d, r, t):
                calls(env, WARM_UP, [f"{name}:getall"])
            rss_warm = [resident_kb(pid) for pid in pids]
            for name in (d, r, t):
                made = 0
                while made < READS:
                    made += load(env, 16, f"{name}:getall", ms=1000)[0]
            rss_reads = [resident_kb(pid) for pid in pids]

            rounds = []
            for i in range(ROUNDS):
                print(f"round {i + 1} of {ROUNDS}", file=sys.stderr)
                latency = calls(env, LATENCY_STEPS, [f"{d}:ping", f"{d}:get", f"{d}:getall", f"{r}:get",
                                                     f"{r}:getall"])
                writes = calls(env, WRITE_STEPS, [f"{d}:set-locale", f"{d}:set-locale-same", f"{d}:getall",
                                                  f"{d}:set-x11", f"{d}:set-x11-convert", f"{d}:set-x11-user",
                                                  f"{r}:set-locale", f"write:{sandbox.root}/etc"], user=NOBODY)
                rates, cpu = {}, {}
                if i < LOAD_ROUNDS:
                    for clients in LOAD_CLIENTS:
                        for name, pid in sorted(zip((d, r, t), pids), reverse=i % 2 == 1):
                            _, rates[(name, clients)], cpu[(name, clients)] = load(env, clients, f"{name}:getall",
                                                                                   pid=pid)
                rounds.append({"latency": latency, "writes": writes, "rates": rates, "cpu": cpu})

            syscalls = {
                "GetAll, files unchanged": (syscalls_per_call(env, services.daemon, f"{d}:getall"),
                                            syscalls_per_call(env, services.tracking, f"{t}:getall")),
                "GetAll, one file changed": (
                    syscalls_per_call(env, services.daemon, f"{d}:getall-touch:{sandbox.root}/etc/locale.conf"),
                    syscalls_per_call(env, services.tracking, f"{t}:getall-touch:{sandbox.root}/etc/locale.conf")),
            }
            same = syscalls_per_call(env, services.daemon, f"{d}:set-locale-same")
            flooded, idle = flood_reads(env, services.conn)
        finally:
            services.stop()
        # A row that measured a refusal would measure the wrong thing.
        failures = [line for line in (work / "daemon.log").read_text().splitlines() if "Failed" in line]

        compiles = {"xkb-compile-loaded": [], "xkb-compile-linked": []}
        for i in range(ROUNDS):
            for program in sorted(compiles, reverse=i % 2 == 1):
                compiles[program].append(compile_time(program))
    finally:
        bus.terminate()
        bus.wait()

    def column(part, key):
        return [rnd[part][key] for rnd in rounds if key in rnd[part]]

    def sums(a, b):
        """Per round a + b, or the first error."""
        return [x if isinstance(x, str) else y if isinstance(y, str) else x + y for x, y in zip(a, b)]

    getall, get, ping = (column("latency", f"{d}:{kind}") for kind in ("getall", "get", "ping"))
    table.add("GetAll p50", "Ping, same daemon", getall, ping, "us")
    table.add("GetAll p50", "reference GetAll", getall, column("latency", f"{r}:getall"), "us")
    table.add("GetAll p99 during a pre-auth flood", "idle GetAll p50", [flooded], [idle], "us")
    table.add("Get Locale p50", "Ping, same daemon", get, ping, "us")
    table.add("Get Locale p50", "reference Get", get, column("latency", f"{r}:get"), "us")
    for n in LOAD_CLIENTS:
        for against, name in (("reference", r), ("reference + tracking stats", t)):
            in_thousands = ([x / 1000 for x in column("rates", (who, n))] for who in (d, name))
            table.add(f"GetAll/s, {n} client{'s' if n > 1 else ''}", against, *in_thousands, "k/s")
    for n in LOAD_CLIENTS[:2]:
        for against, name in (("reference", r), ("reference + tracking stats", t)):
            table.add(f"CPU per GetAll, {n} client{'s' if n > 1 else ''}", against, column("cpu", (d, n)),
                      column("cpu", (name, n)), "us")
    if same is None:
        table.note("syscalls per call", "strace not found")
    else:
        for label, (daemon, tracking) in syscalls.items():
            table.add(f"syscalls per {label}", "reference + tracking stats", [daemon["total"]],
                      [tracking["total"]], "")
            table.note("", "daemon " + ", ".join(f"{g} {n:.2f}" for g, n in daemon.items() if g != "total"))
        unchanged = syscalls["GetAll, files unchanged"][0]
        table.add("syscalls per SetLocale, changes nothing", "GetAll, files unchanged", [same["total"]],
                  [unchanged["total"]], "")
        table.note("", "daemon " + ", ".join(f"{g} {n:.2f}" for g, n in same.items() if g != "total"))
    set_locale, write_getall = column("writes", f"{d}:set-locale"), column("writes", f"{d}:getall")
    floor = sums(column("writes", f"write:{sandbox.root}/etc"), column("writes", f"{r}:set-locale"))
    table.add("SetLocale, writes", "GetAll", set_locale, write_getall, "us")
    table.add("SetLocale, writes", "durable write + reference SetLocale", set_locale, floor, "us")
    table.add("SetLocale, changes nothing", "GetAll", column("writes", f"{d}:set-locale-same"), write_getall,
              "us")
    set_x11 = column("writes", f"{d}:set-x11")
    table.add("SetX11Keyboard, writes", "GetAll", set_x11, write_getall, "us")
    table.add("SetX11Keyboard, converts", "the same without conversion", column("writes", f"{d}:set-x11-convert"),
              set_x11, "us")
    table.add("SetX11Keyboard, caller not root", "the same as root", column("writes", f"{d}:set-x11-user"),
              set_x11, "us")
    table.add("resident memory after start", "reference", [rss_start[0] / 1024], [rss_start[1] / 1024], "MB")
    table.add(f"resident memory after {WARM_UP:,} reads", "reference", [rss_warm[0] / 1024],
              [rss_warm[1] / 1024], "MB")
    table.note(f"memory growth, next {READS:,} reads",
               ", ".join(f"{who} {after - before:+d} kB"
                         for who, before, after in zip(("daemon", "reference", "tracking"), rss_warm, rss_reads)))
    table.add("exec to name owned", "reference", starts[d], starts[r], "us")
    table.add("first call, bus-activated", "reference", activations[d], activations[r], "us")
    table.add("keymap compile check", "libxkbcommon linked", compiles["xkb-compile-loaded"],
              compiles["xkb-compile-linked"], "us")
    table.note("daemon log", f"{len(failures)} failures" + (f", first: {failures[0]}" if failures else ""))

    print(f"velkor-vernad against a bare GDBus service, {os.cpu_count()} cores, {ROUNDS} rounds "
          f"(throughput and CPU: {LOAD_ROUNDS} rounds of {LOAD_MS / 1000:.0f} s; starts: {STARTS} each; "
          f"memory: one sample; syscalls: {SYSCALL_CALLS} calls)\n")
    table.print()


def main():
    work = Path(tempfile.mkdtemp(prefix="vernad-bench-"))
    try:
        run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
