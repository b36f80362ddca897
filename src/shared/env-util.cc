// SPDX-License-Identifier: LGPL-2.1-or-later
#include "env-util.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "macro.h"

// Parses a bounded decimal count from an environment variable, handing back the caller's fallback
// whenever the text is unusable.
uint64_t env_usec(const char* name, const char* what, uint64_t min, uint64_t max, uint64_t fallback) {
    const char* e = getenv(name);
    if (isempty(e))
        return fallback;
    uint64_t usec = 0;
    const char* end = e + strlen(e);
    auto [p, ec] = std::from_chars(e, end, usec);
    // "500ms" parses as 500 but stops at the "m", so p != end rejects it; overflow sets ec.
    if (ec != std::errc{} || p != end || usec < min || usec > max) {
        log_warning("Invalid %s \"%s\" in %s, ignoring.", what, e, name);
        return fallback;
    }
    return usec;
}
