#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum LocaleVariable {
    VARIABLE_LANG,
    VARIABLE_LANGUAGE,
    VARIABLE_LC_CTYPE,
    VARIABLE_LC_NUMERIC,
    VARIABLE_LC_TIME,
    VARIABLE_LC_COLLATE,
    VARIABLE_LC_MONETARY,
    VARIABLE_LC_MESSAGES,
    VARIABLE_LC_PAPER,
    VARIABLE_LC_NAME,
    VARIABLE_LC_ADDRESS,
    VARIABLE_LC_TELEPHONE,
    VARIABLE_LC_MEASUREMENT,
    VARIABLE_LC_IDENTIFICATION,
    _VARIABLE_LC_MAX,
};

using LocaleValues = std::array<std::optional<std::string>, _VARIABLE_LC_MAX>;

const char* locale_variable_to_string(int i);

// A name a locale may have: letters, digits and "._@+:,-" (":" for LANGUAGE lists), no "..",
// at most 128 bytes.
bool locale_is_valid(std::string_view name);

// > 0: installed, 0: not, < 0: error. Looks where glibc looks, as the machine is now: the locale
// archive (unless LOCPATH is set) and the locale directories, under the name as given or with its
// codeset spelled as glibc stores it ("de_DE.UTF-8" is found as "de_DE.utf8").
int locale_is_installed(const std::string& name);

// Every installed locale name, sorted, each once, as the archive and the directories spell it.
int locale_list_installed(std::vector<std::string>& names);

// The names in the C library's locale archive; -EBADMSG when the file is not one.
int locale_archive_read_names(const std::string& path, std::vector<std::string>& names);
