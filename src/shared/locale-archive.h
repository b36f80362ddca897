// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>
#include <vector>

// The names in the C library's locale archive; -EBADMSG when the file is not one.
int locale_archive_read_names(const std::string& path, std::vector<std::string>& names);
