// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A name a locale may have: letters, digits and "._@+:,-", no "..", at most 128 bytes.
bool locale_is_valid(std::string_view name);

// A LANGUAGE value: gettext's ":"-separated list of languages, each a name locale_is_valid() takes,
// the whole list at most as long as one name.
bool language_list_is_valid(std::string_view list);

// > 0: installed, 0: not, < 0: error. Looks where glibc looks, as the machine is now: the locale
// archive (unless LOCPATH is set) and the locale directories, under the name as given or with its
// codeset spelled as glibc stores it ("de_DE.UTF-8" is found as "de_DE.utf8").
int locale_is_installed(const std::string& name);

// Where a locale generator puts what locale_is_installed() finds: the LOCPATH directories when LOCPATH
// is set, else the built-in one.
std::vector<std::string> locale_build_dirs();
// How often locale_is_installed() looked at the files rather than answering from memory, for the tests.
unsigned locale_installed_lookups();

// Every installed locale name, sorted, each once, as the archive and the directories spell it.
int locale_list_installed(std::vector<std::string>& names);
