// A scripted Burrowd for tests of the tunnel service's client library and of its
// users: a real loopback listener published through the rendezvous file, and the
// frames it writes and reads, byte for byte.
#pragma once

#include "vttun/vttun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vttun_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Frame(uint16_t type, const Bytes &payload)
{
    const size_t length = payload.size() + 2;
    Bytes out{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
              static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes Str(const std::string &text)
{
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

inline Bytes U32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// fd12:3456:...: the address of the host name "123456789abcdef0123456789abcde".
const char kHost[] = "123456789abcdef0123456789abcde";
inline ZelAddress PeerAddress()
{
    ZelAddress a{{0xfd, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78,
                  0x9a, 0xbc, 0xde},
                 0};
    return a;
}
inline Bytes AddressBytes(const ZelAddress &a)
{
    return Bytes(a.address, a.address + 16);
}

inline Bytes ServiceFrame(uint16_t type, const std::string &subtype, const Bytes &txt,
                          const std::string &protocol = "tcp")
{
    return Frame(type, Cat({Str(kHost),
                            Str("instance"),
                            Str("kp2p"),
                            Str(subtype),
                            {0x1f, 0x90},
                            Str(protocol),
                            U32(3),
                            {0},
                            Bytes(20, 0),
                            txt,
                            {0}}));
}

inline Bytes TransportFrame(const ZelAddress &peer, uint32_t kind, uint8_t wan)
{
    return Frame(8, Cat({AddressBytes(peer), U32(kind), {wan, 0}}));
}

// One scripted Burrowd: the listener and its rendezvous file; one connection at a time.
class ScriptedPeer
{
public:
    // The rendezvous file and its folder are readable by every user, as Burrowd's
    // are: every user's client library reads them (a test may ask for another mode).
    explicit ScriptedPeer(mode_t rendezvousMode = 0644)
    {
        char folder[] = "/tmp/vttun-XXXXXX";
        root_ = mkdtemp(folder);
        setenv("VANTOR_RUNDIR", root_.c_str(), 1);
        mkdir((root_ + "/burrowd").c_str(), 0755);
        listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 5);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        const std::string path = root_ + "/burrowd/_zel_vtlib";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(write(fd, &address, sizeof address), static_cast<ssize_t>(sizeof address));
        fchmod(fd, rendezvousMode);
        close(fd);
    }
    ~ScriptedPeer()
    {
        ZelUninitialize();
        Drop();
        close(listener_);
        std::system(("rm -rf " + root_).c_str());
    }

    // Initialises the library; the peer accepts, checks the client's version frame and
    // answers with greeting.
    int32_t Initialize(const ZelCallbacks &callbacks, const Bytes &greeting)
    {
        auto peer = std::async(std::launch::async, [&] { EXPECT_TRUE(Accept(greeting)); });
        const int32_t result = ZelInitialize(1, &callbacks);
        peer.get();
        return result;
    }
    // Takes the library's next connection (whoever initialises it), checks its
    // version frame and answers with greeting; false when none came in 20 s.
    bool Accept(const Bytes &greeting)
    {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return false;
        Drop();
        conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ < 0 || Read(8) != Frame(0, U32(8)))
            return false;
        Send(greeting);
        return true;
    }
    static Bytes Greeting(const Bytes &replayed = {})
    {
        return Cat({Frame(0, U32(8)), replayed, Frame(1, Bytes(16, 0))});
    }

    void Send(const Bytes &bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    Bytes Read(size_t count)
    {
        Bytes out(count);
        size_t got = 0;
        while (got < count) {
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                break;
            const ssize_t n = recv(conn_, out.data() + got, count - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        return out;
    }
    // True once the library has closed its end.
    bool ClosedByClient()
    {
        pollfd p{conn_, POLLIN, 0};
        char c;
        return poll(&p, 1, 20000) == 1 && recv(conn_, &c, 1, 0) == 0;
    }
    void Drop()
    {
        if (conn_ >= 0)
            close(conn_);
        conn_ = -1;
    }

private:
    std::string root_;
    int listener_ = -1;
    int conn_ = -1;
};

} // namespace vttun_test
