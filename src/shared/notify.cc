// SPDX-License-Identifier: LGPL-2.1-or-later
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fd-util.h"
#include "macro.h"

// Sends state strings to the service manager and works out how often to ping its watchdog, both
// from environment variables read anew on each call. notify_sendf() formats and passes on to
// notify_send(), which opens a socket per message and sends one datagram.
int notify_send(const char* state) {
    const char* socket_path = getenv("NOTIFY_SOCKET");
    if (isempty(socket_path))
        return 0;

    size_t length = strlen(socket_path);
    sockaddr_un address{};
    if (socket_path[0] != '/' && socket_path[0] != '@')
        return -EAFNOSUPPORT;
    // Keeps one byte of the zeroed sun_path for a path's terminating NUL, which the memcpy below
    // leaves out.
    if (length >= sizeof(address.sun_path))
        return -EINVAL;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socket_path, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    // An abstract address is exactly as long as its name, not the whole sun_path.
    socklen_t address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (socket_path[0] == '/' ? 1 : 0));

    UniqueFd fd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!fd)
        return -errno;
    if (sendto(fd.get(), state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
               address_length) < 0)
        return -errno;
    return 1;
}

int notify_sendf(const char* format, ...) {
    char buffer[256];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, sizeof(buffer), format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs, so 256 or more means it was cut; a cut
    // state is not sent.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer))
        return -EINVAL;
    return notify_send(buffer);
}

uint64_t watchdog_period_usec() {
    const char* usec = getenv("WATCHDOG_USEC");
    if (isempty(usec))
        return 0;
    const char* pid = getenv("WATCHDOG_PID");
    if (!isempty(pid)) {
        char* end = nullptr;
        errno = 0;
        long long p = strtoll(pid, &end, 10);
        // A watchdog meant for another process counts as none.
        if (errno != 0 || *end || p != getpid())
            return 0;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long period = strtoull(usec, &end, 10);
    // strtoull would turn "-1" into the largest value without an error.
    if (errno != 0 || *end || usec[0] == '-')
        return 0;
    return period;
}

uint64_t watchdog_interval_usec() {
    uint64_t period = watchdog_period_usec();
    // A period of 1 would halve to 0, which means no watchdog, so 1 is the least.
    return period == 0 ? 0 : std::max<uint64_t>(period / 2, 1);
}
