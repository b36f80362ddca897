/*
 * Answers keymap queries as unsupported: no name validates, lookups give -EOPNOTSUPP.
 */
#include "kbd-util.h"

#include <cerrno>

bool keymap_is_valid(std::string_view) {
    return false;
}

int keymap_exists(const std::string&) {
    return -EOPNOTSUPP;
}

int keymap_list(std::vector<std::string>&) {
    return -EOPNOTSUPP;
}
