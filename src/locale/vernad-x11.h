// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "bus-call.h"

// SetX11Keyboard: the handler of the bus method.
int method_set_x11_keyboard(BusCall& call, void* userdata, BusError& error);
