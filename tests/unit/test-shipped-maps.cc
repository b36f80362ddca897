// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fileio.h"
#include "locale-util.h"
#include "mapping.h"
#include "test-helpers.h"
#include "xkb-check.h"

namespace {

using Row = std::vector<std::string>;
using Opt = std::optional<std::string>;

// Every row of a shipped map, read as the daemon reads it; any line it would report fails the test.
std::vector<Row> read_rows(const char* path, unsigned n_min, unsigned n_max) {
    FilePtr f{fopen(path, "re")};
    EXPECT_TRUE(f) << path;
    std::vector<Row> rows;
    if (!f)
        return rows;
    unsigned n = 0;
    StderrCapture capture;
    for (;;) {
        Row row;
        int r = read_next_mapping(path, n_min, n_max, f.get(), n, row);
        EXPECT_GE(r, 0) << path << ":" << n;
        if (r <= 0)
            break;
        rows.push_back(std::move(row));
    }
    EXPECT_EQ(capture.finish(), "") << path;
    return rows;
}

Opt column(const std::string& word) {
    return word == "-" ? Opt{} : Opt{word};
}

// The X11 side of every row compiles with the daemon's own check against this machine's xkb-data: a
// console-to-X11 conversion writes what it finds without that check.
TEST(ShippedMaps, EveryKeyboardRowCompiles) {
    std::vector<Row> rows = read_rows(SHIPPED_KBD_MODEL_MAP, 5, UINT_MAX);
    EXPECT_GT(rows.size(), 150U);
    std::set<std::tuple<Opt, Opt, Opt, Opt>> checked;
    for (const Row& row : rows) {
        ASSERT_EQ(row.size(), 5U) << row[0];
        Opt layout = column(row[1]), model = column(row[2]), variant = column(row[3]),
            options = column(row[4]);
        if (!checked.insert({model, layout, variant, options}).second)
            continue;
        StderrCapture quiet;
        EXPECT_EQ(verify_x11_keymap(model, layout, variant, options), 0)
            << row[0] << ": " << row[1] << " " << row[2] << " " << row[3] << " " << row[4];
    }
}

// Each value is a LANGUAGE list that SetLocale takes from the map, and each first word a LANG that a
// client sends: a row that loses to an earlier one for the same LANG would be dead.
TEST(ShippedMaps, EveryFallbackRowIsTaken) {
    std::vector<Row> rows = read_rows(SHIPPED_LANGUAGE_FALLBACK_MAP, 2, 2);
    EXPECT_GT(rows.size(), 20U);
    std::set<std::string> langs;
    for (const Row& row : rows) {
        EXPECT_TRUE(locale_is_valid(row[0])) << row[0];
        EXPECT_TRUE(language_list_is_valid(row[1])) << row[0] << " " << row[1];
        EXPECT_TRUE(row[1].starts_with(row[0].substr(0, row[0].find('.')) + ":")) << row[0] << " " << row[1];
        EXPECT_TRUE(langs.insert(row[0]).second) << "second row for " << row[0];
    }
}

}  // namespace
