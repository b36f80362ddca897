// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>
#include <vector>

#include "tool-settings.h"
#include "vernatool.h"

// What a successful set-* did, from the properties read before and after the call: one line per
// changed setting on stderr ("X11 layout: us → de") and then the notes, or "Nothing changed."; with
// --quiet nothing; with --json one object {"changed", "before", "after"} on stdout instead.
// Returns the exit status.
int change_report(const Settings& before, const Settings& after, const std::vector<std::string>& notes,
                  const ToolOptions& options);

// The value of NAME in a Locale list of NAME=value, "" when it is not there.
std::string locale_lookup(const std::vector<std::string>& locale, std::string_view name);
