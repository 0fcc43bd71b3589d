// Meshkeeper's vttun_api over libvttun, against the real burrowd: answers while not
// initialised, the peer manager's callbacks with its own address records, and a link
// that breaks with Burrowd reading as not initialised so that it is initialised again.

#include "vttun_library_posix.h"

#include "base/Wait.h"
#include "burrowd/burrowd_under_test.h"

#include <zeldnssd/scripted.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Held around each use of g_events, which found appends to from a library callback while the test
// body waits and reads.
std::mutex g_lock;
std::vector<std::string> g_events;
// The callback signature has no context argument, so found reaches the library through this
// pointer. It has to be set before initialize hands over the table, because found uses it
// unchecked.
vttun_library *g_library = nullptr;

void found(const vttun_address *where, const char *service)
{
    std::uint16_t port = 0;
    // Looked up before g_lock is taken, so the lock covers only the append. If the call leaves
    // port alone, the event ends in 0.
    g_library->get_service_port(*where, service, port);
    std::lock_guard<std::mutex> hold(g_lock);
    // Address bytes 0 and 15 are written in decimal and the port is turned from network to host
    // order: 0xfd, 9 and port 7 give "found 253/9 Ext 7".
    g_events.push_back("found " + std::to_string(where->bytes[0]) + "/" +
                       std::to_string(where->bytes[15]) + " " + service + " " +
                       std::to_string(ntohs(port)));
}

TEST(VttunLibrary, NotInitialisedAnswersThenCallbacksAndRetryAfterBurrowdDies)
{
    vttun_library library;
    g_library = &library;
    vttun_address phone;
    phone.bytes[0] = 0xfd;
    phone.bytes[15] = 9;
    std::uint16_t port;
    std::uint32_t counter = 7, length = 0;
    std::int32_t state;
    EXPECT_FALSE(library.is_initialized());
    // This query answers 1 while uninitialised, where the calls below return
    // vttun_api::not_initialized.
    EXPECT_EQ(library.get_current_transport(phone), 1);
    EXPECT_EQ(library.get_service_port(phone, "Ext", port), vttun_api::not_initialized);
    EXPECT_EQ(library.get_service_txt_record(phone, "Ext", nullptr, length),
              vttun_api::not_initialized);
    EXPECT_EQ(library.query_vpn_status(state), vttun_api::not_initialized);
    EXPECT_EQ(library.query_packet_counter(counter), vttun_api::not_initialized);
    EXPECT_EQ(library.set_device_info("fname=Desk"), vttun_api::not_initialized);

    BurrowdUnderTest run;
    ASSERT_TRUE(run.Start());
    const vttun_callback_table table{1, found, nullptr, nullptr};
    ASSERT_EQ(library.initialize(1, &table), 0);
    EXPECT_TRUE(library.is_initialized());
    library.browse_for_service("Ext");
    EXPECT_EQ(library.query_packet_counter(counter), 0);

    zeldnssd::scripted::ControlClient dnssd(run.control);
    // Thirty hex digits make fifteen bytes ending in 09. They land in address bytes 1 to 15; the
    // 253 (0xfd) expected in byte 0 is not part of this text.
    const std::string host = std::string(28, '0') + "09";
    ASSERT_TRUE(dnssd.Ok("add-address host=" + host + " address=192.0.2.9"));
    ASSERT_TRUE(
        dnssd.Ok("add-instance name=ext type=_kp2p._tcp subtypes=_Ext host=" + host + " port=7"));
    ASSERT_TRUE(testsupport::waitUntil([] {
        std::lock_guard<std::mutex> hold(g_lock);
        return !g_events.empty();
    }));
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Comparing the whole vector also fails the test if a second event has arrived by now.
        EXPECT_EQ(g_events, std::vector<std::string>{"found 253/9 Ext 7"});
    }

    // Burrowd gone: not initialised, so the next check initialises again.
    run.child->Signal(SIGKILL);
    // The library notices the broken link only some time after the kill, so the state is polled.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !library.is_initialized(); }));
    EXPECT_EQ(library.query_packet_counter(counter), vttun_api::not_initialized);
    // Initialising must fail while Burrowd is down, and that failure must not stop the attempt
    // after the restart from succeeding.
    EXPECT_NE(library.initialize(1, &table), 0);
    ASSERT_TRUE(run.Start());
    EXPECT_EQ(library.initialize(1, &table), 0);
    EXPECT_TRUE(library.is_initialized());
    library.uninitialize();
    EXPECT_FALSE(library.is_initialized());
}

} // namespace
