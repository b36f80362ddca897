// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "bus-call.h"

// SetVConsoleKeyboard: the handler of the bus method.
int method_set_vc_keyboard(BusCall& call, void* userdata, BusError& error);
