// Routes and address changes from rtnetlink.
#include "devedaz_utility/route_info.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zel {
namespace devedaz_utility {

namespace {

// Owns one rtnetlink descriptor. The constructor reports failure only by leaving fd_ at -1, so
// users check fd() or get false from request(). The same class serves two uses: question and
// answer through request(), and listening for multicast notifications when groups is set.
class netlink_socket
{
public:
    explicit netlink_socket(unsigned groups = 0)
    {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0)
            return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // With groups 0 the socket receives only what is addressed to it, which is what request()
        // needs; the notifier passes group bits to have changes sent to it unasked.
        local.nl_groups = groups;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~netlink_socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor number twice, the second time perhaps one that has
    // been given out again.
    netlink_socket(const netlink_socket &) = delete;
    netlink_socket &operator=(const netlink_socket &) = delete;

    int fd() const { return fd_; }

    // Sends one request and hands every answer message to on_message until the
    // answer is complete. False on any error.
    bool request(nlmsghdr *message, const std::function<void(const nlmsghdr *)> &on_message)
    {
        if (fd_ < 0)
            return false;
        // The kernel repeats this number in its answers. One socket carries several requests in
        // turn, so the comparison in the loop below drops whatever an earlier request left unread.
        message->nlmsg_seq = ++sequence_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, message, message->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof kernel) < 0)
            return false;
        // The two answer shapes end differently: a dump is a series of messages closed by
        // NLMSG_DONE, a plain request gets a single message and no closing one.
        const bool dump = message->nlmsg_flags & NLM_F_DUMP;
        std::vector<char> buffer(32768);
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            // The two seconds count anew for each datagram, not for the answer as a whole, so a
            // long dump is not cut off while it keeps arriving.
            if (::poll(&p, 1, 2000) <= 0)
                return false;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            int left = static_cast<int>(n);
            // One datagram can hold several messages. NLMSG_NEXT takes the aligned length of each
            // off left, and NLMSG_OK ends the loop when the rest is too short for a message.
            for (auto *h = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != sequence_)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE)
                    return true;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                    // An error message with code 0 is an acknowledgement: the request succeeded,
                    // though on_message was not called for it.
                    return err->error == 0;
                }
                on_message(h);
                // Waiting on after the single answer would only run into the poll timeout and turn
                // a success into false.
                if (!dump)
                    return true;
            }
        }
    }

private:
    int fd_ = -1;
    unsigned sequence_ = 0;
};

// Sent as one contiguous message, so the order of the members matters. attributes is spare room
// that add_attribute fills; only the part counted in nlmsg_len is sent.
struct route_request
{
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
};

// Appends one attribute at the aligned end of the message and grows nlmsg_len to cover it. The
// caller must have room behind the message. For an IPv4 address on a route request: nlmsg_len is
// 16 + 12 = 28, the attribute takes 4 + 4 = 8 bytes, and nlmsg_len becomes 36.
void add_attribute(nlmsghdr *h, unsigned short type, const void *data, unsigned short length)
{
    auto *attr =
        reinterpret_cast<rtattr *>(reinterpret_cast<char *>(h) + NLMSG_ALIGN(h->nlmsg_len));
    attr->rta_type = type;
    attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attr), data, length);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(attr->rta_len);
}

std::string ipv4_text(const void *bytes)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, bytes, text, sizeof text);
    return text;
}

// The interface that the kernel would send traffic to destination through.
bool best_route_interface(netlink_socket &nl, const in_addr &destination, int &interface_index)
{
    route_request req{};
    req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.header.nlmsg_type = RTM_GETROUTE;
    // Without the dump flag the kernel does a route lookup for the address and answers with the
    // one route it chose.
    req.header.nlmsg_flags = NLM_F_REQUEST;
    req.route.rtm_family = AF_INET;
    req.route.rtm_dst_len = 32;
    add_attribute(&req.header, RTA_DST, &destination, sizeof destination);
    bool found = false;
    const bool ok = nl.request(&req.header, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
        int len = static_cast<int>(RTM_PAYLOAD(h));
        for (auto *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == RTA_OIF) {
                std::memcpy(&interface_index, RTA_DATA(a), sizeof interface_index);
                // Kept apart from the success of the request, because a route can be answered
                // without an outgoing interface; interface_index then still has the caller's
                // value.
                found = true;
            }
        }
    });
    return ok && found;
}

// Dumps the IPv4 addresses of all interfaces and picks the first one on interface_index. The
// result is empty when there is none or the dump failed before reaching it.
std::string first_address_of(netlink_socket &nl, int interface_index)
{
    struct
    {
        nlmsghdr header;
        ifaddrmsg addr;
    } req{};
    req.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.header.nlmsg_type = RTM_GETADDR;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.addr.ifa_family = AF_INET;
    std::string first;
    nl.request(&req.header, [&](const nlmsghdr *h) {
        // After a hit the remaining messages are still read and ignored, so that the dump is
        // finished before the socket is used for the next request.
        if (h->nlmsg_type != RTM_NEWADDR || !first.empty())
            return;
        const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
        if (static_cast<int>(ifa->ifa_index) != interface_index || ifa->ifa_family != AF_INET)
            return;
        int len = static_cast<int>(IFA_PAYLOAD(h));
        std::string address, local;
        for (auto *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == IFA_ADDRESS)
                address = ipv4_text(RTA_DATA(a));
            else if (a->rta_type == IFA_LOCAL)
                local = ipv4_text(RTA_DATA(a));
        }
        // On a point-to-point link IFA_ADDRESS is the other end and IFA_LOCAL our own address, so
        // the local one wins whenever it is present.
        first = local.empty() ? address : local;
    });
    return first;
}

std::string first_default_gateway_of(netlink_socket &nl, int interface_index)
{
    route_request req{};
    req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.header.nlmsg_type = RTM_GETROUTE;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.route.rtm_family = AF_INET;
    std::string gateway;
    nl.request(&req.header, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE || !gateway.empty())
            return;
        const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
        // A destination length of 0 marks a default route. Routes of tables other than the main
        // one are passed over.
        if (rt->rtm_dst_len != 0 || rt->rtm_table != RT_TABLE_MAIN)
            return;
        int len = static_cast<int>(RTM_PAYLOAD(h));
        int oif = -1;
        std::string via;
        for (auto *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == RTA_OIF)
                std::memcpy(&oif, RTA_DATA(a), sizeof oif);
            else if (a->rta_type == RTA_GATEWAY)
                via = ipv4_text(RTA_DATA(a));
        }
        if (oif == interface_index && !via.empty())
            gateway = via;
    });
    return gateway.empty() ? std::string("0.0.0.0") : gateway;
}

// wait() sleeps on two descriptors at once, the multicast socket and an eventfd, so that wake() on
// another thread can end it. The destructor closes both, so no thread may still be in wait() by
// then.
class netlink_address_change_notifier : public address_change_notifier
{
public:
    netlink_address_change_notifier()
        : socket_(RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_LINK),
          wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~netlink_address_change_notifier() override
    {
        if (wake_fd_ >= 0)
            ::close(wake_fd_);
    }

    // The subscription was already made in the constructor; this only tells whether both
    // descriptors exist. Changes since construction are queued and show up in the first wait().
    bool arm() override { return socket_.fd() >= 0 && wake_fd_ >= 0; }

    wait_result wait() override
    {
        while (true) {
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {socket_.fd(), POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL))
                return failed;
            // A wake is looked at before a change. When both are there, the notifications stay
            // queued and the next wait() returns changed.
            if (fds[0].revents & POLLIN) {
                // Reading sets the counter back to 0, so several wakes before this point count as
                // one, and the next poll does not return for an old wake.
                eventfd_t value;
                ::eventfd_read(wake_fd_, &value);
                return woken;
            }
            if (fds[1].revents & POLLIN) {
                char buffer[8192];
                // Take every queued notification; one scan covers them all.
                while (::recv(socket_.fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
                return changed;
            }
        }
    }

    void wake() override
    {
        // The counter keeps a wake that comes while nobody waits; the next wait() then returns
        // woken at once.
        if (wake_fd_ >= 0)
            ::eventfd_write(wake_fd_, 1);
    }

private:
    netlink_socket socket_;
    int wake_fd_;
};

} // namespace

// Finds the interface first, then that interface's address and gateway. Gives nullptr when
// destination is not a dotted IPv4 address (host names are not resolved), when no route is found,
// or when the interface has no IPv4 address; a missing gateway is no failure. The caller owns the
// record.
route_info *platform_get_route_info(const std::string &destination)
{
    in_addr address;
    if (inet_pton(AF_INET, destination.c_str(), &address) != 1)
        return nullptr;
    netlink_socket nl;
    int interface_index = -1;
    if (!best_route_interface(nl, address, interface_index))
        return nullptr;
    std::string local = first_address_of(nl, interface_index);
    if (local.empty())
        return nullptr;
    auto *record = new route_info;
    record->local_address = local;
    record->gateway = first_default_gateway_of(nl, interface_index);
    record->destination = destination;
    return record;
}

std::unique_ptr<address_change_notifier> create_address_change_notifier()
{
    return std::make_unique<netlink_address_change_notifier>();
}

} // namespace devedaz_utility
} // namespace zel
