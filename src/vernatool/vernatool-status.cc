// status: the daemon's seven properties, for people or (--json) for scripts.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "locale1-bus.h"
#include "tool-bus.h"
#include "vernatool.h"

namespace {

// In the order people read them; the names are the bus's.
constexpr const char* string_properties[] = {
    "VConsoleKeymap", "VConsoleKeymapToggle", "X11Layout", "X11Model", "X11Variant", "X11Options",
};
constexpr const char* string_labels[] = {
    "Console keymap", "Console toggle keymap", "X11 layout", "X11 model", "X11 variant", "X11 options",
};

struct Settings {
    std::vector<std::string> locale;
    std::vector<std::string> strings;  // parallel to string_properties; "" for unset, as on the bus
};

int settings_read(Settings& settings) {
    GVariantPtr reply;
    int r =
        locale1_call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", LOCALE1_INTERFACE),
                     G_VARIANT_TYPE("(a{sv})"), -1, "Failed to read the settings", reply);
    if (r != 0)
        return r;
    GVariantPtr all{g_variant_get_child_value(reply.get(), 0)};

    GVariantPtr locale{g_variant_lookup_value(all.get(), "Locale", G_VARIANT_TYPE_STRING_ARRAY)};
    if (locale) {
        gsize n = 0;
        std::unique_ptr<const gchar*, Deleter<g_free>> items{g_variant_get_strv(locale.get(), &n)};
        settings.locale.assign(items.get(), items.get() + n);
    }
    for (const char* name : string_properties) {
        GVariantPtr value{g_variant_lookup_value(all.get(), name, G_VARIANT_TYPE_STRING)};
        settings.strings.emplace_back(value ? g_variant_get_string(value.get(), nullptr) : "");
    }
    return 0;
}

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

// A value from a file may hold anything; control characters must not reach the terminal raw.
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

void print_json(const Settings& settings) {
    std::string out = "{\"Locale\": [";
    for (size_t i = 0; i < settings.locale.size(); i++) {
        if (i > 0)
            out += ", ";
        out += json_quote(settings.locale[i]);
    }
    out += "]";
    for (size_t i = 0; i < settings.strings.size(); i++) {
        out += ", ";
        out += json_quote(string_properties[i]);
        out += ": ";
        out += json_quote(settings.strings[i]);
    }
    out += "}\n";
    fputs(out.c_str(), stdout);
}

// A label of "" continues the line above.
void print_line(const char* label, std::string_view value) {
    constexpr int width = 21;  // the longest label, "Console toggle keymap"
    printf("%*s%c %s\n", width, label, *label ? ':' : ' ',
           value.empty() ? "(unset)" : escape_control(value).c_str());
}

void print_text(const Settings& settings) {
    if (settings.locale.empty())
        print_line("System locale", "");
    for (size_t i = 0; i < settings.locale.size(); i++)
        print_line(i == 0 ? "System locale" : "", settings.locale[i]);
    for (size_t i = 0; i < settings.strings.size(); i++)
        print_line(string_labels[i], settings.strings[i]);
}

}  // namespace

int command_status(const std::vector<std::string>&, const ToolOptions& options) {
    Settings settings;
    if (settings_read(settings) != 0)
        return EXIT_FAILURE;
    if (options.json)
        print_json(settings);
    else
        print_text(settings);
    if (fflush(stdout) != 0)
        return tool_fail("Failed to write the settings: %s", strerror(errno));
    return EXIT_SUCCESS;
}
