// SPDX-License-Identifier: LGPL-2.1-or-later
#include "x11-convert.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "fileio.h"
#include "keymap-lookup.h"
#include "log.h"
#include "macro.h"
#include "mapping.h"
#include "root.h"
#include "string-util.h"

namespace {

// The text before the first ",": the first of the layouts or variants of a list.
std::string_view first_element(std::string_view list) {
    return list.substr(0, list.find(','));
}

bool starts_with_element(std::string_view list, std::string_view element) {
    return list.starts_with(element) && list.substr(element.size()).starts_with(',');
}

// How well a keyboard model map row fits the X11 settings; 0: not at all.
unsigned legacy_keymap_score(const Context& c, const std::vector<std::string>& row) {
    const std::string& layout = *c.x11_layout;
    unsigned score;
    if (layout == row[1])
        score = 10;
    else if (starts_with_element(layout, row[1]))
        score = 5;
    else if (std::string_view first = first_element(row[1]);
             layout == first || starts_with_element(layout, first))
        score = 1;
    else
        return 0;

    // Each further column counts only when the one before it matched.
    if (is_set(c.x11_model) && c.x11_model != row[2])
        return score;
    score++;
    if (c.x11_variant != row[3])
        return score;
    score++;
    if (c.x11_options == row[4])
        score++;
    return score;
}

}  // namespace

int find_converted_keymap(const std::string& layout, const std::optional<std::string>& variant,
                          std::string& keymap) {
    std::string name = variant ? layout + "-" + *variant : layout;
    // The name ends up as KEYMAP= for the console setup: never one that could point elsewhere.
    if (!keymap_is_valid(name))
        return 0;

    for (std::string_view dir : KBD_KEYMAP_DIRS)
        for (const char* suffix : {".map", ".map.gz"}) {
            const std::string path = root_path(dir) + "xkb/" + name + suffix;
            // As for keymap_exists(): a FIFO or directory of that name is no keymap.
            struct stat st;
            if (stat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode))
                continue;
            log_debug("Found converted keymap %s at %s", name.c_str(), path.c_str());
            keymap = std::move(name);
            return 1;
        }
    return 0;
}

int find_legacy_keymap(Context& c, std::optional<std::string>& keymap) {
    assert_se(is_set(c.x11_layout));

    std::string path;
    FilePtr f;
    int r = kbd_model_map_open(path, f);
    if (r < 0)
        return r;

    std::optional<std::string> best;
    unsigned best_score = 0;
    unsigned n = 0;
    for (;;) {
        std::vector<std::string> row;
        r = read_next_mapping(path.c_str(), 5, UINT_MAX, f.get(), n, row);
        if (r < 0)
            return r;
        if (r == 0)
            break;

        unsigned score = legacy_keymap_score(c, row);
        if (score == 0 || score < best_score)
            continue;
        // The row's keymap is written as KEYMAP=, as a client's would be.
        if (!keymap_is_valid(row[0])) {
            log_warning("%s:%u: invalid keymap name, ignoring line.", path.c_str(), n);
            continue;
        }
        // A tie keeps the earlier row. A keymap that is not installed would leave the console setup
        // failing, so the next best row is taken; one lookup for each row that would win, not each tie.
        if (score > best_score) {
            r = keymap_exists(row[0]);
            if (r < 0)
                return r;
            if (r == 0) {
                log_debug("Legacy keymap %s with score %u is not installed", row[0].c_str(), score);
                continue;
            }
        }
        log_debug("Found legacy keymap %s with score %u", row[0].c_str(), score);
        if (score > best_score) {
            best = std::move(row[0]);
            best_score = score;
        }
    }

    // Below 10 no row named the whole layout: a converted keymap of the first layout fits better.
    if (best_score < 10) {
        std::optional<std::string> variant;
        if (c.x11_variant)
            variant = std::string{first_element(*c.x11_variant)};
        std::string converted;
        r = find_converted_keymap(std::string{first_element(*c.x11_layout)}, variant, converted);
        if (r < 0)
            return r;
        if (r > 0)
            best = std::move(converted);
    }

    keymap = std::move(best);
    return keymap ? 1 : 0;
}

int x11_convert_to_vconsole(Context& c) {
    bool modified = false;

    if (!is_set(c.x11_layout)) {
        modified = is_set(c.vc_keymap) || is_set(c.vc_keymap_toggle);
        c.vc_keymap.reset();
        c.vc_keymap_toggle.reset();
    } else {
        std::optional<std::string> keymap;
        std::string converted;
        int r = find_converted_keymap(*c.x11_layout, c.x11_variant, converted);
        if (r < 0)
            return r;
        if (r > 0)
            keymap = std::move(converted);
        else {
            r = find_legacy_keymap(c, keymap);
            if (r < 0)
                return r;
            if (r == 0)
                log_notice("No conversion to virtual console map found for \"%s\".",
                           strtrunc(*c.x11_layout).c_str());
        }

        // The same keymap keeps its toggle; a new one (or none) drops it.
        if (keymap != c.vc_keymap) {
            c.vc_keymap = std::move(keymap);
            c.vc_keymap_toggle.reset();
            modified = true;
        }
    }

    if (!modified) {
        log_debug("Virtual console keymap was not modified.");
        return 0;
    }
    // The handler logs the change once it is written, with its caller.
    log_debug("Changing virtual console keymap to '%s' toggle '%s'", strempty(c.vc_keymap),
              strempty(c.vc_keymap_toggle));
    return 1;
}
