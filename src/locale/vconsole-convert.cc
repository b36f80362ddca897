#include <cerrno>

#include "keymap-util.h"

int vconsole_convert_to_x11(Context&) {
    return -EOPNOTSUPP;
}

int vconsole_convert_to_x11_and_emit(Context&, BusCall&) {
    return -EOPNOTSUPP;
}
