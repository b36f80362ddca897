// SPDX-License-Identifier: LGPL-2.1-or-later
// status: the daemon's seven properties, for people or (--json) for scripts.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "string-util.h"
#include "tool-settings.h"
#include "vernatool.h"

namespace {

// A label of "" continues the line above.
void print_line(const char* label, std::string_view value) {
    constexpr int width = 21;  // the longest label, "Console toggle keymap"
    printf("%*s%c %s\n", width, label, *label ? ':' : ' ',
           value.empty() ? "(unset)" : strescape(value).c_str());
}

void print_text(const Settings& settings) {
    if (settings.locale.empty())
        print_line("System locale", "");
    for (size_t i = 0; i < settings.locale.size(); i++)
        print_line(i == 0 ? "System locale" : "", settings.locale[i]);
    for (size_t i = 0; i < _SETTING_MAX; i++)
        print_line(SETTING_LABELS[i], settings.strings[i]);
}

}  // namespace

int command_status(const std::vector<std::string>&, const ToolOptions& options) {
    Settings settings;
    int r = settings_read(settings, "Failed to read the settings");
    if (r != 0)
        return r;
    if (options.json)
        printf("%s\n", settings_json(settings).c_str());
    else
        print_text(settings);
    if (fflush(stdout) != 0)
        return tool_fail("Failed to write the settings: %s", strerror(errno));
    return EXIT_SUCCESS;
}
