// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tool-settings.h"

#include <cstdio>
#include <memory>

#include "locale1-bus.h"
#include "string-util.h"
#include "tool-bus.h"

// Fetches the daemon's properties in one call and writes such a snapshot out as JSON. Reading and
// writing both go through the same table of property names, so an index means the same setting in
// either direction. A property that is absent or of another type is left empty rather than treated
// as an error.
int settings_read(Settings& settings, const char* what) {
    GVariantPtr reply;
    int r = locale1_call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", LOCALE1_INTERFACE),
                         G_VARIANT_TYPE("(a{sv})"), what, WAITING_FOR_DAEMON, false, reply);
    if (r != 0)
        return r;
    GVariantPtr all{g_variant_get_child_value(reply.get(), 0)};

    // Cleared only after the call succeeded: a failure leaves the caller's object untouched, and a
    // reused one keeps no old values.
    settings = {};
    GVariantPtr locale{g_variant_lookup_value(all.get(), "Locale", G_VARIANT_TYPE_STRING_ARRAY)};
    if (locale) {
        gsize n = 0;
        // Only the array is ours to free; the strings belong to locale, so they are copied while
        // it is still alive.
        std::unique_ptr<const gchar*, Deleter<g_free>> items{g_variant_get_strv(locale.get(), &n)};
        settings.locale.assign(items.get(), items.get() + n);
    }
    for (size_t i = 0; i < _SETTING_MAX; i++) {
        GVariantPtr value{g_variant_lookup_value(all.get(), SETTING_PROPERTIES[i], G_VARIANT_TYPE_STRING)};
        if (value)
            settings.strings[i] = g_variant_get_string(value.get(), nullptr);
    }
    return 0;
}

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    // Steps by whole characters, not bytes, and relies on ch.size being at least 1 even where
    // nothing could be decoded.
    for (size_t i = 0; i < s.size();) {
        Utf8Char ch = utf8_char_at(s, i);
        if (!ch.code) {
            out += "\\ufffd";  // JSON is UTF-8; the bus never sends such a byte
        } else if (*ch.code == '"' || *ch.code == '\\') {
            out += '\\';
            out += s[i];
        } else if (unichar_is_control_or_format(*ch.code)) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(*ch.code));
            out += buf;
        } else {
            out += s.substr(i, ch.size);
        }
        i += ch.size;
    }
    out += '"';
    return out;
}

std::string settings_json(const Settings& settings) {
    std::string out = "{\"Locale\": [";
    for (size_t i = 0; i < settings.locale.size(); i++) {
        if (i > 0)
            out += ", ";
        out += json_quote(settings.locale[i]);
    }
    out += "]";
    // Locale is already written, so each entry can start with a comma. Unset settings appear as ""
    // and are not left out.
    for (size_t i = 0; i < _SETTING_MAX; i++) {
        out += ", ";
        out += json_quote(SETTING_PROPERTIES[i]);
        out += ": ";
        out += json_quote(settings.strings[i]);
    }
    out += "}";
    return out;
}
