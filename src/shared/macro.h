#pragma once

#include <cerrno>
#include <source_location>

// Reports a broken invariant and ends the process, in release builds too.
[[noreturn]] void log_assert_failed(const char* condition, std::source_location where);

#define assert_se(expr)                                                \
    do {                                                               \
        if (!(expr)) [[unlikely]]                                      \
            log_assert_failed(#expr, std::source_location::current()); \
    } while (false)

inline bool isempty(const char* s) {
    return !s || !*s;
}
