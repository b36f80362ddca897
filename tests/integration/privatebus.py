# SPDX-License-Identifier: LGPL-2.1-or-later
"""A private dbus-daemon of type system, for the tests and the demo.

Run as a script, it writes the config into DIR and becomes the bus, printing its address.
"""

import os
import subprocess
import sys
from xml.sax.saxutils import escape

SOCKET_NAME = "system_bus_socket"

# The daemon, the mocks and clients running as root or as nobody all meet here,
# so everything may connect, own and call; signals and replies flow freely.
OPEN_POLICY = """\
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="org.freedesktop.DBus"/>
    <allow send_destination="org.ondrel.locale1"/>
    <allow send_destination="org.freedesktop.PolicyKit1"/>
    <allow send_destination="org.ondrel.velkor1"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow eavesdrop="true"/>
  </policy>
"""

# What a distribution's system.conf denies by default, so that an included
# service policy has to punch its own holes.
STRICT_POLICY = """\
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.PolicyKit1"/>
    <allow own="org.ondrel.velkor1"/>
  </policy>
"""


def config_text(socket_path, policy=OPEN_POLICY, includes=()):
    include_lines = "".join(f"  <include>{escape(str(p))}</include>\n" for p in includes)
    return (
        '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
        "<busconfig>\n"
        "  <type>system</type>\n"
        f"  <listen>unix:path={escape(str(socket_path))}</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        f"{policy}{include_lines}"
        "</busconfig>\n"
    )


def write_config(directory, policy=OPEN_POLICY, includes=()):
    """Writes DIR/bus.conf; returns (config path, bus address)."""
    # Clients running as uid 65534 must reach the socket.
    os.chmod(directory, 0o755)
    socket_path = os.path.join(directory, SOCKET_NAME)
    config_path = os.path.join(directory, "bus.conf")
    with open(config_path, "w") as f:
        f.write(config_text(socket_path, policy, includes))
    return config_path, f"unix:path={socket_path}"


def dbus_daemon_argv(config_path):
    return ["dbus-daemon", "--nofork", "--nosyslog", f"--config-file={config_path}", "--print-address=1"]


def start(directory, policy=OPEN_POLICY, includes=()):
    """Starts the bus; returns (Popen, address) once it listens."""
    config_path, address = write_config(directory, policy, includes)
    return launch(config_path, os.path.join(directory, "bus.log")), address


def launch(config_path, log_path, env=None):
    """Runs dbus-daemon on a written config; returns its Popen once the socket accepts connections."""
    # Its stderr carries only container noise (fd limits), and what services it starts print.
    with open(log_path, "w") as log:
        proc = subprocess.Popen(dbus_daemon_argv(config_path), stdout=subprocess.PIPE, stderr=log, text=True,
                                env=env)
    # dbus-daemon prints its address only once the socket accepts connections.
    line = proc.stdout.readline()
    if not line.startswith("unix:"):
        proc.kill()
        proc.wait()
        with open(log_path) as log:
            raise RuntimeError(f"dbus-daemon did not start (printed {line!r}): {log.read()}")
    return proc


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} DIR")
    conf, _ = write_config(sys.argv[1])
    os.execvp("dbus-daemon", dbus_daemon_argv(conf))
