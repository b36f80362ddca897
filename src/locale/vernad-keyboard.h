// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "bus-object.h"

// SetVConsoleKeyboard and SetX11Keyboard: the handlers of the bus methods.
int method_set_vc_keyboard(BusCall& call, void* userdata, BusError& error);
int method_set_x11_keyboard(BusCall& call, void* userdata, BusError& error);
