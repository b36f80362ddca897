// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>

std::string language_fallback_map_path();
// 1 and the LANGUAGE value when the map has a row for lang, 0 when not.
int find_language_fallback(const std::string& lang, std::string& language);
// How often the map was read from its file rather than taken from memory, for the tests.
unsigned language_fallback_map_reads();
