// The tunnel service's client library reading Burrowd: the greeting and the
// pushes after it (services found and lost, transport changes, connection
// progress, replies), as frames over the real loopback link. The harness plays
// Burrowd: it takes the library's hello, sends the input and closes. The
// callbacks read the library's cache as Meshkeeper's do.
#include "FuzzHarness.h"

#include <vttun/vttun.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

int g_listener = -1;

// Burrowd's listening socket and its rendezvous file in the scratch folder.
bool listen()
{
    if (g_listener >= 0)
        return true;
    const std::string folder = fuzz::scratchFolder() + "/burrowd";
    ::mkdir(folder.c_str(), 0700);
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    const std::string path = folder + "/_zel_vtlib";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || ::write(file, &address, sizeof address) != ssize_t(sizeof address))
        return false;
    ::close(file);
    g_listener = listener;
    return true;
}

void readCache(const ZelAddress *address, const char *service)
{
    uint16_t port = 0;
    ZelGetServicePort(address, service, &port);
    int32_t protocol = 0;
    ZelGetServiceProtocol(address, service, &protocol);
    uint8_t small[4];
    uint32_t length = sizeof small;
    if (ZelGetServiceTxtRecord(address, service, small, &length) == VTTUN_E_BUFFER_TOO_SMALL) {
        std::vector<uint8_t> txt(length);
        ZelGetServiceTxtRecord(address, service, txt.data(), &length);
    }
}

void transportChanged(const ZelAddress *address)
{
    ZelGetCurrentTransport(address);
}

void progress(const ZelAddress *, int32_t, int32_t, int32_t, int32_t) {}

// Burrowd's side of one link: the hello read, the input sent, the end of the stream.
void playBurrowd(const uint8_t *data, size_t size)
{
    const int link = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (link < 0)
        return;
    uint8_t hello[64];
    ::recv(link, hello, sizeof hello, 0);
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(link, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    ::shutdown(link, SHUT_WR);
    // Until the library closes its end.
    while (::recv(link, hello, sizeof hello, 0) > 0) {
    }
    ::close(link);
}

} // namespace

VANTOR_FUZZ_HARNESS(vttun_frames)
{
    if (!listen())
        return 0;
    ZelRegisterConnectionProgressCallback(progress);
    static const ZelCallbacks callbacks{1, readCache, readCache, transportChanged};
    std::thread burrowd(playBurrowd, data, size);
    if (ZelInitialize(1, &callbacks) == 0) {
        // The reader ends at the end of the stream or at a bad frame.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ZelIsInitialized() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ZelUninitialize();
    burrowd.join();
    return 0;
}
