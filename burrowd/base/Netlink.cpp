/*
 * Talks to the kernel's routing netlink interface: it builds requests, sends them and reads the
 * answers or notifications. A NetlinkRequest grows in a fixed buffer; Execute and Dump add their
 * flags and go through Request, which numbers the message, and Answer, which waits for the reply
 * with that number. Receive and Drain serve sockets that joined notification groups. All reads of
 * a socket share buffer_ without a lock, so a socket serves one thread at a time, and a handler
 * must neither keep the message pointer nor use the same socket.
 */
#include "Netlink.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace burrowd {

namespace {

constexpr int kAnswerWaitMs = 5000;
constexpr size_t kReceiveBuffer = 64 * 1024;

} // namespace

// size must fit the buffer behind the 16-byte netlink header; it is not checked here. Zeroing the
// whole buffer also clears the padding that Attribute leaves between attributes.
NetlinkRequest::NetlinkRequest(uint16_t type, uint16_t flags, const void *familyHeader, size_t size)
{
    std::memset(buffer_, 0, sizeof buffer_);
    nlmsghdr *header = Message();
    header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
    std::memcpy(NLMSG_DATA(header), familyHeader, size);
}

void NetlinkRequest::Attribute(uint16_t type, const void *data, size_t size)
{
    nlmsghdr *header = Message();
    // In SetLinkMtu the two 16-byte headers end at 32, so the MTU attribute starts there, takes 4
    // + 4 bytes and moves nlmsg_len to 40.
    const size_t at = NLMSG_ALIGN(header->nlmsg_len);
    const size_t length = RTA_LENGTH(size);
    if (at + RTA_ALIGN(length) > sizeof buffer_)
        return; // our own requests are far smaller
    auto *attribute = reinterpret_cast<rtattr *>(buffer_ + at);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<uint16_t>(length);
    std::memcpy(RTA_DATA(attribute), data, size);
    header->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(length));
}

NetlinkSocket::NetlinkSocket(uint32_t groups) : buffer_(kReceiveBuffer)
{
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    // A failure here or above leaves fd_ at -1 and the errno in error_, which later requests
    // return instead of sending.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        error_ = errno;
        close(fd_);
        fd_ = -1;
    }
}

NetlinkSocket::~NetlinkSocket()
{
    if (fd_ >= 0)
        close(fd_);
}

int NetlinkSocket::Execute(NetlinkRequest &request)
{
    return Request(request, NLM_F_ACK, nullptr);
}

int NetlinkSocket::Dump(NetlinkRequest &request, const NetlinkHandler &handler)
{
    return Request(request, NLM_F_DUMP, &handler);
}

int NetlinkSocket::Request(NetlinkRequest &request, uint16_t flags, const NetlinkHandler *handler)
{
    if (fd_ < 0)
        return error_;
    nlmsghdr *message = request.Message();
    // The flags stay set in the request, while the number is new for each send, so that a late
    // answer to an earlier request on this socket is not taken for this one.
    message->nlmsg_flags |= flags;
    message->nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, message, message->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0)
        return errno;
    return Answer(message->nlmsg_seq, handler);
}

// Reads until the message that ends the exchange: NLMSG_DONE for a dump, NLMSG_ERROR for an
// acknowledgement or a refusal. A notification skipped here is consumed, so a later Receive on the
// same socket does not see it.
int NetlinkSocket::Answer(uint32_t sequence, const NetlinkHandler *handler)
{
    for (;;) {
        pollfd wait{fd_, POLLIN, 0};
        // The limit applies to each wait, so a long dump may take longer in total as long as data
        // keeps coming.
        const int ready = poll(&wait, 1, kAnswerWaitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready == 0 ? ETIMEDOUT : errno;
        const ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        int left = static_cast<int>(got);
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer_.data());
             NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != sequence)
                continue; // a notification or a late answer of an earlier request
            if (message->nlmsg_type == NLMSG_DONE)
                return 0;
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return EPROTO;
                const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
                // The kernel reports negative errnos: -EPERM becomes EPERM, and 0, the plain
                // acknowledgement, stays 0.
                return -error->error;
            }
            if (handler)
                (*handler)(message);
        }
    }
}

int NetlinkSocket::Receive(int timeoutMs, const NetlinkHandler &handler)
{
    if (fd_ < 0)
        return -error_;
    for (;;) {
        pollfd wait{fd_, POLLIN, 0};
        const int ready = poll(&wait, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready == 0 ? 0 : -errno;
        // Without blocking, a wake-up with nothing left to read returns to poll instead of hanging
        // in recv past the timeout.
        const ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno == ENOBUFS) {
                // A handler must accept null: it tells the caller to read the state afresh, since
                // the lost changes cannot be recovered from the queue.
                handler(nullptr);
                return 1;
            }
            return -errno;
        }
        int count = 0;
        int left = static_cast<int>(got);
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer_.data());
             NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            handler(message);
            ++count;
        }
        return count;
    }
}

void NetlinkSocket::Drain()
{
    if (fd_ < 0)
        return;
    for (;;) {
        const ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOBUFS)
            continue; // the overrun is reported once; what follows is queued again
        // An empty queue ends the loop with EAGAIN, as does any other error.
        if (got <= 0)
            return;
    }
}

int SetLinkUp(int ifindex)
{
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = ifindex;
    header.ifi_flags = IFF_UP;
    // ifi_change is the mask of flags to alter, so the interface's other flags keep their values.
    header.ifi_change = IFF_UP;
    NetlinkRequest request(RTM_NEWLINK, 0, &header, sizeof header);
    NetlinkSocket socket;
    return socket.Execute(request);
}

int SetLinkMtu(int ifindex, uint32_t mtu)
{
    ifinfomsg header{};
    // Flags and change mask stay zero, so setting the MTU neither raises nor lowers the interface.
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = ifindex;
    NetlinkRequest request(RTM_NEWLINK, 0, &header, sizeof header);
    request.U32(IFLA_MTU, mtu);
    NetlinkSocket socket;
    return socket.Execute(request);
}

uint32_t SmallestLinkMtu(int exceptIfindex)
{
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    NetlinkRequest request(RTM_GETLINK, 0, &header, sizeof header);
    NetlinkSocket socket;
    // 0 stands for "none yet", which is why an MTU of 0 is ignored below. With links of 1500, 1420
    // and 9000 the value goes 1500, 1420 and stays there.
    uint32_t smallest = 0;
    const int error = socket.Dump(request, [&](const nlmsghdr *message) {
        if (message->nlmsg_type != RTM_NEWLINK ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const auto *link = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
        if (link->ifi_index == exceptIfindex || (link->ifi_flags & IFF_LOOPBACK) ||
            !(link->ifi_flags & IFF_UP))
            return;
        ForEachAttribute(message, sizeof(ifinfomsg),
                         [&](uint16_t type, const uint8_t *data, size_t size) {
                             if (type != IFLA_MTU || size != 4)
                                 return;
                             uint32_t mtu;
                             std::memcpy(&mtu, data, 4);
                             if (mtu && (!smallest || mtu < smallest))
                                 smallest = mtu;
                         });
    });
    // After a failed dump the links seen so far may not include the smallest, so a partial result
    // is dropped.
    return error ? 0 : smallest;
}

void ForEachAttribute(const nlmsghdr *message, size_t familyHeader,
                      const std::function<void(uint16_t, const uint8_t *, size_t)> &visit)
{
    // The subtraction below is unsigned; without this check a short message would wrap round to a
    // huge length.
    if (message->nlmsg_len < NLMSG_SPACE(familyHeader))
        return;
    int left = static_cast<int>(message->nlmsg_len - NLMSG_SPACE(familyHeader));
    const auto *attribute = reinterpret_cast<const rtattr *>(
        reinterpret_cast<const uint8_t *>(NLMSG_DATA(message)) + NLMSG_ALIGN(familyHeader));
    // RTA_OK checks each attribute's stated length against the bytes left before visit sees it,
    // and RTA_NEXT lowers left by the aligned length.
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
        visit(attribute->rta_type, static_cast<const uint8_t *>(RTA_DATA(attribute)),
              RTA_PAYLOAD(attribute));
}

} // namespace burrowd
