#pragma once

#include <QString>
#include <QVector>

#include <netinet/in.h>

// The host's IPv4 addresses and routes, read from the kernel (getifaddrs and
// rtnetlink), and a watch that wakes on changes of either.
namespace RouteTable {

struct Address
{
    int ifIndex = 0;
    QString ifName;
    in_addr address{};
    unsigned flags = 0; // IFF_*
};

struct Route
{
    int ifIndex = 0;
    in_addr destination{};
    in_addr gateway{}; // 0.0.0.0 for a link's own route
    int prefixLength = 0;
    int type = 0;     // RTN_*
    int protocol = 0; // RTPROT_*
    int metric = 0;
    int table = 0;
};

// False with errno set when the tables cannot be read.
bool addresses(QVector<Address> *out);
bool routes(QVector<Route> *out);

// The unicast route that the kernel would pick for the address among the
// routes of its main table: the longest prefix covering it, then the lowest
// metric. False when none covers it.
bool bestRoute(const QVector<Route> &table, in_addr address, Route *out);

// "Index=%d %s/%s type=%d fwdproto=%d metric=%d"
QString describe(const Route &route);

// A netlink socket subscribed to IPv4 address, route and link changes, and
// to IPv6 address and route changes when asked.
class ChangeWatch
{
public:
    explicit ChangeWatch(bool withIpv6 = false);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch &) = delete;
    ChangeWatch &operator=(const ChangeWatch &) = delete;

    bool isValid() const { return m_fd >= 0; }
    int error() const { return m_error; }
    // The socket (non-blocking), for an event loop's notifier; -1 when invalid.
    int fd() const { return m_fd; }
    // Waits up to timeoutMs for a change; true when one came (and was drained).
    bool wait(int timeoutMs);

private:
    int m_fd = -1;
    int m_error = 0;
};

} // namespace RouteTable
