#pragma once

#include <string>
#include <string_view>

// A fixed absolute path of the system, under $VELKOR_ROOT when that is set and non-empty.
std::string root_path(std::string_view absolute_path);
