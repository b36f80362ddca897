// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "glib-ptr.h"

// Mapping files: one row of words per line. Returns 1 with the row's words, 0 at end of file.
int read_next_mapping(const char* file, unsigned n_min, unsigned n_max, FILE* f, unsigned& n,
                      std::vector<std::string>& row);
std::string kbd_model_map_path();
// Opens the keyboard model map; a failure is logged, naming the file.
int kbd_model_map_open(std::string& path, FilePtr& f);
