#include "locale-util.h"

#include <locale.h>

#include <cerrno>
#include <memory>
#include <type_traits>

#include "glib-ptr.h"

namespace {

constexpr std::array<const char*, _VARIABLE_LC_MAX> variable_names = {
    "LANG",       "LANGUAGE",     "LC_CTYPE",       "LC_NUMERIC",        "LC_TIME",
    "LC_COLLATE", "LC_MONETARY",  "LC_MESSAGES",    "LC_PAPER",          "LC_NAME",
    "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
};

// glibc's own limit on a locale name is far larger; nothing real comes close to this.
constexpr size_t LOCALE_NAME_MAX = 128;

bool locale_char_is_valid(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '@' || c == '+' || c == ':' || c == ',' || c == '-';
}

}  // namespace

const char* locale_variable_to_string(int i) {
    if (i < 0 || i >= _VARIABLE_LC_MAX)
        return nullptr;
    return variable_names[static_cast<size_t>(i)];
}

// ":" is allowed because LANGUAGE holds a list such as "de_DE:en" and goes through the same check.
// Names are also looked up as paths below LOCPATH, hence no "/" and no "..".
bool locale_is_valid(std::string_view name) {
    if (name.empty() || name.size() > LOCALE_NAME_MAX)
        return false;
    if (name.front() == '.' || name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!locale_char_is_valid(c))
            return false;
    return true;
}

// newlocale() honours LOCPATH and leaves our own locale untouched. Its errno on failure says little
// (ENOENT for a missing locale and for a missing archive alike), so a failure only means "not here".
int locale_is_installed(const std::string& name) {
    if (!locale_is_valid(name))
        return 0;
    std::unique_ptr<std::remove_pointer_t<locale_t>, Deleter<freelocale>> loc{
        newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr))};
    return loc ? 1 : 0;
}

int locale_list_installed(std::vector<std::string>&) {
    return -EOPNOTSUPP;
}
