# SPDX-License-Identifier: LGPL-2.1-or-later
"""The locale generator and the service manager take their time: everyone else is served meanwhile,
changes of one subject take turns, and a generator past its time limit is ended."""

import os

import pytest

from conftest import C_UTF8_DATA, LOCALE_GEN, LOCALE_IFACE, NOBODY, BusError, wait_until

SET_LOCALE = "org.ondrel.locale1.set-locale"
STOPPING = ("org.freedesktop.DBus.Error.Failed", "The service is stopping; the call was not carried out.")
CONSOLE_SETUP = ["velkor-vconsole-setup.service", "replace"]

# The idle exit these tests wait through, shortened.
IDLE_SECONDS = 2


class Gate:
    """A file a stand-in program waits for: on its N-th start it writes <dir>/entered-N (a shell: with
    its pid), then goes on once <dir>/open exists."""

    def __init__(self, directory):
        self.dir = directory
        directory.mkdir(parents=True, exist_ok=True)

    def shell(self):
        return (f"n=$(ls '{self.dir}' | grep -c '^entered-'); echo $$ > '{self.dir}/entered-'$((n + 1))\n"
                f"while [ ! -e '{self.dir}/open' ]; do sleep 0.02; done\n")

    def python(self):
        return ("import os, time\n"
                f"d = {str(self.dir)!r}\n"
                "n = len([f for f in os.listdir(d) if f.startswith('entered-')])\n"
                "open(os.path.join(d, 'entered-%d' % (n + 1)), 'w').close()\n"
                "while not os.path.exists(os.path.join(d, 'open')):\n"
                "    time.sleep(0.02)\n")

    def entered(self, n=1):
        return (self.dir / f"entered-{n}").exists()

    def pid(self, n=1):
        """The pid of the shell that entered n-th."""
        return int((self.dir / f"entered-{n}").read_text())

    def open(self):
        (self.dir / "open").touch()


@pytest.fixture
def mine(tmp_path):
    """Where the stand-in generator puts what it builds; first on the daemon's LOCPATH, and so one of
    the places where the confined daemon's children may write."""
    directory = tmp_path / "locales"
    directory.mkdir()
    return directory


@pytest.fixture
def gate(mine):
    g = Gate(mine / "gate")
    yield g
    g.open()  # nothing stays blocked after a failed test


def write_generator(sandbox, mine, body):
    """A stand-in generator that builds every locale enabled in /etc/locale.gen after running body."""
    build = (f"while read -r entry charset; do case $entry in ''|'#'*) ;; "
             f"*) [ -e '{mine}/'${{entry%%.*}}.utf8 ] || cp -r {C_UTF8_DATA} '{mine}/'${{entry%%.*}}.utf8;; esac; "
             f"done < '{sandbox.path('etc/locale.gen')}'\n")
    sandbox.write(LOCALE_GEN.lstrip("/"), "#!/bin/sh\n" + body + build, mode=0o755)


@pytest.fixture
def generating(sandbox, start_daemon, locpath, mine):
    """Starts the daemon where it/es locales are generated on demand: start(body, env={})."""
    sandbox.write("etc/locale.conf", "LANG=C.UTF-8\n")
    sandbox.write("etc/locale.gen", "# it_IT.UTF-8 UTF-8\n# es_ES.UTF-8 UTF-8\n")

    def start(body="", env=None):
        write_generator(sandbox, mine, body)
        return start_daemon(env={"LOCPATH": f"{mine}:{locpath}", **(env or {})})
    return start


def locale_signals(daemon):
    daemon.call("Ping", interface="org.freedesktop.DBus.Peer")
    return [changed for _, _, changed, _ in daemon.properties_changed(LOCALE_IFACE)]


def gate_manager(manager, gate, method):
    in_sig, out_sig, ret = {"UnsetAndSetEnvironment": ("asas", "", ""),
                            "RestartUnit": ("ss", "o", f"ret = dbus.ObjectPath('{manager.JOB_PATH}')")}[method]
    manager.add_method(method, in_sig, out_sig, gate.python() + ret)


# What each method waits on the manager for, what it writes before, its announcements in today's
# order, and how many of them go out before the manager's answer.
MANAGER_WAITS = {
    "SetLocale": ("UnsetAndSetEnvironment", [["LANG=de_DE.UTF-8"]], "etc/locale.conf", "LANG=de_DE.UTF-8\n",
                  [{"Locale": ["LANG=de_DE.UTF-8"]}], 0),
    "SetVConsoleKeyboard": ("RestartUnit", ["de", "", False], "etc/vconsole.conf", "KEYMAP=de\n",
                            [{"VConsoleKeymap": "de", "VConsoleKeymapToggle": ""}], 0),
    "SetX11Keyboard": ("RestartUnit", ["de", "", "", "", True], "etc/vconsole.conf", "KEYMAP=de\n",
                       [{"X11Layout": "de", "X11Model": "", "X11Variant": "", "X11Options": ""},
                        {"VConsoleKeymap": "de", "VConsoleKeymapToggle": ""}], 2),
}


@pytest.fixture
def keyboard_files(sandbox):
    # A console keymap "de", and its converted form for the X11 layout "de".
    sandbox.write("usr/share/keymaps/i386/qwertz/de.map", "")
    sandbox.write("usr/share/keymaps/xkb/de.map", "")
    sandbox.write("usr/share/velkor/kbd-model-map", "")


# While the generator runs


def test_reads_are_answered_while_the_generator_runs_and_changes_wait_their_turn(sandbox, generating, gate,
                                                                                  manager, polkitd, needs_root):
    sandbox.write("usr/share/velkor/language-fallback-map", "de_DE.UTF-8 de_DE:de\n")
    polkitd.set_allowed(SET_LOCALE)
    d = generating(gate.shell())
    first = d.call_async("SetLocale", ["LC_TIME=it_IT.UTF-8"], False, uid=0)
    second = None
    try:
        wait_until(gate.entered, 10, what="the generator started")
        assert d.get("Locale") == ["LANG=C.UTF-8"]
        assert d.get("Locale", uid=NOBODY) == ["LANG=C.UTF-8"]
        assert d.get_all()["X11Layout"] == ""

        second = d.call_async("SetLocale", ["LANG=de_DE.UTF-8"], False, uid=NOBODY)
        # Its handler ran once before polkit and once after its answer ...
        wait_until(lambda: d.stderr_text().count("Converted LANG=de_DE.UTF-8") == 2, 10,
                   what="the second call authorized")
        # ... and, served before this read, it did not write: it waits for the first.
        assert d.get("Locale") == ["LANG=C.UTF-8"]
        assert sandbox.read("etc/locale.conf") == "LANG=C.UTF-8\n"
        assert not first.done()

        gate.open()
        assert first.result() is None
        assert second.result() is None
    finally:
        first.kill()
        if second:
            second.kill()
    # Completed in its turn, against what the first left: LC_TIME stays.
    assert sandbox.read("etc/locale.conf") == "LANG=de_DE.UTF-8\nLC_TIME=it_IT.UTF-8\nLANGUAGE=de_DE:de\n"
    assert sandbox.read("etc/locale.gen") == "it_IT.UTF-8 UTF-8\n# es_ES.UTF-8 UTF-8\n"
    assert locale_signals(d) == [{"Locale": ["LANG=C.UTF-8", "LC_TIME=it_IT.UTF-8"]},
                                 {"Locale": ["LANG=de_DE.UTF-8", "LANGUAGE=de_DE:de", "LC_TIME=it_IT.UTF-8"]}]
    assert [assigned for _, assigned in manager.calls("UnsetAndSetEnvironment")] == [
        ["LANG=C.UTF-8", "LC_TIME=it_IT.UTF-8"], ["LANG=de_DE.UTF-8", "LANGUAGE=de_DE:de", "LC_TIME=it_IT.UTF-8"]]
    # Authorized once: its turn came without a second question.
    assert len(polkitd.check_calls()) == 1


def test_a_generator_past_its_limit_is_ended_and_nothing_is_written(sandbox, generating, mine, manager,
                                                                      needs_root):
    pid_file = mine / "compiler.pid"
    # A shell waiting for its compiler, as Debian's does: the whole group must go.
    d = generating(f"sleep 600 & echo $! > '{pid_file}'; wait\n",
                   env={"VELKOR_LOCALE_GEN_TIMEOUT_USEC": "1000000"})
    with pytest.raises(BusError) as e:
        d.call("SetLocale", ["LANG=it_IT.UTF-8"], False)
    assert (e.value.name, e.value.message) == ("System.Error.ETIME", "Failed to generate locale: Timer expired")
    assert sandbox.read("etc/locale.conf") == "LANG=C.UTF-8\n"
    assert d.get("Locale") == ["LANG=C.UTF-8"]
    assert locale_signals(d) == []
    assert manager.calls("UnsetAndSetEnvironment") == []
    assert "(vk-localegen) ran longer than 1 s, terminating it." in d.stderr_text()

    compiler = int(pid_file.read_text())

    def gone():
        try:
            with open(f"/proc/{compiler}/stat") as f:
                return f.read().split(") ")[1].startswith("Z")
        except FileNotFoundError:
            return True
    wait_until(gone, 10, what="the generator's child ended")


# While the manager takes its time


@pytest.mark.parametrize("method", sorted(MANAGER_WAITS))
def test_reads_are_answered_while_the_manager_takes_its_time(sandbox, keyboard_files, locpath, start_daemon,
                                                             manager, gate, needs_root, method):
    manager_method, args, path, text, announced, early = MANAGER_WAITS[method]
    gate_manager(manager, gate, manager_method)
    d = start_daemon(env={"LOCPATH": locpath})
    call = d.call_async(method, *args, False, uid=0)
    try:
        wait_until(gate.entered, 10, what=f"{manager_method} reached the manager")
        # The file is written before the manager is told; what follows its answer waits for it.
        assert d.get_all()["Locale"] == (["LANG=de_DE.UTF-8"] if method == "SetLocale" else [])
        assert d.get("VConsoleKeymap", uid=NOBODY) == ("" if method == "SetLocale" else "de")
        assert sandbox.read(path) == text
        assert locale_signals(d) == announced[:early]
        assert not call.done()
        gate.open()
        assert call.result() is None
    finally:
        call.kill()
    assert locale_signals(d) == announced


@pytest.mark.parametrize("wait_on", ["generator", "manager"])
def test_a_caller_that_left_meanwhile_breaks_nothing(sandbox, generating, gate, manager, needs_root, wait_on):
    if wait_on == "manager":
        gate_manager(manager, gate, "UnsetAndSetEnvironment")
        d = generating()
    else:
        d = generating(gate.shell())
    call = d.call_async("SetLocale", ["LANG=it_IT.UTF-8"], False, uid=0)
    wait_until(gate.entered, 10, what=f"the {wait_on} started")
    call.kill()
    gate.open()
    # Authorized, so carried out although nobody waits for the answer.
    wait_until(lambda: locale_signals(d) == [{"Locale": ["LANG=it_IT.UTF-8"]}], 10, what="the change announced")
    assert sandbox.read("etc/locale.conf") == "LANG=it_IT.UTF-8\n"
    assert d.call("SetLocale", ["LANG=es_ES.UTF-8"], False) is None
    assert sandbox.read("etc/locale.conf") == "LANG=es_ES.UTF-8\n"


@pytest.mark.parametrize("wait_on", ["generator", "manager"])
def test_the_idle_exit_waits_for_the_generator_and_the_manager(generating, gate, manager, needs_root, wait_on):
    env = {"VELKOR_IDLE_TIMEOUT_USEC": str(IDLE_SECONDS * 1_000_000)}
    if wait_on == "manager":
        gate_manager(manager, gate, "UnsetAndSetEnvironment")
        d = generating(env=env)
    else:
        d = generating(gate.shell(), env=env)
    call = d.call_async("SetLocale", ["LANG=it_IT.UTF-8"], False, uid=0, timeout_ms=60000)
    try:
        wait_until(gate.entered, 10, what=f"the {wait_on} started")
        with pytest.raises(AssertionError, match="still running"):
            d.wait(timeout=IDLE_SECONDS * 3)
        gate.open()
        assert call.result(timeout=20) is None
    finally:
        call.kill()


def test_a_stop_ends_the_generator_and_refuses_the_call(sandbox, generating, gate, needs_root):
    d = generating(gate.shell())
    call = d.call_async("SetLocale", ["LANG=it_IT.UTF-8"], False, uid=0)
    try:
        wait_until(gate.entered, 10, what="the generator started")
        generator = gate.pid()
        assert d.stop(timeout=5) == 0
        with pytest.raises(BusError) as e:
            call.result()
        assert (e.value.name, e.value.message) == STOPPING
    finally:
        call.kill()
    assert sandbox.read("etc/locale.conf") == "LANG=C.UTF-8\n"
    assert not os.path.exists(f"/proc/{generator}")


def test_a_stop_while_the_manager_answers_finishes_the_change(sandbox, generating, gate, manager, needs_root):
    gate_manager(manager, gate, "UnsetAndSetEnvironment")
    d = generating()
    call = d.call_async("SetLocale", ["LANG=it_IT.UTF-8"], False, uid=0)
    try:
        wait_until(gate.entered, 10, what="the manager was called")
        assert d.stop(timeout=5) == 0
        # The file was written: the change is answered as made, and announced.
        assert call.result() is None
    finally:
        call.kill()
    assert sandbox.read("etc/locale.conf") == "LANG=it_IT.UTF-8\n"
    assert [changed for _, _, changed, _ in d.properties_changed(LOCALE_IFACE)] == [{"Locale": ["LANG=it_IT.UTF-8"]}]
