// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>
#include <string_view>

// A fixed absolute path of the system, under $VELKOR_ROOT when that is set and non-empty.
std::string root_path(std::string_view absolute_path);

// The system path that a path under $VELKOR_ROOT stands for; any other path as it is.
std::string system_path(std::string_view path);
