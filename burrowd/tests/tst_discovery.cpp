// The discovery core over the scripted DNS-SD world, watched through observers of its
// own: host addresses, removals, browse sharing and purging, peer re-checks, transport
// states.

#include "DiscoveryCore.h"
#include "InProcessBurrowd.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"

#include <zeldnssd/scripted.h>

#include <gtest/gtest.h>

#include <mutex>

using namespace burrowd;
using namespace burrowd::test;
namespace sc = zeldnssd::scripted;

namespace {

// One OnService call kept as plain data. The IPv6 address is reduced to whether there was one,
// while ipv4 keeps the number exactly as the core passed it.
struct Event
{
    std::string host;
    std::string instance;
    std::string subtype;
    bool hasIpv6;
    uint32_t ipv4;
    bool removed;
};

// The callbacks append under lock_ while the test polls copies taken under the same lock, so a
// test can wait for events that arrive on another thread. The core is handed the recorder's
// address, so it has to be removed there before it goes out of scope.
class Recorder : public Observer, public TransportObserver
{
public:
    void OnService(const std::string &host, const uint8_t *ipv6, uint32_t ipv4,
                   const std::string &instance, const std::string &, const std::string &subtype,
                   uint16_t, const std::string &, const std::string &, bool removed,
                   uint32_t) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back({host, instance, subtype, ipv6 != nullptr, ipv4, removed});
    }
    void OnTransport(const Ipv6Address &, uint32_t state, uint8_t, uint8_t) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        transports_.push_back(state);
    }
    // Returns a copy, so a caller can walk the list without the lock while further events come in.
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    std::vector<uint32_t> Transports()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return transports_;
    }
    // The count is the total since the recorder was made, removals included, not the number of new
    // events. After two announcements, waiting for 3 means waiting for the first removal.
    bool WaitForEvents(size_t count)
    {
        return testsupport::waitUntil([&] { return Events().size() >= count; });
    }

private:
    std::mutex lock_;
    std::vector<Event> events_;
    std::vector<uint32_t> transports_;
};

// The subtype is given as AddBrowse takes it, without the underscore: "LL" is stored as "_LL". An
// empty one leaves the list of subtypes empty.
sc::Instance Service(const std::string &name, const std::string &subtype, const std::string &host)
{
    sc::Instance instance;
    instance.name = name;
    instance.type = "_kp2p._tcp";
    if (!subtype.empty())
        instance.subtypes = {"_" + subtype};
    instance.host = host;
    instance.port = 5000;
    return instance;
}

class Discovery : public ::testing::Test
{
protected:
    void SetUp() override { InProcessBurrowd::Start(); }
    // The core is one instance shared by all tests of the process, so the tests compare its counts
    // with a value read beforehand instead of with fixed numbers.
    DiscoveryCore &core = DiscoveryCore::Instance();
};

} // namespace

TEST_F(Discovery, LinkLocalAddressesNeverAnnounceAHost)
{
    Recorder recorder;
    ASSERT_TRUE(core.AddBrowse(0, &recorder, "kp2p", "LL"));
    const size_t lookups = sc::OpenOperations(sc::Call::GetAddrInfo);
    sc::AddAddress("host-ll", "fe80::1");
    sc::AddInstance(Service("ll", "LL", "host-ll"));
    // A lookup beyond the earlier number shows that the core is already asking for the host's
    // addresses while fe80::1 is the only one there. Adding the IPv4 address sooner would not show
    // that the link-local one was passed over.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return sc::OpenOperations(sc::Call::GetAddrInfo) > lookups; }));
    sc::AddAddress("host-ll", "192.0.2.77");
    ASSERT_TRUE(recorder.WaitForEvents(1));
    // The very first event is examined: had the link-local address announced the host, that event
    // would carry an IPv6 address.
    const Event event = recorder.Events()[0];
    EXPECT_FALSE(event.hasIpv6);
    // The bytes c0 00 02 4d, read as a little-endian number, give 0x4d0200c0, with the final 77
    // (0x4d) on top.
    EXPECT_EQ(event.ipv4, 0x4d0200c0u); // 192.0.2.77 as carried in a socket address
    EXPECT_FALSE(event.removed);
    core.RemoveObserver(&recorder);
}

TEST_F(Discovery, RemovingTheLastInstanceRemovesItsHostAndItsLookup)
{
    Recorder recorder;
    ASSERT_TRUE(core.AddBrowse(0, &recorder, "kp2p", "Gone"));
    sc::AddAddress("host-gone", "192.0.2.78");
    const size_t hosts = core.HostCount();
    const size_t lookups = sc::OpenOperations(sc::Call::GetAddrInfo);
    sc::AddInstance(Service("gone-1", "Gone", "host-gone"));
    sc::AddInstance(Service("gone-2", "Gone", "host-gone"));
    ASSERT_TRUE(recorder.WaitForEvents(2));
    // Two instances on one host share a single host entry and a single address lookup, so both
    // counts rise by one, not two.
    EXPECT_EQ(core.HostCount(), hosts + 1);
    EXPECT_EQ(sc::OpenOperations(sc::Call::GetAddrInfo), lookups + 1);

    // The browse reports an instance gone: it goes from its host, which stays.
    sc::RemoveInstance("gone-1", "_kp2p._tcp");
    ASSERT_TRUE(recorder.WaitForEvents(3));
    EXPECT_TRUE(recorder.Events()[2].removed);
    EXPECT_EQ(core.HostCount(), hosts + 1);
    sc::RemoveInstance("gone-2", "_kp2p._tcp");
    ASSERT_TRUE(recorder.WaitForEvents(4));
    // Both counts are polled, because the fourth event alone does not say that the host entry and
    // its lookup are gone already.
    EXPECT_TRUE(testsupport::waitUntil([&] { return core.HostCount() == hosts; }));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return sc::OpenOperations(sc::Call::GetAddrInfo) == lookups; }));
    core.RemoveObserver(&recorder);
}

TEST_F(Discovery, AResolveRefusedForNowIsTriedAgainWhileTheLoopServesOthers)
{
    Recorder recorder;
    ASSERT_TRUE(core.AddBrowse(0, &recorder, "kp2p", "Retry"));
    sc::AddAddress("host-retry", "192.0.2.79");
    // The layer refuses the instance's next seven resolves for now: it is
    // tried again a second later each time, up to its ten attempts.
    sc::FailCalls(sc::Call::Resolve, kDNSServiceErr_BadParam, 7);
    // Added only once the refusals are set up, so they meet its first resolve. Seven refusals
    // leave the eighth attempt to succeed, within the ten allowed.
    sc::AddInstance(Service("retried", "Retry", "host-retry"));
    // Meanwhile a registration is answered on the same loop: it waits for
    // its answer five seconds at most, less than the resolve's retries.
    const int owner = 0;
    // Seven refusals a second apart take about seven seconds. If the loop slept through them, this
    // registration would run out of its five seconds and return false. The address of owner is the
    // key that UnregisterService has to be given again.
    EXPECT_TRUE(
        core.RegisterService(&owner, 0, "retry-desk", "kp2p", "Desk", "tcp", std::string(), 4000));
    ASSERT_TRUE(recorder.WaitForEvents(1));
    EXPECT_EQ(recorder.Events()[0].instance, "retried");
    EXPECT_FALSE(recorder.Events()[0].removed);
    EXPECT_TRUE(core.UnregisterService(&owner, "kp2p", "Desk"));
    core.RemoveObserver(&recorder);
}

TEST_F(Discovery, BrowsesAreSharedReplayedAndPurgedWithTheirLastObserver)
{
    sc::AddAddress("host-share", "192.0.2.79");
    sc::AddInstance(Service("share-1", "", "host-share"));
    sc::AddInstance(Service("share-2", "", "host-share"));
    sc::AddInstance(Service("share-x", "ShareX", "host-share"));

    Recorder all, second, byX;
    // Counts only this test's host, since a plain kp2p browse also reports instances that other
    // tests may have left in the scripted world.
    const auto onShareHost = [](Recorder &recorder) {
        size_t count = 0;
        for (const Event &event : recorder.Events())
            count += event.host == "host-share";
        return count;
    };
    const size_t browses = sc::OpenOperations(sc::Call::Browse);
    ASSERT_TRUE(core.AddBrowse(0, &all, "kp2p", ""));
    // The plain browse finds share-x as well, although that instance has a subtype, which makes
    // three.
    ASSERT_TRUE(testsupport::waitUntil([&] { return onShareHost(all) == 3; }));
    // A second observer joins the same DNS-SD browse and is told one instance per host.
    ASSERT_TRUE(core.AddBrowse(0, &second, "kp2p", ""));
    // Checked without waiting: the replay from what the core already knows is complete when
    // AddBrowse returns.
    EXPECT_EQ(onShareHost(second), 1u);
    EXPECT_EQ(sc::OpenOperations(sc::Call::Browse), browses + 1);

    ASSERT_TRUE(core.AddBrowse(0, &byX, "kp2p", "ShareX"));
    ASSERT_TRUE(byX.WaitForEvents(1));
    const size_t before = byX.Events().size();

    // The last observer of the plain browse leaves: its browse ends and every known kp2p
    // instance is purged, so the subtype's observer hears of its instance going too.
    core.RemoveBrowse(&all, "kp2p", "", 0);
    // Still two: the plain browse, which the second observer keeps open, and the one for ShareX.
    EXPECT_EQ(sc::OpenOperations(sc::Call::Browse), browses + 2);
    core.RemoveBrowse(&second, "kp2p", "", 0);
    EXPECT_EQ(sc::OpenOperations(sc::Call::Browse), browses + 1);
    ASSERT_TRUE(byX.WaitForEvents(before + 1));
    EXPECT_TRUE(byX.Events().back().removed);
    EXPECT_EQ(byX.Events().back().instance, "share-x");
    core.RemoveObserver(&byX);
    EXPECT_EQ(sc::OpenOperations(sc::Call::Browse), browses);
}

TEST_F(Discovery, RequeryReconfirmsThePeersInstancesAndAVanishedOneGoes)
{
    Recorder recorder;
    ASSERT_TRUE(core.AddBrowse(0, &recorder, "tunnel", ""));
    Ipv6Address peer{};
    peer[0] = 0xfd;
    peer[1] = 0x3b;
    peer[15] = 0x81;
    const std::string name = MakeTunnelHostName(peer);
    sc::AddAddress("host-quiet", "192.0.2.81");
    sc::Instance tunnel;
    tunnel.name = name;
    tunnel.type = "_tunnel._tcp";
    tunnel.host = "host-quiet";
    tunnel.port = 4100;
    tunnel.silent = true;
    sc::AddInstance(tunnel);
    // Looks for the instance by name, as the browse for all tunnels may report others too.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const Event &event : recorder.Events())
            if (event.instance == name)
                return true;
        return false;
    }));
    int announcements = 0, references = 0;
    ASSERT_TRUE(core.PeerAddressCounts(peer, announcements, references));
    EXPECT_EQ(announcements, 1);
    // Taken while the announcement still counts, so the peer's entry outlives it. The counts go
    // from one announcement and no reference to none and one, and releasing that reference then
    // drops the entry.
    core.AddPeerReference(peer);

    core.RequeryPeerServices(peer);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto events = recorder.Events();
        return !events.empty() && events.back().instance == name && events.back().removed;
    }));
    const auto reconfirmed = sc::Reconfirmed();
    // Shows that the requery had this instance reconfirmed, so its removal did not merely coincide
    // with the call.
    EXPECT_NE(std::find(reconfirmed.begin(), reconfirmed.end(), name), reconfirmed.end());
    // The device still refers to the peer: its entry stays until it lets go.
    ASSERT_TRUE(core.PeerAddressCounts(peer, announcements, references));
    EXPECT_EQ(announcements, 0);
    EXPECT_EQ(references, 1);
    core.ReleasePeerReference(peer);
    EXPECT_FALSE(core.PeerAddressCounts(peer, announcements, references));
    core.RemoveObserver(&recorder);
}

TEST_F(Discovery, TransportStatesAreToldOnChangeAndToNewObservers)
{
    Ipv6Address peer{};
    peer[0] = 0xfd;
    peer[15] = 0x91;
    Recorder early;
    core.AddTransportObserver(&early);
    core.SetPeerTransport(peer, kTransportDisconnected, 0, 0); // unknown peer: nobody told
    core.SetPeerTransport(peer, kTransportWifi, 0, 0);
    core.SetPeerTransport(peer, kTransportWifi, 0, 0); // unchanged: nobody told
    core.SetPeerTransport(peer, kTransportCellular, 0, 0);
    Recorder late;
    // Joins while the peer's stored state is cellular, so it is told that at once and never hears
    // of the earlier Wi-Fi state.
    core.AddTransportObserver(&late);
    core.SetPeerTransport(peer, kTransportDisconnected, 0, 0);
    core.RemoveTransportObserver(&early);
    core.RemoveTransportObserver(&late);
    // The exact list proves that neither the unknown peer's disconnect nor the repeated Wi-Fi
    // state was passed on. It also relies on no other peer being connected when the early observer
    // joins.
    EXPECT_EQ(early.Transports(),
              (std::vector<uint32_t>{kTransportWifi, kTransportCellular, kTransportDisconnected}));
    // The late observer got the stored state of every connected peer first.
    const auto told = late.Transports();
    // At least two, the replayed state and the disconnect; other peers still connected in the
    // shared core would add to the replay.
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told.back(), kTransportDisconnected);
    EXPECT_NE(std::find(told.begin(), told.end(), kTransportCellular), told.end());
}
