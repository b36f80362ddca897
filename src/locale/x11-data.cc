// SPDX-License-Identifier: LGPL-2.1-or-later
#include "x11-data.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "env-file.h"
#include "fileio.h"
#include "log.h"
#include "root.h"
#include "string-util.h"
#include "strv.h"

namespace {

constexpr std::string_view WORD_SEPARATORS = " \t\n\r";

// The line up to a "#" outside a quoted string, as the X server reads it: its strings run from one
// '"' to the next and know no escapes.
std::string_view x11_strip_comment(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == '#' && !quoted)
            return strstrip(line.substr(0, i));
    }
    return line;
}

struct X11Fields {
    std::optional<std::string> layout, model, variant, options;
};

std::optional<std::string>* x11_field(X11Fields& f, std::string_view key) {
    if (key == "XkbLayout")
        return &f.layout;
    if (key == "XkbModel")
        return &f.model;
    if (key == "XkbVariant")
        return &f.variant;
    if (key == "XkbOptions")
        return &f.options;
    return nullptr;
}

bool x11_value_is_writable(const std::optional<std::string>& v) {
    return !v || x11_value_is_valid(*v);
}

// The fields change only when the whole file could be read.
int x11_parse_file(const std::string& path, X11Fields& fields) {
    FilePtr f;
    int r = fopen_regular(path, f);
    if (r < 0)
        return r;

    X11Fields parsed;
    bool in_section = false;
    for (unsigned n = 1;; n++) {
        std::string line;
        r = read_line_full(f.get(), LONG_LINE_MAX, line);
        if (r < 0)
            return r;
        if (r == 0)
            break;

        std::string_view l = x11_strip_comment(strstrip(line));
        if (l.empty())
            continue;

        // Only these two kinds of line are split; every other line is passed over unread.
        bool section = !in_section && first_word(l, "Section");
        bool option = in_section && first_word(l, "Option");
        std::vector<std::string> words;
        if ((section || option) && strv_split_full(words, l, WORD_SEPARATORS, EXTRACT_UNQUOTE) < 0) {
            log_warning("%s:%u: unbalanced quote or trailing backslash, ignoring line.", path.c_str(), n);
            continue;
        }
        if (section) {
            if (words.size() == 2)
                in_section = words[1] == "InputClass";
        } else if (option) {
            if (words.size() != 3)
                continue;
            std::optional<std::string>* field = x11_field(parsed, words[1]);
            if (!field)
                continue;
            if (!file_text_is_valid(words[2])) {
                log_warning("%s:%u: value is not valid UTF-8 or holds a NUL byte, ignoring line.",
                            path.c_str(), n);
                continue;
            }
            // An empty value sets nothing, for the X server as for our writer.
            if (words[2].empty())
                field->reset();
            else
                *field = std::move(words[2]);
        } else if (in_section && first_word(l, "EndSection")) {
            in_section = false;
        }
    }
    fields = std::move(parsed);
    return 0;
}

int x11_write_file(Context& c, const std::string& path) {
    if (!is_set(c.x11_layout) && !is_set(c.x11_model) && !is_set(c.x11_variant) && !is_set(c.x11_options))
        return remove_settings_file(path);

    if (!x11_value_is_writable(c.x11_layout) || !x11_value_is_writable(c.x11_model) ||
        !x11_value_is_writable(c.x11_variant) || !x11_value_is_writable(c.x11_options))
        return -EINVAL;

    std::string text =
        "# Written by velkor-vernad(8), read by velkor-vernad and Xorg. It's\n"
        "# probably wise not to edit this file manually. Use vernatool(1) to\n"
        "# instruct velkor-vernad to update it.\n"
        "Section \"InputClass\"\n"
        "        Identifier \"system-keyboard\"\n"
        "        MatchIsKeyboard \"on\"\n";
    const std::pair<const char*, const std::optional<std::string>*> options[] = {
        {"XkbLayout", &c.x11_layout},
        {"XkbModel", &c.x11_model},
        {"XkbVariant", &c.x11_variant},
        {"XkbOptions", &c.x11_options},
    };
    for (const auto& [key, value] : options)
        if (is_set(*value))
            text.append("        Option \"").append(key).append("\" \"").append(**value).append("\"\n");
    text += "EndSection\n";

    // Failure shows up as the replacement file's failure right after.
    (void)mkdir_p_label(root_path("/etc/X11/xorg.conf.d"), 0755);

    // Our text replaces the whole file: made again over another writer's change, it would drop that
    // change. The other writer's file stays then, and the write fails.
    bool first = true;
    int r = edit_file_atomic(path, 0644, [&](const FileSnapshot&, std::optional<std::string>& after) {
        if (!std::exchange(first, false))
            return -ESTALE;
        after = text;
        return 0;
    });
    return r < 0 ? r : FILE_WRITTEN;
}

}  // namespace

std::string x11_keyboard_conf_path() {
    return root_path("/etc/X11/xorg.conf.d/00-keyboard.conf");
}

// The X server takes a quoted string up to the next quote or line end and knows no escapes, while our
// reader honours backslashes; and a line longer than the reader takes would make the file unreadable.
bool x11_value_is_valid(std::string_view value) {
    return value.size() <= X11_VALUE_MAX && string_is_safe(value);
}

int x11_read_data(Context& c, GDBusMessage* m) {
    return c.x11_tracking.read(m, x11_keyboard_conf_path, [&c](const std::string* path) {
        X11Fields fields;
        int r = path ? x11_parse_file(*path, fields) : 0;
        // A file that cannot be read leaves nothing behind to be taken for its contents.
        c.x11_layout = std::move(fields.layout);
        c.x11_model = std::move(fields.model);
        c.x11_variant = std::move(fields.variant);
        c.x11_options = std::move(fields.options);
        return r;
    });
}

int x11_write_data(Context& c) {
    const std::string path = x11_keyboard_conf_path();
    return c.x11_tracking.written(path, x11_write_file(c, path));
}

int property_get_xkb(GDBusConnection*, const char*, const char*, const char* property, BusReply& reply,
                     void* userdata, BusError& error) {
    Context& c = *static_cast<Context*>(userdata);
    int r = x11_read_data(c, reply.message());
    if (r < 0)
        return bus_error_read_failed(error, r, "x11 keyboard layout data", x11_keyboard_conf_path());

    std::string_view name{property};
    if (name == "X11Layout")
        return reply.append(c.x11_layout);
    if (name == "X11Model")
        return reply.append(c.x11_model);
    if (name == "X11Variant")
        return reply.append(c.x11_variant);
    if (name == "X11Options")
        return reply.append(c.x11_options);
    return -EINVAL;
}
