# SPDX-License-Identifier: LGPL-2.1-or-later
"""The X11 keyboard file as the daemon writes it, SetX11Keyboard, and its refusals' texts."""

X11_CONF = "etc/X11/xorg.conf.d/00-keyboard.conf"

NOT_COMPILED = "Specified keymap cannot be compiled, refusing as invalid."
INVALID_DATA = "Received invalid keyboard data"

HEADER = (
    "# Written by velkor-vernad(8), read by velkor-vernad and Xorg. It's\n"
    "# probably wise not to edit this file manually. Use vernatool(1) to\n"
    "# instruct velkor-vernad to update it.\n"
    'Section "InputClass"\n'
    '        Identifier "system-keyboard"\n'
    '        MatchIsKeyboard "on"\n'
)


def x11_file(layout="", model="", variant="", options=""):
    """The X11 file exactly as the daemon writes it."""
    keys = ("XkbLayout", "XkbModel", "XkbVariant", "XkbOptions")
    lines = "".join(f'        Option "{k}" "{v}"\n' for k, v in zip(keys, (layout, model, variant, options)) if v)
    return HEADER + lines + "EndSection\n"


def set_x11(daemon, layout="", model="", variant="", options="", convert=False, interactive=False, uid=None):
    return daemon.call("SetX11Keyboard", layout, model, variant, options, convert, interactive, uid=uid)
