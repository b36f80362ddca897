# SPDX-License-Identifier: LGPL-2.1-or-later
"""The real polkitd with the shipped actions: what it refuses, and what its rules files grant."""

import os
import pwd
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import NOBODY, REPO, BusError, wait_until, world_readable_tempdir

POLKITD = Path("/usr/lib/polkit-1/polkitd")
POLKIT_NAME = "org.freedesktop.PolicyKit1"
POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority"
POLKIT_IFACE = "org.freedesktop.PolicyKit1.Authority"
POLICY_FILE = "org.ondrel.locale1.policy"
ACTIONS_DIR = "/usr/share/polkit-1/actions"
RULES_DIRS = ("/etc/polkit-1/rules.d", "/usr/share/polkit-1/rules.d")

SET_LOCALE = "org.ondrel.locale1.set-locale"
SET_KEYBOARD = "org.ondrel.locale1.set-keyboard"
# auth_admin_keep, as polkit numbers it
POLKIT_ADMIN_AUTHENTICATION_REQUIRED_RETAINED = 4
INTERACTIVE_REQUIRED = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"

# The mounts exist only in polkitd's own mount namespace, which ends with it: nothing to undo, on any path.
MOUNT_AND_RUN = 'mount --bind "$1" "$4" && mount --bind "$2" "$5" && mount --bind "$3" "$6" && exec "$7"'

RULE = """\
polkit.addRule(function(action, subject) {{
    if (action.id == "{action}" && subject.user == "{user}")
        return polkit.Result.YES;
}});
"""


class Polkitd:
    """polkitd on the private system bus, seeing only the shipped actions and the rules written here."""

    def __init__(self, bus):
        self.bus = bus
        self.directory = world_readable_tempdir("vernad-polkit-")
        actions, self.rules, empty = (self.directory / d for d in ("actions", "rules.d", "empty"))
        for d in (actions, self.rules, empty):
            d.mkdir(mode=0o755)
        shutil.copy(REPO / "data" / POLICY_FILE, actions)
        self.log_path = self.directory / "polkitd.log"
        env = {"PATH": os.environ["PATH"], "DBUS_SYSTEM_BUS_ADDRESS": bus.address}
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT_AND_RUN, "sh",
                 actions, self.rules, empty, ACTIONS_DIR, *RULES_DIRS, POLKITD],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def serving():
            if self.proc.poll() is not None:
                raise AssertionError(f"polkitd exited with {self.proc.returncode}:\n{self.log()}")
            return bus.name_has_owner(POLKIT_NAME)
        try:
            wait_until(serving, 10, what="polkitd on the bus")
        except AssertionError:
            self.stop()
            raise

    def log(self):
        return self.log_path.read_text(errors="replace")

    def grant(self, action, uid=NOBODY):
        """Writes a rules file granting uid the action, and waits until polkitd has loaded it."""
        count = len(list(self.rules.iterdir())) + 1
        seen = len(self.log())
        staged = self.directory / "staged.rules"
        staged.write_text(RULE.format(action=action, user=pwd.getpwuid(uid).pw_name))
        staged.chmod(0o644)
        # Renamed in, so that polkitd never loads half a file.
        staged.rename(self.rules / f"50-{action}.rules")
        loaded = f"Finished loading, compiling and executing {count} rules"
        wait_until(lambda: loaded in self.log()[seen:], 10, what=f"polkitd loading {count} rules")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.directory, ignore_errors=True)


@pytest.fixture
def polkitd(system_bus):
    if not POLKITD.exists():
        pytest.skip(f"{POLKITD} is not installed (Debian package polkitd)")
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no private mount namespaces here (unshare --mount)")
    p = Polkitd(system_bus)
    yield p
    log = p.log()
    p.stop()
    # It reads action files on first use and only warns about one it cannot parse.
    assert POLICY_FILE not in log and "WARNING" not in log, log
    wait_until(lambda: not system_bus.name_has_owner(POLKIT_NAME), 5, what="polkitd gone from the bus")


@pytest.fixture
def vernad(sandbox, start_daemon, polkitd):
    # A console keymap for SetVConsoleKeyboard to find.
    sandbox.write("usr/share/keymaps/i386/qwertz/de.map", "keymaps 0-2\n")
    return start_daemon()


# method: (its action, arguments that change something, (property, its value afterwards))
METHODS = {
    "SetLocale": (SET_LOCALE, (["LANG=C.UTF-8"], False), ("Locale", ["LANG=C.UTF-8"])),
    "SetVConsoleKeyboard": (SET_KEYBOARD, ("de", "", False, False), ("VConsoleKeymap", "de")),
    "SetX11Keyboard": (SET_KEYBOARD, ("de", "", "", "", False, False), ("X11Layout", "de")),
}
OTHER_ACTION = {SET_LOCALE: SET_KEYBOARD, SET_KEYBOARD: SET_LOCALE}


@pytest.mark.parametrize("method", METHODS)
def test_only_a_rule_for_the_action_grants_the_method(polkitd, vernad, method):
    action, args, (prop, value) = METHODS[method]
    before = vernad.get(prop)
    assert before != value

    # auth_admin_keep: without interaction polkitd asks for it; a rule for the other action changes nothing.
    for grant in (None, OTHER_ACTION[action]):
        if grant:
            polkitd.grant(grant)
        with pytest.raises(BusError) as e:
            vernad.call(method, *args, uid=NOBODY)
        assert (e.value.name, e.value.message) == (INTERACTIVE_REQUIRED,
                                                   f"Interactive authentication required for {action}.")
        assert vernad.get(prop) == before

    polkitd.grant(action)
    vernad.call(method, *args, uid=NOBODY)
    assert vernad.get(prop) == value


def test_polkitd_reads_both_actions_with_their_defaults(polkitd, system_bus):
    actions = system_bus.call(POLKIT_NAME, POLKIT_PATH, POLKIT_IFACE, "EnumerateActions", "", signature="s")
    # (id, description, message, vendor, vendor url, icon, any, inactive, active, annotations)
    implicit = {a[0]: (bool(a[1]), bool(a[2]), a[6:9]) for a in actions}
    keep = POLKIT_ADMIN_AUTHENTICATION_REQUIRED_RETAINED
    assert implicit == {SET_LOCALE: (True, True, (keep, keep, keep)),
                        SET_KEYBOARD: (True, True, (keep, keep, keep))}
