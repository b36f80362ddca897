# SPDX-License-Identifier: LGPL-2.1-or-later
"""Load test: many clients on a private bus against one daemon, with its files changing under it.

Each client is a bus connection making calls one after the other: GetAll, Get, SetLocale as root, the
keyboard methods, and the same as uid 65534, judged by a polkit mock that answers after a delay.
Meanwhile the three files are replaced again and again with other known contents. Prints the calls by
outcome, the daemon's resident memory, and the read latency with and without a pending polkit query.
Exit status 1 on any lost, unexpected or inconsistent reply, or when memory grew by more than 1 MiB.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter, defaultdict
from itertools import product
from pathlib import Path

from gi.repository import Gio, GLib

REPO = Path(__file__).resolve().parents[1]

BUS_NAME = "org.ondrel.locale1"
OBJECT_PATH = "/org/ondrel/locale1"
INTERFACE = "org.ondrel.locale1"
PROPERTIES = "org.freedesktop.DBus.Properties"
POLKIT_NAME = "org.freedesktop.PolicyKit1"
POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority"
MANAGER_NAME = "org.ondrel.velkor1"
MANAGER_PATH = "/org/ondrel/velkor1"
MANAGER_IFACE = "org.ondrel.velkor1.Manager"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
NOBODY = 65534
CALL_TIMEOUT_MS = 60000
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
NOT_SUPPORTED = "org.freedesktop.DBus.Error.NotSupported"
FAILED = "org.freedesktop.DBus.Error.Failed"
# A write the mutator's replacement came between: the daemon keeps the other writer's edit and, where
# it cannot make its own again on top, refuses the call with this.
CHANGED_MEANWHILE = "The file was changed by another program meanwhile"
# One uid may hold only a few authorization checks at once; nobody's many clients go past that.
TOO_MANY_PENDING = "Too many pending authorization requests"
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")

# Every content a file ever gets, from the mutator or from a method call. A reply must match one.
# The locales are copies of C.UTF-8 under LOCPATH, which is all the daemon asks of an installed one.
LOCALES = ("de_DE.UTF-8", "en_GB.UTF-8", "fr_FR.UTF-8")
STAND_IN_LOCALE_DATA = "/usr/lib/locale/C.utf8"
# (LANG, LC_TIME); an LC_TIME equal to LANG is pruned away.
LOCALE_STATES = list(product(LOCALES, LOCALES))
KEYMAPS = ("us", "de-latin1", "fr")
VC_STATES = [(k, t) for k in KEYMAPS for t in ("", "us") if k != t]
X11_STATES = [("us", "pc105", "", ""), ("de", "pc105", "nodeadkeys", ""), ("fr", "", "", "grp:alt_shift_toggle"),
              ("", "", "", "")]
# What the mutator writes: the same, and no file at all (all empty for X11).
LOCALE_FILES = LOCALE_STATES + [None]
VC_FILES = VC_STATES + [None]
X11_FILES = X11_STATES


def locale_property(state):
    """The assignments in the file; without one, the daemon's own environment, which has none."""
    if state is None:
        return []
    lang, lc_time = state
    return [f"LANG={lang}"] + ([f"LC_TIME={lc_time}"] if lc_time != lang else [])


LOCALE_VALUES = {tuple(locale_property(s)) for s in LOCALE_FILES}
VC_VALUES = {s or ("", "") for s in VC_FILES}
X11_VALUES = set(X11_FILES)
PROPERTY_VALUES = {
    "Locale": LOCALE_VALUES,
    "VConsoleKeymap": {k for k, _ in VC_VALUES},
    "VConsoleKeymapToggle": {t for _, t in VC_VALUES},
    "X11Layout": {s[0] for s in X11_VALUES},
    "X11Model": {s[1] for s in X11_VALUES},
    "X11Variant": {s[2] for s in X11_VALUES},
    "X11Options": {s[3] for s in X11_VALUES},
}


def consistent(method, args, value):
    """True when a reply could come from file contents that existed."""
    if method == "Get":
        v = value.unpack()[0]
        return (tuple(v) if isinstance(v, list) else v) in PROPERTY_VALUES[args[1]]
    if method == "GetAll":
        p = value.unpack()[0]
        return (tuple(p["Locale"]) in LOCALE_VALUES
                and (p["VConsoleKeymap"], p["VConsoleKeymapToggle"]) in VC_VALUES
                and (p["X11Layout"], p["X11Model"], p["X11Variant"], p["X11Options"]) in X11_VALUES)
    return True


# Worker side: one process per group of clients, all of one uid, driven by one main loop.

# Share of each call in the mix; a keyboard method the daemon does not offer leaves its share to the others.
CALL_SHARES = {"GetAll": 25, "Get": 45, "SetLocale": 15, "SetVConsoleKeyboard": 8, "SetX11Keyboard": 7}
KEYBOARD_METHODS = ("SetVConsoleKeyboard", "SetX11Keyboard")


def pick_call(rng, role, methods):
    """(interface, method, signature, args, outcomes that count as expected)."""
    method = rng.choices(methods, [CALL_SHARES[m] for m in methods])[0]
    if method == "GetAll":
        return PROPERTIES, method, "(s)", (INTERFACE,), {"ok"}
    if method == "Get":
        return PROPERTIES, method, "(ss)", (INTERFACE, rng.choice(sorted(PROPERTY_VALUES))), {"ok"}
    if method == "SetLocale":
        lang, lc_time = rng.choice(LOCALE_STATES)
        return (INTERFACE, method, "(asb)", ([f"LANG={lang}", f"LC_TIME={lc_time}"], False),
                {"ok", CHANGED_MEANWHILE} if role == "root" else {"ok", CHANGED_MEANWHILE, TOO_MANY_PENDING})
    # polkit grants set-locale but refuses set-keyboard; an unchanged request is answered without asking.
    expected = ({"ok", CHANGED_MEANWHILE} if role == "root" else
                {"ok", ACCESS_DENIED, CHANGED_MEANWHILE, TOO_MANY_PENDING})
    # Half of them convert to the other group too; the model map keeps that within the known contents.
    convert = rng.random() < 0.5
    if method == "SetVConsoleKeyboard":
        return INTERFACE, method, "(ssbb)", (*rng.choice(VC_STATES), convert, False), expected
    return INTERFACE, method, "(ssssbb)", (*rng.choice(X11_STATES), convert, False), expected


class Client:
    def __init__(self, worker, conn, rng):
        self.worker = worker
        self.conn = conn
        self.rng = rng
        self.left = worker.calls

    def next(self):
        if self.left == 0:
            self.worker.client_done()
            return
        self.left -= 1
        iface, method, signature, args, expected = pick_call(self.rng, self.worker.role, self.worker.methods)
        started = time.monotonic()
        self.conn.call(BUS_NAME, OBJECT_PATH, iface, method, GLib.Variant(signature, args), None,
                       Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None, self.on_reply,
                       (method, args, expected, started))

    def on_reply(self, conn, result, data):
        method, args, expected, started = data
        try:
            reply = conn.call_finish(result)
            outcome = "ok"
            if not consistent(method, args, reply):
                self.worker.inconsistent.append(f"{method}{args}: {reply.print_(False)}")
        except GLib.Error as e:
            if e.matches(Gio.io_error_quark(), Gio.IOErrorEnum.TIMED_OUT):
                outcome = "lost"
            else:
                outcome = Gio.DBusError.get_remote_error(e) or f"local error: {e.message}"
                for text in (CHANGED_MEANWHILE, TOO_MANY_PENDING):
                    if outcome == FAILED and e.message.endswith(text):
                        outcome = text
        self.worker.record(method, outcome, outcome in expected, time.monotonic() - started)
        self.next()


class Worker:
    def __init__(self, cfg):
        self.role = cfg["role"]
        self.calls = cfg["calls"]
        self.methods = cfg["methods"]
        self.outcomes = Counter()
        self.latency = defaultdict(list)
        self.inconsistent = []
        self.loop = GLib.MainLoop()
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        rng = random.Random(cfg["seed"])
        self.clients = [Client(self, Gio.DBusConnection.new_for_address_sync(cfg["address"], flags, None, None),
                               random.Random(rng.random())) for _ in range(cfg["clients"])]
        self.running = len(self.clients)

    def record(self, method, outcome, expected, seconds):
        self.outcomes[f"{method}|{outcome}|{int(expected)}"] += 1
        self.latency[method].append(seconds)

    def client_done(self):
        self.running -= 1
        if self.running == 0:
            self.loop.quit()

    def run(self):
        for c in self.clients:
            c.next()
        if self.clients:
            self.loop.run()
        json.dump({"role": self.role, "outcomes": self.outcomes, "latency": self.latency,
                   "inconsistent": self.inconsistent[:20], "n_inconsistent": len(self.inconsistent)}, sys.stdout)


# Driver side.

class Bus:
    def __init__(self, address):
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def call(self, dest, path, iface, method, signature=None, *args):
        params = GLib.Variant(signature, args) if signature else None
        reply = self.conn.call_sync(dest, path, iface, method, params, None, Gio.DBusCallFlags.NONE,
                                    CALL_TIMEOUT_MS, None)
        return reply.unpack() if reply is not None else None

    def mock(self, name, path, method, signature=None, *args):
        return self.call(name, path, MOCK_IFACE, method, signature, *args)

    def owner_pid(self, name):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", "(s)", name)[0]
        except GLib.Error:
            return None

    def get(self, prop):
        return self.call(BUS_NAME, OBJECT_PATH, PROPERTIES, "Get", "(ss)", INTERFACE, prop)[0]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.02)


def write_atomic(path, text):
    tmp = path.with_name(f".{path.name}.load")
    tmp.write_text(text)
    os.rename(tmp, path)


class Sandbox:
    def __init__(self, work):
        self.root = work / "root"
        self.etc = self.root / "etc"
        (self.etc / "X11/xorg.conf.d").mkdir(parents=True)
        self.locale_conf = self.etc / "locale.conf"
        self.vconsole_conf = self.etc / "vconsole.conf"
        self.x11_conf = self.etc / "X11/xorg.conf.d/00-keyboard.conf"
        self.locpath = work / "locales"
        for name in LOCALES:
            shutil.copytree(STAND_IN_LOCALE_DATA, self.locpath / name.replace("UTF-8", "utf8"))
        keymaps = self.root / "usr/share/keymaps/i386/qwerty"
        keymaps.mkdir(parents=True)
        for name in KEYMAPS:
            (keymaps / f"{name}.map").write_text("")
        maps = self.root / "usr/share/velkor"
        maps.mkdir(parents=True)
        self.model_map = maps / "kbd-model-map"
        self.model_map.write_text("".join(f"{keymap}\t" + "\t".join(v or "-" for v in x11) + "\n"
                                          for keymap, x11 in zip(KEYMAPS, X11_STATES)))
        self.fallback_map = maps / "language-fallback-map"
        self.fallback_map.write_text("")
        self.write_locale(LOCALE_STATES[0])
        self.write_vconsole(VC_STATES[0])
        self.write_x11(X11_STATES[0])

    def write_locale(self, state):
        if state is None:
            self.locale_conf.unlink(missing_ok=True)
            return
        write_atomic(self.locale_conf, "".join(f"{a}\n" for a in locale_property(state)))

    def write_vconsole(self, state):
        if state is None:
            self.vconsole_conf.unlink(missing_ok=True)
            return
        keymap, toggle = state
        write_atomic(self.vconsole_conf, f"KEYMAP={keymap}\n" + (f"KEYMAP_TOGGLE={toggle}\n" if toggle else ""))

    def write_x11(self, state):
        if not any(state):
            self.x11_conf.unlink(missing_ok=True)
            return
        options = "".join(f'    Option "{k}" "{v}"\n'
                          for k, v in zip(("XkbLayout", "XkbModel", "XkbVariant", "XkbOptions"), state) if v)
        write_atomic(self.x11_conf, f'Section "InputClass"\n    Identifier "system-keyboard"\n{options}EndSection\n')


class Mutator(threading.Thread):
    """Replaces one of the files with another known content every few milliseconds."""

    def __init__(self, sandbox, period):
        super().__init__(daemon=True)
        self.sandbox = sandbox
        self.period = period
        self.stopped = threading.Event()
        self.writes = 0

    def stop(self):
        self.stopped.set()
        self.join()

    def run(self):
        rng = random.Random(1)
        writers = [(self.sandbox.write_locale, LOCALE_FILES), (self.sandbox.write_vconsole, VC_FILES),
                   (self.sandbox.write_x11, X11_FILES)]
        while not self.stopped.wait(self.period):
            write, states = rng.choice(writers)
            write(rng.choice(states))
            self.writes += 1


class Releaser(threading.Thread):
    """Makes the polkit mock answer the queries it holds every `delay` seconds."""

    def __init__(self, address, delay):
        super().__init__(daemon=True)
        self.bus = Bus(address)
        self.delay = delay
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.wait(self.delay):
            self.bus.mock(POLKIT_NAME, POLKIT_PATH, "ReleaseHangingCalls")

    def stop(self):
        self.stopped.set()
        self.join()


def vm_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def run_workers(script, address, clients, calls, methods, seed, per_worker=8):
    """Starts the clients in worker processes running script, a quarter of them as uid 65534; returns their
    reports."""
    n_nobody = clients // 4
    groups = []
    for role, n in (("root", clients - n_nobody), ("nobody", n_nobody)):
        while n > 0:
            groups.append((role, min(per_worker, n)))
            n -= groups[-1][1]
    procs = []
    for i, (role, n) in enumerate(groups):
        cfg = {"address": address, "role": role, "clients": n, "calls": calls, "methods": methods,
               "seed": seed * 1000 + i}
        argv = ["/usr/bin/python3", "-I", str(script), "--worker", json.dumps(cfg)]
        if role == "nobody":
            argv = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *argv]
        procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, cwd="/"))
    reports = []
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            raise SystemExit(f"a worker failed with status {p.returncode}")
        reports.append(json.loads(out))
    return reports


def percentile_ms(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return 1000 * values[min(len(values) - 1, int(q * len(values)))]


def read_p50_ms(bus, n):
    times = []
    for _ in range(n):
        started = time.monotonic()
        bus.get("Locale")
        times.append(time.monotonic() - started)
    return statistics.median(times) * 1000


def start_mocks(bus, procs):
    """polkitd, which holds every query until released and grants only set-locale, and the manager."""
    import dbusmock

    polkit, _ = dbusmock.DBusTestCase.spawn_server_template("polkitd", {}, stdout=subprocess.DEVNULL,
                                                             system_bus=True)
    procs.append(polkit)
    bus.mock(POLKIT_NAME, POLKIT_PATH, "AddMethod", "(sssss)", "org.freedesktop.PolicyKit1.Authority",
             "CancelCheckAuthorization", "s", "", "")
    bus.mock(POLKIT_NAME, POLKIT_PATH, "SetAllowed", "(as)", ["org.ondrel.locale1.set-locale"])
    bus.mock(POLKIT_NAME, POLKIT_PATH, "SimulateHang", "(b)", True)

    manager = dbusmock.DBusTestCase.spawn_server(MANAGER_NAME, MANAGER_PATH, MANAGER_IFACE, system_bus=True,
                                                 stdout=subprocess.DEVNULL)
    procs.append(manager)
    for method, in_sig, out_sig, code in (
            ("RestartUnit", "ss", "o", "ret = dbus.ObjectPath('/org/ondrel/velkor1/job/1')"),
            ("UnsetAndSetEnvironment", "asas", "", "")):
        bus.mock(MANAGER_NAME, MANAGER_PATH, "AddMethod", "(sssss)", MANAGER_IFACE, method, in_sig, out_sig, code)


def start_daemon(binary, address, sandbox, log_path, bus, procs):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DBUS_SYSTEM_BUS_ADDRESS": address,
           "VELKOR_ROOT": str(sandbox.root), "LOCPATH": str(sandbox.locpath),
           "VELKOR_KBD_MODEL_MAP": str(sandbox.model_map),
           "VELKOR_LANGUAGE_FALLBACK_MAP": str(sandbox.fallback_map), "G_DEBUG": "fatal-criticals"}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    with open(log_path, "w") as err:
        daemon = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stderr=err)
    procs.append(daemon)
    wait_until(lambda: bus.owner_pid(BUS_NAME) == daemon.pid, 10, f"{BUS_NAME} to be owned")
    return daemon


def method_built(bus, method):
    """Whether an unchanged request succeeds rather than answering NotSupported."""
    args = VC_STATES[0] if method == "SetVConsoleKeyboard" else X11_STATES[0]
    signature = "(ssbb)" if method == "SetVConsoleKeyboard" else "(ssssbb)"
    try:
        bus.call(BUS_NAME, OBJECT_PATH, INTERFACE, method, signature, *args, False, False)
        return True
    except GLib.Error as e:
        if Gio.DBusError.get_remote_error(e) != NOT_SUPPORTED:
            raise
        return False


def read_p50_while_pending(bus, procs):
    """Get p50 while an unprivileged SetLocale waits for polkit; None when the call did not stay pending
    or did not succeed once released."""
    current = bus.get("Locale")
    lang = next(name for name in LOCALES if f"LANG={name}" not in current)
    pending = subprocess.Popen(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "gdbus", "call", "--system",
         "--dest", BUS_NAME, "--object-path", OBJECT_PATH, "--method", f"{INTERFACE}.SetLocale",
         f"['LANG={lang}']", "false"], stdout=subprocess.DEVNULL)
    procs.append(pending)
    wait_until(lambda: bus.mock(POLKIT_NAME, POLKIT_PATH, "HaveHangingCalls")[0], 10, "the polkit query")
    p50 = read_p50_ms(bus, 500)
    still_pending = bus.mock(POLKIT_NAME, POLKIT_PATH, "HaveHangingCalls")[0]
    bus.mock(POLKIT_NAME, POLKIT_PATH, "ReleaseHangingCalls")
    return p50 if pending.wait(timeout=30) == 0 and still_pending else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--calls", type=int, default=1000, help="calls per client")
    ap.add_argument("--polkit-delay-ms", type=int, default=20)
    ap.add_argument("--mutate-ms", type=float, default=2.0, help="time between two file replacements")
    ap.add_argument("--daemon", default=os.environ.get("VELKOR_VERNAD",
                                                        str(REPO / "build/src/locale/velkor-vernad")))
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        Worker(json.loads(args.worker)).run()
        return 0
    if os.geteuid() != 0:
        raise SystemExit("scripts/load needs root: a quarter of the clients run as uid 65534")

    sys.path.insert(0, str(REPO / "tests/integration"))
    import privatebus

    work = Path(tempfile.mkdtemp(prefix="vernad-load-"))
    os.chmod(work, 0o755)
    procs = []
    threads = []
    try:
        # The clients as uid 65534 may not be able to enter the clone: they run a copy from here.
        worker_script = work / "load.py"
        shutil.copy(__file__, worker_script)
        worker_script.chmod(0o644)
        (work / "bus").mkdir()
        bus_proc, address = privatebus.start(str(work / "bus"))
        procs.append(bus_proc)
        # dbusmock and gdbus find the bus here.
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
        bus = Bus(address)
        start_mocks(bus, procs)
        sandbox = Sandbox(work)
        log_path = work / "daemon.log"
        daemon = start_daemon(args.daemon, address, sandbox, log_path, bus, procs)
        methods = [m for m in CALL_SHARES if m not in KEYBOARD_METHODS or method_built(bus, m)]

        releaser = Releaser(address, args.polkit_delay_ms / 1000)
        mutator = Mutator(sandbox, args.mutate_ms / 1000)
        for t in (releaser, mutator):
            t.start()
            threads.append(t)
        warm_up = run_workers(worker_script, address, 8, 125, methods, seed=1)
        rss_warm = vm_rss_kib(daemon.pid)
        started = time.monotonic()
        reports = run_workers(worker_script, address, args.clients, args.calls, methods, seed=2)
        elapsed = time.monotonic() - started
        rss_end = vm_rss_kib(daemon.pid)
        while threads:
            threads.pop().stop()

        idle_p50 = read_p50_ms(bus, 500)
        pending_p50 = read_p50_while_pending(bus, procs)

        daemon.send_signal(signal.SIGTERM)
        exit_code = daemon.wait(timeout=30)
        return report(args, methods, warm_up, reports, elapsed, mutator.writes, rss_warm, rss_end, idle_p50,
                      pending_p50, exit_code, log_path.read_text(errors="replace"))
    finally:
        # Before the sandbox and the mocks they use go away.
        while threads:
            threads.pop().stop()
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


def report(args, methods, warm_up, reports, elapsed, writes, rss_warm, rss_end, idle_p50, pending_p50,
           exit_code, daemon_log):
    rows = defaultdict(Counter)
    latency = defaultdict(list)
    unexpected = Counter()
    inconsistent = []
    n_inconsistent = 0
    for r in warm_up + reports:
        n_inconsistent += r["n_inconsistent"]
        inconsistent += r["inconsistent"]
    for r in reports:
        for key, n in r["outcomes"].items():
            method, outcome, expected = key.split("|")
            row = rows[(method, r["role"])]
            row["calls"] += n
            if outcome == "lost":
                row["lost"] += n
            elif expected != "1":
                row["unexpected"] += n
                unexpected[f"{method} as {r['role']}: {outcome}"] += n
            else:
                row["ok" if outcome == "ok" else "refused"] += n
        for method, values in r["latency"].items():
            latency[(method, r["role"])] += values
    total = sum(row["calls"] for row in rows.values())

    print(f"{args.clients} clients x {args.calls} calls = {total} calls in {elapsed:.1f} s "
          f"({total / elapsed:.0f}/s), after {8 * 125} warm-up calls; polkit answers within "
          f"{args.polkit_delay_ms} ms; files replaced {writes} times")
    for m in KEYBOARD_METHODS:
        if m not in methods:
            print(f"{m} answers NotSupported here: left out of the mix")
    print(f"{'call':<20} {'as':<7} {'calls':>7} {'ok':>7} {'refused':>7} {'unexpected':>10} {'lost':>5} "
          f"{'p50 ms':>7} {'p99 ms':>7}")
    for (method, role), row in sorted(rows.items()):
        values = latency[(method, role)]
        print(f"{method:<20} {role:<7} {row['calls']:>7} {row['ok']:>7} {row['refused']:>7} "
              f"{row['unexpected']:>10} {row['lost']:>5} {percentile_ms(values, 0.5):>7.2f} "
              f"{percentile_ms(values, 0.99):>7.2f}")
    for what, n in unexpected.most_common():
        print(f"  unexpected: {what} ({n})")
    print(f"inconsistent replies: {n_inconsistent}")
    for line in inconsistent[:5]:
        print(f"  {line}")
    growth = rss_end - rss_warm
    print(f"daemon VmRSS: {rss_warm / 1024:.2f} MiB after the warm-up, {rss_end / 1024:.2f} MiB after the run "
          f"({growth:+d} KiB)")
    if pending_p50 is not None:
        print(f"Get p50: {idle_p50:.3f} ms with no query pending, {pending_p50:.3f} ms while one is pending")
    sanitizer = any(m in daemon_log for m in SANITIZER_MARKERS)
    print(f"daemon exit status {exit_code}{', sanitizer report:' if sanitizer else ''}")
    if sanitizer:
        start = min(i for i in (daemon_log.find(m) for m in SANITIZER_MARKERS) if i >= 0)
        print(daemon_log[start:start + 4000])

    failures = []
    if any(row["lost"] for row in rows.values()):
        failures.append("lost replies")
    if unexpected:
        failures.append("unexpected replies")
    if n_inconsistent:
        failures.append("inconsistent replies")
    if total != args.clients * args.calls:
        failures.append(f"{total} replies for {args.clients * args.calls} calls")
    if growth > 1024:
        failures.append("memory grew by more than 1 MiB")
    if pending_p50 is None:
        failures.append("the held polkit query did not stay pending or did not succeed once released")
    if exit_code != 0 or sanitizer:
        failures.append("daemon exit")
    print("FAILED: " + ", ".join(failures) if failures else "OK")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
