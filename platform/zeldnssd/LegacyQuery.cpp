/*
 * Builds one-question DNS queries, sends them to the mDNS multicast groups and checks whether a
 * received packet answers one. A caller opens a socket with OpenQuerySocket, hands it to SendQuery
 * with the same family and the bytes from BuildQuery, then tests what it receives with IsAnswerTo
 * and the id it put in the query. The socket is not bound to port 5353, so the system picks a
 * source port on the first send, and replies come back there. Nothing is kept between calls except
 * the socket's own options, and the caller closes the descriptor.
 */
#include "LegacyQuery.h"

#include "Names.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace zeldnssd {

namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kHeaderSize = 12;

void PutU16(std::string &out, uint16_t value)
{
    // High byte first, as DNS requires: 5353 (0x14e9) becomes 0x14, then 0xe9.
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

uint16_t GetU16(const uint8_t *at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

std::set<unsigned> MulticastInterfaces()
{
    // getifaddrs lists an interface once per address, so the set keeps one with both IPv4 and IPv6
    // from being queried twice.
    std::set<unsigned> indexes;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return indexes;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_MULTICAST))
            continue;
        // Index 0 means the name no longer resolves, as when an interface has just gone.
        if (const unsigned index = if_nametoindex(entry->ifa_name))
            indexes.insert(index);
    }
    freeifaddrs(list);
    return indexes;
}

// Selects the outgoing interface on the socket before sending; the choice persists, so each send
// sets it anew.
bool SendOn(int fd, int family, unsigned index, const std::string &query)
{
    if (family == AF_INET) {
        ip_mreqn interface {
        };
        interface.imr_ifindex = static_cast<int>(index);
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
            return false;
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(kMdnsPort);
        inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
        return sendto(fd, query.data(), query.size(), MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr *>(&group),
                      sizeof group) == static_cast<ssize_t>(query.size());
    }
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
        return false;
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(kMdnsPort);
    // ff02::fb is link-local, so the address needs a scope to say which link is meant.
    group.sin6_scope_id = index;
    inet_pton(AF_INET6, "ff02::fb", &group.sin6_addr);
    return sendto(fd, query.data(), query.size(), MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr *>(&group),
                  sizeof group) == static_cast<ssize_t>(query.size());
}

} // namespace

std::string BuildQuery(uint16_t id, const std::vector<std::string> &labels, uint16_t type)
{
    std::string query;
    PutU16(query, id);
    PutU16(query, 0); // a standard query
    PutU16(query, 1); // one question
    PutU16(query, 0);
    PutU16(query, 0);
    PutU16(query, 0);
    query += WireName(labels);
    PutU16(query, type);
    PutU16(query, 1); // IN, answer by unicast to the asking port
    return query;
}

bool IsAnswerTo(const uint8_t *packet, size_t length, uint16_t id)
{
    // Guards the fixed-offset reads below, which reach byte 7.
    if (length < kHeaderSize)
        return false;
    // Flags 0x8400 pass, while 0x8403 fails because its low four bits hold error code 3.
    const uint16_t flags = GetU16(packet + 2);
    const bool response = (flags & 0x8000) != 0;
    const unsigned rcode = flags & 0x000f;
    return GetU16(packet) == id && response && rcode == 0 && GetU16(packet + 6) > 0;
}

int OpenQuerySocket(int family)
{
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int hops = 255;
    const int loop = 1;
    bool good;
    if (family == AF_INET) {
        // IPv4 multicast options take a single byte here, while the IPv6 ones need an int.
        const unsigned char ttl = 255, on = 1;
        good = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
               setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) == 0;
    } else {
        const int only = 1;
        good = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) == 0 &&
               setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0 &&
               setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    }
    if (!good) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendQuery(int fd, int family, uint32_t interfaceIndex, const std::string &query)
{
    if (interfaceIndex != 0)
        return SendOn(fd, family, interfaceIndex, query);
    bool any = false;
    // SendOn stands left of || so that it still runs after an earlier success; one failing
    // interface does not stop the rest.
    for (unsigned index : MulticastInterfaces())
        any = SendOn(fd, family, index, query) || any;
    return any;
}

} // namespace zeldnssd
