# SPDX-License-Identifier: LGPL-2.1-or-later
"""scripts/bench reports no figure of a service that is gone: its pid may be another process's by then."""

import importlib.util
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, wait_until


def load_bench():
    found = importlib.util.spec_from_file_location("bench", REPO / "scripts/bench.py")
    bench = importlib.util.module_from_spec(found)
    found.loader.exec_module(bench)
    return bench


def process_state(pid):
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]


def test_memory_only_of_a_running_service():
    bench = load_bench()
    with subprocess.Popen(["sleep", "60"]) as running:
        assert bench.memory_kb("org.ondrel.locale1", running)["Rss"] > 0
        running.kill()
        # Not yet reaped: /proc still has the pid, without its memory.
        wait_until(lambda: process_state(running.pid) == "Z", what="a zombie")
        with pytest.raises(RuntimeError, match=r"org\.ondrel\.locale1 \(pid \d+\) exited mid-run"):
            bench.memory_kb("org.ondrel.locale1", running)

