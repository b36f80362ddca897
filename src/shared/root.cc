// SPDX-License-Identifier: LGPL-2.1-or-later
#include "root.h"

#include <cstdlib>

namespace {

std::string_view root_dir() {
    const char* root = getenv("VELKOR_ROOT");
    std::string_view dir = root ? root : "";
    // A root of "/srv/a/" becomes "/srv/a", so that root_path() adds no double slash; "/" alone
    // becomes empty, as if unset.
    while (!dir.empty() && dir.back() == '/')
        dir.remove_suffix(1);
    return dir;
}

}  // namespace

std::string root_path(std::string_view absolute_path) {
    std::string path{root_dir()};
    path += absolute_path;
    return path;
}

std::string system_path(std::string_view path) {
    std::string_view root = root_dir();
    // A slash must follow the root: under "/srv/a" the path "/srv/ab/x" stays whole, while
    // "/srv/a/x" becomes "/x".
    if (!root.empty() && path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')
        path.remove_prefix(root.size());
    return std::string{path};
}
