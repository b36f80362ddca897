// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>

#include "bus-error.h"
#include "locale-variables.h"

// Locale generation through /etc/locale.gen and /usr/bin/locale-gen.
// /etc/locale.gen, under $VELKOR_ROOT when set.
std::string locale_gen_conf_path();

bool locale_gen_check_available();
int locale_gen_process_locale(const LocaleValues& values, BusError& error);
int locale_gen_enable_entry(const std::string& locale);
int locale_gen_locale_supported(const std::string& entry);
int locale_gen_execute();
