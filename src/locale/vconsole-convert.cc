// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vconsole-convert.h"

#include <algorithm>
#include <climits>

#include "fileio.h"
#include "log.h"
#include "mapping.h"
#include "string-util.h"
#include "x11-data.h"

namespace {

// In the map "-" holds the place of an empty column.
std::optional<std::string> map_column(const std::string& word) {
    if (word.empty() || word == "-")
        return std::nullopt;
    return word;
}

}  // namespace

// Without a console keymap the X11 settings are cleared; otherwise they are taken from the map row
// whose first word is that keymap. Only the fields in c change, and an error from opening or
// reading the map returns before any of them is touched.
int vconsole_convert_to_x11(Context& c) {
    bool modified;

    if (!is_set(c.vc_keymap)) {
        modified =
            is_set(c.x11_layout) || is_set(c.x11_model) || is_set(c.x11_variant) || is_set(c.x11_options);
        c.x11_layout.reset();
        c.x11_model.reset();
        c.x11_variant.reset();
        c.x11_options.reset();
    } else {
        std::string path;
        FilePtr f;
        int r = kbd_model_map_open(path, f);
        if (r < 0)
            return r;

        unsigned n = 0;
        std::vector<std::string> row;
        for (;;) {
            row.clear();
            // At least five words, because row[1] to row[4] are read below without a further
            // check; words after the fifth are accepted and ignored.
            r = read_next_mapping(path.c_str(), 5, UINT_MAX, f.get(), n, row);
            if (r < 0)
                return r;
            if (r == 0) {
                log_notice("X11 keyboard layout was not modified: no conversion found for \"%s\".",
                           c.vc_keymap->c_str());
                // An unknown keymap keeps the current X11 settings, unlike an unset one, which
                // clears them.
                return 0;
            }
            // The first row for the keymap wins, if the X11 file takes its values as a client's.
            if (row[0] != *c.vc_keymap)
                continue;
            // Checks the four X11 columns as they stand in the file, "-" included. A row that
            // fails does not end the search: a later row for the same keymap can still match.
            if (std::all_of(row.begin() + 1, row.begin() + 5, x11_value_is_valid))
                break;
            log_warning("%s:%u: invalid X11 keyboard settings, ignoring line.", path.c_str(), n);
        }

        // The row "de de pc105 - -" gives layout de and model pc105, with variant and options
        // unset.
        std::optional<std::string> layout = map_column(row[1]), model = map_column(row[2]),
                                   variant = map_column(row[3]), options = map_column(row[4]);
        // All four are compared, so a difference in the options alone replaces the whole set.
        modified = layout != c.x11_layout || model != c.x11_model || variant != c.x11_variant ||
                   options != c.x11_options;
        if (modified) {
            c.x11_layout = std::move(layout);
            c.x11_model = std::move(model);
            c.x11_variant = std::move(variant);
            c.x11_options = std::move(options);
        }
    }

    if (!modified) {
        log_debug("X11 keyboard layout did not need to be modified.");
        return 0;
    }
    // The handler logs the change once it is written, with its caller.
    log_debug("Changing X11 keyboard layout to '%s' model '%s' variant '%s' options '%s'",
              strtrunc(strempty(c.x11_layout)).c_str(), strtrunc(strempty(c.x11_model)).c_str(),
              strtrunc(strempty(c.x11_variant)).c_str(), strtrunc(strempty(c.x11_options)).c_str());
    return 1;
}
