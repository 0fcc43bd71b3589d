// Device instances and their path providers against the simulated phone's tunnel end on
// loopback: endpoints tried at once, the best path carrying the traffic, the packets held
// while connecting, path announcements, the address check, the WAN request when no
// endpoint answers and its end when the LAN answers after all, and a closed instance
// asking for and taking no path.
#include "CommonTimer.h"
#include "DeviceInstance.h"
#include "DiscoveryCore.h"
#include "LinkLocalPool.h"
#include "PhoneOwner.h"
#include "PhoneSettings.h"
#include "PhoneTunnel.h"
#include "TlsTestSupport.h"
#include "TrustedCertificates.h"
#include "WanThrottle.h"
#include "WorkerPool.h"
#include "base/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

using namespace burrowd;
using namespace burrowd::test;
namespace phone = phonesim::tunnel;

namespace {

using Values = std::tuple<uint32_t, uint32_t, uint32_t>;

// What the discovery core passes on: progress and the chosen path of the peer.
struct CoreWatch : ConnProgressObserver, TransportObserver
{
    explicit CoreWatch(const Ipv6Address &peer) : peer(peer)
    {
        DiscoveryCore::Instance().AddConnProgressObserver(this);
        DiscoveryCore::Instance().AddTransportObserver(this);
    }
    ~CoreWatch() override
    {
        DiscoveryCore::Instance().RemoveConnProgressObserver(this);
        DiscoveryCore::Instance().RemoveTransportObserver(this);
    }
    void OnConnProgress(const Ipv6Address &of, uint32_t path, uint32_t v1, uint32_t v2,
                        uint32_t v3) override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (of == peer && path == 1)
            progress.emplace_back(v1, v2, v3);
    }
    void OnTransport(const Ipv6Address &of, uint32_t state, uint8_t wan, uint8_t) override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (of == peer)
            paths.emplace_back(state, wan);
    }
    std::vector<Values> Progress()
    {
        std::lock_guard<std::mutex> guard(lock);
        return progress;
    }
    std::vector<std::pair<uint32_t, uint8_t>> Paths()
    {
        std::lock_guard<std::mutex> guard(lock);
        return paths;
    }
    Ipv6Address peer;
    std::mutex lock;
    std::vector<Values> progress;
    std::vector<std::pair<uint32_t, uint8_t>> paths;
};

// The discovery core as the instances see it, counting the instances and connection
// attempts alive: each holds a peer reference from its start until it is deleted.
struct CountingEvents : PeerEvents
{
    void AddPeerReference(const Ipv6Address &peer) override
    {
        ++instances;
        core.AddPeerReference(peer);
    }
    void ReleasePeerReference(const Ipv6Address &peer) override
    {
        core.ReleasePeerReference(peer);
        --instances;
    }
    void RequeryPeerServices(const Ipv6Address &peer) override { core.RequeryPeerServices(peer); }
    void RefreshPeerServices(const Ipv6Address &peer) override { core.RefreshPeerServices(peer); }
    void NotifyConnectionProgress(const Ipv6Address &peer, uint32_t value1, uint32_t value2,
                                  uint32_t value3, uint32_t value4) override
    {
        core.NotifyConnectionProgress(peer, value1, value2, value3, value4);
    }
    void SetPeerTransport(const Ipv6Address &peer, uint32_t state, uint8_t attribute1,
                          uint8_t attribute2) override
    {
        core.SetPeerTransport(peer, state, attribute1, attribute2);
    }
    PeerEvents &core = DiscoveryCore::Instance();
    std::atomic<int> instances{0};
};

// True once every pool thread ran one item of a round at the same time: whatever was
// posted before the round has ended. A round that does not meet in a short while (an
// item it waits for is queued behind it) gives its threads back and another one starts.
bool PoolDrained(std::chrono::seconds deadline = std::chrono::seconds(60))
{
    struct Round
    {
        std::mutex lock;
        std::condition_variable met;
        size_t arrived = 0;
        bool all = false;
    };
    const size_t threads = WorkerPool::Instance().ThreadCount();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        auto round = std::make_shared<Round>();
        for (size_t i = 0; i < threads; ++i) {
            PostWorkItem([round, threads] {
                std::unique_lock<std::mutex> guard(round->lock);
                if (++round->arrived == threads) {
                    round->all = true;
                    round->met.notify_all();
                }
                round->met.wait_for(guard, std::chrono::milliseconds(500),
                                    [&] { return round->all; });
            });
        }
        std::unique_lock<std::mutex> guard(round->lock);
        if (round->met.wait_for(guard, std::chrono::seconds(2), [&] { return round->all; }))
            return true;
    }
    return false;
}

// The multiplexer's side: what the peer's IPv4 address became.
struct Ipv4Handler : DeviceInstanceCallbacks
{
    void SendPackets(PacketBatch *batch) override { ReleasePacketBatch(batch); }
    void SetPeerIpv4(const Ipv6Address &, const uint32_t *ipv4, uint8_t flag) override
    {
        std::lock_guard<std::mutex> guard(lock);
        results.emplace_back(ipv4 ? *ipv4 : 0, flag);
    }
    std::vector<std::pair<uint32_t, uint8_t>> Results()
    {
        std::lock_guard<std::mutex> guard(lock);
        return results;
    }
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint8_t>> results;
};

struct NoHost : LinkLocalHost
{
    void SetAdapterAddress(uint32_t, int) override {}
    void AddPeerRoute(uint32_t, uint32_t) override {}
    void RemovePeerRoute(uint32_t, uint32_t) override {}
};

// A loopback TCP port nobody listens on.
// A TCP socket bound to a free loopback port; -1 when it cannot be had.
int BoundLoopbackSocket(sockaddr_in &address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

uint16_t ClosedPort()
{
    sockaddr_in address{};
    const int fd = BoundLoopbackSocket(address);
    if (fd >= 0)
        close(fd);
    return address.sin_port;
}

PeerEndpoint Loopback(uint16_t portNetwork)
{
    PeerEndpoint endpoint;
    const uint32_t address = htonl(INADDR_LOOPBACK);
    std::memcpy(endpoint.address, &address, 4);
    endpoint.port = portNetwork;
    return endpoint;
}

bool Told(const std::vector<std::pair<uint32_t, uint8_t>> &results, uint32_t address)
{
    return std::any_of(results.begin(), results.end(),
                       [&](const auto &result) { return result.first == address; });
}

size_t Count(const std::vector<Values> &all, const Values &value)
{
    return static_cast<size_t>(std::count(all.begin(), all.end(), value));
}

size_t IndexOf(const std::vector<Values> &all, const Values &value)
{
    return static_cast<size_t>(std::find(all.begin(), all.end(), value) - all.begin());
}

class DeviceInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CommonTimer::CreateQueue();
        desk = MakeEcIdentity("desk");
        SetOwnTunnelAddress(ToIpv6(phone::Address{0xfd, 1, 2, 3, 4, 5}.data()));
        environment.certificate = desk.certificate.get();
        environment.key = desk.key.get();
        environment.peerCertificate = [this](TkCertificate handle) -> X509 * {
            if (handle != 1 || !phoneCertificate)
                return nullptr;
            X509_up_ref(phoneCertificate.get());
            return phoneCertificate.get();
        };
        environment.pool = &pool;
        environment.events = &events;
        environment.throttle = &throttle;
        environment.connectWan = [this](const Ipv6Address &, TkUserContext, TkWanCompletion, void *,
                                        TkWanHandle *) {
            ++wanRequests;
            return 1;
        };
    }

    // The instances delete themselves once closed and idle; their work goes on the pool
    // and on threads of their own, with this fixture's members, until then.
    void TearDown() override { WaitForInstancesGone(); }
    void WaitForInstancesGone()
    {
        EXPECT_TRUE(testsupport::waitUntil([&] { return events.instances == 0; }))
            << events.instances << " device instances or attempts still alive";
        EXPECT_TRUE(PoolDrained());
    }

    phone::TunnelSettings Settings(uint16_t flags)
    {
        return PhoneSettings(desk.certificate.get(), flags);
    }
    // Starts the phone and trusts it; its address is the instance's peer.
    bool StartPhone(phone::PhoneTunnel &tunnel)
    {
        std::string error;
        if (!tunnel.Start(error)) {
            ADD_FAILURE() << error;
            return false;
        }
        phoneCertificate = CertificateOf(tunnel.CertificatePem());
        setup.address = ToIpv6(tunnel.TunnelAddress().data());
        setup.handler = &handler;
        return true;
    }
    DeviceInstance_Impl *MakeInstance(std::vector<PeerEndpoint> endpoints, bool connectNow)
    {
        setup.endpoints = std::move(endpoints);
        return new DeviceInstance_Impl(environment, setup, 1, 7, connectNow);
    }

    TestIdentity desk;
    X509Ptr phoneCertificate;
    NoHost host;
    LinkLocalPool pool{host};
    std::atomic<int> throttleNotes{0};
    WanThrottle throttle{
        [this](const Ipv6Address &, uint32_t, int32_t, uint8_t) { ++throttleNotes; }};
    std::atomic<int> wanRequests{0};
    CountingEvents events;
    DeviceEnvironment environment;
    DeviceInstanceSetup setup;
    Ipv4Handler handler;
};

TEST_F(DeviceInstanceTest, OnlyTheAnsweringEndpointConnectsAndUdpCarriesTheTraffic)
{
    phone::PhoneTunnel tunnel(Settings(phone::kFlagsUsb));
    ASSERT_TRUE(StartPhone(tunnel));
    CoreWatch watch(setup.address);
    // Eleven packets before any path: held, the oldest dropped (without endpoints the
    // instance asks for WAN, which fails here).
    DeviceInstance_Impl *device = MakeInstance({}, false);
    for (uint8_t fill = 1; fill <= 11; ++fill)
        device->SendPacket(DeskRecord(fill).data());
    EXPECT_EQ(device->QueuedPackets(), 10u);

    // Three endpoints, the phone's in the middle; the two others refuse. Reported to an
    // idle instance they wait for the next Connect.
    for (const PeerEndpoint &endpoint :
         {Loopback(ClosedPort()), Loopback(htons(tunnel.ListeningPort())), Loopback(ClosedPort())})
        device->AddEndpoint(endpoint);
    EXPECT_TRUE(watch.Progress().empty());
    device->Connect();

    ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.dataPathUp; }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return device->UpTunnels() == 2; }));
    EXPECT_EQ(device->CurrentTunnel()->Preference(), 1000);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return IndexOf(watch.Progress(), Values{5, 0, 0}) < watch.Progress().size();
    }));
    const std::vector<Values> progress = watch.Progress();
    const size_t start = IndexOf(progress, {1, 0, 0});
    const size_t tcp = IndexOf(progress, {2, 0, 0});
    const size_t control = IndexOf(progress, {3, 0, 0});
    const size_t udp = IndexOf(progress, {4, 0, 0});
    const size_t other = IndexOf(progress, {5, 0, 0});
    EXPECT_LT(start, tcp);
    EXPECT_LT(tcp, control);
    EXPECT_LT(control, udp);
    EXPECT_LT(udp, other);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return Count(watch.Progress(), Values{1, 1, ECONNREFUSED}) == 2;
    }));
    EXPECT_EQ(watch.Paths().front(), (std::pair<uint32_t, uint8_t>{kPathUsb, 0}));

    // The held packets went oldest first, the first one dropped.
    ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.frames.size() >= 10; }));
    const phone::TunnelEvents events = tunnel.Events();
    ASSERT_EQ(events.frames.size(), 10u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(events.frames[i].back(), i + 2) << i;
    EXPECT_EQ(device->QueuedPackets(), 0u);
    // Traffic from now on takes the UDP path.
    device->SendPacket(DeskRecord(0x44).data());
    ASSERT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.frames.size() == 11; }));
    EXPECT_EQ(tunnel.Events().frames.back().back(), 0x44);

    // A phone that keeps USB keeps its tunnels; one that drops it loses them.
    tunnel.AnnouncePath(0x0003, 1);
    ASSERT_TRUE(
        tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.pathAnswers.size() == 1; }));
    EXPECT_EQ(device->UpTunnels(), 2u);
    tunnel.AnnouncePath(0x0001, 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return device->UpTunnels() == 0; }));
    EXPECT_TRUE(tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.closed; }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return watch.Progress().back() == Values{0, 0, 0}; }));
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return watch.Paths().back().first == kPathDisconnected; }));
    device->Close();
}

TEST_F(DeviceInstanceTest, PhoneAnsweringWithAnotherAddressIsRefused)
{
    phone::TunnelFaults faults;
    faults.claim = phone::Address{0xfd, 9, 9, 9};
    phone::PhoneTunnel tunnel(Settings(phone::kFlagsUsb), faults);
    ASSERT_TRUE(StartPhone(tunnel));
    DeviceInstance_Impl *device = MakeInstance({Loopback(htons(tunnel.ListeningPort()))}, true);
    ASSERT_TRUE(
        tunnel.WaitFor([](const phone::TunnelEvents &e) { return e.rejected && e.closed; }));
    EXPECT_FALSE(tunnel.Events().accepted);
    EXPECT_EQ(device->UpTunnels(), 0u);
    // Closed, the instance deletes itself once its connection is gone.
}

TEST_F(DeviceInstanceTest, NoEndpointAnsweringAsksForWanOncePerInterval)
{
    setup.address = Ipv6Address{0xfd, 0x44};
    setup.handler = &handler;
    DeviceInstance_Impl *device = MakeInstance({Loopback(ClosedPort())}, true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return wanRequests == 1; }));
    EXPECT_TRUE(throttle.HasRecord(setup.address));
    // A second failed first attempt within the interval does not ask again.
    CoreWatch watch(setup.address);
    device->Connect();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return Count(watch.Progress(), Values{1, 1, ECONNREFUSED}) == 1;
    }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return throttleNotes == 2; })); // allowed, then denied
    EXPECT_EQ(wanRequests, 1);
    device->Close();
}

// A first attempt whose thread cannot start ends as one that found nothing: the WAN is
// asked, and the next Connect, with threads to spare, tries the endpoint again.
TEST_F(DeviceInstanceTest, AttemptWithoutItsThreadEndsAsOneThatFoundNothing)
{
    setup.address = Ipv6Address{0xfd, 0x45};
    setup.handler = &handler;
    SetThreadStartFilter([] { return false; });
    DeviceInstance_Impl *device = MakeInstance({Loopback(ClosedPort())}, true);
    SetThreadStartFilter(nullptr);
    EXPECT_TRUE(testsupport::waitUntil([&] { return wanRequests == 1; }));
    CoreWatch watch(setup.address);
    device->Connect();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return Count(watch.Progress(), Values{1, 1, ECONNREFUSED}) == 1;
    }));
    device->Close();
}

// The providers in order: with no endpoint the WAN dialer asks tetherkit; a control
// connection the LAN dialer finds afterwards takes the place of the WAN channel asked for.
TEST_F(DeviceInstanceTest, LanConnectionEndsTheWanRequestStillPending)
{
    std::mutex lock;
    std::vector<TkWanHandle> closed;
    environment.connectWan = [this](const Ipv6Address &, TkUserContext user, TkWanCompletion,
                                    void *, TkWanHandle *pending) {
        EXPECT_EQ(user, TkUserContext(7));
        ++wanRequests;
        *pending = 77;
        return 0;
    };
    environment.closeWan = [&](TkWanHandle wan) {
        std::lock_guard<std::mutex> guard(lock);
        closed.push_back(wan);
    };
    phone::PhoneTunnel tunnel(Settings(phone::kFlagsUsb));
    ASSERT_TRUE(StartPhone(tunnel));
    DeviceInstance_Impl *device = MakeInstance({}, true);
    ASSERT_EQ(wanRequests, 1);
    // Reported to a device without a tunnel, the endpoint waits for the next search.
    device->AddEndpoint(Loopback(htons(tunnel.ListeningPort())));
    device->Connect();
    ASSERT_TRUE(testsupport::waitUntil([&] { return device->UpTunnels() == 2; }));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(closed, std::vector<TkWanHandle>{77});
    }
    // The LAN path holds: no new WAN request while it is up.
    device->Connect();
    EXPECT_EQ(wanRequests, 1);
    device->Close();
}

// An attempt that ends after the close ends the search: the WAN is not asked. The
// attempt cannot end before the listener goes, after the close: a connect to a listener
// whose backlog is full waits.
TEST_F(DeviceInstanceTest, AttemptEndingAfterTheCloseAsksNoWan)
{
    sockaddr_in address{};
    const int listener = BoundLoopbackSocket(address);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // The one connection the backlog holds, never accepted.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    setup.address = Ipv6Address{0xfd, 0x47};
    setup.handler = &handler;
    DeviceInstance_Impl *device = MakeInstance({Loopback(address.sin_port)}, true);
    device->Close();
    EXPECT_EQ(wanRequests, 0); // the attempt still runs
    close(filler);
    close(listener);
    WaitForInstancesGone();
    EXPECT_EQ(wanRequests, 0);
}

// A closed instance takes no WAN channel: neither the one its request still pending
// brings nor one the phone opens; both are closed, and the instance goes.
TEST_F(DeviceInstanceTest, ClosedInstanceClosesTheWanChannelsThatArrive)
{
    std::mutex lock;
    std::vector<TkWanHandle> closed;
    TkWanCompletion completion = nullptr;
    void *argument = nullptr;
    environment.connectWan = [&](const Ipv6Address &, TkUserContext, TkWanCompletion done,
                                 void *with, TkWanHandle *pending) {
        ++wanRequests;
        completion = done;
        argument = with;
        *pending = 77;
        return 0;
    };
    environment.closeWan = [&](TkWanHandle wan) {
        std::lock_guard<std::mutex> guard(lock);
        closed.push_back(wan);
    };
    setup.address = Ipv6Address{0xfd, 0x46};
    setup.handler = &handler;
    DeviceInstance_Impl *device = MakeInstance({}, true);
    ASSERT_EQ(wanRequests, 1);
    ASSERT_NE(completion, nullptr);
    device->Close();
    device->AcceptWan(99);
    completion(88, argument); // the request comes through after all
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(closed, (std::vector<TkWanHandle>{99, 88}));
}

// The link-local negotiation on the most recent control connection, against the
// phone's scripted answers.
TEST_F(DeviceInstanceTest, Ipv4AssignmentFollowsThePhonesAnswers)
{
    const struct
    {
        const char *name;
        std::vector<uint32_t> answers;
        size_t assignments; // that the phone gets
        int releases;
        uint8_t flag;
        uint32_t state; // of the pool's assignment at the end
    } cases[] = {
        {"accepted", {0}, 1, 0, 1, kAssignmentAccepted},
        // The first refusal after the path came up is retried once with the same pair.
        {"refused twice", {4, 4}, 2, 1, 0, kAssignmentNone},
        {"new peer address wanted", {2, 0}, 2, 0, 1, kAssignmentAccepted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = Settings(phone::kFlagsUsb);
        settings.assignmentAnswers = c.answers;
        phone::PhoneTunnel tunnel(settings);
        ASSERT_TRUE(StartPhone(tunnel));
        DeviceInstance_Impl *device = MakeInstance({Loopback(htons(tunnel.ListeningPort()))}, true);
        ASSERT_TRUE(testsupport::waitUntil([&] { return device->UpTunnels() == 2; }));
        ASSERT_TRUE(device->StartIpv4Assignment());
        // A second request while one runs is refused.
        EXPECT_FALSE(device->StartIpv4Assignment());
        // The answers are in once the phone got its last assignment and our pool's state
        // settled.
        LinkLocalAssignment assignment;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return tunnel.Events().assignments.size() == c.assignments &&
                   pool.FindAssignment(device->Name(), assignment) && assignment.state == c.state &&
                   Told(handler.Results(), assignment.peer);
        }));
        const phone::TunnelEvents events = tunnel.Events();
        ASSERT_EQ(events.assignments.size(), c.assignments);
        EXPECT_EQ(events.releases, c.releases);
        const auto &last = events.assignments.back();
        ASSERT_EQ(last.size(), 8u);
        EXPECT_EQ(phone::GetU32(last.data()), assignment.local);
        EXPECT_EQ(phone::GetU32(last.data() + 4), assignment.peer);
        if (c.assignments == 2 && c.releases == 0) {
            // Only the peer address was drawn again.
            EXPECT_EQ(phone::GetU32(events.assignments[0].data()), assignment.local);
            EXPECT_NE(phone::GetU32(events.assignments[0].data() + 4), assignment.peer);
        }
        // The last word on this peer's address (closing tunnels may add "none" after it).
        std::pair<uint32_t, uint8_t> told{};
        for (const auto &result : handler.Results())
            if (result.first == assignment.peer)
                told = result;
        EXPECT_EQ(told, (std::pair<uint32_t, uint8_t>{assignment.peer, c.flag}));
        // A release ends the assignment and tells the phone.
        EXPECT_TRUE(device->ReleaseIpv4Assignment());
        EXPECT_FALSE(pool.FindAssignment(device->Name(), assignment));
        EXPECT_TRUE(tunnel.WaitFor(
            [&](const phone::TunnelEvents &e) { return e.releases == c.releases + 1; }));
        device->Close();
        WaitForInstancesGone();
    }
}

} // namespace
