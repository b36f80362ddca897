#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Ansible module: the system locale and keyboard, set through velkor-vernad with vernatool."""

from __future__ import annotations

DOCUMENTATION = r"""
---
module: settings
short_description: Set the system locale and keyboard through velkor-vernad
version_added: "0.1.0"
description:
  - Sets the system locale, the console keymap and the X11 keyboard of a machine through the
    velkor-vernad service, by running C(vernatool --json) on the managed host.
  - Only the settings given are changed; every other one keeps its current value.
  - The service writes C(/etc/locale.conf), C(/etc/vconsole.conf) and
    C(/etc/X11/xorg.conf.d/00-keyboard.conf) itself; this module never edits them.
  - A second run with the same options changes nothing and reports C(changed=false).
options:
  locale:
    description:
      - Locale variables to set, such as C(LANG) or C(LC_TIME), each to a locale name.
      - A variable given an empty value is dropped (it then follows C(LANG)).
      - Variables not given keep their current values.
    type: dict
  lang:
    description:
      - Shorthand for O(locale) with C(LANG) alone; not together with O(locale).
    type: str
  keymap:
    description:
      - The console keymap, for example C(de-latin1). An empty string clears it.
    type: str
  keymap_toggle:
    description:
      - The console toggle keymap. An empty string clears it.
    type: str
  x11_layout:
    description:
      - The X11 layout, or a comma-separated list of layouts, for example C(de) or C(us,de).
    type: str
  x11_model:
    description:
      - The X11 keyboard model, for example C(pc105). An empty string clears it.
    type: str
  x11_variant:
    description:
      - The X11 variant, or a comma-separated list with one entry per layout.
    type: str
  x11_options:
    description:
      - X11 options, as a list or as one comma-separated string. An empty list clears them.
    type: list
    elements: str
  convert:
    description:
      - Let a console keymap change set the matching X11 keyboard, and an X11 change the matching
        console keymap, as the service's keyboard model map says.
      - Off by default, so that settings given separately do not move each other.
    type: bool
    default: false
  vernatool:
    description:
      - Path of vernatool on the managed host; by default it is looked up on C(PATH).
    type: path
notes:
  - Check mode compares the values given with the current ones. It does not predict what the service
    derives itself, the C(LANGUAGE) list it may fill in from C(LANG) and, with O(convert), the other
    keyboard setting; a real run reports those in RV(after).
  - Changes are authorized by polkit. Run as root (C(become=true)), or as a user whom a polkit rule
    allows the C(org.ondrel.locale1.*) actions; the module never asks for a password.
  - Supports check mode and diff mode.
requirements:
  - velkor-vernad (its service and vernatool) on the managed host
author:
  - velkor-vernad developers
"""

EXAMPLES = r"""
- name: German locale with British dates, German keyboards
  become: true
  ondrel.velkor.settings:
    locale:
      LANG: de_DE.UTF-8
      LC_TIME: en_GB.UTF-8
    keymap: de-latin1
    x11_layout: de
    x11_model: pc105

- name: Only the language
  become: true
  ondrel.velkor.settings:
    lang: fr_FR.UTF-8

- name: X11 layouts switched with Alt+Shift, console keymap to match
  become: true
  ondrel.velkor.settings:
    x11_layout: us,de
    x11_options:
      - grp:alt_shift_toggle
    convert: true

- name: Drop LC_TIME, so that it follows LANG again
  become: true
  ondrel.velkor.settings:
    locale:
      LC_TIME: ""
"""

RETURN = r"""
before:
  description: The settings before the task, as C(vernatool --json status) prints them.
  returned: always
  type: dict
  sample:
    Locale: ["LANG=en_US.UTF-8"]
    VConsoleKeymap: us
    VConsoleKeymapToggle: ""
    X11Layout: us
    X11Model: pc105
    X11Variant: ""
    X11Options: ""
after:
  description:
    - The settings after the task, in the shape of RV(before).
    - In check mode, the values the task would set; what the service would derive is not included.
  returned: always
  type: dict
error_name:
  description: The D-Bus error name of a failed change, or vernatool's own name for the failure.
  returned: failure
  type: str
  sample: org.freedesktop.DBus.Error.InvalidArgs
"""

from ansible.module_utils.basic import AnsibleModule

LOCALE_VARIABLES = (
    "LANG", "LANGUAGE", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES",
    "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
)
VCONSOLE = ("VConsoleKeymap", "VConsoleKeymapToggle")
X11 = ("X11Layout", "X11Model", "X11Variant", "X11Options")


class ToolFailed(Exception):
    def __init__(self, message, name=None):
        super().__init__(message)
        self.name = name


class Vernatool:
    def __init__(self, module, path, convert):
        self.module = module
        self.path = path
        self.convert = convert

    def run(self, *args):
        """Runs one command; returns its JSON object or raises ToolFailed with the service's message."""
        argv = [self.path, "--json", "--no-ask-password", "--no-pager"]
        if not self.convert:
            argv.append("--no-convert")
        # "--": a value that starts with "-" is still a value.
        rc, out, err = self.module.run_command(argv + ["--", *args])
        try:
            result = self.module.from_json(out)
        except ValueError:
            raise ToolFailed(f"vernatool printed no JSON (exit status {rc}): {err.strip() or out.strip()}")
        if "error" in result:
            raise ToolFailed(result["error"].get("message", ""), result["error"].get("name"))
        if rc != 0:
            raise ToolFailed(f"vernatool failed with exit status {rc}: {err.strip()}")
        return result


def locale_dict(settings):
    out = {}
    for item in settings["Locale"]:
        name, _, value = item.partition("=")
        out[name] = value
    return out


def locale_list(values):
    return [f"{name}={values[name]}" for name in LOCALE_VARIABLES if values.get(name)]


def wanted_locale(current, given):
    """The locale the service would hold after setting these variables: every other one kept, and one
    equal to LANG or empty dropped, as the service itself simplifies it."""
    values = dict(current)
    values.update(given)
    lang = values.get("LANG", "")
    for name in LOCALE_VARIABLES[1:]:
        if values.get(name) in ("", None) or (lang and values[name] == lang):
            values.pop(name, None)
    return values


def steps(params, settings):
    """(command, its arguments, the settings it aims at) for each group that differs now."""
    found = []
    given = params["locale"] if params["locale"] is not None else (
        {"LANG": params["lang"]} if params["lang"] is not None else None)
    if given is not None:
        current = locale_dict(settings)
        wanted = wanted_locale(current, given)
        if wanted != current:
            args = [f"{name}={value}" for name, value in given.items()]
            found.append(("set-locale", args, {"Locale": locale_list(wanted)}))

    def group(names, options):
        values = [params[o] if params[o] is not None else settings[n] for n, o in zip(names, options)]
        if values != [settings[n] for n in names]:
            return values, dict(zip(names, values))
        return None

    keymap = group(VCONSOLE, ("keymap", "keymap_toggle"))
    if keymap:
        found.append(("set-keymap", *keymap))
    x11 = group(X11, ("x11_layout", "x11_model", "x11_variant", "x11_options"))
    if x11:
        found.append(("set-x11-keymap", *x11))
    return found


def main():
    module = AnsibleModule(
        argument_spec=dict(
            locale=dict(type="dict"),
            lang=dict(type="str"),
            keymap=dict(type="str", no_log=False),
            keymap_toggle=dict(type="str", no_log=False),
            x11_layout=dict(type="str"),
            x11_model=dict(type="str"),
            x11_variant=dict(type="str"),
            x11_options=dict(type="list", elements="str"),
            convert=dict(type="bool", default=False),
            vernatool=dict(type="path"),
        ),
        mutually_exclusive=[("locale", "lang")],
        supports_check_mode=True,
    )
    params = dict(module.params)
    if params["locale"] is not None:
        unknown = sorted(set(params["locale"]) - set(LOCALE_VARIABLES))
        if unknown:
            module.fail_json(msg=f"Not a locale variable: {', '.join(unknown)}")
        params["locale"] = {k: "" if v is None else str(v) for k, v in params["locale"].items()}
    if params["x11_options"] is not None:
        params["x11_options"] = ",".join(o for o in params["x11_options"] if o)

    tool = Vernatool(module, params["vernatool"] or module.get_bin_path("vernatool", required=True),
                     params["convert"])
    before = after = None
    changed = False
    try:
        before = after = tool.run("status")
        if module.check_mode:
            for _, _, aim in steps(params, before):
                after = {**after, **aim}
                changed = True
        else:
            # One group at a time, each judged against what the last change left (with convert, a
            # keymap change may already have set the X11 keyboard asked for), and each sent once: the
            # service derives part of the locale itself, so asking again would not converge.
            sent = set()
            while pending := [s for s in steps(params, after) if s[0] not in sent]:
                command, args, _ = pending[0]
                sent.add(command)
                result = tool.run(command, *args)
                after = result["after"]
                changed = changed or result["changed"]
    except ToolFailed as e:
        module.fail_json(msg=str(e), error_name=e.name, changed=changed, before=before, after=after)

    result = dict(changed=changed, before=before, after=after)
    if module._diff:
        result["diff"] = dict(before=before, after=after)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
