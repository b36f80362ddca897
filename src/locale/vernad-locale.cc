// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vernad-locale.h"

#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "handler-util.h"
#include "language-fallback.h"
#include "locale-data.h"
#include "locale-gen.h"
#include "locale-util.h"
#include "log.h"
#include "service-manager.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Whether language is what the fallback map gives for lang, as we would have filled it in.
bool language_is_fallback_of(const std::optional<std::string>& language,
                             const std::optional<std::string>& lang) {
    std::string fallback;
    return is_set(language) && is_set(lang) && find_language_fallback(*lang, fallback) > 0 &&
           fallback == *language;
}

}  // namespace

// Finds the variable that assignment names and stores the value under that variable's index.
// "LANG=de_DE.UTF-8" loses "LANG", then "=", and "de_DE.UTF-8" goes into requested[VARIABLE_LANG].
// An unknown name or a missing "=" matches no variable and is refused after the loop. A refused
// item leaves requested as it was.
int process_locale_list_item(const std::string& assignment, LocaleValues& requested, bool use_localegen,
                             BusError& error) {
    for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
        const char* name = locale_variable_to_string(i);
        std::string_view item{assignment};
        // "LANGUAGE=de" starts with "LANG" too; only the name followed by "=" counts.
        if (!item.starts_with(name))
            continue;
        item.remove_prefix(strlen(name));
        if (!item.starts_with('='))
            continue;
        item.remove_prefix(1);

        std::string value{item};
        // LANGUAGE lists gettext's message catalogs: no element needs to be an installed locale.
        bool language = i == VARIABLE_LANGUAGE;
        if (language ? !language_list_is_valid(value) : !locale_is_valid(value))
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Locale %s is not valid, refusing.",
                                  strtrunc(value).c_str());
        // With locale-gen at hand, a locale that is not installed passes, since method_set_locale
        // hands it to locale_gen_process_locale later. A failed lookup counts as not installed.
        if (!language && !use_localegen && locale_is_installed(value) <= 0)
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Locale %s not installed, refusing.",
                                  value.c_str());
        // A repeated variable is refused even when both values agree.
        if (requested[i])
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Locale variable %s set twice, refusing.",
                                  name);
        requested[i] = std::move(value);
        return 0;
    }
    return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Locale assignment %s not valid, refusing.",
                          strtrunc(assignment).c_str());
}

int method_set_locale(BusCall& call, void* userdata, BusError& error) {
    Context& c = *static_cast<Context*>(userdata);
    std::vector<std::string> list = call.strv_arg(0);
    bool interactive = call.bool_arg(1);

    bool use_localegen = locale_gen_check_available();
    LocaleValues requested;

    // A lone name without "=" stands for LANG.
    if (list.size() == 1 && list[0].find('=') == std::string::npos) {
        const std::string& name = list[0];
        if (!locale_is_valid(name))
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid locale specification: %s",
                                  strtrunc(name).c_str());
        if (!use_localegen && locale_is_installed(name) <= 0)
            return bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Specified locale is not installed: %s",
                                  name.c_str());
        requested[VARIABLE_LANG] = name;
        list.clear();
    }
    for (const std::string& item : list) {
        int r = process_locale_list_item(item, requested, use_localegen, error);
        if (r < 0)
            return r;
    }

    std::optional<std::string>& lang = requested[VARIABLE_LANG];
    std::optional<std::string>& language = requested[VARIABLE_LANGUAGE];
    bool lang_without_language = is_set(lang) && !is_set(language);
    if (lang_without_language) {
        std::string fallback;
        if (find_language_fallback(*lang, fallback) > 0) {
            // The map is data like any other file: what a client could not set is not taken from it.
            if (!language_list_is_valid(fallback))
                log_warning("Language fallback map gives an invalid LANGUAGE for LANG=%s, ignoring.",
                            lang->c_str());
            else {
                log_debug("Converted LANG=%s to LANGUAGE=%s", lang->c_str(), fallback.c_str());
                language = std::move(fallback);
            }
        }
    }

    LocaleNamed named;
    for (int i = 0; i < _VARIABLE_LC_MAX; i++)
        named[i] = is_set(requested[i]);

    int r = locale_read_data(c, call.message());
    if (r < 0)
        return method_read_failed(error, r, "locale data", locale_conf_path());

    // A LANGUAGE we filled in for the old LANG would outlive it; one the user chose stays.
    bool drop_language =
        lang_without_language && !is_set(language) &&
        language_is_fallback_of(c.locale_values[VARIABLE_LANGUAGE], c.locale_values[VARIABLE_LANG]);

    // What the call does not name keeps its current value.
    for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
        const std::optional<std::string>& current = c.locale_values[i];
        if (i == VARIABLE_LANGUAGE && drop_language)
            continue;
        if ((!requested[i] || requested[i]->empty()) && current && !current->empty())
            requested[i] = current;
    }
    locale_prune_redundant(requested);

    if (requested == c.locale_values) {
        log_debug("Locale settings were not modified.");
        return call.reply_empty();
    }

    r = method_authorize(call, c, c.locale_queue, "org.ondrel.locale1.set-locale", interactive, error);
    if (r != 0)
        return r;

    if (use_localegen) {
        // While the generator runs the loop serves everyone else; this call runs again from the top
        // once it has ended, against the settings of that moment.
        r = locale_gen_process_locale(
            requested, call.message(), c.locale_gen_run, c.locale_gen_timeout_usec,
            [&c] { c.locale_queue.resume(); }, error);
        if (r < 0)
            return r;
        if (r > 0) {
            c.locale_queue.park(call);
            return 1;
        }
    }

    std::optional<std::vector<std::string>> written;
    r = locale_write_data(c, requested, written, named);
    if (r < 0)
        return bus_error_write_failed(error, r, "locale");

    // Its failure is logged there and does not fail the call.
    locale_update_system_manager(c, call.connection(), [&c](int) { c.locale_queue.resume(); });
    // The change is made: what follows the manager's answer (or a stop) must not run twice, so it is
    // a step of its own rather than a run from the top.
    c.locale_queue.park(call, [written = std::move(written)](BusCall& parked, int, BusError&) {
        log_locale_change(parked, written ? *written : std::vector<std::string>{});
        emit_group_changed(parked.connection(), SettingsGroup::Locale);
        return parked.reply_empty();
    });
    return 1;
}
