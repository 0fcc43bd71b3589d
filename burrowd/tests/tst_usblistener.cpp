// The USB device listener against the real device manager on a private bus, with phones
// attached in this process: endpoints for phones with an IPv4 address and a tunnel
// address in fd00::/8, their removal with the tunnels on unplugging, and nothing for
// the others.
#include "PhoneAttachment.h"
#include "UsbDeviceListener.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace burrowd;

namespace {

struct Change
{
    std::string what; // "add", "remove" or "close"
    uint32_t ipv4 = 0;
    Ipv6Address address{};
    uint32_t port = 0;
    bool operator==(const Change &other) const
    {
        return what == other.what && ipv4 == other.ipv4 && address == other.address &&
               port == other.port;
    }
};

std::ostream &operator<<(std::ostream &out, const Change &change)
{
    return out << change.what << " " << change.ipv4 << " port " << change.port;
}

struct RecordingSink : UsbEndpointSink
{
    void UpdateEndpoint(const UsbDeviceRecord &phone, bool add) override
    {
        Push({add ? "add" : "remove", phone.ipv4, phone.address, phone.port});
    }
    void CloseTunnelsTo(uint32_t ipv4) override { Push({"close", ipv4, {}, 0}); }
    void Push(const Change &change)
    {
        std::lock_guard<std::mutex> guard(lock);
        changes.push_back(change);
        changed.notify_all();
    }
    bool WaitForCount(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30),
                                [&] { return changes.size() >= count; });
    }
    std::vector<Change> Changes()
    {
        std::lock_guard<std::mutex> guard(lock);
        return changes;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Change> changes;
};

uint32_t Ipv4(const char *text)
{
    uint32_t value = 0;
    inet_pton(AF_INET, text, &value); // the bytes in memory are the address
    return value;
}

Ipv6Address Ipv6(const char *text)
{
    Ipv6Address address{};
    inet_pton(AF_INET6, text, address.data());
    return address;
}

usbdevmgr::PropertyList Phone(uint32_t pin, uint32_t ipv4, const std::string &p2p, uint32_t port)
{
    return {{"VTPIN", pin},
            {"ipv4address", ipv4},
            {"P2PAddress", p2p},
            {"P2PPort", port},
            {"OSVersion", std::string("9")}};
}

TEST(UsbDeviceListener, PhonesBecomeEndpointsAndLeaveWithTheirTunnels)
{
    usbdevmgr::PhoneAttachment attachment({});
    std::string error;
    ASSERT_TRUE(attachment.connect(error)) << error;
    uint64_t present = 0;
    // A phone plugged in before the listener starts is found by its first scan.
    ASSERT_TRUE(attachment.attach(Phone(0x11, Ipv4("169.254.10.2"), "fd12::5", 4443), false,
                                  present, error))
        << error;

    RecordingSink sink;
    UsbDeviceListener listener(sink);
    ASSERT_TRUE(listener.Start());
    ASSERT_TRUE(sink.WaitForCount(1));
    EXPECT_EQ(sink.Changes()[0], (Change{"add", Ipv4("169.254.10.2"), Ipv6("fd12::5"), 4443}));

    // Phones without an IPv4 address or with a tunnel address outside fd00::/8 give none;
    // an unreadable address counts as none.
    uint64_t noIpv4 = 0, foreign = 0, garbled = 0, later = 0;
    ASSERT_TRUE(attachment.attach(Phone(0x12, 0, "fd12::6", 4443), false, noIpv4, error));
    ASSERT_TRUE(attachment.attach(Phone(0x13, Ipv4("169.254.10.3"), "2001:db8::1", 1), false,
                                  foreign, error));
    ASSERT_TRUE(attachment.attach(Phone(0x14, Ipv4("169.254.10.4"), "not an address", 1), false,
                                  garbled, error));
    ASSERT_TRUE(
        attachment.attach(Phone(0x15, Ipv4("169.254.10.5"), "fd12::7", 5000), false, later, error));
    ASSERT_TRUE(sink.WaitForCount(2));
    EXPECT_EQ(sink.Changes()[1], (Change{"add", Ipv4("169.254.10.5"), Ipv6("fd12::7"), 5000}));

    // Unplugging: the tunnels to its IPv4 address close and the endpoint goes; a phone
    // without an IPv4 address leaves nothing to undo.
    ASSERT_TRUE(attachment.detach(noIpv4, error)) << error;
    ASSERT_TRUE(attachment.detach(present, error)) << error;
    ASSERT_TRUE(sink.WaitForCount(4));
    EXPECT_EQ(sink.Changes()[2], (Change{"close", Ipv4("169.254.10.2"), {}, 0}));
    EXPECT_EQ(sink.Changes()[3], (Change{"remove", Ipv4("169.254.10.2"), Ipv6("fd12::5"), 4443}));
    // A rescan with the same phones changes nothing.
    listener.Scan();
    ASSERT_TRUE(attachment.detach(foreign, error)) << error;
    ASSERT_TRUE(sink.WaitForCount(5)); // the foreign phone's tunnels close, no endpoint goes
    EXPECT_EQ(sink.Changes()[4], (Change{"close", Ipv4("169.254.10.3"), {}, 0}));
    listener.Scan();
    EXPECT_EQ(sink.Changes().size(), 5u);
}

} // namespace
