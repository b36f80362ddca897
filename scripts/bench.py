"""Property-read benchmark of velkor-vernad on a private bus in a sandbox root."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests/integration"))
import privatebus  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

READS = 2000
FILES = {
    "etc/locale.conf": "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n",
    "etc/vconsole.conf": "KEYMAP=de\nFONT=eurlatgr\n",
    "etc/X11/xorg.conf.d/00-keyboard.conf": 'Section "InputClass"\n        Identifier "system-keyboard"\n'
    '        Option "XkbLayout" "de"\nEndSection\n',
}
FS_CALLS = ("openat", "open", "stat", "newfstatat", "statx", "lstat", "fstat")


def properties_call(bus, method, args):
    return bus.call_sync("org.ondrel.locale1", "/org/ondrel/locale1", "org.freedesktop.DBus.Properties",
                         method, args, None, Gio.DBusCallFlags.NONE, 5000, None)


def measure(bus, label, method, args):
    properties_call(bus, method, args)  # warm the caches
    start = time.perf_counter()
    for _ in range(READS):
        properties_call(bus, method, args)
    elapsed = time.perf_counter() - start
    print(f"{label:<28} {READS / elapsed:10.0f} reads/s  {elapsed / READS * 1e6:8.1f} us/read")


def syscalls_per_read(bus, pid, method, args):
    """Counts the daemon's file-system calls over READS reads; returns {call: per read}."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile(suffix=".strace") as out:
        tracer = subprocess.Popen(["strace", "-f", "-c", "-U", "name,calls", "-o", out.name, "-p", str(pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        for _ in range(READS):
            properties_call(bus, method, args)
        tracer.terminate()
        tracer.wait()
        text = Path(out.name).read_text()
    counts = {}
    for line in text.splitlines():
        m = re.match(r"\s*(\w+)\s+(\d+)\s*$", line)
        if m and m.group(1) in FS_CALLS:
            counts[m.group(1)] = int(m.group(2)) / READS
    return counts


def main():
    work = Path(tempfile.mkdtemp(prefix="velkor-bench-"))
    bus_proc = daemon = None
    try:
        bus_proc, address = privatebus.start(str(work))
        root = work / "root"
        for rel, text in FILES.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address, VELKOR_ROOT=str(root), VELKOR_LOG_LEVEL="error")
        daemon = subprocess.Popen([os.environ.get("VELKOR_VERNAD", str(REPO / "build/src/locale/velkor-vernad"))],
                                  env=env)
        bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", GLib.Variant("(s)", ("org.ondrel.locale1",)), None,
                                  Gio.DBusCallFlags.NONE, 1000, None).unpack()[0]
            if owned:
                break
            time.sleep(0.02)

        cases = [
            ("Get Locale", "Get", GLib.Variant("(ss)", ("org.ondrel.locale1", "Locale"))),
            ("Get X11Layout", "Get", GLib.Variant("(ss)", ("org.ondrel.locale1", "X11Layout"))),
            ("GetAll (three files)", "GetAll", GLib.Variant("(s)", ("org.ondrel.locale1",))),
        ]
        print(f"{READS} reads each, files unchanged\n")
        for label, method, args in cases:
            measure(bus, label, method, args)
        print()
        for label, method, args in cases:
            counts = syscalls_per_read(bus, daemon.pid, method, args)
            if counts is None:
                print("strace not found: no system call counts")
                break
            shown = ", ".join(f"{name} {n:.2f}" for name, n in sorted(counts.items())) or "none"
            print(f"{label:<28} file-system calls per read: {shown}")
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        if bus_proc:
            bus_proc.terminate()
            bus_proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
