// SPDX-License-Identifier: LGPL-2.1-or-later
#include "change-tracking.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileio.h"

// Decides whether a settings group in memory still matches its file, by the last message served
// and the file's modification time. refresh() runs first and sets both marks before anything is
// parsed; parsed() and written() then settle them by the outcome, and a failure drops both through
// forget().
int ChangeTracking::refresh(GDBusMessage* m, std::string (*path_of)(), std::string& path, FileState& state) {
    if (m) {
        if (m == last_message.get()) {
            state = FileState::Current;
            return 0;
        }
        last_message = ref_object(m);
    }

    path = path_of();
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        if (errno != ENOENT) {
            // Saved before forget(), whose unref could change errno. Forgetting also drops m,
            // recorded above, or a second read for m would return Current with old values.
            int r = -errno;
            forget();
            return r;
        }
        stamp = USEC_INFINITY;
        state = FileState::Missing;
        return 0;
    }
    uint64_t t = timespec_load(st.st_mtim);
    // USEC_INFINITY means no file was parsed, so it never counts as a match, whatever time the
    // file has.
    if (stamp != USEC_INFINITY && stamp == t) {
        state = FileState::Current;
        return 0;
    }
    stamp = t;
    state = FileState::Changed;
    return 0;
}

int ChangeTracking::parsed(int r, FileState& state) {
    if (r == -ENOENT) {
        stamp = USEC_INFINITY;
        state = FileState::Missing;
        return 0;
    }
    if (r < 0)
        forget();
    return r;
}

int ChangeTracking::written(const std::string& path, int r) {
    if (r < 0) {
        forget();
        return r;
    }
    if (r == FILE_REMOVED) {
        stamp = USEC_INFINITY;
        return 0;
    }
    struct stat st;
    if (stat(path.c_str(), &st) >= 0)
        stamp = timespec_load(st.st_mtim);
    return 0;
}

void ChangeTracking::forget() {
    last_message.reset();
    stamp = USEC_INFINITY;
}

int remove_settings_file(const std::string& path) {
    if (unlink(path.c_str()) < 0 && errno != ENOENT)
        return -errno;
    return FILE_REMOVED;
}

int bus_error_read_failed(BusError& error, int r, const char* what, const std::string& path) {
    bus_error_setf(error, BUS_ERROR_FAILED, "Failed to read %s from %s: %s", what, path.c_str(),
                   file_error_text(r));
    return r;
}
