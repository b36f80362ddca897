#include <cerrno>

#include "keymap-util.h"

int find_converted_keymap(const std::string&, const std::optional<std::string>&, std::string&) {
    return -EOPNOTSUPP;
}

int find_legacy_keymap(Context&, std::optional<std::string>&) {
    return -EOPNOTSUPP;
}

int x11_convert_to_vconsole(Context&) {
    return -EOPNOTSUPP;
}

int x11_convert_to_vconsole_and_emit(Context&, BusCall&) {
    return -EOPNOTSUPP;
}
