#include "root.h"

#include <cstdlib>

std::string root_path(std::string_view absolute_path) {
    const char* root = getenv("VELKOR_ROOT");
    std::string path = root ? root : "";
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    path += absolute_path;
    return path;
}
