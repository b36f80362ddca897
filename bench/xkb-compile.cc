// SPDX-License-Identifier: LGPL-2.1-or-later
// Times compiling one set of keymap names, N times: through the daemon's check, which keeps libxkbcommon
// loaded after its first call, or, built with XKB_LINKED, with the library linked in (a new context each
// time in both). Prints the median in ns.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef XKB_LINKED
#include <xkbcommon/xkbcommon.h>
#else
#include "xkb-check.h"
#endif

namespace {

constexpr const char* model = "pc105";
constexpr const char* layout = "de";
constexpr const char* variant = "nodeadkeys";
constexpr const char* options = "compose:ralt";

#ifdef XKB_LINKED
int compile() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context)
        return -1;
    const xkb_rule_names names = {nullptr, model, layout, variant, options};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return keymap ? 0 : -1;
}
#else
int compile() {
    return verify_x11_keymap(model, layout, variant, options);
}
#endif

}  // namespace

int main(int argc, char* argv[]) {
    long n = argc > 1 ? atol(argv[1]) : 0;
    if (n <= 0) {
        fprintf(stderr, "usage: %s N\n", argv[0]);
        return 2;
    }
    std::vector<long long> times;
    for (long i = 0; i < n; i++) {
        auto start = std::chrono::steady_clock::now();
        int r = compile();
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (r < 0) {
            printf("error %s\n", r == -1 ? "no keymap" : strerrorname_np(-r));
            return 1;
        }
        times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    }
    std::nth_element(times.begin(), times.begin() + n / 2, times.end());
    printf("p50 %lld\n", times[static_cast<size_t>(n / 2)]);
    return 0;
}
