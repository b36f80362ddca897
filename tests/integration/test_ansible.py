# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Ansible module ondrel.velkor.settings, run by Debian's ansible-playbook against the sandboxed daemon."""

import json
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import TOOL

REPO = Path(__file__).resolve().parents[2]
PLAYBOOK = shutil.which("ansible-playbook")

pytestmark = pytest.mark.skipif(PLAYBOOK is None, reason="ansible-playbook is not installed (ansible-core)")

PLAY = """\
- hosts: localhost
  gather_facts: false
  environment: "{{ velkor_env }}"
  tasks:
    - block:
        - name: locale and keyboards
          ondrel.velkor.settings:
            locale: "{{ velkor_locale }}"
            keymap: de-latin1
            x11_layout: de
            x11_model: pc105
          register: result
      always:
        # ansible-core has no JSON output of its own: the task's result, for the test to read.
        - ansible.builtin.copy:
            content: "{{ result | to_json }}"
            dest: "{{ result_file }}"
          check_mode: false
          diff: false
"""

# Empty keymap files: the daemon looks at their names only.
KEYMAPS = ("usr/share/keymaps/i386/qwertz/de-latin1.kmap.gz", "usr/share/keymaps/i386/qwerty/us.kmap.gz")
START = {
    "etc/locale.conf": "LANG=fr_FR.UTF-8\n",
    "etc/vconsole.conf": "KEYMAP=us\n",
}
FILES = ("etc/locale.conf", "etc/vconsole.conf", "etc/X11/xorg.conf.d/00-keyboard.conf")


@pytest.fixture
def fleet(sandbox, start_daemon, locpath, tmp_path):
    for keymap in KEYMAPS:
        sandbox.write(keymap, "")
    for rel, text in START.items():
        sandbox.write(rel, text)
    daemon = start_daemon(env={"LOCPATH": locpath})

    work = tmp_path / "ansible"
    work.mkdir()
    (work / "play.yml").write_text(PLAY)
    # Everything Ansible writes stays in the test's directory; the module reaches only the private bus.
    env = {
        "PATH": f"{Path(TOOL).parent}:/usr/bin:/bin",
        "HOME": str(work),
        "ANSIBLE_COLLECTIONS_PATH": str(REPO / "contrib" / "ansible"),
        "ANSIBLE_LOCAL_TEMP": str(work / "tmp"),
        "ANSIBLE_REMOTE_TEMP": str(work / "tmp"),
        "ANSIBLE_NOCOLOR": "1",
        "ANSIBLE_RETRY_FILES_ENABLED": "0",
        "ANSIBLE_PYTHON_INTERPRETER": "/usr/bin/python3",
    }
    velkor_env = {
        "DBUS_SYSTEM_BUS_ADDRESS": daemon.bus.address,
        "VELKOR_ROOT": str(sandbox.root),
        "PATH": env["PATH"],
    }

    def play(locale, check=False):
        extra = work / "vars.json"
        result = work / "result.json"
        result.unlink(missing_ok=True)
        extra.write_text(json.dumps({"velkor_env": velkor_env, "velkor_locale": locale, "result_file": str(result)}))
        argv = [PLAYBOOK, "-i", "localhost,", "-c", "local", "-e", f"@{extra}", str(work / "play.yml")]
        if check:
            argv += ["--check", "--diff"]
        done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120, cwd=work)
        if not result.exists():
            pytest.fail(f"the play recorded no result (exit {done.returncode}):\n{done.stdout}\n{done.stderr}")
        return done.returncode, json.loads(result.read_text())

    return play


def files(sandbox):
    return {rel: sandbox.read(rel) if sandbox.exists(rel) else None for rel in FILES}


def test_a_play_changes_once_then_reports_nothing(fleet, sandbox):
    locale = {"LANG": "de_DE.UTF-8", "LC_TIME": "en_GB.UTF-8"}
    rc, task = fleet(locale, check=True)
    assert (rc, task["changed"]) == (0, True), task
    assert task["after"]["X11Layout"] == "de" and task["diff"]["before"]["X11Layout"] == ""
    assert files(sandbox) == {**START, FILES[2]: None}

    rc, task = fleet(locale)
    assert (rc, task["changed"]) == (0, True), task
    assert task["before"]["Locale"] == ["LANG=fr_FR.UTF-8"]
    assert task["after"]["Locale"][:1] == ["LANG=de_DE.UTF-8"] and "LC_TIME=en_GB.UTF-8" in task["after"]["Locale"]
    assert (task["after"]["VConsoleKeymap"], task["after"]["X11Layout"], task["after"]["X11Model"]) == \
        ("de-latin1", "de", "pc105")
    written = files(sandbox)
    assert "KEYMAP=de-latin1" in written["etc/vconsole.conf"]
    assert '"XkbLayout" "de"' in written[FILES[2]]

    rc, task = fleet(locale)
    assert (rc, task["changed"]) == (0, False), task
    assert task["before"] == task["after"]
    rc, task = fleet(locale, check=True)
    assert (rc, task["changed"]) == (0, False), task
    assert files(sandbox) == written


def test_a_locale_not_installed_fails_with_the_message_and_changes_nothing(fleet, sandbox):
    rc, task = fleet({"LANG": "xx_XX.UTF-8"})
    assert rc != 0 and task["failed"], task
    assert "xx_XX.UTF-8" in task["msg"] and "not installed" in task["msg"], task["msg"]
    assert task["error_name"] == "org.freedesktop.DBus.Error.InvalidArgs"
    assert task["changed"] is False and task["after"] == task["before"]
    assert files(sandbox) == {**START, FILES[2]: None}


def test_the_documentation_names_every_option(tmp_path):
    modules = REPO / "contrib/ansible/ansible_collections/ondrel/velkor/plugins/modules"
    done = subprocess.run([shutil.which("ansible-doc"), "--json", "-M", str(modules), "settings"],
                          capture_output=True, text=True, timeout=60, env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)})
    assert done.returncode == 0, done.stderr
    doc = json.loads(done.stdout)["settings"]
    source = (modules / "settings.py").read_text()
    options = source[source.index("argument_spec=dict("):source.index("mutually_exclusive=")]
    assert sorted(doc["doc"]["options"]) == sorted(line.split("=")[0].strip() for line in options.splitlines()[1:]
                                                   if "=dict(" in line)
    assert {"before", "after"} <= set(doc["return"]) and doc["examples"]
