// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bus-introspect.h"
#include "config.h"
#include "log.h"

namespace {

// One file per interface, named after it, in directory: what gdbus-codegen and the like take.
int write_introspection(const char* directory,
                        std::initializer_list<const BusObjectImplementation*> objects) {
    // EEXIST also comes back when a plain file has that name; the fopen() below then fails and
    // reports it.
    if (mkdir(directory, 0755) < 0 && errno != EEXIST)
        return log_error_errno(errno, "Failed to create directory %s: %m", directory);
    // The first failure ends the loop, and the files written before it stay in the directory.
    for (const BusObjectImplementation* o : objects) {
        std::string path = std::string{directory} + "/" + o->interface + ".xml";
        FilePtr f{fopen(path.c_str(), "we")};
        if (!f)
            return log_error_errno(errno, "Failed to open %s: %m", path.c_str());
        // fputs() may only fill the stream's buffer, so the flush brings out a write error, such
        // as a full disk, while it can still be reported. EIO stands in when errno holds nothing.
        if (fputs(bus_introspect_document(*o).c_str(), f.get()) < 0 || fflush(f.get()) != 0)
            return log_error_errno(errno ? errno : EIO, "Failed to write %s: %m", path.c_str());
    }
    return 0;
}

}  // namespace

// Acts on the first argument alone, since each path through the loop body returns: "--version
// --help" prints just the version.
int service_parse_argv(const char* unit, const char* description,
                       std::initializer_list<const BusObjectImplementation*> objects, int argc,
                       char* argv[]) {
    const char* name = program_invocation_short_name;
    for (int i = 1; i < argc; i++) {
        std::string_view arg{argv[i]};
        if (arg == "-h" || arg == "--help") {
            printf(
                "%s [OPTIONS...]\n\n%s\n\n"
                "This program takes no arguments; it is started as %s.\n\n"
                "  -h --help                 Show this help\n"
                "     --version              Show package version\n"
                "     --bus-introspect=PATH  Write the D-Bus introspection data into directory PATH,\n"
                "                            one file per interface\n",
                name, description, unit);
            return 0;
        }
        if (arg == "--version") {
            printf("%s %s\n", name, PACKAGE_VERSION);
            return 0;
        }
        if (arg == "--bus-introspect" || arg.starts_with("--bus-introspect=")) {
            const char* path = nullptr;
            // Only the form with "=" is longer than the bare option, so its value starts right
            // after that sign. The other form takes the next argument, whatever it looks like.
            if (arg.size() > strlen("--bus-introspect"))
                path = argv[i] + strlen("--bus-introspect=");
            else if (i + 1 < argc)
                path = argv[++i];
            // The path is still null when the bare option comes last, and empty for
            // "--bus-introspect=".
            if (isempty(path))
                return log_error_errno(EINVAL, "Option --bus-introspect needs a path, see --help.");
            int r = write_introspection(path, objects);
            return r < 0 ? r : 0;
        }
        if (arg.starts_with("-"))
            return log_error_errno(EINVAL, "Unknown option %s, see --help.", argv[i]);
        return log_error_errno(EINVAL, "This program takes no arguments.");
    }
    // Reached only when there are no arguments at all.
    return 1;
}
