#pragma once

// A small rtnetlink client: requests with the kernel's acknowledgement, table dumps,
// and notifications of the multicast groups a socket joined. Every host network
// change Burrowd makes goes through it; no command line is ever run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <vector>

namespace burrowd {

// One request under construction: the netlink header, the family header (ifaddrmsg,
// rtmsg, ndmsg, ifinfomsg) and attributes.
class NetlinkRequest
{
public:
    NetlinkRequest(uint16_t type, uint16_t flags, const void *familyHeader, size_t size);
    void Attribute(uint16_t type, const void *data, size_t size);
    void U32(uint16_t type, uint32_t value) { Attribute(type, &value, sizeof value); }
    nlmsghdr *Message() { return reinterpret_cast<nlmsghdr *>(buffer_); }

private:
    alignas(nlmsghdr) uint8_t buffer_[512];
};

using NetlinkHandler = std::function<void(const nlmsghdr *)>;

class NetlinkSocket
{
public:
    // groups: the RTMGRP_ bits of the notifications wanted (0: none).
    explicit NetlinkSocket(uint32_t groups = 0);
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket &) = delete;
    NetlinkSocket &operator=(const NetlinkSocket &) = delete;

    // 0, or the errno of the socket's creation.
    int Error() const { return error_; }

    // Sends the request and waits (at most 5 s) for the kernel's answer: 0, or the
    // errno the kernel reports (ETIMEDOUT when none came).
    int Execute(NetlinkRequest &request);
    // Sends a dump request and hands every answer to the handler: 0 or an errno.
    int Dump(NetlinkRequest &request, const NetlinkHandler &handler);
    // Waits for notifications (timeoutMs -1: without limit) and hands each to the
    // handler: the number of messages, 0 after the time, or -errno. An overrun of the
    // socket's queue (ENOBUFS) counts as one message with no content: notifications
    // were lost.
    int Receive(int timeoutMs, const NetlinkHandler &handler);
    // Discards every notification already queued.
    void Drain();

private:
    int Request(NetlinkRequest &request, uint16_t flags, const NetlinkHandler *handler);
    int Answer(uint32_t sequence, const NetlinkHandler *handler);
    int fd_ = -1;
    int error_ = 0;
    uint32_t sequence_ = 0;
    std::vector<uint8_t> buffer_;
};

// Brings an interface up; 0 or an errno.
int SetLinkUp(int ifindex);
// Sets an interface's MTU; 0 or an errno.
int SetLinkMtu(int ifindex, uint32_t mtu);
// The smallest MTU of the interfaces that are up, other than loopbacks and the one
// of that index; 0 when there is none (or the dump failed).
uint32_t SmallestLinkMtu(int exceptIfindex);

// Calls visit(type, data, size) for each attribute of a message whose family header
// has the given size; attributes that do not fit the message end the walk.
void ForEachAttribute(const nlmsghdr *message, size_t familyHeader,
                      const std::function<void(uint16_t, const uint8_t *, size_t)> &visit);

} // namespace burrowd
