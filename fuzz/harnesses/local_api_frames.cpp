// Burrowd's local client API as a session reads it: length-prefixed frames
// from a client over a real socket, each handled as Burrowd handles it (no
// discovery running, so registrations and browses end at once), and the TXT
// text a client sends with its friendly name.
#include "BurrowdSettle.h"
#include "FuzzHarness.h"
#include "ServerSocket.h"
#include "Tetherkit.h"

#include <string>

#include <sys/socket.h>
#include <unistd.h>

VANTOR_FUZZ_HARNESS(local_api_frames)
{
    static const bool started = (fuzz::startSmallWorkerPool(), true);
    (void)started;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    const int sent = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sent, sizeof sent);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &sent, sizeof sent);
    {
        static const burrowd::Tetherkit none; // no tetherkit: its calls are refused
        burrowd::ServerSocket session(pair[0], nullptr, none);
        size_t done = 0;
        bool open = true;
        while (open && done < size) {
            const ssize_t n = ::send(pair[1], data + done, size - done, MSG_DONTWAIT);
            if (n > 0)
                done += size_t(n);
            open = session.Receive();
        }
        ::shutdown(pair[1], SHUT_WR);
        // Whatever is left, then the end of the stream.
        while (open)
            open = session.Receive();
    }
    ::close(pair[0]);
    ::close(pair[1]);

    std::string txt;
    burrowd::TextToTxtRecord(std::string(reinterpret_cast<const char *>(data), size), txt);
    fuzz::settleBurrowd();
    return 0;
}
