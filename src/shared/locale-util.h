#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A name a locale may have: letters, digits and "._@+:,-" (":" for LANGUAGE lists), no "..",
// at most 128 bytes.
bool locale_is_valid(std::string_view name);

// > 0: installed, 0: not, < 0: error. Looks where glibc looks, as the machine is now: the locale
// archive (unless LOCPATH is set) and the locale directories, under the name as given or with its
// codeset spelled as glibc stores it ("de_DE.UTF-8" is found as "de_DE.utf8").
int locale_is_installed(const std::string& name);

// Every installed locale name, sorted, each once, as the archive and the directories spell it.
int locale_list_installed(std::vector<std::string>& names);
