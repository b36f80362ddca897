// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "bus-call.h"
#include "bus-error.h"
#include "context.h"
#include "locale-variables.h"

// Locale group: /etc/locale.conf, under the sandbox root.
std::string locale_conf_path();
int locale_read_data(Context& c, GDBusMessage* m);
void locale_prune_redundant(LocaleValues& values);
// The variables a call named itself, as opposed to those it kept from the current settings.
using LocaleNamed = std::array<bool, _VARIABLE_LC_MAX>;
// Writes the variables that values set differently from the group as it was read, and those named,
// and only them: the file's other lines stay as they are by then. On success the group holds what the
// file now says, and written the assignments now in the file, or stays std::nullopt when it holds none.
int locale_write_data(Context& c, const LocaleValues& values,
                      std::optional<std::vector<std::string>>& written, const LocaleNamed& named = {});
// The getter of Locale: NAME=value for each variable set to a non-empty value.
int property_get_locale(GDBusConnection* bus, const char* path, const char* interface, const char* property,
                        BusReply& reply, void* userdata, BusError& error);
