/*
 * Takes snapshots of the host's IPv4 addresses and routes, chooses a route from such a snapshot,
 * and waits for change notices. Both snapshot calls empty the caller's vector first, and
 * bestRoute() works on that vector alone without asking the kernel. ChangeWatch holds its own
 * socket, apart from the one routes() opens per dump, and queues notices from construction on. So
 * create the watch before the first snapshot, and take a new one after each wait(), which discards
 * what the notices said.
 */
#include "RouteTable.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace RouteTable {

namespace {

QString dotted(in_addr a)
{
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

in_addr maskOf(int prefixLength)
{
    in_addr m{};
    // The shift is done in host order: 24 gives ~0u << 8, or 255.255.255.0. Zero is handled apart
    // because shifting 32 bits by 32 is undefined.
    m.s_addr = prefixLength <= 0 ? 0 : htonl(~0u << (32 - qMin(prefixLength, 32)));
    return m;
}

bool covers(const Route &r, in_addr address)
{
    const in_addr mask = maskOf(r.prefixLength);
    // A default route has prefix length 0, so both sides become 0 and it covers every address.
    return (address.s_addr & mask.s_addr) == (r.destination.s_addr & mask.s_addr);
}

} // namespace

bool addresses(QVector<Address> *out)
{
    out->clear();
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    for (ifaddrs *it = list; it; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr. One with two IPv4 addresses yields
        // two entries.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        Address a;
        a.ifName = QString::fromLocal8Bit(it->ifa_name);
        a.ifIndex = static_cast<int>(if_nametoindex(it->ifa_name));
        a.address = reinterpret_cast<const sockaddr_in *>(it->ifa_addr)->sin_addr;
        a.flags = it->ifa_flags;
        out->append(a);
    }
    freeifaddrs(list);
    return true;
}

bool routes(QVector<Route> *out)
{
    out->clear();
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    struct
    {
        nlmsghdr header;
        rtmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = AF_INET;
    if (send(fd, &request, request.header.nlmsg_len, 0) < 0) {
        // close() may overwrite errno, which the caller is promised.
        const int err = errno;
        close(fd);
        errno = err;
        return false;
    }

    bool done = false;
    bool ok = true;
    alignas(nlmsghdr) char buffer[16384];
    // One read can hold many messages and a dump can span many reads, so the end is the NLMSG_DONE
    // message, not a short read.
    while (!done) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        int left = static_cast<int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                // The kernel sends the code negated. Routes appended before a failure stay in
                // *out, so use it only on true.
                errno = -e->error;
                ok = false;
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWROUTE)
                continue;
            const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
            if (rt->rtm_family != AF_INET)
                continue;
            Route r;
            r.prefixLength = rt->rtm_dst_len;
            r.type = rt->rtm_type;
            r.protocol = rt->rtm_protocol;
            r.table = rt->rtm_table;
            int attrLeft = static_cast<int>(RTM_PAYLOAD(h));
            for (auto *a = RTM_RTA(rt); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
                switch (a->rta_type) {
                case RTA_DST:
                    // An absent attribute leaves the field's default: a default route carries no
                    // RTA_DST and keeps 0.0.0.0.
                    if (RTA_PAYLOAD(a) >= sizeof(in_addr))
                        memcpy(&r.destination, RTA_DATA(a), sizeof(in_addr));
                    break;
                case RTA_GATEWAY:
                    if (RTA_PAYLOAD(a) >= sizeof(in_addr))
                        memcpy(&r.gateway, RTA_DATA(a), sizeof(in_addr));
                    break;
                case RTA_OIF:
                    if (RTA_PAYLOAD(a) >= sizeof(int))
                        memcpy(&r.ifIndex, RTA_DATA(a), sizeof(int));
                    break;
                case RTA_PRIORITY:
                    if (RTA_PAYLOAD(a) >= sizeof(int))
                        memcpy(&r.metric, RTA_DATA(a), sizeof(int));
                    break;
                case RTA_TABLE:
                    // rtm_table has only eight bits; this attribute carries the full table number
                    // and replaces it.
                    if (RTA_PAYLOAD(a) >= sizeof(int))
                        memcpy(&r.table, RTA_DATA(a), sizeof(int));
                    break;
                default:
                    break;
                }
            }
            out->append(r);
        }
    }
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

bool bestRoute(const QVector<Route> &table, in_addr address, Route *out)
{
    const Route *best = nullptr;
    for (const Route &r : table) {
        // Skipping other tables and types leaves out the kernel's local entries, so one of our own
        // addresses matches its link's route instead.
        if (r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST || !covers(r, address))
            continue;
        // A /24 beats a /8 whatever their metrics; of two default routes with metrics 100 and 600
        // the first wins. On a full tie the earlier entry stays.
        if (!best || r.prefixLength > best->prefixLength ||
            (r.prefixLength == best->prefixLength && r.metric < best->metric))
            best = &r;
    }
    if (!best)
        return false;
    *out = *best;
    return true;
}

QString describe(const Route &r)
{
    return QStringLiteral("Index=%1 %2/%3 type=%4 fwdproto=%5 metric=%6")
        .arg(r.ifIndex)
        .arg(dotted(r.destination), dotted(maskOf(r.prefixLength)))
        .arg(r.type)
        .arg(r.protocol)
        .arg(r.metric);
}

ChangeWatch::ChangeWatch(bool withIpv6)
{
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (withIpv6)
        local.nl_groups |= RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    if (bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        // Saved before close() can change it. The -1 then makes wait() return at once and keeps
        // the destructor from closing twice.
        m_error = errno;
        close(m_fd);
        m_fd = -1;
    }
}

ChangeWatch::~ChangeWatch()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool ChangeWatch::wait(int timeoutMs)
{
    if (m_fd < 0)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    // A negative timeout would make poll() wait forever, hence the clamp. An interrupted poll also
    // gives false, possibly before the time is over.
    const int rc = poll(&p, 1, qMax(0, timeoutMs));
    if (rc <= 0)
        return false;
    char buffer[8192];
    // Empties the queue so that a burst counts as one change; the non-blocking socket ends the
    // loop.
    while (recv(m_fd, buffer, sizeof buffer, 0) > 0) {
    }
    return true;
}

} // namespace RouteTable
