// Springboard's native-messaging input as the work browser sends it: frames
// (a 4-byte little-endian length, then JSON) read from standard input, each
// payload read for its command.
#include "FuzzHarness.h"
#include "NativeHost.h"

#include <sys/mman.h>
#include <unistd.h>

VANTOR_FUZZ_HARNESS(native_messaging)
{
    // A file in memory stands for the pipe: the whole input is there at once,
    // and its end is the browser closing the pipe.
    const int fd = ::memfd_create("native-messaging", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    QByteArray payload;
    // Springboard reads one request; later frames are read the same way.
    while (NativeHost::readNativeMessage(fd, payload))
        NativeHost::parseNativeRequest(payload);
    ::close(fd);
    return 0;
}
