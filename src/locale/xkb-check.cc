#include <cerrno>

#include "vernad-keyboard.h"

int verify_x11_keymap(const std::optional<std::string>&, const std::optional<std::string>&,
                      const std::optional<std::string>&, const std::optional<std::string>&) {
    return -EOPNOTSUPP;
}
