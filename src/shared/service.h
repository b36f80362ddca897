// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <initializer_list>

#include "bus-members.h"

// The standard options: --help, --version, --bus-introspect=PATH.
// Returns > 0 to go on, 0 when done (exit 0), or a negative errno for bad arguments.
int service_parse_argv(const char* unit, const char* description,
                       std::initializer_list<const BusObjectImplementation*> objects, int argc, char* argv[]);
