# SPDX-License-Identifier: LGPL-2.1-or-later
"""Harness for the integration tests.

Fixtures: system_bus (private, per session), sandbox (fresh root per test), start_daemon (factory) and
daemon (started with defaults), polkitd and manager (mocks, per test), needs_root, locpath (stand-in
locales), immutable; for vernatool: tool (runs it) and locale1 (a stand-in for the daemon). Helpers that
only some modules need live in modules of their own (x11_keyboard, vernatool_harness), never in a test
module.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import dbusmock
import pytest
from gi.repository import Gio, GLib

import privatebus

REPO = Path(__file__).resolve().parents[2]
DAEMON_BINARY = os.environ.get("VELKOR_VERNAD", str(REPO / "build/src/locale/velkor-vernad"))


def configured_option(name, default):
    """A build option of the daemon under test (e.g. -Dlocale-gen), from its build directory; the
    default when the daemon was not built in one."""
    for build in Path(DAEMON_BINARY).resolve().parents:
        options = build / "meson-info/intro-buildoptions.json"
        if options.exists():
            return next(o["value"] for o in json.loads(options.read_text()) if o["name"] == name)
    return default


def configured_locale_gen():
    """The locale generator the daemon under test was built to run."""
    return configured_option("locale-gen", "/usr/bin/locale-gen")


LOCALE_GEN = configured_locale_gen()
LOCALE_GEN_ARGS = configured_option("locale-gen-args", [])

BUS_NAME = "org.ondrel.locale1"
LOCALE_PATH = "/org/ondrel/locale1"
LOCALE_IFACE = "org.ondrel.locale1"
LOG_PATH = "/org/ondrel/LogControl1"
LOG_IFACE = "org.ondrel.LogControl1"
PROPERTIES_IFACE = "org.freedesktop.DBus.Properties"

POLKIT_NAME = "org.freedesktop.PolicyKit1"
POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority"
POLKIT_IFACE = "org.freedesktop.PolicyKit1.Authority"
MANAGER_NAME = "org.ondrel.velkor1"
MANAGER_PATH = "/org/ondrel/velkor1"
MANAGER_IFACE = "org.ondrel.velkor1.Manager"
MOCK_IFACE = "org.freedesktop.DBus.Mock"

NOBODY = 65534

# Argument signatures, so that callers can pass plain Python values (an empty list included).
SIGNATURES = {
    "SetLocale": "asb",
    "SetVConsoleKeyboard": "ssbb",
    "SetX11Keyboard": "ssssbb",
    "Get": "ss",
    "GetAll": "s",
    "Set": "ssv",
    "Introspect": "",
    "Ping": "",
    "RequestName": "su",
    "AddMethod": "sssss",
    "GetMethodCalls": "s",
    "ClearCalls": "",
    "SetAllowed": "as",
    "SimulateHang": "b",
    "ReleaseHangingCalls": "",
    "HaveHangingCalls": "",
    "CheckAuthorization": "(sa{sv})sa{ss}us",
    "CancelCheckAuthorization": "s",
    "RestartUnit": "ss",
    "UnsetAndSetEnvironment": "asas",
    "EmitSignal": "sssav",
}

CALL_TIMEOUT_MS = 10000

# All that the daemon and vernatool get of our environment: a stray LANG or LC_* would change what
# they read.
PASSED_ON = ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def this_caller():
    """How the daemon's log names a call from this process, made without another uid."""
    comm = Path("/proc/self/comm").read_text().rstrip("\n")
    return f'caller uid={os.getuid()} pid={os.getpid()} comm="{comm}"'


def wait_until(predicate, timeout=5.0, interval=0.02, what=None):
    """Polls predicate until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what or predicate}")
        time.sleep(interval)


class BusError(Exception):
    """An error reply, from an in-process call or from a client running as another user."""

    def __init__(self, name, message):
        super().__init__(f"{name}: {message}")
        self.name = name
        self.message = message


def _guess_variant(value):
    if isinstance(value, GLib.Variant):
        return value
    if isinstance(value, bool):
        return GLib.Variant("b", value)
    if isinstance(value, int):
        return GLib.Variant("i", value)
    if isinstance(value, str):
        return GLib.Variant("s", value)
    if isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
        return GLib.Variant("as", list(value))
    raise TypeError(f"cannot guess a D-Bus type for {value!r}")


def _split_signature(signature):
    """Single complete types of a signature: "sasv" -> ["s", "as", "v"]."""
    out, i = [], 0
    while i < len(signature):
        j, depth = i, 0
        while True:
            c = signature[j]
            j += 1
            if c == "a":
                continue
            depth += {"(": 1, "{": 1, ")": -1, "}": -1}.get(c, 0)
            if depth == 0:
                break
        out.append(signature[i:j])
        i = j
    return out


def build_args(method, args, signature=None):
    if signature is None:
        signature = SIGNATURES[method]
    if signature == "" and not args:
        return None
    if "v" in signature:
        args = [_guess_variant(a) if s == "v" else a for s, a in zip(_split_signature(signature), args)]
    return GLib.Variant(f"({signature})", tuple(args))


# Runs one call as another user; the reply travels back as type-annotated GVariant text.
CLIENT_SOURCE = r"""
import json, sys
from gi.repository import Gio, GLib
address, dest, path, iface, method, args_text, timeout, call_flags = sys.argv[1:]
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
args = GLib.Variant.parse(None, args_text, None, None) if args_text else None
try:
    reply = conn.call_sync(dest, path, iface, method, args, None, Gio.DBusCallFlags(int(call_flags)),
                           int(timeout), None)
    print(json.dumps({"reply": reply.print_(True)}))
except GLib.Error as e:
    name = Gio.DBusError.get_remote_error(e)
    prefix = f"GDBus.Error:{name}: "
    message = e.message[len(prefix):] if e.message.startswith(prefix) else e.message
    print(json.dumps({"error": name, "message": message}))
"""


def remote_error(e):
    """(error name, message as the service sent it) of a GLib.Error from a call."""
    name = Gio.DBusError.get_remote_error(e)
    # strip_remote_error() cannot edit PyGObject's copy of the message.
    prefix = f"GDBus.Error:{name}: "
    message = e.message[len(prefix):] if e.message.startswith(prefix) else e.message
    return name, message


class Bus:
    """A client connection to a private bus, as root (in-process) or as another uid (subprocess)."""

    def __init__(self, address):
        self.address = address
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.signals = []
        self.conn.signal_subscribe(None, PROPERTIES_IFACE, "PropertiesChanged", None, None,
                                   Gio.DBusSignalFlags.NONE, self._on_signal)

    def _on_signal(self, _conn, sender, path, _iface, _member, params):
        iface, changed, invalidated = params.unpack()
        self.signals.append((sender, path, iface, changed, invalidated))

    def pump(self):
        ctx = GLib.MainContext.default()
        while ctx.iteration(False):
            pass

    def call_raw(self, dest, path, iface, method, *args, uid=None, signature=None, timeout_ms=CALL_TIMEOUT_MS,
                 flags=Gio.DBusCallFlags.NONE):
        params = build_args(method, args, signature)
        if uid is None:
            try:
                return self.conn.call_sync(dest, path, iface, method, params, None, flags, timeout_ms, None)
            except GLib.Error as e:
                raise BusError(*remote_error(e)) from None
        proc = subprocess.run(self.client_argv(dest, path, iface, method, params, uid, timeout_ms, flags),
                              capture_output=True, text=True, timeout=timeout_ms / 1000 + 10)
        if proc.returncode != 0:
            raise RuntimeError(f"client as uid {uid} failed: {proc.stderr}")
        result = json.loads(proc.stdout)
        if "error" in result:
            raise BusError(result["error"], result["message"])
        return GLib.Variant.parse(None, result["reply"], None, None)

    def client_argv(self, dest, path, iface, method, params, uid, timeout_ms=CALL_TIMEOUT_MS,
                    flags=Gio.DBusCallFlags.NONE):
        return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                "/usr/bin/python3", "-I", "-c", CLIENT_SOURCE, self.address, dest, path, iface, method,
                params.print_(True) if params is not None else "", str(timeout_ms), str(int(flags))]

    def call(self, dest, path, iface, method, *args, **kwargs):
        reply = self.call_raw(dest, path, iface, method, *args, **kwargs)
        if reply is None:
            return None
        values = reply.unpack()
        if len(values) == 0:
            return None
        return values[0] if len(values) == 1 else values

    def bus_call(self, method, *args, signature=None):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                         *args, signature=signature)

    def name_has_owner(self, name):
        return self.bus_call("NameHasOwner", name, signature="s")

    def owner_pid(self, name):
        try:
            return self.bus_call("GetConnectionUnixProcessID", name, signature="s")
        except BusError:
            return None

    def unique_name(self, name):
        try:
            return self.bus_call("GetNameOwner", name, signature="s")
        except BusError:
            return None


class AsyncCall:
    """A call left running in a client process, for replies that wait on polkit or the manager."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._result = None

    def done(self):
        return self.proc.poll() is not None

    def result(self, timeout=10):
        if self._result is None:
            out, err = self.proc.communicate(timeout=timeout)
            if self.proc.returncode != 0:
                raise RuntimeError(f"client failed: {err}")
            self._result = json.loads(out)
        if "error" in self._result:
            raise BusError(self._result["error"], self._result["message"])
        values = GLib.Variant.parse(None, self._result["reply"], None, None).unpack()
        if len(values) == 0:
            return None
        return values[0] if len(values) == 1 else values

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


# vernatool, the client: the one beside the daemon under test unless named.
TOOL = os.environ.get("VERNATOOL", str(Path(DAEMON_BINARY).parents[1] / "vernatool" / "vernatool"))


def tool_env(sandbox, bus_address, extra=None):
    env = {k: v for k, v in os.environ.items() if k in PASSED_ON}
    env.update({"DBUS_SYSTEM_BUS_ADDRESS": bus_address, "VELKOR_ROOT": str(sandbox.root)})
    env.update(extra or {})
    return env


@pytest.fixture
def tool(sandbox, system_bus):
    """tool(*args, env={}) runs vernatool without a terminal, against the private bus and the sandbox."""
    def run(*args, env=None, bus_address=None):
        return subprocess.run([TOOL, *args], env=tool_env(sandbox, bus_address or system_bus.address, env),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    return run


@pytest.fixture
def locale1(request, system_bus):
    """A dbusmock stand-in for the daemon, to see exactly which call arrives."""
    proc = dbusmock.DBusTestCase.spawn_server(BUS_NAME, LOCALE_PATH, LOCALE_IFACE, system_bus=True,
                                              stdout=subprocess.DEVNULL)

    def mock(method, *args, signature=None):
        return system_bus.call(BUS_NAME, LOCALE_PATH, MOCK_IFACE, method, *args, signature=signature)

    for name, signature in (("SetLocale", "asb"), ("SetVConsoleKeyboard", "ssbb"), ("SetX11Keyboard", "ssssbb")):
        mock("AddMethod", LOCALE_IFACE, name, signature, "", "")

    def finish():
        proc.terminate()
        proc.wait(timeout=10)
        wait_until(lambda: not system_bus.name_has_owner(BUS_NAME), 5, what="stand-in gone")
    request.addfinalizer(finish)
    mock.calls = lambda: [(method, list(args)) for _, method, args in mock("GetCalls", signature="")]
    mock.call_times = lambda: [t for t, _, _ in mock("GetCalls", signature="")]
    return mock


# Each stand-in locale a copy of the C library's own C.utf8.
C_UTF8_DATA = "/usr/lib/locale/C.utf8"
STAND_IN_LOCALES = ("de_DE", "en_GB", "fr_FR")


@pytest.fixture(scope="session")
def locpath():
    """A LOCPATH with the stand-in locales installed."""
    directory = tempfile.mkdtemp(prefix="vernad-locales-")
    for name in STAND_IN_LOCALES:
        shutil.copytree(C_UTF8_DATA, os.path.join(directory, f"{name}.utf8"))
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def immutable(sandbox):
    """Makes a directory of the sandbox immutable, so that not even root can write into it."""
    made = []

    def make(rel):
        path = sandbox.path(rel)
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("no immutable attribute here")
        made.append(path)
        return lambda: subprocess.run(["chattr", "-i", str(path)], check=True)

    yield make
    for path in made:
        subprocess.run(["chattr", "-i", str(path)], check=True)


def errno_lines(daemon):
    """The ERRNO= lines the daemon sent to its notify socket."""
    return [line for line in daemon.notifications() if line.startswith("ERRNO=")]


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits for the daemon's 30 s idle time-out")


@pytest.fixture(scope="session", autouse=True)
def system_bus():
    """The private system bus shared by the whole session; nothing here reaches the real one."""
    directory = tempfile.mkdtemp(prefix="vernad-bus-")
    proc, address = privatebus.start(directory)
    saved = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    # dbusmock and gdbus read it from here.
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    bus = Bus(address)
    yield bus
    bus.conn.close_sync(None)
    proc.terminate()
    proc.wait(timeout=10)
    if saved is None:
        del os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    else:
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = saved
    shutil.rmtree(directory, ignore_errors=True)


class Sandbox:
    """A fresh root for one test; the daemon sees its etc/ as /etc."""

    def __init__(self, root):
        self.root = Path(root)
        (self.root / "etc").mkdir(parents=True, exist_ok=True)

    def path(self, rel):
        return self.root / rel.lstrip("/")

    def write(self, rel, text, mode=None):
        p = self.path(rel)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        if mode is not None:
            p.chmod(mode)
        return p

    def read(self, rel):
        return self.path(rel).read_text()

    def exists(self, rel):
        return self.path(rel).exists()

    def remove(self, rel):
        p = self.path(rel)
        if p.is_dir() and not p.is_symlink():
            shutil.rmtree(p)
        elif p.exists() or p.is_symlink():
            p.unlink()


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(tmp_path / "root")


class NotifySocket:
    """The socket the daemon reports its state to (NOTIFY_SOCKET), path-based or abstract."""

    def __init__(self, directory, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = f"vernad-notify-{os.getpid()}-{id(self)}"
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            path = os.path.join(directory, "notify")
            self.sock.bind(path)
            self.address = path
        self.sock.setblocking(False)
        self.lines = []

    def read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                break
            self.lines.extend(line for line in data.decode(errors="replace").split("\n") if line)
        return list(self.lines)

    def close(self):
        self.sock.close()


class Daemon:
    def __init__(self, argv, env, workdir, bus, notify):
        self.bus = bus
        self.notify = notify
        self.workdir = workdir
        self.stderr_path = workdir / "stderr"
        self.stdout_path = workdir / "stdout"
        with open(self.stderr_path, "w") as err, open(self.stdout_path, "w") as out:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.pid = self.proc.pid
        self.unique_name = None
        self.checked_exit = False

    # Process

    def running(self):
        return self.proc.poll() is None

    def wait_for_name(self, timeout=10):
        def owned():
            if not self.running():
                raise AssertionError(f"velkor-vernad exited with {self.proc.returncode} before owning "
                                     f"{BUS_NAME}:\n{self.stderr_text()}")
            # A previous instance may still be leaving: wait for our own process.
            return self.bus.owner_pid(BUS_NAME) == self.pid
        wait_until(owned, timeout, what=f"{BUS_NAME} owned by pid {self.pid}")
        self.unique_name = self.bus.unique_name(BUS_NAME)

    def wait(self, timeout=10):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"velkor-vernad still running after {timeout}s:\n{self.stderr_text()}") from None
        self.checked_exit = True
        return code

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Signals the daemon and returns its exit code."""
        if self.running():
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait()

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace")

    def stdout_text(self):
        return self.stdout_path.read_text(errors="replace")

    def notifications(self):
        return self.notify.read()

    # Bus

    def call(self, method, *args, uid=None, interface=LOCALE_IFACE, path=LOCALE_PATH, signature=None,
             flags=Gio.DBusCallFlags.NONE):
        return self.bus.call(BUS_NAME, path, interface, method, *args, uid=uid, signature=signature, flags=flags)

    def call_raw(self, method, *args, uid=None, interface=LOCALE_IFACE, path=LOCALE_PATH, signature=None):
        return self.bus.call_raw(BUS_NAME, path, interface, method, *args, uid=uid, signature=signature)

    def call_async(self, method, *args, uid=NOBODY, interface=LOCALE_IFACE, path=LOCALE_PATH, signature=None,
                   timeout_ms=CALL_TIMEOUT_MS):
        """Starts a call in a client process running as uid; read it back with .result()."""
        params = build_args(method, args, signature)
        return AsyncCall(self.bus.client_argv(BUS_NAME, path, interface, method, params, uid, timeout_ms))

    def get(self, prop, interface=LOCALE_IFACE, path=LOCALE_PATH, uid=None):
        return self.call("Get", interface, prop, interface=PROPERTIES_IFACE, path=path, uid=uid)

    def get_type(self, prop, interface=LOCALE_IFACE, path=LOCALE_PATH):
        """The D-Bus type string of the property's value as sent."""
        reply = self.call_raw("Get", interface, prop, interface=PROPERTIES_IFACE, path=path)
        return reply.get_child_value(0).get_variant().get_type_string()

    def get_all(self, interface=LOCALE_IFACE, path=LOCALE_PATH, uid=None, typed=False):
        """{name: value}, or with typed=True {name: (type string, value)}."""
        if uid is not None or not typed:
            return self.call("GetAll", interface, interface=PROPERTIES_IFACE, path=path, uid=uid)
        reply = self.call_raw("GetAll", interface, interface=PROPERTIES_IFACE, path=path)
        props = reply.get_child_value(0)
        out = {}
        for i in range(props.n_children()):
            entry = props.get_child_value(i)
            value = entry.get_child_value(1).get_variant()
            out[entry.get_child_value(0).get_string()] = (value.get_type_string(), value.unpack())
        return out

    def set(self, prop, value, interface=LOG_IFACE, path=LOG_PATH, uid=None):
        return self.call("Set", interface, prop, value, interface=PROPERTIES_IFACE, path=path, uid=uid)

    def properties_changed(self, interface=None):
        """PropertiesChanged signals this instance sent so far: [(path, interface, changed, invalidated)]."""
        self.bus.pump()
        return [(p, i, c, inv) for s, p, i, c, inv in self.bus.signals
                if s == self.unique_name and (interface is None or i == interface)]


@pytest.fixture
def start_daemon(request, sandbox, system_bus, tmp_path):
    """Factory: start_daemon(env={}, args=[], wait=True, log_level="debug", bus=None, abstract_notify=False,
    wrapper=[], binary=None), binary defaulting to the daemon under test.

    env entries whose value is None are removed from the daemon's environment. wrapper is a command that
    ends by exec'ing its arguments (the daemon's command line), so that the daemon keeps its pid.
    """
    started = []
    request.node.velkor_daemons = started

    def start(env=None, args=(), wait=True, log_level="debug", bus=None, abstract_notify=False, wrapper=(),
              binary=None):
        bus = bus or system_bus
        workdir = Path(tempfile.mkdtemp(prefix="vernad-", dir=tmp_path))
        # Socket paths must stay short; tmp_path can be long.
        notify_dir = tempfile.mkdtemp(prefix="vernad-notify-")
        request.addfinalizer(lambda: shutil.rmtree(notify_dir, ignore_errors=True))
        notify = NotifySocket(notify_dir, abstract=abstract_notify)
        request.addfinalizer(notify.close)
        full_env = {k: v for k, v in os.environ.items() if k in PASSED_ON}
        full_env.update({
            "DBUS_SYSTEM_BUS_ADDRESS": bus.address,
            "VELKOR_ROOT": str(sandbox.root),
            "NOTIFY_SOCKET": notify.address,
            "G_DEBUG": "fatal-criticals",
            "VELKOR_KBD_MODEL_MAP": str(sandbox.path("usr/share/velkor/kbd-model-map")),
            "VELKOR_LANGUAGE_FALLBACK_MAP": str(sandbox.path("usr/share/velkor/language-fallback-map")),
        })
        if log_level:
            full_env["VELKOR_LOG_LEVEL"] = log_level
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        d = Daemon([*wrapper, binary or DAEMON_BINARY, *args], full_env, workdir, bus, notify)
        started.append(d)
        if wait:
            d.wait_for_name()
        return d

    yield start

    problems = []
    for d in started:
        if d.running():
            try:
                code = d.stop()
            except AssertionError:
                d.kill()
                problems.append(f"pid {d.pid} ignored SIGTERM")
                continue
            if code != 0:
                problems.append(f"pid {d.pid} exited with {code} on SIGTERM")
        text = d.stderr_text()
        if any(m in text for m in SANITIZER_MARKERS):
            problems.append(f"pid {d.pid} reported a sanitizer error")
    for d in started:
        if d.unique_name:
            wait_until(lambda: d.bus.owner_pid(BUS_NAME) != d.pid, 5, what="name released")
    if problems:
        pytest.fail("; ".join(problems))


@pytest.fixture
def daemon(start_daemon):
    return start_daemon()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for d in getattr(item, "velkor_daemons", []):
            report.sections.append((f"velkor-vernad pid {d.pid} stderr ({report.when})", d.stderr_text()))


class Mock:
    """A dbusmock process on the private bus, driven through org.freedesktop.DBus.Mock."""

    def __init__(self, bus, proc, name, path, interface):
        self.bus = bus
        self.proc = proc
        self.name = name
        self.path = path
        self.interface = interface

    def mock_call(self, method, *args):
        return self.bus.call(self.name, self.path, MOCK_IFACE, method, *args)

    def add_method(self, method, in_sig, out_sig, code):
        self.mock_call("AddMethod", self.interface, method, in_sig, out_sig, code)

    def calls(self, method):
        """Arguments of each logged call of method, oldest first."""
        return [list(args) for _, args in self.mock_call("GetMethodCalls", method)]

    def clear_calls(self):
        self.mock_call("ClearCalls")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Polkit(Mock):
    """polkitd: refuses every action until set_allowed() grants it."""

    def set_allowed(self, *actions):
        self.mock_call("SetAllowed", list(actions))

    def simulate_hang(self, hang=True):
        self.mock_call("SimulateHang", hang)

    def release_hanging_calls(self):
        self.mock_call("ReleaseHangingCalls")

    def have_hanging_calls(self):
        return self.mock_call("HaveHangingCalls")

    def check_calls(self):
        """[(subject, action_id, details, flags, cancellation_id)] of each CheckAuthorization."""
        return self.calls("CheckAuthorization")


class Manager(Mock):
    JOB_PATH = "/org/ondrel/velkor1/job/1"

    def install_defaults(self):
        self.add_method("RestartUnit", "ss", "o", f"ret = dbus.ObjectPath('{self.JOB_PATH}')")
        self.add_method("UnsetAndSetEnvironment", "asas", "", "")

    def fail(self, method, message="Failed", name="org.ondrel.velkor1.Failed"):
        """Makes method answer with the D-Bus error name from now on."""
        in_sig, out_sig = {"RestartUnit": ("ss", "o"), "UnsetAndSetEnvironment": ("asas", "")}[method]
        self.add_method(method, in_sig, out_sig,
                        f"raise dbus.exceptions.DBusException({message!r}, name={name!r})")


def _stop_when_done(request, mock, bus):
    def finish():
        mock.stop()
        wait_until(lambda: not bus.name_has_owner(mock.name), 5, what=f"{mock.name} released")
    request.addfinalizer(finish)


@pytest.fixture
def polkitd(request, system_bus):
    proc, _ = dbusmock.DBusTestCase.spawn_server_template("polkitd", {}, stdout=subprocess.DEVNULL,
                                                          system_bus=True)
    mock = Polkit(system_bus, proc, POLKIT_NAME, POLKIT_PATH, POLKIT_IFACE)
    _stop_when_done(request, mock, system_bus)
    # The daemon cancels its pending checks when it stops; the template lacks the method.
    mock.add_method("CancelCheckAuthorization", "s", "", "")
    return mock


@pytest.fixture
def manager(request, system_bus):
    proc = dbusmock.DBusTestCase.spawn_server(MANAGER_NAME, MANAGER_PATH, MANAGER_IFACE, system_bus=True,
                                              stdout=subprocess.DEVNULL)
    mock = Manager(system_bus, proc, MANAGER_NAME, MANAGER_PATH, MANAGER_IFACE)
    _stop_when_done(request, mock, system_bus)
    mock.install_defaults()
    return mock


@pytest.fixture
def needs_root():
    if os.geteuid() != 0:
        pytest.skip("calls as another uid need root")

