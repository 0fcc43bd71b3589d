// The client library against a scripted Burrowd: a real loopback listener published
// through the rendezvous file, frames written and checked byte for byte.

#include "base/Wait.h"
#include "burrowd/scripted_peer.h"
#include "vttun/vttun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <shared_mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace vttun_test;

// Drives the client library through a scripted peer and compares the bytes it sends, the results
// it returns and the callbacks it makes. Callbacks run on the library's reader thread and append
// text lines to one shared, locked recorder, which the tests poll or compare with an expected
// list. Calls that await a reply run on a second thread, so that the test thread can read the
// request and answer it. The later tests break the link with malformed or random frames, or take
// it down while pushes are still arriving.
struct Recorded
{
    std::mutex lock;
    std::vector<std::string> events;
    void Add(const std::string &event)
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> hold(lock);
        return events.size();
    }
};
Recorded g_recorded;

// Asks for the TXT record with a null buffer and length 0, which yields the needed size: a record
// of 6 bytes is recorded as "-32765:6", the too-small code and the length. The port arrives in
// network order, hence ntohs.
void Found(const ZelAddress *, const char *service)
{
    // Getters are called from the callback, as Meshkeeper does.
    const ZelAddress peer = PeerAddress();
    uint16_t port = 0;
    int32_t protocol = 0;
    uint32_t length = 0;
    const int32_t txt = ZelGetServiceTxtRecord(&peer, service, nullptr, &length);
    ZelGetServicePort(&peer, service, &port);
    ZelGetServiceProtocol(&peer, service, &protocol);
    g_recorded.Add("found " + std::string(service) + " " + std::to_string(ntohs(port)) + " " +
                   std::to_string(protocol) + " " + std::to_string(txt) + ":" +
                   std::to_string(length));
}
void Lost(const ZelAddress *, const char *service)
{
    g_recorded.Add("lost " + std::string(service));
}
void Changed(const ZelAddress *where)
{
    g_recorded.Add("transport " + std::to_string(ZelGetCurrentTransport(where)));
}
void Progress(const ZelAddress *, int32_t path, int32_t state, int32_t v1, int32_t v2)
{
    g_recorded.Add("progress " + std::to_string(path) + " " + std::to_string(state) + " " +
                   std::to_string(v1) + " " + std::to_string(v2));
}
// The leading 1 is the structure version; ZelInitialize refuses any other value.
const ZelCallbacks kCallbacks{1, Found, Lost, Changed};

class VttunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The recorder outlives a single test, so lines left by an earlier one would upset the
        // counts and comparisons here.
        std::lock_guard<std::mutex> hold(g_recorded.lock);
        g_recorded.events.clear();
    }
};

TEST_F(VttunTest, ReplayedTransportsPackAsDocumented)
{
    struct Case
    {
        uint32_t kind;
        uint8_t wan;
        int32_t packed;
    };
    // Kind 0 gives 1 even with the wan flag set, because it is tested first. For other kinds wan
    // wins: kind 3 packs to 0x303 alone but to 0x104 with wan. The unknown kind 9 falls back to
    // the result of kind 1.
    const Case cases[] = {{0, 0, 0x001}, {0, 1, 0x001}, {1, 0, 0x101}, {2, 0, 0x102}, {3, 0, 0x303},
                          {4, 0, 0x104}, {9, 0, 0x101}, {3, 1, 0x104}, {2, 1, 0x104}};
    Bytes replayed;
    for (size_t i = 0; i < std::size(cases); ++i) {
        ZelAddress a{};
        a.address[0] = 0xfd;
        a.address[15] = static_cast<uint8_t>(i + 1);
        replayed = Cat({replayed, TransportFrame(a, cases[i].kind, cases[i].wan)});
    }
    ScriptedPeer peer;
    ASSERT_EQ(peer.Initialize(kCallbacks, ScriptedPeer::Greeting(replayed)), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        ZelAddress a{};
        a.address[0] = 0xfd;
        a.address[15] = static_cast<uint8_t>(i + 1);
        // No wait is needed: the greeting is read on the thread that calls ZelInitialize, so the
        // cache is filled before that call returns.
        EXPECT_EQ(ZelGetCurrentTransport(&a), cases[i].packed) << "case " << i;
    }
    ZelAddress unseen{};
    EXPECT_EQ(ZelGetCurrentTransport(&unseen), 1);
    // Replayed frames are state, not news: no callback for them.
    EXPECT_EQ(g_recorded.Size(), 0u);
    // A second initialisation while up is a no-op.
    EXPECT_EQ(ZelInitialize(1, &kCallbacks), 0);
}

TEST_F(VttunTest, RequestsAreFramedExactlyAndAnswered)
{
    ScriptedPeer peer;
    ASSERT_EQ(peer.Initialize(kCallbacks, ScriptedPeer::Greeting()), 0);

    struct Case
    {
        const char *what;
        std::function<int32_t()> call;
        Bytes request;
        Bytes reply;
        int32_t result;
    };
    int32_t vpn = -1;
    uint32_t counter = 0;
    // One array serves three cases: the first 4 bytes are a record with the single entry "a=b",
    // the last byte alone is the empty record, and all 5 bytes are a record with an empty entry at
    // its end.
    const uint8_t txt[] = {3, 'a', '=', 'b', 0};
    // Numbers travel low byte first, so port 8080 (0x1f90) appears as 0x90, 0x1f. A result byte of
    // 1 means success and 0 a refusal. The VPN reply is a 16-bit value of which 0 and 1 are
    // accepted, so {2, 0} is refused.
    const std::vector<Case> cases = {
        {"register",
         [&] { return ZelRegisterServicePassthroughWithTxt("key", "svc", 0, 8080, txt, 4); },
         Frame(
             6,
             Cat({Str("key"), Str("svc"), Str("tcp"), {0x90, 0x1f}, {1}, {3, 'a', '=', 'b'}, {0}})),
         Frame(7, {1}), 0},
        {"register the empty record",
         [&] { return ZelRegisterServicePassthroughWithTxt("k", "s", 0, 1, txt + 4, 1); },
         Frame(6, Cat({Str("k"), Str("s"), Str("tcp"), {1, 0}, {1}, {0}})), Frame(7, {1}), 0},
        {"register udp refused",
         [&] { return ZelRegisterServicePassthroughWithTxt("k", "s", 1, 1, nullptr, 0); },
         Frame(6, Cat({Str("k"), Str("s"), Str("udp"), {1, 0}, {1}, {0}})), Frame(7, {0}),
         VTTUN_E_REFUSED},
        {"unregister", [] { return ZelUnregisterService("svc"); }, Frame(18, Str("svc")),
         Frame(19, {1}), 0},
        {"device info", [] { return ZelSetDeviceInfo("fname=Desk"); }, Frame(12, Str("fname=Desk")),
         Frame(13, {1}), 0},
        {"vpn", [&] { return ZelQueryVpnStatus(&vpn); }, Frame(26, {}), Frame(27, {1, 0}), 0},
        {"vpn error", [&] { return ZelQueryVpnStatus(&vpn); }, Frame(26, {}), Frame(27, {2, 0}),
         VTTUN_E_REFUSED},
        {"counter", [&] { return ZelQueryPacketCounter(&counter); }, Frame(29, {}),
         Frame(30, U32(0x01020304)), 0},
    };
    for (const Case &c : cases) {
        // The call blocks until its reply arrives, so it needs a thread of its own. Reading the
        // request first also proves that the caller is already queued for the reply; one sent
        // earlier could be dropped as unexpected.
        auto result = std::async(std::launch::async, c.call);
        EXPECT_EQ(peer.Read(c.request.size()), c.request) << c.what;
        peer.Send(c.reply);
        EXPECT_EQ(result.get(), c.result) << c.what;
    }
    // Still 1 from the first VPN case: the refused reply with value 2 leaves the output untouched.
    EXPECT_EQ(vpn, 1);
    EXPECT_EQ(counter, 0x01020304u);

    ZelBrowseForService("svc");
    ZelStopBrowseForService("");
    const Bytes browses = Cat({Frame(2, Str("svc")), Frame(3, Str(""))});
    EXPECT_EQ(peer.Read(browses.size()), browses);

    // A TXT record with an empty entry beside others cannot travel (its zero byte
    // would cut it); it is refused before sending.
    EXPECT_EQ(ZelRegisterServicePassthroughWithTxt("k", "s", 0, 1, txt, 5),
              VTTUN_E_INVALID_ARGUMENT);
}

TEST_F(VttunTest, RepliesOutOfOrderReachTheirCallers)
{
    ScriptedPeer peer;
    ASSERT_EQ(peer.Initialize(kCallbacks, ScriptedPeer::Greeting()), 0);
    auto registered = std::async(std::launch::async, [] {
        return ZelRegisterServicePassthroughWithTxt("k", "s", 0, 1, nullptr, 0);
    });
    // Waiting for this request before starting the next call puts both callers in their queues
    // before any reply is sent.
    peer.Read(Frame(6, Cat({Str("k"), Str("s"), Str("tcp"), {1, 0}, {1}, {0}})).size());
    auto removed = std::async(std::launch::async, [] { return ZelUnregisterService("x"); });
    peer.Read(Frame(18, Str("x")).size());
    // The later request is answered first, and with the opposite result, so a mix-up would show in
    // both return values. Replies are matched by frame type: 19 goes to the unregister call, 7 to
    // the registration.
    peer.Send(Cat({Frame(19, {0}), Frame(7, {1})}));
    EXPECT_EQ(removed.get(), VTTUN_E_REFUSED);
    EXPECT_EQ(registered.get(), 0);
}

TEST_F(VttunTest, PushesReachCallbacksAndGetters)
{
    ScriptedPeer peer;
    ASSERT_EQ(peer.Initialize(kCallbacks, ScriptedPeer::Greeting()), 0);
    ZelRegisterConnectionProgressCallback(Progress);
    const ZelAddress where = PeerAddress();
    const Bytes txt{5, 'k', '=', 'v', 'a', 'l'};
    peer.Send(ServiceFrame(4, "files", txt, "udp"));
    peer.Send(TransportFrame(where, 3, 0));
    // The last value, 0xffffffff, reaches the callback as the signed number -1.
    peer.Send(Frame(31, Cat({AddressBytes(where), U32(1), U32(4), U32(7), U32(0xffffffff)})));
    ASSERT_TRUE(testsupport::waitUntil([] { return g_recorded.Size() == 3; }));

    uint8_t small[3];
    uint32_t length = sizeof small;
    // The record has 6 bytes and the buffer 3, so nothing is copied and length changes from 3 to
    // the needed 6.
    EXPECT_EQ(ZelGetServiceTxtRecord(&where, "files", small, &length), VTTUN_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, txt.size());
    uint8_t buffer[16];
    length = sizeof buffer;
    EXPECT_EQ(ZelGetServiceTxtRecord(&where, "files", buffer, &length), 0);
    EXPECT_EQ(Bytes(buffer, buffer + length), txt);
    uint16_t port = 0;
    EXPECT_EQ(ZelGetServicePort(&where, "other", &port), VTTUN_E_NOT_FOUND);

    peer.Send(ServiceFrame(5, "files", txt));
    ASSERT_TRUE(testsupport::waitUntil([] { return g_recorded.Size() == 4; }));
    EXPECT_EQ(ZelGetServicePort(&where, "files", &port), VTTUN_E_NOT_FOUND);
    std::lock_guard<std::mutex> hold(g_recorded.lock);
    // The order is fixed because one reader thread handles the frames as they arrive. 771 is
    // 0x303, the packed form of kind 3 without wan, and protocol 2 stands for udp.
    EXPECT_EQ(g_recorded.events,
              (std::vector<std::string>{"found files 8080 2 -32765:6", "transport 771",
                                        "progress 1 4 7 -1", "lost files"}));
    // The progress callback is held apart from the link and outlasts it, so it would otherwise
    // stay set for later tests.
    ZelRegisterConnectionProgressCallback(nullptr);
}

TEST_F(VttunTest, UninitialisedCallsAnswerNotInitialised)
{
    ZelUninitialize();
    const ZelAddress where = PeerAddress();
    uint16_t port;
    int32_t protocol;
    // A null buffer with length 0 is a valid size query. Arguments are checked before the link, so
    // a wrong one would give the invalid-argument code instead.
    uint32_t length = 0, counter;
    EXPECT_EQ(ZelIsInitialized(), 0);
    EXPECT_EQ(ZelGetServicePort(&where, "s", &port), VTTUN_E_NOT_INITIALIZED);
    EXPECT_EQ(ZelGetServiceProtocol(&where, "s", &protocol), VTTUN_E_NOT_INITIALIZED);
    EXPECT_EQ(ZelGetServiceTxtRecord(&where, "s", nullptr, &length), VTTUN_E_NOT_INITIALIZED);
    EXPECT_EQ(ZelQueryPacketCounter(&counter), VTTUN_E_NOT_INITIALIZED);
    EXPECT_EQ(ZelSetDeviceInfo("fname=x"), VTTUN_E_NOT_INITIALIZED);
    EXPECT_EQ(ZelGetCurrentTransport(&where), 1);
    // Without Burrowd's rendezvous file there is nothing to connect to.
    setenv("VANTOR_RUNDIR", "/nonexistent", 1);
    EXPECT_EQ(ZelInitialize(1, &kCallbacks), VTTUN_E_NO_SERVICE);
}

TEST_F(VttunTest, RendezvousOthersMayWriteIsIgnored)
{
    // Each mode sets one of the two forbidden bits: 0664 lets the group write, 0646 lets others
    // write.
    for (const mode_t mode : {0664, 0646}) {
        ScriptedPeer peer(mode);
        EXPECT_EQ(ZelInitialize(1, &kCallbacks), VTTUN_E_NO_SERVICE) << std::oct << mode;
    }
}

TEST_F(VttunTest, GreetingWithAnotherVersionFails)
{
    ScriptedPeer peer;
    // The peer announces version 7 where the client wants 8, so the handshake ends before the
    // second frame is looked at.
    EXPECT_EQ(peer.Initialize(kCallbacks, Cat({Frame(0, U32(7)), Frame(1, Bytes(16, 0))})),
              VTTUN_E_NO_SERVICE);
}

TEST_F(VttunTest, BadFramesCloseTheLink)
{
    // The first case is refused on its length alone, 65535 against a bound of 16498. The TXT entry
    // claims 9 bytes with 1 left. A transport frame needs 22 bytes and gets 17; a progress frame
    // needs 32 and gets 20.
    const Bytes cases[] = {
        {0xff, 0xff, 4, 0},                                             // beyond the bound
        Frame(4, Cat({Str(kHost), Str("i"), Str("kp2p"), {'x', 'y'}})), // string runs off
        ServiceFrame(4, "s", {9, 'a'}),                                 // TXT entry overruns
        Frame(8, Bytes(17, 0)),                                         // short transport
        Frame(31, Bytes(20, 0)),                                        // short progress
    };
    for (const Bytes &bad : cases) {
        ScriptedPeer peer;
        ASSERT_EQ(peer.Initialize(kCallbacks, ScriptedPeer::Greeting()), 0);
        peer.Send(bad);
        EXPECT_TRUE(peer.ClosedByClient());
        // The client shuts the socket before it marks the link closed, so the peer can see the end
        // slightly earlier than this call does.
        EXPECT_TRUE(testsupport::waitUntil([] { return ZelIsInitialized() == 0; }));
        const ZelAddress where = PeerAddress();
        uint16_t port;
        EXPECT_EQ(ZelGetServicePort(&where, "s", &port), VTTUN_E_NOT_INITIALIZED);
    }
    EXPECT_EQ(g_recorded.Size(), 0u);
}

TEST_F(VttunTest, RandomFramesNeverCrash)
{
    // The fixed seed repeats the same sequence of mutations on each run.
    std::mt19937 random(37);
    for (int round = 0; round < 50; ++round) {
        ScriptedPeer peer;
        ASSERT_EQ(peer.Initialize(kCallbacks, ScriptedPeer::Greeting()), 0);
        Bytes valid = ServiceFrame(4, "s", {3, 'a', '=', 'b'});
        for (int i = 0; i < 40; ++i) {
            Bytes mutated = valid;
            // Flips may hit the length field too, which leaves the reader out of step with the
            // frame borders or waiting for bytes that do not come.
            for (int flips = 0; flips < 3; ++flips)
                mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
            peer.Send(mutated);
        }
        peer.Drop();
        EXPECT_TRUE(testsupport::waitUntil([] { return ZelIsInitialized() == 0; }));
        ZelUninitialize();
    }
}

// The caller's lock, taken shared by every call and exclusively around uninitialisation,
// as Meshkeeper's wrappers do; the found callback reaches a getter through it.
std::shared_mutex g_apiLock;
std::atomic<int> g_found{0};
void FoundThroughLock(const ZelAddress *where, const char *service)
{
    // Blocks while the test holds the lock exclusively, which leaves the reader thread inside a
    // callback just as the link is being stopped.
    std::shared_lock<std::shared_mutex> hold(g_apiLock);
    uint16_t port;
    ZelGetServicePort(where, service, &port);
    ++g_found;
}

TEST_F(VttunTest, UninitialiseWhilePushingNeverHangs)
{
    const ZelCallbacks callbacks{1, FoundThroughLock, nullptr, nullptr};
    for (int round = 0; round < 200; ++round) {
        ScriptedPeer peer;
        ASSERT_EQ(peer.Initialize(callbacks, ScriptedPeer::Greeting()), 0);
        g_found = 0;
        std::atomic<bool> stop{false};
        std::thread pusher([&] {
            const Bytes frame = ServiceFrame(4, "s", {});
            while (!stop)
                peer.Send(frame);
        });
        // Proves that pushes are reaching the callback before the link is taken down.
        ASSERT_TRUE(testsupport::waitUntil([] { return g_found > 0; }));
        {
            std::unique_lock<std::shared_mutex> hold(g_apiLock);
            // Must return although a callback may be waiting for the lock held here; waiting for
            // that callback to finish would deadlock.
            ZelUninitialize();
        }
        EXPECT_EQ(ZelIsInitialized(), 0);
        // The pusher is stopped after the uninitialisation, so frames keep coming throughout it.
        stop = true;
        pusher.join();
    }
}

} // namespace
