// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>
#include <string_view>

// A fresh temporary directory with VELKOR_ROOT pointing at it until destruction.
class SandboxRoot {
public:
    SandboxRoot();
    ~SandboxRoot();
    SandboxRoot(const SandboxRoot&) = delete;
    SandboxRoot& operator=(const SandboxRoot&) = delete;

    const std::string& dir() const { return dir_; }
    // Absolute path of a path relative to the root.
    std::string path(std::string_view relative) const;
    // Writes text to relative (creating parent directories); returns the absolute path.
    std::string write(std::string_view relative, std::string_view text) const;
    // Contents of a file, or "<missing>" when it does not exist.
    std::string read(std::string_view relative) const;
    bool exists(std::string_view relative) const;

private:
    std::string dir_;
};
