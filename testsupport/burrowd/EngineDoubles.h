/*
 * Test doubles that stand on both sides of the tunnel multiplexer, keep what they are called with
 * and give answers a test can preset. Packets and batches are copied out of their records during
 * the call, so a test can look at them afterwards. FakeFactory makes and owns the FakeInstance
 * objects, through which a test reaches what each instance was asked. FakeTrust answers from a
 * single entry, and RecordingLinkLocalHost writes its calls down as text.
 */
#pragma once

// Stand-ins for what the tunnel multiplexer calls but later work builds (per-user trust,
// device instances) and for the adapter side: each records what it was asked.

#include "LinkLocalPool.h"
#include "TunnelMux.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace burrowd::test {

// The adapter side: keeps a copy of every frame it is given, then hands the batch back.
class RecordingAdapter : public RxPacketHandler
{
public:
    void SendPackets(PacketBatch *batch) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            for (uint32_t i = 0; i < batch->count; ++i) {
                const uint8_t *record = batch->records[i];
                frames.emplace_back(RecordFrame(record),
                                    RecordFrame(record) + RecordLength(record));
            }
        }
        // Comes after the copying, since the records belong to the batch, and outside the lock,
        // which guards only frames.
        ReleasePacketBatch(batch);
    }
    std::vector<std::vector<uint8_t>> Frames()
    {
        // Returns a copy made under the lock, so the caller can walk it while further batches
        // arrive.
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }
    std::mutex lock;
    std::vector<std::vector<uint8_t>> frames;
};

// A device instance without a tunnel: it stores packets and endpoints, counts other requests and
// carries out none of them.
class FakeInstance : public DeviceInstance
{
public:
    FakeInstance(const DeviceInstanceSetup &setup, TkUserContext user, bool connectNow)
        : setup(setup), user(user), connectNow(connectNow)
    {
    }
    bool SendPacket(const uint8_t *record) override
    {
        std::lock_guard<std::mutex> guard(lock);
        packets.emplace_back(RecordFrame(record), RecordFrame(record) + RecordLength(record));
        // Reports success for each packet, so a caller never sees a refused send from this double.
        return true;
    }
    void AddEndpoint(const PeerEndpoint &endpoint) override
    {
        std::lock_guard<std::mutex> guard(lock);
        added.push_back(endpoint);
    }
    void RemoveEndpoint(const PeerEndpoint &endpoint) override
    {
        std::lock_guard<std::mutex> guard(lock);
        removed.push_back(endpoint);
    }
    void TakeOverControlConnection(TunnelProtocol *, uint16_t) override { ++takeOvers; }
    void AcceptWan(TkWanHandle wan) override { wans.push_back(wan); }
    // The comma counts the call first, then returns ipv4Answer; a test sets that to false to play
    // a refusal, which is still counted. ReleaseIpv4Assignment shares the same answer.
    bool StartIpv4Assignment() override { return ++ipv4Starts, ipv4Answer; }
    bool ReleaseIpv4Assignment() override { return ++ipv4Releases, ipv4Answer; }
    std::string Name() const override { return name; }
    void ClearTrust() override { trustCleared = true; }
    void CloseTunnelsTo(const sockaddr_storage &) override { ++closesTo; }
    void CloseTunnelsNotIn(const std::vector<sockaddr_storage> &) override { ++closesNotIn; }
    void Close() override { closed = true; }

    DeviceInstanceSetup setup;
    TkUserContext user;
    bool connectNow;
    // Held while packets, added and removed are written. There is no copying accessor for them, so
    // a reader on another thread has to take it too.
    std::mutex lock;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<PeerEndpoint> added, removed;
    std::vector<TkWanHandle> wans;
    int takeOvers = 0, ipv4Starts = 0, ipv4Releases = 0, closesTo = 0, closesNotIn = 0;
    bool ipv4Answer = true;
    // Atomic, so a test can poll this and closed without the lock while another thread makes the
    // calls.
    std::atomic<bool> trustCleared{false};
    std::atomic<bool> closed{false};
    std::string name = "0:0:0:1";
};

// Owns each instance it hands out as a raw pointer. The pointers stay valid while made grows,
// because only the unique_ptrs move, but not beyond the factory's life.
class FakeFactory : public DeviceInstanceFactory
{
public:
    DeviceInstance *CreateOutgoing(const DeviceInstanceSetup &setup, TkCertificate,
                                   TkUserContext user, bool connectNow) override
    {
        std::lock_guard<std::mutex> guard(lock);
        made.push_back(std::make_unique<FakeInstance>(setup, user, connectNow));
        return made.back().get();
    }
    DeviceInstance *CreateIncoming(const DeviceInstanceSetup &setup, TunnelProtocol *,
                                   uint16_t) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // An incoming instance is recorded with user 0 and connectNow false, as this call brings
        // neither.
        made.push_back(std::make_unique<FakeInstance>(setup, 0, false));
        return made.back().get();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return made.size();
    }
    FakeInstance *At(size_t index)
    {
        std::lock_guard<std::mutex> guard(lock);
        // An index not below Count() throws std::out_of_range rather than giving null.
        return made.at(index).get();
    }
    std::mutex lock;
    std::vector<std::unique_ptr<FakeInstance>> made;
};

// One user (context 7) who trusts one certificate digest; TCP packets come from them.
class FakeTrust : public PeerTrust
{
public:
    static constexpr TkUserContext kUser = 7;
    // The packet is not looked at: the answer is packetUser, which a test may change to make
    // packets come from someone else.
    TkUserContext UserOfPacket(const uint8_t *, size_t, size_t) override { return packetUser; }
    const TrustEntry *FindUserTrust(TkUserContext user, const Ipv6Address &peer) override
    {
        // Both must fit: user 7 and an address matching entry.digest. Otherwise the result is
        // null; the pointer leads into this object, so later changes to entry show through it.
        return user == kUser && AddressMatchesCertificate(peer, entry.digest.data()) ? &entry
                                                                                     : nullptr;
    }
    const TrustEntry *FindTrustForPeer(const Ipv6Address &peer) override
    {
        return FindUserTrust(kUser, peer);
    }
    // Does nothing, like UntrustPeerCertificate, so the lookups keep following entry alone.
    void TrustPeerCertificate(TkCertificate, const uint8_t *, TkUserContext) override {}
    void UntrustPeerCertificate(const uint8_t *, TkUserContext) override {}

    TrustEntry entry{42, {}};
    TkUserContext packetUser = kUser;
};

// Puts the three kinds of call into one list, so that a test can check their order against each
// other as well.
class RecordingLinkLocalHost : public LinkLocalHost
{
public:
    void SetAdapterAddress(uint32_t local, int prefixLength) override
    {
        // Addresses are written as plain decimal numbers, not dotted: local 16909060 with prefix
        // 16 becomes "adapter 16909060/16".
        Note("adapter " + std::to_string(local) + "/" + std::to_string(prefixLength));
    }
    void AddPeerRoute(uint32_t local, uint32_t peer) override
    {
        Note("add " + std::to_string(local) + " " + std::to_string(peer));
    }
    void RemovePeerRoute(uint32_t local, uint32_t peer) override
    {
        Note("remove " + std::to_string(local) + " " + std::to_string(peer));
    }
    void Note(const std::string &call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    std::mutex lock;
    std::vector<std::string> calls;
};

} // namespace burrowd::test
