#pragma once

#include <optional>
#include <string>
#include <string_view>

// False when s would change how a quoted configuration value is read: control characters, '"', '\'.
bool string_is_safe(std::string_view s);

// For messages, which print an unset value as the empty string.
inline const char* strempty(const std::optional<std::string>& s) {
    return s ? s->c_str() : "";
}

// Writers and conversions treat an empty value like an unset one.
inline bool is_set(const std::optional<std::string>& v) {
    return v && !v->empty();
}
