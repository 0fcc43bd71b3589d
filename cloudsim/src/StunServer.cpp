/*
 * Answers STUN Binding requests on one UDP socket from a thread of its own. listen() makes the
 * socket and an eventfd, start() launches run(), and run() waits on both descriptors and hands
 * each datagram to answer(). stop() signals the eventfd and joins the thread. listen() has to
 * succeed before start(), and the observer is called on the server's thread, so it is set before
 * that thread runs.
 */
#include "StunServer.h"

#include "Log.h"
#include "WanWire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cloudsim {

using namespace tetherkit::wan;

StunServer::~StunServer()
{
    // The thread polls both descriptors, so it has to be joined before they are closed.
    stop();
    if (m_socket >= 0)
        close(m_socket);
    if (m_wake >= 0)
        close(m_wake);
}

bool StunServer::listen(const std::string &address, uint16_t port, std::string &error)
{
    Endpoint local;
    if (!Endpoint::FromText(address, 1, local)) {
        error = "STUN server: not an address: " + address;
        return false;
    }
    local.port = port;
    m_socket = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // With IPV6_V6ONLY off, the one IPv6 socket also receives IPv4 datagrams, as mapped addresses.
    const int no = 0;
    if (m_socket >= 0)
        setsockopt(m_socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_storage bound{};
    const socklen_t size = local.ToDualStack(bound);
    socklen_t length = sizeof bound;
    if (m_socket < 0 || m_wake < 0 ||
        bind(m_socket, reinterpret_cast<sockaddr *>(&bound), size) != 0 ||
        getsockname(m_socket, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        error = "STUN server on " + address + ": " + std::strerror(errno);
        return false;
    }
    // getsockname() has replaced the requested address by the bound one, so port 0 turns into the
    // port the system picked.
    Endpoint actual;
    Endpoint::FromSockaddr(reinterpret_cast<sockaddr *>(&bound), length, actual);
    m_port = actual.port;
    return true;
}

void StunServer::start()
{
    if (m_socket >= 0 && !m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void StunServer::stop()
{
    if (!m_thread.joinable())
        return;
    // An eventfd takes 8-byte writes; the nonzero count makes it readable and ends the wait in
    // run().
    const uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
    m_thread.join();
}

void StunServer::run()
{
    uint8_t buffer[2048];
    for (;;) {
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_socket, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN)
            return;
        if (!(fds[1].revents & POLLIN))
            continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        // A datagram can vanish between poll() and this call, for instance on a bad checksum.
        // MSG_DONTWAIT keeps the thread from blocking here, where stop() could not wake it.
        const ssize_t got = recvfrom(m_socket, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (got >= 0)
            answer(buffer, static_cast<size_t>(got), &from, fromLength);
    }
}

void StunServer::answer(const uint8_t *data, size_t length, const void *from, unsigned fromLength)
{
    Endpoint sender;
    if (!Endpoint::FromSockaddr(static_cast<const sockaddr *>(from), fromLength, sender))
        return;
    StunMessage request;
    std::string error;
    if (!ParseStun(data, length, request, error)) {
        logOnce(error);
        return;
    }
    if (request.type != kStunBindingRequest) {
        logOnce("a STUN message other than a Binding request");
        return;
    }
    if (!request.unknownRequired.empty()) {
        logOnce("a Binding request with attributes this server does not know");
        return;
    }
    const Bytes response = StunBindingSuccess(request.transaction, sender);
    sendto(m_socket, response.data(), response.size(), MSG_NOSIGNAL,
           static_cast<const sockaddr *>(from), fromLength);
    if (m_observer)
        m_observer(sender.Text());
}

void StunServer::logOnce(const std::string &reason)
{
    // insert() reports true only for a reason not seen before.
    if (m_logged.insert(reason).second)
        phonesim::logLine("cloudsim stun: dropped " + reason + " (further ones silently)");
}

} // namespace cloudsim
