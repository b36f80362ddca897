#include "string-util.h"

bool string_is_safe(std::string_view) {
    return false;
}
