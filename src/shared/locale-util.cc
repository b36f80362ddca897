// SPDX-License-Identifier: LGPL-2.1-or-later
#include "locale-util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "fd-util.h"
#include "file-stamp.h"
#include "glib-ptr.h"
#include "locale-archive.h"
#include "macro.h"

namespace {

// glibc's own limit on a locale name is far larger; nothing real comes close to this.
constexpr size_t LOCALE_NAME_MAX = 128;

bool locale_char_is_valid(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '@' || c == '+' || c == ':' || c == ',' || c == '-';
}

}  // namespace

// Names are also looked up as paths below LOCPATH, hence no "/" and no "..". ":" is allowed: it
// separates the entries of a LANGUAGE list, which is checked whole too, and a locale name holding
// one is simply never installed.
bool locale_is_valid(std::string_view name) {
    if (name.empty() || name.size() > LOCALE_NAME_MAX)
        return false;
    if (name.front() == '.' || name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!locale_char_is_valid(c))
            return false;
    return true;
}

// gettext looks each element up as a directory of message catalogs: each must be a plain name.
bool language_list_is_valid(std::string_view list) {
    if (!locale_is_valid(list))
        return false;
    for (;;) {
        size_t colon = list.find(':');
        if (!locale_is_valid(list.substr(0, colon)))
            return false;
        if (colon == std::string_view::npos)
            return true;
        list.remove_prefix(colon + 1);
    }
}

namespace {

constexpr const char* LOCALE_ARCHIVE = "/usr/lib/locale/locale-archive";
constexpr const char* LOCALE_DIR = "/usr/lib/locale";

// What newlocale(LC_ALL_MASK) loads from a locale directory.
constexpr std::array<const char*, 12> category_names = {
    "LC_CTYPE", "LC_NUMERIC", "LC_TIME",    "LC_COLLATE",   "LC_MONETARY",    "LC_MESSAGES",
    "LC_PAPER", "LC_NAME",    "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
};

// glibc's own search order: the archive only while LOCPATH is unset, then each directory of
// LOCPATH (empty entries skipped) and the built-in directory.
bool search_archive() {
    return isempty(getenv("LOCPATH"));
}

std::vector<std::string> search_dirs() {
    std::vector<std::string> dirs;
    const char* locpath = getenv("LOCPATH");
    if (!isempty(locpath)) {
        std::string_view rest{locpath};
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty())
                dirs.emplace_back(dir);
            rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
        }
    }
    dirs.emplace_back(LOCALE_DIR);
    return dirs;
}

// The name glibc also tries, with the codeset spelled as it stores it: alphanumerics only, lower
// case, "iso" before a number ("de_DE.UTF-8" is found as "de_DE.utf8", "8859-1" as "iso88591").
std::optional<std::string> locale_normalized_name(std::string_view name) {
    size_t at = name.find('@');
    size_t dot = name.substr(0, at).find('.');
    if (dot == std::string_view::npos || dot + 1 == std::min(at, name.size()))
        return std::nullopt;
    std::string_view codeset = name.substr(dot + 1, at == std::string_view::npos ? at : at - dot - 1);
    std::string normalized;
    bool digits_only = true;
    for (char c : codeset) {
        if (c >= '0' && c <= '9') {
            normalized += c;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            normalized += static_cast<char>(c | 0x20);
            digits_only = false;
        }
    }
    if (digits_only)
        normalized.insert(0, "iso");
    std::string out = std::string{name.substr(0, dot + 1)} + normalized;
    if (at != std::string_view::npos)
        out += name.substr(at);
    if (out == name)
        return std::nullopt;
    return out;
}

// A directory as newlocale() takes it: every category a regular file, or a directory holding
// SYS_<category> (as LC_MESSAGES does).
bool locale_dir_is_complete(int dir_fd) {
    for (const char* category : category_names) {
        struct stat st;
        if (fstatat(dir_fd, category, &st, 0) < 0)
            return false;
        if (S_ISDIR(st.st_mode)) {
            std::string inner = std::string{category} + "/SYS_" + category;
            if (fstatat(dir_fd, inner.c_str(), &st, 0) < 0)
                return false;
        }
        if (!S_ISREG(st.st_mode))
            return false;
    }
    return true;
}

// What the name of a locale stands for in a locale directory. Incomplete is anything there that may
// become a locale while the directory stays as it is: a directory still being written, or a link,
// whose target can appear at any time.
enum class LocaleFiles { Absent, Incomplete, Complete };

LocaleFiles locale_files_state(const std::string& path) {
    UniqueFd fd{open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (fd)
        return locale_dir_is_complete(fd.get()) ? LocaleFiles::Complete : LocaleFiles::Incomplete;
    if (errno != ENOENT && errno != ENOTDIR)
        return LocaleFiles::Incomplete;
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return errno == ENOENT || errno == ENOTDIR ? LocaleFiles::Absent : LocaleFiles::Incomplete;
    return S_ISLNK(st.st_mode) ? LocaleFiles::Incomplete : LocaleFiles::Absent;
}

// The files an answer was found in, as they were before they were looked at: while all of them are
// as they were, the answer stands.
struct Depends {
    std::vector<std::pair<std::string, PathStamp>> files;
    bool cacheable = true;  // false: look again next time

    void add(std::string path) {
        PathStamp state;
        if (path_stamp_get(path, state) < 0 || !path_stamp_settled(state))
            cacheable = false;
        files.emplace_back(std::move(path), state);
    }

    bool unchanged() const {
        for (const auto& [path, was] : files) {
            PathStamp now;
            if (path_stamp_get(path, now) < 0 || now != was)
                return false;
        }
        return true;
    }
};

// A locale is found where its files are, and not found as long as neither the archive nor any locale
// directory gained an entry; a directory found half written is looked at again.
int locale_lookup_installed(const std::string& name, Depends& depends) {
    std::optional<std::string> normalized = locale_normalized_name(name);
    auto matches = [&](const std::string& candidate) { return candidate == name || candidate == normalized; };

    int archive_error = 0;
    if (search_archive()) {
        depends.add(LOCALE_ARCHIVE);
        std::vector<std::string> archived;
        int r = locale_archive_read_names(LOCALE_ARCHIVE, archived);
        if (r >= 0 && std::any_of(archived.begin(), archived.end(), matches))
            return 1;  // the archive, added first, is then all it depends on
        if (r < 0 && r != -ENOENT)
            archive_error = r;
    }
    for (const std::string& dir : search_dirs()) {
        depends.add(dir);
        for (const std::optional<std::string>& candidate : {std::optional<std::string>{name}, normalized}) {
            if (!candidate)
                continue;
            std::string path = dir + "/" + *candidate;
            Depends found;
            found.add(path);
            found.add(path + "/LC_MESSAGES");  // holds a file of its own
            LocaleFiles state = locale_files_state(path);
            if (state == LocaleFiles::Complete) {
                depends = std::move(found);
                return 1;
            }
            if (state == LocaleFiles::Incomplete)
                depends.cacheable = false;
        }
    }
    // Not found, but an archive we could not read may hold it.
    return archive_error;
}

// Far more than the locales a machine's settings name at one time.
constexpr size_t INSTALLED_ANSWERS_MAX = 64;

struct InstalledAnswer {
    int result;
    Depends depends;
};

unsigned installed_lookups = 0;

}  // namespace

// Never older than the files it was found in: a locale generated a moment ago is seen, and so is one
// removed. newlocale() would remember a failure for the life of the process instead.
int locale_is_installed(const std::string& name) {
    if (!locale_is_valid(name))
        return 0;
    if (name == "C" || name == "POSIX")
        return 1;

    static std::map<std::string, InstalledAnswer> answers;
    const char* locpath = getenv("LOCPATH");
    std::string key = name + '\0' + (locpath ? locpath : "");
    auto it = answers.find(key);
    if (it != answers.end()) {
        if (it->second.depends.unchanged())
            return it->second.result;
        answers.erase(it);
    }

    Depends depends;
    installed_lookups++;
    int r = locale_lookup_installed(name, depends);
    if (r >= 0 && depends.cacheable) {
        // Clients choose the names: what they cannot make us remember is bounded.
        if (answers.size() >= INSTALLED_ANSWERS_MAX)
            answers.clear();
        answers.emplace(std::move(key), InstalledAnswer{r, std::move(depends)});
    }
    return r;
}

unsigned locale_installed_lookups() {
    return installed_lookups;
}

int locale_list_installed(std::vector<std::string>& names) {
    std::vector<std::string> found = {"C", "POSIX"};
    if (search_archive()) {
        std::vector<std::string> archived;
        int r = locale_archive_read_names(LOCALE_ARCHIVE, archived);
        if (r < 0 && r != -ENOENT)
            return r;
        found.insert(found.end(), archived.begin(), archived.end());
    }
    for (const std::string& dir : search_dirs()) {
        std::unique_ptr<DIR, Deleter<closedir>> d{opendir(dir.c_str())};
        if (!d) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            return -errno;
        }
        while (const dirent* de = readdir(d.get())) {
            std::string entry = de->d_name;
            if (!locale_is_valid(entry))
                continue;  // ".", "..", and what no lookup would find
            UniqueFd fd{openat(dirfd(d.get()), de->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC)};
            if (fd && locale_dir_is_complete(fd.get()))
                found.push_back(std::move(entry));
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // One locale, one name: "de_DE.UTF-8" goes where glibc's own spelling "de_DE.utf8" is listed too.
    names.clear();
    for (const std::string& name : found) {
        std::optional<std::string> normalized = locale_normalized_name(name);
        if (!normalized || !std::binary_search(found.begin(), found.end(), *normalized))
            names.push_back(name);
    }
    return 0;
}

std::vector<std::string> locale_build_dirs() {
    std::vector<std::string> dirs = search_dirs();
    // The built-in directory comes last, and counts only while LOCPATH names none.
    if (!search_archive())
        dirs.pop_back();
    return dirs;
}
