#include "vernad-keyboard.h"

int method_set_x11_keyboard(BusCall&, void*, BusError& error) {
    return bus_error_setf(error, BUS_ERROR_NOT_SUPPORTED, "Not implemented yet.");
}
