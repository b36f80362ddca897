// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "bus-error.h"
#include "env-file.h"
#include "glib-ptr.h"
#include "time-util.h"

// The change tracking every settings group has: the message the group was last refreshed for and
// the modification time of the file it was parsed from, so that a file is parsed once per change and
// a message sees one version of it.
class ChangeTracking {
public:
    // Brings the group up to date for m (nullptr: for no message in particular). Does nothing when m
    // is already recorded or the file's time equals the stamp; otherwise calls load(&path) to parse a
    // changed file, or load(nullptr) when there is no file (also when it went away before the parse).
    // A failed stat or load forgets the group and returns its negative errno.
    template <typename Load>
    int read(GDBusMessage* m, std::string (*path_of)(), Load&& load) {
        std::string path;
        FileState state;
        int r = refresh(m, path_of, path, state);
        if (r < 0 || state == FileState::Current)
            return r;
        if (state == FileState::Changed) {
            parses++;
            r = parsed(load(&path), state);
            // Missing now: the file vanished between the stat and the open, and reads as no file.
            if (r < 0 || state == FileState::Changed)
                return r;
        }
        return parsed(load(nullptr), state);
    }

    // Records the outcome r of writing the group's file at path: the file's new time (or the stamp
    // unchanged when stat fails) after FILE_WRITTEN, no stamp after FILE_REMOVED, and on failure
    // nothing in memory is taken as current any more. Returns 0 or the negative errno.
    int written(const std::string& path, int r);

    // Nothing in memory is taken as current any more: the next read, even for the same message,
    // parses the file again and the group shows what is on disk.
    void forget();

    GObjectPtr<GDBusMessage> last_message;
    uint64_t stamp = USEC_INFINITY;
    // How often the file was parsed; lets tests see that unchanged files are not read again.
    unsigned parses = 0;

private:
    enum class FileState { Current, Missing, Changed };

    // Records m as the last message; Current without looking at the file when m is already recorded
    // or the file's time equals the stamp, Missing (stamp cleared) when there is no file, Changed
    // (stamp updated) when the file must be parsed. The path is built only when the file is looked
    // at: a GetAll asks each group several times.
    int refresh(GDBusMessage* m, std::string (*path_of)(), std::string& path, FileState& state);
    // The outcome r of a load: a file gone since the stat reads as missing (stamp cleared, state
    // Missing, 0); any other failure forgets the group.
    int parsed(int r, FileState& state);
};

// Unlinks a group's file: FILE_REMOVED, also when there was none, or negative errno.
int remove_settings_file(const std::string& path);

// A settings file that cannot be read is the system's trouble, not the caller's: Failed, with
// "Failed to read <what> from <path>: <reason>". Returns r.
int bus_error_read_failed(BusError& error, int r, const char* what, const std::string& path);
