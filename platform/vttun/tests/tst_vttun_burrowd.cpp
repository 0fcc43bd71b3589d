// The client library against the real burrowd on its scripted DNS-SD world: the
// rendezvous, the greeting, a browse whose services come and go, and Burrowd's exit.

#include "burrowd/burrowd_under_test.h"

#include "base/Wait.h"
#include "vttun/vttun.h"

#include <zeldnssd/scripted.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Runs the client library against a Burrowd process and a controllable DNS-SD service, from
// connecting to the loss of the link. Callbacks on the library's reader thread add text lines to a
// list under a lock, and the test waits for the list to grow before each next step.
std::mutex g_lock;
std::vector<std::string> g_events;

std::string AddressText(const ZelAddress *where)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, where->address, text, sizeof text);
    return text;
}

void Found(const ZelAddress *where, const char *service)
{
    uint16_t port = 0;
    // Works from inside the callback because the service is cached before the callback is made. It
    // is also done before taking the lock, which then covers just the list.
    ZelGetServicePort(where, service, &port);
    std::lock_guard<std::mutex> hold(g_lock);
    g_events.push_back("found " + AddressText(where) + " " + service + " " +
                       std::to_string(ntohs(port)));
}

void Lost(const ZelAddress *where, const char *service)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_events.push_back("lost " + AddressText(where) + " " + service);
}

size_t EventCount()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_events.size();
}

TEST(VttunWithBurrowd, BrowsedServicesComeAndGoAndTheLinkEndsWithBurrowd)
{
    BurrowdUnderTest run;
    ASSERT_TRUE(run.Start());

    const ZelCallbacks callbacks{1, Found, Lost, nullptr};
    ASSERT_EQ(ZelInitialize(1, &callbacks), 0);
    ZelBrowseForService("Ext");
    // Starts at 1 so that the expected 0 can come only from the reply.
    uint32_t counter = 1;
    EXPECT_EQ(ZelQueryPacketCounter(&counter), 0); // a round trip: the browse is in place
    EXPECT_EQ(counter, 0u);

    zeldnssd::scripted::ControlClient dnssd(run.control);
    // Thirty hex digits give address bytes 1 to 15 after the leading fd; 28 zeros and "09" make
    // fd00::9.
    const std::string host = std::string(28, '0') + "09";
    ASSERT_TRUE(dnssd.Ok("add-address host=" + host + " address=192.0.2.9"));
    ASSERT_TRUE(
        dnssd.Ok("add-instance name=ext type=_kp2p._tcp subtypes=_Ext host=" + host + " port=7"));
    ASSERT_TRUE(testsupport::waitUntil([] { return EventCount() >= 1; }));
    ASSERT_TRUE(dnssd.Ok("remove-instance name=ext type=_kp2p._tcp"));
    ASSERT_TRUE(testsupport::waitUntil([] { return EventCount() >= 2; }));
    {
        std::lock_guard<std::mutex> hold(g_lock);
        EXPECT_EQ(g_events, (std::vector<std::string>{"found fd00::9 Ext 7", "lost fd00::9 Ext"}));
    }

    // The process gets no chance to say goodbye; the client notices by the end of its TCP stream.
    run.child->Signal(SIGKILL);
    EXPECT_TRUE(testsupport::waitUntil([] { return ZelIsInitialized() == 0; }));
    EXPECT_EQ(ZelQueryPacketCounter(&counter), VTTUN_E_NOT_INITIALIZED);
    ZelUninitialize();
}

} // namespace
