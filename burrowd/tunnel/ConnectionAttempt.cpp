/*
 * Turns queued endpoints into connecting sockets and sorts out the results on one thread. A turn
 * of the loop starts at most one queued endpoint, polls the pending sockets and settles those with
 * an event. Connected sockets go to the results interface under the device lock, while failures
 * become progress reports and are closed. Endpoints may be added while it runs, since the queue
 * has its own lock. Where both locks are needed, the device lock is taken first.
 */
#include "ConnectionAttempt.h"

#include "Socket.h"
#include "TunnelTraces.h"
#include "WorkerPool.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace burrowd {

namespace {

// Also bounds the wait of an endpoint still queued while others connect: with three queued at the
// start and no answers, the second begins after about 100 ms and the third after about 200 ms.
constexpr int kPollSliceMs = 100;
constexpr auto kPollFailurePause = std::chrono::milliseconds(20);
constexpr int kPollFailuresTolerated = 3;

} // namespace

ConnectionAttempt::ConnectionAttempt(const Ipv6Address &peer, PeerEvents &events,
                                     std::recursive_mutex &deviceLock, ConnectionResults &results,
                                     bool firstAttempt)
    : peer_(peer), events_(events), deviceLock_(deviceLock), results_(results),
      firstAttempt_(firstAttempt)
{
    // Held for the attempt's whole life and given back in the destructor, whichever side deletes
    // it.
    events_.AddPeerReference(peer_);
}

ConnectionAttempt::~ConnectionAttempt()
{
    events_.ReleasePeerReference(peer_);
}

void ConnectionAttempt::Progress(uint32_t value2, uint32_t value3)
{
    events_.NotifyConnectionProgress(peer_, 1, 1, value2, value3);
}

void ConnectionAttempt::AddEndpoint(const PeerEndpoint &endpoint)
{
    std::lock_guard<std::mutex> guard(lock_);
    TraceWriteLarge(traces::kAttemptEndpoint, TraceThreadId(), Ipv6Text(peer_.data()),
                    endpoint.Text());
    // Run takes from the back, so the endpoint added last is tried first.
    endpoints_.push_back(endpoint);
}

bool ConnectionAttempt::Start()
{
    return StartThread([this] { Run(); });
}

int ConnectionAttempt::StartConnect(const PeerEndpoint &endpoint)
{
    sockaddr_storage address{};
    socklen_t length;
    if (endpoint.ipv6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, endpoint.address, 16);
        // Copied without conversion, so the endpoint must hold its port in network byte order.
        in6.sin6_port = endpoint.port;
        length = sizeof in6;
    } else {
        auto &in = reinterpret_cast<sockaddr_in &>(address);
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, endpoint.address, 4);
        in.sin_port = endpoint.port;
        length = sizeof in;
    }
    const int socket =
        ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (socket < 0) {
        const int error = errno;
        TraceWriteLarge(traces::kAttemptConnectFailed, TraceThreadId(), endpoint.Text(), error,
                        FormatSystemError(error));
        Progress(1, static_cast<uint32_t>(error));
        return -1;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once takes
    // the same path, as poll then reports the socket writable.
    if (connect(socket, reinterpret_cast<sockaddr *>(&address), length) != 0 &&
        errno != EINPROGRESS) {
        const int error = errno;
        TraceWriteLarge(traces::kAttemptConnectFailed, TraceThreadId(), endpoint.Text(), error,
                        FormatSystemError(error));
        Progress(1, static_cast<uint32_t>(error));
        close(socket);
        return -1;
    }
    TraceWriteLarge(traces::kAttemptConnecting, TraceThreadId(), endpoint.Text(), socket);
    return socket;
}

void ConnectionAttempt::Settle(int socket, short events)
{
    int error = 0;
    socklen_t length = sizeof error;
    // An event from poll says that the connect is over, not how it ended; SO_ERROR holds the
    // outcome.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        TraceWriteLarge(traces::kAttemptSocketFailed, TraceThreadId(), socket, error,
                        FormatSystemError(error));
        Progress(1, static_cast<uint32_t>(error));
        close(socket);
        return;
    }
    if (!(events & POLLOUT)) {
        TraceWriteLarge(traces::kAttemptSocketFailed, TraceThreadId(), socket, 0u,
                        std::string("error condition without an error"));
        Progress(1, 1);
        close(socket);
        return;
    }
    const int flags = fcntl(socket, F_GETFL);
    // The receiver gets a blocking socket; non-blocking mode served the connect alone.
    fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    TraceWrite(traces::kAttemptConnected, TraceThreadId(), socket);
    std::lock_guard<std::recursive_mutex> device(deviceLock_);
    results_.OnSocketConnected(socket);
}

void ConnectionAttempt::Run()
{
    SetThreadName("Connection attempt");
    std::vector<pollfd> pending;
    int failures = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (!endpoints_.empty()) {
                const PeerEndpoint endpoint = endpoints_.back();
                endpoints_.pop_back();
                // Released before the connect so that AddEndpoint does not wait for it.
                guard.unlock();
                const int socket = StartConnect(endpoint);
                if (socket >= 0)
                    pending.push_back({socket, POLLOUT, 0});
            }
        }
        if (pending.empty()) {
            // The queue is looked at again with both locks held. An endpoint added since the last
            // look sends the loop round again instead of being lost with the attempt.
            std::unique_lock<std::recursive_mutex> device(deviceLock_);
            std::unique_lock<std::mutex> guard(lock_);
            if (!endpoints_.empty())
                continue;
            guard.unlock();
            TraceWriteLarge(traces::kAttemptFinished, TraceThreadId(), Ipv6Text(peer_.data()),
                            firstAttempt_ ? 1u : 0u);
            results_.OnAttemptFinished(firstAttempt_);
            // The device lock is let go by hand, since the guard would otherwise hold it through
            // the deletion. No member may be touched after the delete.
            device.unlock();
            delete this;
            return;
        }
        for (pollfd &entry : pending)
            entry.revents = 0;
        const int ready = poll(pending.data(), pending.size(), kPollSliceMs);
        if (ready < 0) {
            const int error = errno;
            std::this_thread::sleep_for(kPollFailurePause);
            // EINTR is retried without being counted. Other failures add up over the whole run:
            // three are tolerated, and the fourth closes the pending sockets.
            if (error == EINTR || ++failures <= kPollFailuresTolerated)
                continue;
            TraceWrite(traces::kAttemptPollFailed, TraceThreadId(), error,
                       static_cast<uint32_t>(pending.size()));
            Progress(1, 0);
            for (const pollfd &entry : pending)
                close(entry.fd);
            pending.clear();
            continue;
        }
        for (auto entry = pending.begin(); entry != pending.end();) {
            if (entry->revents == 0) {
                ++entry;
                continue;
            }
            // Copied and erased first, because erasing invalidates the entry and Settle closes the
            // socket or passes it on.
            const pollfd settled = *entry;
            entry = pending.erase(entry);
            Settle(settled.fd, settled.revents);
        }
    }
}

} // namespace burrowd
