// SPDX-License-Identifier: LGPL-2.1-or-later
#include "change-report.h"

#include <langinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "locale-variables.h"
#include "string-util.h"

namespace {

// Prints the difference between two settings snapshots, as one JSON object on stdout or as
// labelled lines on stderr. The JSON branch comes first, so it takes precedence over quiet and
// leaves the notes out. The text branch walks the locale variables and then the string settings,
// and hands each pair to one helper that stays silent when both values are equal.
const char* arrow() {
    return strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? "→" : "->";
}

std::string shown(const std::string& value) {
    return value.empty() ? "(unset)" : strescape(value);
}

void print_change(const char* label, const std::string& before, const std::string& after) {
    if (before != after)
        fprintf(stderr, "%s: %s %s %s\n", label, shown(before).c_str(), arrow(), shown(after).c_str());
}

}  // namespace

std::string locale_lookup(const std::vector<std::string>& locale, std::string_view name) {
    // The size test keeps item[name.size()] in range, and the '=' test rejects longer names:
    // "LANG" does not match "LANGUAGE=de", whose index 4 holds 'U'. The first match wins.
    for (std::string_view item : locale)
        if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=')
            return std::string{item.substr(name.size() + 1)};
    return {};
}

int change_report(const Settings& before, const Settings& after, const std::vector<std::string>& notes,
                  const ToolOptions& options) {
    bool changed = before != after;
    if (options.json) {
        printf("{\"changed\": %s, \"before\": %s, \"after\": %s}\n", changed ? "true" : "false",
               settings_json(before).c_str(), settings_json(after).c_str());
        // printf only fills the buffer, so a full disk or closed pipe may not show before this
        // flush.
        if (fflush(stdout) != 0)
            return tool_fail("Failed to write the change: %s", strerror(errno));
        return EXIT_SUCCESS;
    }
    if (options.quiet)
        return EXIT_SUCCESS;

    for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
        const char* name = locale_variable_to_string(i);
        print_change(name, locale_lookup(before.locale, name), locale_lookup(after.locale, name));
    }
    for (size_t i = 0; i < _SETTING_MAX; i++)
        print_change(SETTING_LABELS[i], before.strings[i], after.strings[i]);
    for (const std::string& note : notes)
        fprintf(stderr, "%s\n", note.c_str());
    if (!changed && notes.empty())
        fputs("Nothing changed.\n", stderr);
    return EXIT_SUCCESS;
}
