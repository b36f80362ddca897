// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "glib-ptr.h"
#include "log.h"

// A broken property is a crash to libFuzzer, which then saves the input.
#define FUZZ_CHECK(cond)                                                                \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                    \
        }                                                                               \
    } while (0)

inline std::string_view fuzz_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The sandbox root of this process, made on first use with VELKOR_ROOT pointing at it, removed at
// exit. On tmpfs when there is one: the writers fsync every file.
inline const std::string& fuzz_root() {
    static const std::string root = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : P_tmpdir;
        std::string dir = std::string{base} + "/vernad-fuzz-XXXXXX";
        if (!mkdtemp(dir.data()))
            abort();
        setenv("VELKOR_ROOT", dir.c_str(), 1);
        // Rows and lines the readers skip are logged; at this rate that would be all the fuzzer does.
        log_set_max_level(LOG_CRIT);
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(getenv("VELKOR_ROOT"), ignored);
        });
        return dir;
    }();
    return root;
}

// Absolute path of relative under the root, with its parent directories made.
inline std::string fuzz_path(std::string_view relative) {
    std::filesystem::path p = std::filesystem::path{fuzz_root()} / relative;
    std::filesystem::create_directories(p.parent_path());
    return p.string();
}

inline void fuzz_write_file(const std::string& path, std::string_view text) {
    FilePtr f{fopen(path.c_str(), "we")};
    FUZZ_CHECK(f);
    FUZZ_CHECK(text.empty() || fwrite(text.data(), 1, text.size(), f.get()) == text.size());
    FUZZ_CHECK(fflush(f.get()) == 0);
}

inline std::optional<std::string> fuzz_read_file(const std::string& path) {
    FilePtr f{fopen(path.c_str(), "re")};
    if (!f)
        return std::nullopt;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0)
        text.append(buf, n);
    return text;
}
