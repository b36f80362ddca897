// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tool-settings.h"

#include <cstdio>
#include <memory>

#include "locale1-bus.h"
#include "tool-bus.h"

int settings_read(Settings& settings, const char* what) {
    GVariantPtr reply;
    int r = locale1_call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", LOCALE1_INTERFACE),
                         G_VARIANT_TYPE("(a{sv})"), what, WAITING_FOR_DAEMON, false, reply);
    if (r != 0)
        return r;
    GVariantPtr all{g_variant_get_child_value(reply.get(), 0)};

    settings = {};
    GVariantPtr locale{g_variant_lookup_value(all.get(), "Locale", G_VARIANT_TYPE_STRING_ARRAY)};
    if (locale) {
        gsize n = 0;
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

namespace {

// U+0080..U+009F, in the UTF-8 the bus carries: 0xc2 and a second byte 0x80..0x9f. Terminals act on
// them as on C0 controls (0x9b starts a control sequence).
bool is_c1_control(std::string_view s, size_t i) {
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xc2 &&
           (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80;
}

void append_escaped(std::string& out, const char* format, unsigned value) {
    char buf[8];
    snprintf(buf, sizeof buf, format, value);
    out += buf;
}

}  // namespace

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            append_escaped(out, "\\u%04x", u);
        } else if (is_c1_control(s, i)) {
            append_escaped(out, "\\u%04x", static_cast<unsigned char>(s[++i]));
        } else {
            out += c;  // the bus carries only valid UTF-8
        }
    }
    out += '"';
    return out;
}

std::string escape_control(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        auto u = static_cast<unsigned char>(s[i]);
        bool c1 = is_c1_control(s, i);
        if (u >= 0x20 && u != 0x7f && !c1) {
            out += s[i];
            continue;
        }
        append_escaped(out, "\\x%02x", u);
        if (c1)
            append_escaped(out, "\\x%02x", static_cast<unsigned char>(s[++i]));
    }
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
    for (size_t i = 0; i < _SETTING_MAX; i++) {
        out += ", ";
        out += json_quote(SETTING_PROPERTIES[i]);
        out += ": ";
        out += json_quote(settings.strings[i]);
    }
    out += "}";
    return out;
}
