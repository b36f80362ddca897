// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "context.h"

// Console-to-X11 conversion through the keyboard model map. 1: X11 fields changed, 0: not.
int vconsole_convert_to_x11(Context& c);
