// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

SandboxRoot::SandboxRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-test-XXXXXX").string();
    // mkdtemp() fills in the X's in place, so it needs the string's own writable buffer.
    char* d = mkdtemp(tmpl.data());
    if (!d)
        throw std::runtime_error("mkdtemp failed");
    dir_ = d;
    setenv("VELKOR_ROOT", dir_.c_str(), 1);
}

SandboxRoot::~SandboxRoot() {
    // Cleared, not put back to any value from before the constructor.
    unsetenv("VELKOR_ROOT");
    std::error_code ec;
    // The error_code overload reports failure without throwing, which would terminate the process
    // here.
    std::filesystem::remove_all(dir_, ec);
}

std::string SandboxRoot::path(std::string_view relative) const {
    // Joined as text: filesystem's operator/ would drop dir_ for "/etc/x", while this gives dir_ +
    // "//etc/x".
    return dir_ + "/" + std::string{relative};
}

std::string SandboxRoot::write(std::string_view relative, std::string_view text) const {
    std::string p = path(relative);
    std::filesystem::create_directories(std::filesystem::path{p}.parent_path());
    std::ofstream out{p, std::ios::binary | std::ios::trunc};
    out << text;
    return p;
}

std::string SandboxRoot::read(std::string_view relative) const {
    std::ifstream in{path(relative), std::ios::binary};
    // Any failed open counts as missing; an empty file gives "".
    if (!in)
        return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool SandboxRoot::exists(std::string_view relative) const {
    return std::filesystem::exists(path(relative));
}
