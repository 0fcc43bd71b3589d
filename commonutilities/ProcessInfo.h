#pragma once

#include <QString>

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace ProcessInfo {

// The full path of a process's executable file (this process's for 0), read
// from /proc; empty when it cannot be read (another user's process).
QString executablePath(qint64 pid = 0);

// Writes all bytes, going on after interruptions. Async-signal-safe.
inline bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace ProcessInfo
