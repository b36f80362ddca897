// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cerrno>
#include <cstdint>
#include <source_location>

#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
// clang before 15 cannot build libstdc++'s std::source_location (the fuzz build); these builtins give
// the same fields, with the bare function name.
class SourceLocation {
public:
    static consteval SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.function_ = function;
        where.line_ = line;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr uint_least32_t line() const noexcept { return line_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    uint_least32_t line_ = 0;
};
#endif

// Reports a broken invariant and ends the process, in release builds too.
[[noreturn]] void log_assert_failed(const char* condition, SourceLocation where);

#define assert_se(expr)                                          \
    do {                                                         \
        if (!(expr)) [[unlikely]]                                \
            log_assert_failed(#expr, SourceLocation::current()); \
    } while (false)

inline bool isempty(const char* s) {
    return !s || !*s;
}
