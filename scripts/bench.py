# SPDX-License-Identifier: LGPL-2.1-or-later
"""Benchmark of velkor-vernad beside a bare GDBus service (bench/reference.c) on one private bus.

Every figure is set against a reference measured in the same run: the calls of both go out interleaved
from the C client (bench/client.c), in rounds; a row shows the median of the rounds' ratios and their
spread (lowest to highest). Property reads are also set against a second instance of the reference that
does what the daemon's change tracking does (a stat of each settings file per call, a read of one that
changed), which no trimming of the daemon can go below. The daemon runs over a sandbox root with
stand-in locales and a keyboard model map, without its idle exit; stubs of the service manager and polkit
(bench/stubs.c) answer it at once, so that writing calls are carried out. A service that exits mid-run
ends the benchmark with an error rather than with figures of another process. Nothing outside the work
directory is written. Run through scripts/bench, which builds the programs and keeps a second run off the
same build directory.

Each row is printed as its label, what it is set against, both medians, the spread and, last, the
ratio; notes follow the table. A new measurement is one more function called from run() that adds its
rows to the table.
"""

import contextlib
import os
import re
import shutil
import signal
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
# Another build of the daemon may stand in, to set two of them side by side.
DAEMON = Path(os.environ.get("VELKOR_BENCH_DAEMON", BUILD / "src/locale/velkor-vernad"))
REFERENCE = BUILD / "bench/reference"
CLIENT = BUILD / "bench/client"
STUBS = BUILD / "bench/stubs"

NAME = "org.ondrel.locale1"
# The reference's name has the daemon's shape and length, so the bus does the same work for both.
REFERENCE_NAME = "org.ondrel.locale0"
TRACKING_NAME = "org.ondrel.locale2"
MANAGER_NAME = "org.ondrel.velkor1"
POLICY = privatebus.OPEN_POLICY + f"""\
  <policy context="default">
    <allow send_destination="{REFERENCE_NAME}"/>
    <allow send_destination="{TRACKING_NAME}"/>
  </policy>
"""

ROUNDS = 7
LATENCY_STEPS = 1000
WRITE_STEPS = 100  # even: each run of set-locale calls leaves the sandbox's locale as it found it
# Each service takes its turn in every round, so a drift of the machine's speed meets all of them.
LOAD_MS = 1500
LOAD_CLIENTS = (1, 16, 64)
STARTS = 30
INSTRUCTION_STARTS = 3
WARM_UP = 1000
READS = 100000
SETTLE_LOADS = 5
# Two of the allocator's 128 kB steps, which the references take now and then too; a leak of 3 bytes a
# read passes it.
GROWTH_LIMIT_KB = 256
SYSCALL_CALLS = 500
COMPILES = 20
ETC_ENTRIES = 500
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
    # The console keymaps that set-x11-convert's layouts convert to: a conversion takes installed ones only.
    "usr/share/keymaps/i386/qwerty/us.map": "",
    "usr/share/keymaps/i386/qwerty/uk.map": "",
}
STAND_IN_LOCALES = ("de_DE", "en_GB")
C_UTF8_DATA = "/usr/lib/locale/C.utf8"

SYSCALLS = {"stat": ("stat", "lstat", "fstat", "newfstatat", "statx", "access"), "open": ("open", "openat")}


class Sandbox:
    def __init__(self, work):
        self.root = work / "root"
        self.etc = self.root / "etc"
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
            # Every row measures the one daemon that started; none may end for lack of calls.
            "VELKOR_IDLE_TIMEOUT_USEC": "infinity",
        }

    @contextlib.contextmanager
    def crowded_etc(self):
        """/etc filled up to ETC_ENTRIES entries, as long as the block runs."""
        fillers = [self.etc / f"filler-{i:03}.conf" for i in range(ETC_ENTRIES - len(os.listdir(self.etc)))]
        for path in fillers:
            path.write_text("")
        # Else the first write's sync would carry all of these to the disk, and the one after the block
        # their removal.
        self.sync_etc()
        try:
            yield
        finally:
            for path in fillers:
                path.unlink()
            self.sync_etc()

    def sync_etc(self):
        fd = os.open(self.etc, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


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


def load(env, clients, case, pid):
    """(calls per second, CPU µs per call of PID) of CLIENTS clients calling for LOAD_MS."""
    lines = client(env, "-p", pid, "load", LOAD_MS, clients, case)
    made = next(w for w in lines if w[0] == "calls")
    cpu = next(int(w[2]) / 1000 / int(made[1]) for w in lines if w[0] == "cpu")
    return float(made[3]), cpu


def connect(env):
    return Gio.DBusConnection.new_for_address_sync(
        env["DBUS_SYSTEM_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def owner_pid(conn, name):
    """The pid of NAME's owner, or None while it has none."""
    try:
        return conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), None,
                              Gio.DBusCallFlags.NONE, 1000, None).unpack()[0]
    except GLib.Error:
        return None


def require_running(procs):
    """Raises unless every (name, Popen) still runs: a figure from its pid would be another process's."""
    for name, proc in procs:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} (pid {proc.pid}) exited mid-run with status {proc.returncode}; "
                               "no figure of it is reported")


def memory_kb(name, proc):
    """{"Rss", "Pss", "Anonymous"} in kB of a process that still runs."""
    require_running([(name, proc)])
    text = Path(f"/proc/{proc.pid}/smaps_rollup").read_text()
    return {key: int(re.search(rf"^{key}:\s+(\d+) kB", text, re.M).group(1)) for key in ("Rss", "Pss", "Anonymous")}


class Services:
    """The daemon, the reference and the reference with the tracking stats, running on the bus."""

    def __init__(self, env, work, root):
        self.conn = connect(env)
        self.procs = {}
        self.start([STUBS], env, work / "stubs.log", MANAGER_NAME)
        self.daemon = self.start([DAEMON], env, work / "daemon.log", NAME)
        self.reference = self.start([REFERENCE, REFERENCE_NAME], env, work / "reference.log", REFERENCE_NAME)
        self.tracking = self.start([REFERENCE, TRACKING_NAME, root], env, work / "tracking.log", TRACKING_NAME)

    def start(self, argv, env, log, name):
        with open(log, "w") as err:
            proc = subprocess.Popen(list(map(str, argv)), env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
        self.procs[name] = proc
        deadline = time.monotonic() + 10
        while owner_pid(self.conn, name) != proc.pid:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{argv[0]} did not take {name}: {log.read_text()}")
            time.sleep(0.01)
        return proc

    def check(self):
        """Raises when a service has exited or its name has gone to another process (one the bus started)."""
        require_running(self.procs.items())
        for name, proc in self.procs.items():
            if owner_pid(self.conn, name) != proc.pid:
                raise RuntimeError(f"{name} is no longer owned by pid {proc.pid}; no figure of it is reported")

    def stop(self):
        for proc in self.procs.values():
            proc.terminate()
            proc.wait(timeout=10)
        self.conn.close_sync(None)


def syscalls_per_call(env, proc, case):
    """{group: calls per call of CASE} of the process's file-system calls, or None without strace."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile(suffix=".strace") as out:
        tracer = subprocess.Popen(["strace", "-f", "-c", "-U", "name,calls", "-o", out.name, "-p", str(proc.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(1)  # attached to every thread by then
        client(env, "calls", SYSCALL_CALLS, case)
        tracer.terminate()
        tracer.wait()
        text = Path(out.name).read_text()
    counts = {m.group(1): int(m.group(2)) for m in re.finditer(r"^\s*(\w+)\s+(\d+)\s*$", text, re.M)}
    return {group: sum(counts.get(n, 0) for n in names) / SYSCALL_CALLS for group, names in SYSCALLS.items()}


def instructions_to_name(env, argv, name, work):
    """Instructions from exec to NAME owned, counted by callgrind, or None without valgrind."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
        return None
    conn = connect(env)
    out = work / "callgrind.out"
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *map(str, argv)],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        # valgrind runs the program in its own process: the pid is the program's.
        while owner_pid(conn, name) != proc.pid:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{argv[0]} under callgrind did not take {name}")
            time.sleep(0.005)
        # The dump counts what ran up to now; the idle loop adds next to nothing before it.
        subprocess.run(["callgrind_control", "--dump", str(proc.pid)], check=True, capture_output=True)
    finally:
        proc.terminate()
        proc.wait()
        conn.close_sync(None)
    dumps = sorted(work.glob("callgrind.out.*"))
    total = int(re.search(r"^(?:summary|totals): (\d+)", dumps[0].read_text(), re.M).group(1))
    for path in work.glob("callgrind.out*"):
        path.unlink()
    return total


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
        self.notes = []

    def add(self, label, against, values, references, unit, digits=1):
        """One row from per-round pairs; a value that is a string (an error) stands for the row."""
        errors = [v for v in values + references if isinstance(v, str)]
        if errors:
            self.note(label, "n/a: " + errors[0].removeprefix("org.freedesktop.DBus.Error."))
            return

        def ratio(v, r):
            return v / r if r else 1.0 if v == r else float("inf")

        ratios = sorted(ratio(v, r) for v, r in zip(values, references))
        spread = f"{ratios[0]:.2f}-{ratios[-1]:.2f}" if len(ratios) > 1 else ""
        self.rows.append((label, against, f"{statistics.median(values):.{digits}f} {unit}".strip(),
                          f"{statistics.median(references):.{digits}f} {unit}".strip(), spread,
                          f"{statistics.median(ratios):.2f}"))

    def note(self, label, text):
        self.notes.append(f"{label}: {text}")

    def print(self):
        head = ("figure", "against", "measured", "reference", "spread", "ratio")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(len(head))]
        for row in [head] + self.rows:
            print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        if self.notes:
            print()
        for note in self.notes:
            print(note)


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


def alternate(items, i):
    """ITEMS in their order in even rounds, reversed in odd ones."""
    return list(items) if i % 2 == 0 else list(reversed(items))


def measure_starts(table, env, work):
    d, r = NAME, REFERENCE_NAME
    argvs = {d: [DAEMON], r: [REFERENCE, r]}
    counts = {d: [], r: []}
    for i in range(INSTRUCTION_STARTS):
        for name in alternate((d, r), i):
            counts[name].append(instructions_to_name(env, argvs[name], name, work))
    if None in counts[d]:
        table.note("exec to name owned, instructions", "valgrind not found")
    else:
        table.add("exec to name owned, instructions", "reference", [n / 1e6 for n in counts[d]],
                  [n / 1e6 for n in counts[r]], "M", digits=2)
    starts = {d: [], r: []}
    for i in range(STARTS):
        for name in alternate((d, r), i):
            starts[name].append(int(client(env, "start", name, *argvs[name])[0][1]) / 1000)
    table.add("exec to name owned, wall time", "reference", starts[d], starts[r], "us")
    activations = {d: [], r: []}
    for words in client(env, "activate", STARTS, d, r):
        activations[words[1]].append(int(words[2]) / 1000)
    table.add("first call, bus-activated", "reference", activations[d], activations[r], "us")


def measure_memory(table, env, services):
    """Memory after start and after warm-up; the daemon's growth over READS reads once its heap has settled."""
    d, r = NAME, REFERENCE_NAME
    procs = {d: services.daemon, r: services.reference}
    start = {name: memory_kb(name, proc) for name, proc in procs.items()}
    for name in procs:
        calls(env, WARM_UP, [f"{name}:getall"])
    warm = {name: memory_kb(name, proc) for name, proc in procs.items()}
    # The first rounds of many clients at once grow the allocator's pools, in the reference too.
    for _ in range(SETTLE_LOADS):
        client(env, "load", 1000, 16, f"{d}:getall")
    settled = memory_kb(d, services.daemon)
    made = 0
    while made < READS:
        made += int(client(env, "load", 1000, 16, f"{d}:getall")[0][1])
    grown = memory_kb(d, services.daemon)
    for label, key in (("resident memory after start", "Rss"), ("proportional memory after start", "Pss")):
        table.add(label, "reference", [start[d][key] / 1024], [start[r][key] / 1024], "MB", digits=2)
    table.add(f"resident memory after {WARM_UP:,} reads", "reference", [warm[d]["Rss"] / 1024],
              [warm[r]["Rss"] / 1024], "MB", digits=2)
    table.add(f"memory growth per {READS:,} reads", f"limit {GROWTH_LIMIT_KB} kB",
              [(grown["Anonymous"] - settled["Anonymous"]) * READS / made], [GROWTH_LIMIT_KB], "kB", digits=0)


def measure_rounds(table, env, services, sandbox):
    d, r, t = NAME, REFERENCE_NAME, TRACKING_NAME
    procs = {d: services.daemon, r: services.reference, t: services.tracking}
    write = f"write:{sandbox.etc}"
    rounds = []
    for i in range(ROUNDS):
        print(f"round {i + 1} of {ROUNDS}", file=sys.stderr)
        rnd = {"latency": calls(env, LATENCY_STEPS, [f"{d}:ping", f"{d}:get", f"{d}:getall",
                                                     f"{d}:set-locale-same", f"{r}:get", f"{r}:getall"]),
               "writes": calls(env, WRITE_STEPS, [f"{d}:set-locale", f"{d}:getall", f"{d}:set-x11",
                                                  f"{d}:set-x11-convert", f"{d}:set-x11-user", f"{r}:set-locale",
                                                  f"{MANAGER_NAME}:set-environment", write], user=NOBODY),
               "crowd": {}, "rate": {}, "cpu": {}}
        for crowded in alternate((False, True), i):
            with sandbox.crowded_etc() if crowded else contextlib.nullcontext():
                if not crowded:
                    entries = len(os.listdir(sandbox.etc))
                rnd["crowd"][crowded] = calls(env, WRITE_STEPS, [f"{d}:set-locale", write])
        for clients in LOAD_CLIENTS:
            for name in alternate((d, r, t), i):
                rnd["rate"][name, clients], rnd["cpu"][name, clients] = load(env, clients, f"{name}:getall",
                                                                             procs[name].pid)
        services.check()
        rounds.append(rnd)

    def column(part, key):
        return [rnd[part][key] for rnd in rounds]

    def sums(*columns):
        """Per round the sum of the columns' values, or the first error."""
        return [next((v for v in parts if isinstance(v, str)), None) or sum(parts) for parts in zip(*columns)]

    getall, ping = column("latency", f"{d}:getall"), column("latency", f"{d}:ping")
    table.add("GetAll p50", "Ping, same daemon", getall, ping, "us")
    table.add("GetAll p50", "reference GetAll", getall, column("latency", f"{r}:getall"), "us")
    table.add("Get Locale p50", "Ping, same daemon", column("latency", f"{d}:get"), ping, "us")
    table.add("Get Locale p50", "reference Get", column("latency", f"{d}:get"), column("latency", f"{r}:get"),
              "us")
    table.add("SetLocale, changes nothing", "GetAll, same run", column("latency", f"{d}:set-locale-same"), getall,
              "us")
    for against, other in (("", t), (" against bare GDBus", r)):
        for n in LOAD_CLIENTS:
            clients = f"{n} client{'s' if n > 1 else ''}"
            reference = "reference + tracking" if other == t else "reference"
            table.add(f"GetAll/s{against}, {clients}", reference,
                      *([x / 1000 for x in column("rate", (who, n))] for who in (d, other)), "k/s")
            table.add(f"CPU per GetAll{against}, {clients}", reference, column("cpu", (d, n)),
                      column("cpu", (other, n)), "us", digits=2)

    set_locale, write_getall = column("writes", f"{d}:set-locale"), column("writes", f"{d}:getall")
    floor = sums(column("writes", write), column("writes", f"{MANAGER_NAME}:set-environment"),
                 column("writes", f"{r}:set-locale"))
    table.add("SetLocale, writes", "GetAll", set_locale, write_getall, "us")
    table.add("SetLocale, writes", "durable write + manager call + reference SetLocale and signal", set_locale,
              floor, "us")
    # The file system's own share: a rename and sync in a larger directory cost it more too.
    for label, case in (("SetLocale", f"{d}:set-locale"), ("durable write", write)):
        table.add(f"{label} with {ETC_ENTRIES} entries in /etc", f"the same with {entries} entries",
                  [c[case] for c in column("crowd", True)], [c[case] for c in column("crowd", False)], "us")
    set_x11 = column("writes", f"{d}:set-x11")
    table.add("SetX11Keyboard, writes", "GetAll", set_x11, write_getall, "us")
    table.add("SetX11Keyboard, converts", "the same without conversion", column("writes", f"{d}:set-x11-convert"),
              set_x11, "us")
    table.add("SetX11Keyboard, caller not root", "the same as root", column("writes", f"{d}:set-x11-user"),
              set_x11, "us")
    # Else "converts" measured a conversion that found nothing.
    if not re.search(r"^KEYMAP=(us|uk)$", (sandbox.etc / "vconsole.conf").read_text(), re.M):
        table.note("SetX11Keyboard, converts", "the console keymap did not follow: the row measures no conversion")


def measure_syscalls(table, env, services, sandbox):
    d, t = NAME, TRACKING_NAME
    touch = f"getall-touch:{sandbox.etc}/locale.conf"
    counts = {
        "GetAll, files unchanged": (syscalls_per_call(env, services.daemon, f"{d}:getall"),
                                    syscalls_per_call(env, services.tracking, f"{t}:getall")),
        "GetAll, one file changed": (syscalls_per_call(env, services.daemon, f"{d}:{touch}"),
                                     syscalls_per_call(env, services.tracking, f"{t}:{touch}")),
    }
    same = syscalls_per_call(env, services.daemon, f"{d}:set-locale-same")
    services.check()
    if same is None:
        table.note("stat and open calls per call", "strace not found")
        return
    for group in SYSCALLS:
        for label, (daemon, tracking) in counts.items():
            table.add(f"{group} calls per {label}", "reference + tracking", [daemon[group]], [tracking[group]],
                      "", digits=2)
        table.add(f"{group} calls per SetLocale, changes nothing", "GetAll, files unchanged", [same[group]],
                  [counts["GetAll, files unchanged"][0][group]], "", digits=2)


def measure_flood(table, env, services):
    flooded, idle = flood_reads(env, services.conn)
    services.check()
    table.add("GetAll p99 during a pre-auth flood", "idle GetAll p50", [flooded], [idle], "us")


def measure_compiles(table):
    compiles = {"xkb-compile-loaded": [], "xkb-compile-linked": []}
    for i in range(ROUNDS):
        for program in alternate(sorted(compiles), i):
            compiles[program].append(compile_time(program))
    table.add("keymap compile check", "libxkbcommon linked", compiles["xkb-compile-loaded"],
              compiles["xkb-compile-linked"], "us")


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def run(work):
    sandbox = Sandbox(work)
    bus, env = start_bus(work, sandbox.env)
    table = Table()
    load_before = load_average()
    try:
        measure_starts(table, env, work)
        services = Services(env, work, sandbox.root)
        try:
            measure_memory(table, env, services)
            measure_rounds(table, env, services, sandbox)
            measure_syscalls(table, env, services, sandbox)
            measure_flood(table, env, services)
            services.check()
        finally:
            services.stop()
        measure_compiles(table)
    finally:
        bus.terminate()
        bus.wait()
    # A row that measured a refusal would measure the wrong thing.
    failures = [line for line in (work / "daemon.log").read_text().splitlines() if "Failed" in line]
    table.note("daemon log", f"{len(failures)} failures" + (f", first: {failures[0]}" if failures else ""))

    print(f"velkor-vernad against a bare GDBus service, {os.cpu_count()} cores, load average {load_before} "
          f"before and {load_average()} after; {ROUNDS} rounds (throughput and CPU: {LOAD_MS / 1000:.1f} s "
          f"per service and round; wall-time starts: {STARTS} each; instructions: {INSTRUCTION_STARTS} starts "
          f"each; memory: one sample; syscalls: {SYSCALL_CALLS} calls)\n")
    table.print()


def main():
    # A run stopped with SIGTERM still stops its services and its bus, and removes its work directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("scripts/bench: stopped"))
    work = Path(tempfile.mkdtemp(prefix="vernad-bench-"))
    try:
        run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
