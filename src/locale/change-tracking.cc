// SPDX-License-Identifier: LGPL-2.1-or-later
#include "change-tracking.h"

#include <cerrno>

#include "fileio.h"

int ChangeTracking::refresh(GDBusMessage* m, std::string (*path_of)(), std::string& path, FileState& state) {
    if (m) {
        if (m == last_message.get()) {
            state = FileState::Current;
            return 0;
        }
        last_message = ref_object(m);
    }

    path = path_of();
    PathStamp now;
    int r = path_stamp_get(path, now);
    if (r < 0) {
        forget();
        return r;
    }
    if (!now) {
        stamp.reset();
        state = FileState::Missing;
        return 0;
    }
    if (stamp == now) {
        state = FileState::Current;
        return 0;
    }
    // Taken before the parse, so a change during it shows next time. Times from the current clock
    // tick would stay the same through another change: such a file counts as changed again.
    stamp = path_stamp_settled(now) ? now : std::nullopt;
    state = FileState::Changed;
    return 0;
}

int ChangeTracking::parsed(int r, FileState& state) {
    if (r == -ENOENT) {
        stamp.reset();
        state = FileState::Missing;
        return 0;
    }
    if (r < 0)
        forget();
    return r;
}

int ChangeTracking::written(int r) {
    // Not the file's stamp after our rename: another writer's file might be behind it by then.
    forget();
    if (r < 0)
        return r;
    after_write_ = true;
    return 0;
}

void ChangeTracking::forget() {
    last_message.reset();
    stamp.reset();
}

int bus_error_read_failed(BusError& error, int r, const char* what, const std::string& path) {
    bus_error_setf(error, BUS_ERROR_FAILED, "Failed to read %s from %s: %s", what, path.c_str(),
                   file_error_text(r));
    return r;
}
