// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bus-error.h"
#include "glib-ptr.h"
#include "locale-variables.h"
#include "process-util.h"

// Locale generation through /etc/locale.gen and /usr/bin/locale-gen.
// /etc/locale.gen, under $VELKOR_ROOT when set.
std::string locale_gen_conf_path();

bool locale_gen_check_available();
int locale_gen_enable_entry(const std::string& locale);
int locale_gen_locale_supported(const std::string& entry);

// Starts the generator; done gets its result from the loop once it has ended, or has been ended
// after limit_usec (-ETIME). See ChildWatch.
int locale_gen_execute(uint64_t limit_usec, ChildWatch::Done done, std::unique_ptr<ChildWatch>& child);

// One run of the generator for the request in one message.
struct LocaleGenRun {
    GObjectPtr<GDBusMessage> message;
    std::string locale;
    std::unique_ptr<ChildWatch> child;
    int result = 0;  // 0 while it runs; then > 0, or a negative errno with error set
    BusError error;
};
using LocaleGenRunPtr = std::unique_ptr<LocaleGenRun>;

// Has the requested locales that are not installed generated, one run at a time. 1: a run for
// message was started; on_end is called from the loop when it has ended, and the caller then calls
// this again with the same message and values, to take its result and start the next. 0: every
// locale is there. Negative: failed, error set.
int locale_gen_process_locale(const LocaleValues& values, GDBusMessage* message, LocaleGenRunPtr& run,
                              uint64_t limit_usec, std::function<void()> on_end, BusError& error);
