// SPDX-License-Identifier: LGPL-2.1-or-later
#include "locale-data.h"

#include <cstdlib>

#include "env-file.h"
#include "fileio.h"
#include "macro.h"
#include "root.h"

namespace {

// The parser gets pointers straight into v, so a parse that fails may leave some slots filled. The
// tracking then forgets the group, and the next read starts over.
int locale_parse_file(const std::string& path, LocaleValues& v) {
    return parse_env_file_sentinel(path, {
                                             {"LANG", &v[VARIABLE_LANG]},
                                             {"LANGUAGE", &v[VARIABLE_LANGUAGE]},
                                             {"LC_CTYPE", &v[VARIABLE_LC_CTYPE]},
                                             {"LC_NUMERIC", &v[VARIABLE_LC_NUMERIC]},
                                             {"LC_TIME", &v[VARIABLE_LC_TIME]},
                                             {"LC_COLLATE", &v[VARIABLE_LC_COLLATE]},
                                             {"LC_MONETARY", &v[VARIABLE_LC_MONETARY]},
                                             {"LC_MESSAGES", &v[VARIABLE_LC_MESSAGES]},
                                             {"LC_PAPER", &v[VARIABLE_LC_PAPER]},
                                             {"LC_NAME", &v[VARIABLE_LC_NAME]},
                                             {"LC_ADDRESS", &v[VARIABLE_LC_ADDRESS]},
                                             {"LC_TELEPHONE", &v[VARIABLE_LC_TELEPHONE]},
                                             {"LC_MEASUREMENT", &v[VARIABLE_LC_MEASUREMENT]},
                                             {"LC_IDENTIFICATION", &v[VARIABLE_LC_IDENTIFICATION]},
                                         });
}

// Without a file the system locale is whatever we were started with.
void locale_read_environment(LocaleValues& v) {
    for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
        const char* value = getenv(locale_variable_to_string(i));
        if (!isempty(value) && file_text_is_valid(value))
            v[i] = value;
    }
}

// The values as the reader takes them from the file's assignments.
LocaleValues locale_values_of(const EnvAssignments& assignments) {
    LocaleValues v;
    for (const auto& [name, value] : assignments)
        for (int i = 0; i < _VARIABLE_LC_MAX; i++)
            if (name == locale_variable_to_string(i))
                v[i] = value;
    return v;
}

// An empty value is written as none.
std::optional<std::string> locale_value_to_write(const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::nullopt;
}

// Writes only what values set differently from base, the values they were made from, or name, onto
// the file as it is at the rename: what another program changed meanwhile stays. now gets what the
// group then holds.
int locale_write_file(const LocaleValues& base, const LocaleValues& values, const LocaleNamed& named,
                      const std::string& path, LocaleValues& now,
                      std::optional<std::vector<std::string>>& written) {
    // What the call named counts even where it did not change: another program may have changed it
    // meanwhile, and the call's word on it is the last.
    std::vector<int> changed;
    for (int i = 0; i < _VARIABLE_LC_MAX; i++)
        if (named[i] || locale_value_to_write(values[i]) != base[i])
            changed.push_back(i);

    // Edited in place like vconsole.conf: the administrator's comments and other lines stay.
    int r = update_env_file(
        path, [&](const std::optional<EnvAssignments>& file, std::vector<EnvUpdate>& updates) {
            LocaleValues in_file = file ? locale_values_of(*file) : LocaleValues{};
            now = in_file;
            if (!file && !changed.empty())
                locale_read_environment(now);
            // A variable equal to LANG was shown to clients as following LANG, and goes when LANG changes.
            locale_prune_redundant(now);
            for (int i : changed)
                now[i] = locale_value_to_write(values[i]);
            locale_prune_redundant(now);
            updates.clear();
            for (int i = 0; i < _VARIABLE_LC_MAX; i++)
                if (locale_value_to_write(now[i]) != in_file[i])
                    updates.push_back({locale_variable_to_string(i), locale_value_to_write(now[i])});
            return 0;
        });
    // A file left with only comments holds no assignment.
    std::vector<std::string> list;
    for (int i = 0; i < _VARIABLE_LC_MAX; i++)
        if (locale_value_to_write(now[i]))
            list.push_back(std::string{locale_variable_to_string(i)} + "=" + *now[i]);
    if (r == FILE_WRITTEN && !list.empty())
        written = std::move(list);
    return r;
}

// "as" of NAME=value for each set, non-empty value, built straight into the reply with one buffer
// for every item: each Get and GetAll reads it.
GVariant* locale_assignments(const LocaleValues& values) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::string item;
    for (size_t i = 0; i < values.size(); i++) {
        if (!values[i] || values[i]->empty())
            continue;
        item.assign(locale_variable_to_string(static_cast<int>(i))).append(1, '=').append(*values[i]);
        g_variant_builder_add_value(&builder, g_variant_new_string(item.c_str()));
    }
    // The type given at init lets a builder without items end as an empty array.
    return g_variant_builder_end(&builder);
}

}  // namespace

std::string locale_conf_path() {
    return root_path("/etc/locale.conf");
}

int locale_read_data(Context& c, GDBusMessage* m) {
    return c.locale_tracking.read(m, locale_conf_path, [&c](const std::string* path) {
        for (std::optional<std::string>& v : c.locale_values)
            v.reset();
        if (path) {
            int r = locale_parse_file(*path, c.locale_values);
            if (r < 0)
                return r;
        } else
            locale_read_environment(c.locale_values);
        locale_prune_redundant(c.locale_values);
        return 0;
    });
}

// Drops what LANG already implies. With LANG=de_DE.UTF-8, LC_TIME=de_DE.UTF-8 is reset while
// LC_PAPER=en_US.UTF-8 stays. When LANG is unset, no set value equals it, so only empty ones go.
void locale_prune_redundant(LocaleValues& values) {
    for (int i = VARIABLE_LANGUAGE; i < _VARIABLE_LC_MAX; i++) {
        std::optional<std::string>& v = values[i];
        if (v && (v->empty() || v == values[VARIABLE_LANG]))
            v.reset();
    }
}

int locale_write_data(Context& c, const LocaleValues& values,
                      std::optional<std::vector<std::string>>& written, const LocaleNamed& named) {
    const std::string path = locale_conf_path();
    LocaleValues now;
    int r = locale_write_file(c.locale_values, values, named, path, now, written);
    if (r >= 0)
        c.locale_values = std::move(now);
    return c.locale_tracking.written(r);
}

int property_get_locale(GDBusConnection*, const char*, const char*, const char*, BusReply& reply,
                        void* userdata, BusError& error) {
    // userdata must point to the Context, since the cast cannot check it.
    Context& c = *static_cast<Context*>(userdata);
    int r = locale_read_data(c, reply.message());
    if (r < 0)
        return bus_error_read_failed(error, r, "locale data", locale_conf_path());
    return reply.append_value(locale_assignments(c.locale_values));
}
