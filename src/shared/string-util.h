#pragma once

#include <string_view>

// False when s would change how a quoted configuration value is read: control characters, '"', '\'.
bool string_is_safe(std::string_view s);
