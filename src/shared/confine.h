// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <span>
#include <string>
#include <vector>

// Self-confinement for a daemon started as root by whoever starts it, inherited by every child.

// Sets no_new_privs and keeps only these capabilities in the bounding, permitted, effective and
// inheritable sets; the ambient set is emptied. Without CAP_SETPCAP the bounding set stays as it is
// (no_new_privs already keeps a child from gaining what it holds).
int confine_capabilities(std::span<const int> keep);

// Where the kernel offers Landlock, refuses every write, make, remove, rename and truncate outside
// these directories and files (each path that does not exist is left out). Reading and executing
// stay open. Returns 1 when the rules are in force, 0 when this kernel or build has no Landlock.
int confine_writes(const std::vector<std::string>& writable);
