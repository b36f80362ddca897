// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "bus-error.h"
#include "env-file.h"
#include "file-stamp.h"
#include "glib-ptr.h"
#include "log.h"

// The change tracking every settings group has: the message the group was last refreshed for and
// the stamp of the file it was parsed from, so that a file is parsed once per change and a message
// sees one version of it.
class ChangeTracking {
public:
    // Brings the group up to date for m (nullptr: for no message in particular). Does nothing when m
    // is already recorded or the file's stamp equals the recorded one; otherwise calls load(&path) to parse a
    // changed file, or load(nullptr) when there is no file (also when it went away before the parse).
    // A failed stat or load forgets the group and returns its negative errno.
    template <typename Load>
    int read(GDBusMessage* m, std::string (*path_of)(), Load&& load) {
        // Right after our own write the parse finds the lines we kept: their complaints were made
        // when we read them.
        bool quiet = std::exchange(after_write_, false);
        std::string path;
        FileState state;
        int r = refresh(m, path_of, path, state);
        if (r < 0 || state == FileState::Current)
            return r;
        if (state == FileState::Changed) {
            parses++;
            QuietLog held{quiet};
            r = parsed(load(&path), state);
            // Missing now: the file vanished between the stat and the open, and reads as no file.
            if (r < 0 || state == FileState::Changed)
                return r;
        }
        return parsed(load(nullptr), state);
    }

    // Records the outcome r of writing the group's file: after it, nothing in memory is taken as
    // current any more, so the next read parses what is on disk. Returns 0 or the negative errno.
    int written(int r);

    // Nothing in memory is taken as current any more: the next read, even for the same message,
    // parses the file again and the group shows what is on disk.
    void forget();

    GObjectPtr<GDBusMessage> last_message;
    // The file as it was when it was last parsed; std::nullopt when none is recorded.
    std::optional<FileStamp> stamp;
    // How often the file was parsed; lets tests see that unchanged files are not read again.
    unsigned parses = 0;

private:
    enum class FileState { Current, Missing, Changed };

    // Holds back warnings while it lives, when asked to.
    class QuietLog {
    public:
        explicit QuietLog(bool quiet) : level_{quiet ? log_get_max_level() : -1} {
            if (quiet)
                log_set_max_level(std::min(level_, LOG_ERR));
        }
        QuietLog(const QuietLog&) = delete;
        QuietLog& operator=(const QuietLog&) = delete;
        ~QuietLog() {
            if (level_ >= 0)
                log_set_max_level(level_);
        }

    private:
        int level_;
    };

    bool after_write_ = false;

    // Records m as the last message; Current without looking at the file when m is already recorded
    // or the file's stamp equals the recorded one, Missing (stamp cleared) when there is no file,
    // Changed (stamp updated, or cleared while the file has not settled) when it must be parsed. The path is
    // built only when the file is looked at: a GetAll asks each group several times.
    int refresh(GDBusMessage* m, std::string (*path_of)(), std::string& path, FileState& state);
    // The outcome r of a load: a file gone since the stat reads as missing (stamp cleared, state
    // Missing, 0); any other failure forgets the group.
    int parsed(int r, FileState& state);
};

// A settings file that cannot be read is the system's trouble, not the caller's: Failed, with
// "Failed to read <what> from <path>: <reason>". Returns r.
int bus_error_read_failed(BusError& error, int r, const char* what, const std::string& path);
