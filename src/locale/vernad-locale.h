// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <string>

#include "bus-call.h"
#include "context.h"
#include "locale-variables.h"

// SetLocale: the handler of the bus method.
int method_set_locale(BusCall& call, void* userdata, BusError& error);
// Stores one NAME=value item of SetLocale's list in requested; InvalidArgs when it is refused.
int process_locale_list_item(const std::string& assignment, LocaleValues& requested, bool use_localegen,
                             BusError& error);
