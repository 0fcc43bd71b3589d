/*
 * Routes the adapter's frames to the phone they are addressed to, and keeps a table entry per peer
 * address with its endpoints, trust, IPv4 address and device instances. RoutePackets sends IPv6
 * and assigned IPv4 packets to the peer's current instance, while ARP requests and neighbour
 * solicitations are answered here; packets from the phones pass through SendPackets to the
 * adapter. Look-ups walk the table without a lock, which works because entries are only appended
 * and live as long as the mux. Additions hold tableLock_. Where both locks are needed, tableLock_
 * comes before a peer's lock_, and instances are called with lock_ held.
 */
#include "TunnelMux.h"

#include "HostNetwork.h"
#include "LinkLocalPool.h"
#include "PeerFilter.h"
#include "TunnelTraces.h"
#include "WorkerPool.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

namespace burrowd {

namespace {

// Set by the first Create and not guarded by a lock, so that call has to come before other threads
// use Existing.
TunnelMux *g_mux = nullptr;

constexpr size_t kIpv6Header = 40;
constexpr size_t kIpv4Header = 20;
constexpr size_t kArpPacket = 28;
constexpr uint8_t kNextFragment = 44;
constexpr uint8_t kNextTcp = 6;
constexpr uint8_t kNextUdp = 17;
constexpr uint8_t kNextIcmpv6 = 58;
constexpr uint8_t kNeighbourSolicitation = 135;
constexpr uint8_t kNeighbourAdvertisement = 136;
constexpr size_t kTcpHeader = 20;
constexpr size_t kNeighbourMessage = 24; // type, code, checksum, flags, target
// Ethernet header 14 + ARP packet 28 = 42 bytes.
constexpr uint32_t kArpFrame = 42;
// Ethernet header 14 + IPv6 header 40 + advertisement 24 + link-layer address option 8 = 86 bytes.
constexpr uint32_t kAdvertisementFrame = 86;
constexpr size_t kReplyBatchBytes = 544;

uint16_t Be16(const uint8_t *at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

uint32_t Be32(const uint8_t *at)
{
    // The casts come before the shifts because a byte is promoted to a signed int: 0xa9 << 24
    // would not fit in one.
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

void PutBe16(uint8_t *at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

bool IsTunnelDestination(const uint8_t *address)
{
    // The mask tests the top two bits of the second byte: fd3f:: passes, fd40:: does not.
    return address[0] == 0xfd && (address[1] & 0xc0) == 0; // fd00::/10
}

bool IsLocalOnly(const uint8_t *address)
{
    const bool multicast = address[0] == 0xff;
    // fe80::/10, so second bytes 0x80 to 0xbf match.
    const bool linkLocal = address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
    return multicast || linkLocal;
}

Ipv6Address ToAddress(const uint8_t *bytes)
{
    Ipv6Address address;
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

// The standard Internet checksum of an ICMPv6 message with its pseudo-header.
uint16_t Icmpv6Checksum(const uint8_t *source, const uint8_t *destination, const uint8_t *message,
                        size_t length)
{
    uint32_t sum = 0;
    const auto add = [&sum](const uint8_t *bytes, size_t count) {
        for (size_t i = 0; i + 1 < count; i += 2)
            sum += Be16(bytes + i);
        // An odd last byte counts as the high half of a word padded with zero: a lone 0x12 adds
        // 0x1200.
        if (count & 1)
            sum += static_cast<uint32_t>(bytes[count - 1]) << 8;
    };
    // The pseudo-header comes first: both addresses, the message length and the next-header value.
    // The message's own checksum field is summed too, so it has to be zero when this is called.
    add(source, 16);
    add(destination, 16);
    sum += static_cast<uint32_t>(length);
    sum += kNextIcmpv6;
    add(message, length);
    // One fold can carry again, hence the loop: 0x2fffe becomes 0xfffe + 2 = 0x10000, then 0 + 1 =
    // 1, and the result is 0xfffe.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

} // namespace

// ---------------------------------------------------------------------------------
// MuxPeer

MuxPeer::MuxPeer(TunnelMux &mux, const Ipv6Address &address) : mux_(mux), address_(address) {}

// An endpoint is kept once, with the list of sources that reported it. A known endpoint only gains
// the source, and the instances hear nothing; a new one is passed to every instance.
void MuxPeer::AddEndpoint(uint32_t source, const PeerEndpoint &endpoint)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (PeerEndpoint &known : endpoints_) {
        if (!known.SameAs(endpoint))
            continue;
        bool listed = false;
        for (uint32_t value : known.sources)
            listed = listed || value == source;
        if (!listed)
            known.sources.push_back(source);
        TraceWriteLarge(traces::kEndpointSourceAdded, TraceThreadId(), Ipv6Text(address_.data()),
                        known.Text(), source, static_cast<uint32_t>(known.sources.size()));
        return;
    }
    PeerEndpoint added = endpoint;
    // Whatever sources the caller's copy carried are replaced by this one, so the list holds only
    // what was reported through this method.
    added.sources.assign(1, source);
    TraceWriteLarge(traces::kEndpointAdded, TraceThreadId(), Ipv6Text(address_.data()),
                    added.Text(), source);
    endpoints_.push_back(added);
    for (const Held &held : instances_)
        held.instance->AddEndpoint(added);
}

// Takes back one source's report. With sources 1 and 2 listed, removing 1 keeps the endpoint and
// removing 2 then drops it and tells the instances.
void MuxPeer::RemoveEndpoint(const PeerEndpoint &endpoint, uint32_t source)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto known = endpoints_.begin(); known != endpoints_.end(); ++known) {
        if (!known->SameAs(endpoint))
            continue;
        size_t removed = 0;
        for (auto at = known->sources.begin(); at != known->sources.end();) {
            if (*at == source) {
                at = known->sources.erase(at);
                ++removed;
            } else {
                ++at;
            }
        }
        // AddEndpoint lists a source once, so the expected count is 1; 0 means that this source
        // had not reported the endpoint.
        if (removed != 1)
            TraceWriteLarge(traces::kEndpointSourceMismatch, TraceThreadId(),
                            Ipv6Text(address_.data()), known->Text(), source,
                            static_cast<uint32_t>(removed));
        if (!known->sources.empty())
            return;
        TraceWriteLarge(traces::kEndpointRemoved, TraceThreadId(), Ipv6Text(address_.data()),
                        known->Text());
        // Copied before the erase, which invalidates the iterator the instances' argument would
        // otherwise come from.
        const PeerEndpoint gone = *known;
        endpoints_.erase(known);
        for (const Held &held : instances_)
            held.instance->RemoveEndpoint(gone);
        return;
    }
    TraceWriteLarge(traces::kEndpointUnknown, TraceThreadId(), Ipv6Text(address_.data()),
                    endpoint.Text(), source);
}

std::vector<PeerEndpoint> MuxPeer::Endpoints()
{
    std::lock_guard<std::mutex> guard(lock_);
    return endpoints_;
}

// Needs lock_ held. The new instance starts from the endpoints as they stand, and later changes
// reach it through AddEndpoint and RemoveEndpoint; holding the lock until the instance is in the
// list keeps a change from falling between the two.
DeviceInstanceSetup MuxPeer::SetupLocked()
{
    DeviceInstanceSetup setup;
    setup.peer = this;
    setup.handler = &mux_;
    setup.endpoints = endpoints_;
    setup.address = address_;
    return setup;
}

// Needs lock_ held, after each change of instances_. The newest instance is the current one: with
// A then B listed it is B, after B's removal A again, and null once the list is empty.
void MuxPeer::MakeCurrentLocked()
{
    current_.store(instances_.empty() ? nullptr : instances_.back().instance,
                   std::memory_order_release);
}

// Keeps to one outgoing instance per user: a second call for the same user does nothing. SetTrust
// has to come first, since without a trust entry the certificate handed to the factory is 0. When
// the factory gives no instance the peer stays as it was, and SendPacket reports that.
void MuxPeer::EnsureDeviceInstance(TkUserContext user)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const Held &held : instances_)
        if (held.owner == user)
            return;
    const TkCertificate certificate = trust_ ? trust_->certificate : 0;
    DeviceInstance *instance =
        mux_.Factory().CreateOutgoing(SetupLocked(), certificate, user, true);
    if (!instance)
        return;
    instances_.push_back({instance, user});
    MakeCurrentLocked();
}

void MuxPeer::AcceptControlConnection(TunnelProtocol *protocol, uint16_t udpPort)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The newest instance takes the connection over, whichever user owns it; a new instance is
    // made only when there is none.
    if (!instances_.empty()) {
        instances_.back().instance->TakeOverControlConnection(protocol, udpPort);
        return;
    }
    TraceWriteLarge(traces::kIncomingInstance, TraceThreadId(), Ipv6Text(address_.data()));
    DeviceInstance *instance = mux_.Factory().CreateIncoming(SetupLocked(), protocol, udpPort);
    if (!instance)
        return;
    // Owner 0 stands for no user, so AcceptWan's search by a real user does not find this instance
    // and makes one of its own beside it.
    instances_.push_back({instance, 0});
    MakeCurrentLocked();
}

// The handle ends up with the user's instance or, when none can be made, is closed here, so the
// caller must not use it afterwards.
void MuxPeer::AcceptWan(TkUserContext user, TkWanHandle wan)
{
    std::lock_guard<std::mutex> guard(lock_);
    DeviceInstance *instance = nullptr;
    for (const Held &held : instances_)
        if (held.owner == user)
            instance = held.instance;
    if (!instance) {
        const TkCertificate certificate = trust_ ? trust_->certificate : 0;
        instance = mux_.Factory().CreateOutgoing(SetupLocked(), certificate, user, false);
        if (!instance) {
            TraceWriteLarge(traces::kWanNoInstance, TraceThreadId(), Ipv6Text(address_.data()));
            mux_.CloseWan(wan);
            return;
        }
        instances_.push_back({instance, user});
        MakeCurrentLocked();
    }
    TraceWriteLarge(traces::kWanAccepted, TraceThreadId(), Ipv6Text(address_.data()));
    instance->AcceptWan(wan);
}

void MuxPeer::AddDeviceInstance(DeviceInstance *instance, TkUserContext owner)
{
    std::lock_guard<std::mutex> guard(lock_);
    instances_.push_back({instance, owner});
    MakeCurrentLocked();
}

// An instance that is not listed, for example one CloseAll already took out, leaves the list
// unchanged.
void MuxPeer::RemoveDeviceInstance(DeviceInstance *instance)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto held = instances_.begin(); held != instances_.end(); ++held) {
        if (held->instance == instance) {
            instances_.erase(held);
            break;
        }
    }
    MakeCurrentLocked();
}

// Each instance leaves the list, and current_ moves on, before it is closed, so no packet is sent
// to an instance that is closing. lock_ stays held throughout: a Close that called back into this
// peer on the same thread would lock a non-recursive mutex twice.
void MuxPeer::CloseAll()
{
    std::lock_guard<std::mutex> guard(lock_);
    while (!instances_.empty()) {
        DeviceInstance *instance = instances_.front().instance;
        instances_.erase(instances_.begin());
        MakeCurrentLocked();
        instance->Close();
    }
}

size_t MuxPeer::InstanceCount()
{
    std::lock_guard<std::mutex> guard(lock_);
    return instances_.size();
}

bool MuxPeer::SendPacket(const uint8_t *record)
{
    // The lock keeps CloseAll and RemoveDeviceInstance from taking the instance out between the
    // load and the send; it also makes the relaxed load enough.
    std::lock_guard<std::mutex> guard(lock_);
    DeviceInstance *current = current_.load(std::memory_order_relaxed);
    if (!current)
        return false;
    current->SendPacket(record);
    return true;
}

void MuxPeer::SetTrust(const TrustEntry *trust)
{
    std::lock_guard<std::mutex> guard(lock_);
    trust_ = trust;
}

const TrustEntry *MuxPeer::Trust()
{
    std::lock_guard<std::mutex> guard(lock_);
    return trust_;
}

// Drops the peer's entry and has every instance drop its own. The instances stay open;
// UntrustCertificate closes them in a separate step.
void MuxPeer::ClearTrust()
{
    std::lock_guard<std::mutex> guard(lock_);
    trust_ = nullptr;
    for (const Held &held : instances_)
        held.instance->ClearTrust();
}

bool MuxPeer::RequestIpv4()
{
    std::lock_guard<std::mutex> guard(lock_);
    DeviceInstance *current = current_.load(std::memory_order_relaxed);
    return current && current->StartIpv4Assignment();
}

bool MuxPeer::ReleaseIpv4()
{
    std::lock_guard<std::mutex> guard(lock_);
    DeviceInstance *current = current_.load(std::memory_order_relaxed);
    return current && current->ReleaseIpv4Assignment();
}

// Returns the assignment's state, or 0 without a current instance or an assignment; peer and local
// are written only in the non-zero path's last steps. The pool files assignments under the
// instance's name, which is copied under lock_ so that the pool is asked with the lock released.
uint32_t MuxPeer::Ipv4Pair(uint32_t &peer, uint32_t &local)
{
    std::string name;
    {
        std::lock_guard<std::mutex> guard(lock_);
        DeviceInstance *current = current_.load(std::memory_order_relaxed);
        if (!current)
            return 0;
        name = current->Name();
    }
    LinkLocalAssignment assignment;
    if (!mux_.Pool().FindAssignment(name, assignment))
        return 0;
    peer = assignment.peer;
    local = assignment.local;
    return assignment.state;
}

// Compares the four bytes as they lie in memory, so address must have the byte order in which the
// endpoint was stored. FindByIpv4 differs: it compares with a number built by Be32.
bool MuxPeer::HasIpv4Endpoint(uint32_t address)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const PeerEndpoint &endpoint : endpoints_)
        if (!endpoint.ipv6 && std::memcmp(endpoint.address, &address, 4) == 0)
            return true;
    return false;
}

void MuxPeer::CloseTunnelsTo(const sockaddr_storage &remote)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const Held &held : instances_)
        held.instance->CloseTunnelsTo(remote);
}

void MuxPeer::CloseTunnelsNotIn(const std::vector<sockaddr_storage> &localAddresses)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const Held &held : instances_)
        held.instance->CloseTunnelsNotIn(localAddresses);
}

// ---------------------------------------------------------------------------------
// TunnelMux

TunnelMux::TunnelMux(RxPacketHandler &adapter, PeerTrust &trust, DeviceInstanceFactory &factory,
                     LinkLocalPool &pool, WanCloser closeWan)
    : adapter_(adapter), trust_(trust), factory_(factory), pool_(pool),
      closeWan_(std::move(closeWan)),
      table_(std::make_unique<std::array<std::atomic<Entry *>, kMaxPeers>>())
{
    // Empty slots are not read, since every walk stops at count_. Relaxed is enough because no
    // other thread has the object yet.
    for (auto &slot : *table_)
        slot.store(nullptr, std::memory_order_relaxed);
}

TunnelMux::~TunnelMux()
{
    const size_t count = count_.load();
    for (size_t i = 0; i < count; ++i)
        delete (*table_)[i].load();
}

// Makes the one mux on the first call; later calls return it and ignore their arguments.
TunnelMux *TunnelMux::Create(RxPacketHandler &adapter, PeerTrust &trust,
                             DeviceInstanceFactory &factory, WanCloser closeWan)
{
    if (!g_mux)
        g_mux =
            new TunnelMux(adapter, trust, factory, LinkLocalPool::Instance(), std::move(closeWan));
    return g_mux;
}

void TunnelMux::CloseWan(TkWanHandle wan) const
{
    // An empty closer is allowed and makes this a no-op.
    if (closeWan_)
        closeWan_(wan);
}

TunnelMux *TunnelMux::Existing()
{
    return g_mux;
}

// Visits the entries present when the walk starts; one added meanwhile may be missed. It takes no
// lock itself, so a visitor that touches fields guarded by tableLock_ needs the caller to hold it.
template <typename Visit> void TunnelMux::ForEachEntry(Visit visit) const
{
    const size_t count = count_.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i)
        visit(*(*table_)[i].load(std::memory_order_acquire));
}

TunnelMux::Entry *TunnelMux::Find(const Ipv6Address &address) const
{
    const size_t count = count_.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        Entry *entry = (*table_)[i].load(std::memory_order_acquire);
        if (entry->address == address)
            return entry;
    }
    return nullptr;
}

TunnelMux::Entry *TunnelMux::FindByIpv4(uint32_t address) const
{
    const size_t count = count_.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        Entry *entry = (*table_)[i].load(std::memory_order_acquire);
        if (entry->ipv4.load(std::memory_order_relaxed) == address)
            return entry;
    }
    return nullptr;
}

// Needs tableLock_ held, which makes the caller the only writer of the table. Returns null when
// the table is full; the existing entries are unaffected, as none is ever evicted.
TunnelMux::Entry *TunnelMux::FindOrCreateLocked(const Ipv6Address &address)
{
    // Looked up again under the lock, because another thread may have added the peer since the
    // caller's own unlocked search.
    if (Entry *entry = Find(address))
        return entry;
    const size_t count = count_.load(std::memory_order_relaxed);
    if (count >= kMaxPeers) {
        TraceWriteLarge(traces::kPeerTableFull, TraceThreadId(), Ipv6Text(address.data()),
                        static_cast<uint32_t>(count));
        return nullptr;
    }
    auto *entry = new Entry(*this, address);
    (*table_)[count].store(entry, std::memory_order_release);
    // The slot is filled before the count grows, and the release store pairs with the acquire load
    // in the look-ups: a reader that sees count 5 also sees slots 0 to 4 filled.
    count_.store(count + 1, std::memory_order_release);
    TraceWriteLarge(traces::kPeerCreated, TraceThreadId(), Ipv6Text(address.data()),
                    static_cast<uint32_t>(count + 1));
    PeerFilter::Instance().AddPeer(address);
    return entry;
}

MuxPeer *TunnelMux::FindPeer(const Ipv6Address &address)
{
    Entry *entry = Find(address);
    return entry ? &entry->peer : nullptr;
}

void TunnelMux::RoutePackets(PacketBatch *batch)
{
    for (uint32_t i = 0; i < batch->count; ++i) {
        const uint8_t *record = batch->records[i];
        const uint32_t length = RecordLength(record);
        // The routing methods subtract the Ethernet header from this unsigned length, which would
        // wrap to a huge value for a shorter frame.
        if (length < kEthernetHeader) {
            TraceWrite(traces::kFrameTooShort, TraceThreadId(), length);
            continue;
        }
        const uint8_t *frame = RecordFrame(record);
        switch (Be16(frame + kHardwareAddresses)) {
        case kEtherTypeIpv4:
            RouteIpv4(record, length);
            break;
        case kEtherTypeArp:
            AnswerArp(frame, length);
            break;
        case kEtherTypeIpv6:
            RouteIpv6(record, length);
            break;
        default:
            break; // another protocol: not ours to carry
        }
    }
}

void TunnelMux::ReleaseBatch(PacketBatch *batch)
{
    ReleasePacketBatch(batch);
}

// Returns the peer that took the packet, or null when it was dropped, untrusted, or meant for the
// local link only. Neighbour discovery is dealt with on the way, before the tunnel test, because
// solicitations normally go to a multicast address.
MuxPeer *TunnelMux::RouteIpv6(const uint8_t *record, uint32_t length)
{
    const uint8_t *ip = RecordFrame(record) + kEthernetHeader;
    const size_t frameBytes = length - kEthernetHeader;
    if (frameBytes < kIpv6Header || (ip[0] >> 4) != 6) {
        TraceWrite(traces::kIpv6Dropped, TraceThreadId(), static_cast<uint32_t>(frameBytes),
                   ip[0] >> 4);
        return nullptr;
    }
    // What the packet holds: its payload length, bounded by what the frame carries.
    const size_t stated = kIpv6Header + Be16(ip + 4);
    // Takes the smaller of the two: a stated payload of 8 gives 48 bytes even if padding makes the
    // frame carry 60, and a stated payload of 100 in the same frame gives 60, not 140. Every later
    // bounds check uses this value.
    const size_t available = stated < frameBytes ? stated : frameBytes;
    const uint8_t *destination = ip + 24;
    const bool tunnel = IsTunnelDestination(destination);
    if (!tunnel && !IsLocalOnly(destination)) {
        TraceWriteLarge(traces::kIpv6Foreign, TraceThreadId(), Ipv6Text(destination));
        return nullptr;
    }
    // The upper-layer header, past any fragment headers.
    uint8_t next = ip[6];
    size_t offset = kIpv6Header;
    // A fragment header is 8 bytes long and begins with the next-header value. The bound is tested
    // before each read, so a cut-off chain ends with next still at kNextFragment, which counts as
    // unknown below.
    while (next == kNextFragment && offset + 8 <= available) {
        next = ip[offset];
        offset += 8;
    }
    const bool known = next == kNextTcp || next == kNextUdp || next == kNextIcmpv6;
    // A TCP header is read by the user look-up: it must be there whole.
    const bool whole = next != kNextTcp || offset + kTcpHeader <= available;
    // -1 stands for an unknown protocol or a TCP header that is cut off: with offset 40, 60
    // available bytes pass and 59 do not. Such a packet can still go to an existing instance but
    // cannot bring up a new one.
    const int transport = known && whole ? next : -1;
    if (transport == kNextIcmpv6 && offset + 4 <= available) {
        const uint8_t type = ip[offset];
        const uint8_t *target = ip + offset + 8;
        const bool whole = offset + kNeighbourMessage <= available;
        if (type == kNeighbourSolicitation && whole) {
            // The phones are not on the adapter's link, so the mux answers for them. The own
            // address is left out, since it belongs to this machine and an answer would claim it
            // for a phone.
            if (IsTunnelDestination(target) && ToAddress(target) != OwnTunnelAddress())
                MakeNeighbourAdvertisement(target, ip + 8);
            else
                TraceWriteLarge(traces::kSolicitationIgnored, TraceThreadId(), Ipv6Text(target));
        } else if (type == kNeighbourAdvertisement && whole) {
            TraceWriteLarge(traces::kAdvertisementSeen, TraceThreadId(), ip[offset + 4],
                            Ipv6Text(target), static_cast<uint32_t>(available));
        } else if (!tunnel) {
            TraceWrite(traces::kIcmpv6Seen, TraceThreadId(), type,
                       static_cast<uint32_t>(available));
        }
    }
    if (!tunnel) {
        TraceWrite(traces::kIpv6LocalOnly, TraceThreadId(), static_cast<uint32_t>(available));
        return nullptr;
    }
    // Counts only packets for tunnel addresses; local and dropped ones have returned by now.
    counter_.fetch_add(1, std::memory_order_relaxed);
    const Ipv6Address peerAddress = ToAddress(destination);
    Entry *entry = Find(peerAddress);
    // With a current instance the packet skips the user and trust look-ups. An entry without one,
    // such as a peer known only from its LAN endpoints, goes through them like an unknown address.
    MuxPeer *peer = entry && entry->peer.HasCurrentInstance()
                        ? &entry->peer
                        : FindOrCreatePeerForPacket(peerAddress, ip, available, transport, offset);
    // The instance may have gone since the test above, so SendPacket checks again under the peer's
    // lock.
    if (!peer || !peer->SendPacket(record)) {
        TraceWriteLarge(traces::kIpv6NoInstance, TraceThreadId(), Ipv6Text(destination));
        return nullptr;
    }
    return peer;
}

MuxPeer *TunnelMux::FindOrCreatePeerForPacket(const Ipv6Address &destination, const uint8_t *ipv6,
                                              size_t length, int transport, size_t transportOffset)
{
    // Only a TCP packet of a user who trusts the phone's certificate reaches out to it.
    if (transport != kNextTcp) {
        TraceWrite(traces::kPacketNotTcp, TraceThreadId(), transport);
        return nullptr;
    }
    // User and trust are settled before tableLock_ is taken, so packets that lead nowhere neither
    // hold up other threads nor add an entry.
    const TkUserContext user = trust_.UserOfPacket(ipv6, length, transportOffset);
    if (!user) {
        TraceWriteLarge(traces::kPacketNoUser, TraceThreadId(), Ipv6Text(destination.data()));
        return nullptr;
    }
    const TrustEntry *trust = trust_.FindUserTrust(user, destination);
    if (!trust) {
        TraceWriteLarge(traces::kPacketUntrusted, TraceThreadId(), Ipv6Text(destination.data()),
                        static_cast<uint32_t>(user));
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(tableLock_);
    Entry *entry = FindOrCreateLocked(destination);
    if (!entry)
        return nullptr;
    // The trust goes in first because EnsureDeviceInstance takes the certificate from it.
    entry->peer.SetTrust(trust);
    entry->peer.EnsureDeviceInstance(user);
    TraceWriteLarge(traces::kPeerForPacket, TraceThreadId(), Ipv6Text(destination.data()),
                    FormatDigestHex(trust->digest.data()), static_cast<uint32_t>(user));
    return &entry->peer;
}

// Unlike IPv6, an unknown address creates nothing: an IPv4 address leads to a peer only after
// SetPeerIpv4 has recorded it.
MuxPeer *TunnelMux::RouteIpv4(const uint8_t *record, uint32_t length)
{
    const uint8_t *ip = RecordFrame(record) + kEthernetHeader;
    const size_t frameBytes = length - kEthernetHeader;
    if (frameBytes < kIpv4Header || (ip[0] >> 4) != 4)
        return nullptr;
    const uint8_t protocol = ip[9];
    // Only ICMP (1), TCP and UDP are carried.
    if (protocol != 1 && protocol != kNextTcp && protocol != kNextUdp)
        return nullptr;
    const uint32_t destination = Be32(ip + 16);
    if ((destination & 0xf0000000u) == 0xe0000000u) {
        TraceWriteLarge(traces::kIpv4Multicast, TraceThreadId(), Ipv4Text(destination));
        return nullptr;
    }
    if (destination == 0xa9feffffu) {
        TraceWriteValue(traces::kIpv4Broadcast, TraceThreadId());
        return nullptr;
    }
    Entry *entry = FindByIpv4(destination);
    if (!entry)
        return nullptr;
    if (!entry->peer.SendPacket(record)) {
        TraceWriteLarge(traces::kIpv4NoInstance, TraceThreadId(), Ipv4Text(destination),
                        Ipv6Text(entry->address.data()));
        return nullptr;
    }
    return &entry->peer;
}

void TunnelMux::AnswerArp(const uint8_t *frame, uint32_t length)
{
    if (length < kEthernetHeader + kArpPacket) {
        TraceWrite(traces::kArpTooShort, TraceThreadId(), length);
        return;
    }
    const uint8_t *arp = frame + kEthernetHeader;
    // Hardware type Ethernet, protocol IPv4, address sizes 6 and 4, operation 1 for a request. The
    // fixed offsets used here and in MakeArpReply hold only for these sizes.
    const bool request = Be16(arp) == 1 && Be16(arp + 2) == kEtherTypeIpv4 && arp[4] == 6 &&
                         arp[5] == 4 && Be16(arp + 6) == 1;
    const uint32_t target = Be32(arp + 24);
    // Only addresses the pool has in use are answered; a reply for a free one would make it look
    // taken.
    if (!request || !pool_.IsAddressInUse(target)) {
        TraceWriteLarge(traces::kArpIgnored, TraceThreadId(), Be16(arp + 6), Ipv4Text(target));
        return;
    }
    MakeArpReply(arp);
}

void TunnelMux::SendOneFrame(const uint8_t *frame, uint32_t length)
{
    PacketBatch *batch = AllocPacketBatch(1, kReplyBatchBytes);
    // Without a batch the whole process exits.
    if (!batch)
        std::exit(1);
    uint8_t *record = AppendRecord(batch, length);
    std::memcpy(RecordFrame(record), frame, length);
    // The batch goes to the adapter with this call and is not touched or released here afterwards.
    adapter_.SendPackets(batch);
}

void TunnelMux::MakeArpReply(const uint8_t *request)
{
    uint8_t mac[6];
    if (!GetAdapterMac(mac)) {
        TraceWriteValue(traces::kNoMacForAnswer, TraceThreadId());
        return;
    }
    uint8_t frame[kArpFrame] = {};
    PutBe16(frame + kHardwareAddresses, kEtherTypeArp);
    uint8_t *reply = frame + kEthernetHeader;
    PutBe16(reply, 1);
    PutBe16(reply + 2, kEtherTypeIpv4);
    reply[4] = 6;
    reply[5] = 4;
    PutBe16(reply + 6, 2);
    // The MAC is computed from the adapter's own and not from the address asked for. Frames are
    // told apart by IP address when they are routed, so the destination MAC plays no part there.
    PeerMacOf(mac, reply + 8);                // sender: the peer
    std::memcpy(reply + 14, request + 24, 4); // the address asked for
    // Six bytes of MAC and four of IPv4 address lie side by side in both packets, so the request's
    // sender becomes the reply's target in one copy.
    std::memcpy(reply + 18, request + 8, 10); // target: the asker's addresses
    TraceWriteLarge(traces::kArpAnswered, TraceThreadId(), Ipv4Text(Be32(request + 24)));
    SendOneFrame(frame, kArpFrame);
}

// Builds the answer as if the phone had sent it: target becomes the source address and the asker
// the destination.
void TunnelMux::MakeNeighbourAdvertisement(const uint8_t *target, const uint8_t *destination)
{
    uint8_t mac[6];
    if (!GetAdapterMac(mac)) {
        TraceWriteValue(traces::kNoMacForAnswer, TraceThreadId());
        return;
    }
    uint8_t frame[kAdvertisementFrame] = {};
    PutBe16(frame + kHardwareAddresses, kEtherTypeIpv6);
    uint8_t *ip = frame + kEthernetHeader;
    ip[0] = 0x60;
    // The payload length: 24 bytes of advertisement and the 8-byte option.
    PutBe16(ip + 4, 32);
    ip[6] = kNextIcmpv6;
    // Receivers discard neighbour discovery messages whose hop limit is not 255.
    ip[7] = 255;
    std::memcpy(ip + 8, target, 16);
    std::memcpy(ip + 24, destination, 16);
    uint8_t *icmp = ip + kIpv6Header;
    icmp[0] = kNeighbourAdvertisement;
    icmp[4] = 0x60; // solicited, override
    std::memcpy(icmp + 8, target, 16);
    icmp[24] = 2; // target link-layer address
    // Option lengths count in units of 8 bytes: type, length and a 6-byte MAC make one.
    icmp[25] = 1;
    PeerMacOf(mac, icmp + 26);
    // Comes last, as it covers the finished message and both addresses; the checksum field is
    // still zero from the frame's initialisation.
    PutBe16(icmp + 2, Icmpv6Checksum(ip + 8, ip + 24, icmp, 32));
    TraceWriteLarge(traces::kSolicitationAnswered, TraceThreadId(), Ipv6Text(target));
    SendOneFrame(frame, kAdvertisementFrame);
}

void TunnelMux::SendPackets(PacketBatch *batch)
{
    adapter_.SendPackets(batch);
}

// Records the peer's IPv4 address for routing and for the packet filter, then tells the waiting
// observer; null clears it to 0. The work is posted because it needs tableLock_, which a caller
// reached from RequestPeerIpv4 or ReleasePeerIpv4 would already be holding.
void TunnelMux::SetPeerIpv4(const Ipv6Address &peer, const uint32_t *ipv4, uint8_t flag)
{
    const uint32_t address = ipv4 ? *ipv4 : 0;
    PostWorkItem([this, peer, address, flag] {
        std::lock_guard<std::mutex> guard(tableLock_);
        Entry *entry = Find(peer);
        if (!entry)
            return;
        entry->ipv4.store(address, std::memory_order_relaxed);
        PeerFilter::Instance().SetPeerIpv4(peer, address);
        if (Ipv4Observer *observer = entry->observer) {
            // Cleared before the call, so an observer is told once per request. The call runs
            // under tableLock_, so OnIpv4 must not directly call mux methods that take this lock.
            entry->observer = nullptr;
            observer->OnIpv4(peer, address, flag);
        }
    });
}

// One observer can wait per peer; a second request returns false until the first is answered or
// forgotten. True means that the answer comes later through OnIpv4. It cannot slip in before this
// method returns, as its delivery needs the lock held here.
bool TunnelMux::RequestPeerIpv4(const Ipv6Address &peer, Ipv4Observer *observer)
{
    std::lock_guard<std::mutex> guard(tableLock_);
    Entry *entry = Find(peer);
    if (!entry || entry->observer)
        return false;
    entry->observer = observer;
    if (entry->peer.RequestIpv4())
        return true;
    // Nothing was started, so no answer will come; leaving the observer in place would block later
    // requests.
    entry->observer = nullptr;
    return false;
}

bool TunnelMux::ReleasePeerIpv4(const Ipv6Address &peer, Ipv4Observer *observer)
{
    std::lock_guard<std::mutex> guard(tableLock_);
    Entry *entry = Find(peer);
    if (!entry)
        return false;
    // A release is not turned down while an observer waits, as a request is: the new one takes the
    // slot.
    entry->observer = observer;
    if (entry->peer.ReleaseIpv4())
        return true;
    entry->observer = nullptr;
    return false;
}

// Both outputs are 0 whenever the returned state is 0, so callers need not set them beforehand.
uint32_t TunnelMux::GetPeerIpv4Addresses(const Ipv6Address &peer, uint32_t &peerIpv4,
                                         uint32_t &localIpv4)
{
    peerIpv4 = 0;
    localIpv4 = 0;
    Entry *entry = Find(peer);
    if (!entry)
        return 0;
    uint32_t remote = 0;
    uint32_t local = 0;
    const uint32_t state = entry->peer.Ipv4Pair(remote, local);
    if (state) {
        peerIpv4 = remote;
        localIpv4 = local;
    }
    return state;
}

// OnIpv4 is called under the same lock, so once this returns no call to the observer is running or
// still to come from an earlier request, and it can be destroyed.
void TunnelMux::ForgetIpv4Observer(Ipv4Observer *observer)
{
    std::lock_guard<std::mutex> guard(tableLock_);
    ForEachEntry([observer](Entry &entry) {
        if (entry.observer == observer)
            entry.observer = nullptr;
    });
}

// Closes the instances but keeps the entry with its endpoints and trust, so the next TCP packet of
// a trusting user can bring the peer up again.
void TunnelMux::DisconnectPeer(const Ipv6Address &peer)
{
    Entry *entry = Find(peer);
    TraceWriteLarge(traces::kDisconnectPeer, TraceThreadId(), Ipv6Text(peer.data()),
                    entry ? 1u : 0u);
    if (entry)
        entry->peer.CloseAll();
}

void TunnelMux::DisconnectAllPeers()
{
    TraceWrite(traces::kDisconnectAll, TraceThreadId(), static_cast<uint32_t>(PeerCount()));
    ForEachEntry([](Entry &entry) { entry.peer.CloseAll(); });
}

// The state is returned under the lock that SetVpnState holds, so a change is either in the
// returned value or reported to the observer afterwards. Adding an observer twice lists it once.
uint32_t TunnelMux::AddVpnObserver(VPNObserver *observer)
{
    std::lock_guard<std::mutex> guard(vpnLock_);
    bool listed = false;
    for (VPNObserver *known : vpnObservers_)
        listed = listed || known == observer;
    if (!listed)
        vpnObservers_.push_back(observer);
    return vpnState_;
}

void TunnelMux::RemoveVpnObserver(VPNObserver *observer)
{
    std::lock_guard<std::mutex> guard(vpnLock_);
    for (auto at = vpnObservers_.begin(); at != vpnObservers_.end();)
        at = *at == observer ? vpnObservers_.erase(at) : at + 1;
}

uint32_t TunnelMux::VpnState()
{
    std::lock_guard<std::mutex> guard(vpnLock_);
    return vpnState_;
}

void TunnelMux::SetVpnState(uint32_t state)
{
    std::lock_guard<std::mutex> guard(vpnLock_);
    vpnState_ = state;
    // Observers are called with vpnLock_ held: OnVpnState must not call back into the VPN methods
    // here, and RemoveVpnObserver returns only after a running round has ended.
    for (VPNObserver *observer : vpnObservers_)
        observer->OnVpnState(static_cast<uint16_t>(state));
}

void TunnelMux::UpdateLanEndpoint(const Ipv6Address &peer, bool ipv6, const uint8_t *address,
                                  uint16_t port, uint32_t source, bool add)
{
    if (ipv6) {
        const bool linkLocal = address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
        // Link-local addresses and all addresses starting with 0xfd are not taken as endpoints.
        // The latter include the tunnel range, where an endpoint would lead the tunnel through
        // itself.
        if (linkLocal || address[0] == 0xfd || peer == OwnTunnelAddress()) {
            TraceWriteLarge(traces::kEndpointIgnored, TraceThreadId(), Ipv6Text(peer.data()),
                            Ipv6Text(address));
            return;
        }
    }
    PeerEndpoint endpoint;
    endpoint.ipv6 = ipv6;
    std::memcpy(endpoint.address, address, ipv6 ? 16 : 4);
    endpoint.port = port;
    std::lock_guard<std::mutex> guard(tableLock_);
    // Creates the entry for a newly seen peer but no instance and no trust: being found on the LAN
    // does not by itself open a connection.
    Entry *entry = FindOrCreateLocked(peer);
    if (!entry)
        return;
    if (add)
        entry->peer.AddEndpoint(source, endpoint);
    else
        entry->peer.RemoveEndpoint(endpoint, source);
}

void TunnelMux::CloseTunnelsToAddress(const sockaddr_storage &remote)
{
    ForEachEntry([&remote](Entry &entry) { entry.peer.CloseTunnelsTo(remote); });
}

// Has every instance close the tunnels whose local address is not in the given list, so the list
// must hold all addresses still valid.
void TunnelMux::NotifyInterfaceChange(const std::vector<sockaddr_storage> &addresses)
{
    ForEachEntry([&addresses](Entry &entry) { entry.peer.CloseTunnelsNotIn(addresses); });
}

void TunnelMux::AcceptControlConnection(const Ipv6Address &peer, TunnelProtocol *protocol,
                                        uint16_t udpPort)
{
    std::lock_guard<std::mutex> guard(tableLock_);
    Entry *entry = FindOrCreateLocked(peer);
    if (!entry)
        return;
    // Only the peer's address is known here, not a user, so any trust entry for that address
    // serves. Without one the case is traced, the peer keeps the trust it had, and the connection
    // is still handed on.
    if (const TrustEntry *trust = trust_.FindTrustForPeer(peer))
        entry->peer.SetTrust(trust);
    else
        TraceWriteLarge(traces::kControlUntrusted, TraceThreadId(), Ipv6Text(peer.data()));
    entry->peer.AcceptControlConnection(protocol, udpPort);
}

// The tunnel belongs to one user, so that user's own trust in the peer is required, not just
// anybody's.
void TunnelMux::AcceptWanTunnel(const Ipv6Address &peer, TkUserContext user, TkWanHandle wan)
{
    std::lock_guard<std::mutex> guard(tableLock_);
    const TrustEntry *trust = trust_.FindUserTrust(user, peer);
    if (!trust) {
        TraceWriteLarge(traces::kWanUntrusted, TraceThreadId(), Ipv6Text(peer.data()),
                        static_cast<uint32_t>(user));
        // The closer and the handle are copied into the work item, which therefore needs neither
        // the mux nor tableLock_ when it runs.
        PostWorkItem([close = closeWan_, wan] {
            TraceWriteValue(traces::kWanClosedUntrusted, TraceThreadId());
            if (close)
                close(wan);
        });
        return;
    }
    Entry *entry = FindOrCreateLocked(peer);
    if (!entry)
        return;
    entry->peer.SetTrust(trust);
    entry->peer.AcceptWan(user, wan);
}

// Tests the addresses against the digest instead of looking at trust entries, so peers for which
// no trust is set are listed as well.
std::vector<Ipv6Address> TunnelMux::ListPeersForCertificate(const uint8_t digest[20])
{
    std::lock_guard<std::mutex> guard(tableLock_);
    std::vector<Ipv6Address> peers;
    ForEachEntry([&](Entry &entry) {
        if (AddressMatchesCertificate(entry.address, digest))
            peers.push_back(entry.address);
    });
    return peers;
}

// Entries are compared by pointer, so the caller must pass the very object that SetTrust was
// given, and it has to stay alive until this returns.
void TunnelMux::UntrustCertificate(const TrustEntry *trust)
{
    std::lock_guard<std::mutex> guard(tableLock_);
    ForEachEntry([trust](Entry &entry) {
        if (entry.peer.Trust() != trust)
            return;
        TraceWriteLarge(traces::kUntrustPeer, TraceThreadId(), Ipv6Text(entry.address.data()));
        entry.peer.ClearTrust();
        MuxPeer *peer = &entry.peer; // entries live as long as the mux
        // Trust is cleared at once, while the closing, which can involve several instances, runs
        // later without tableLock_.
        PostWorkItem([peer] { peer->CloseAll(); });
    });
}

// The first match in the order the peers were added wins when several share an address, and peer
// is left untouched when none has it. The address has the byte order HasIpv4Endpoint expects.
bool TunnelMux::FindPeerByIpv4Endpoint(uint32_t address, Ipv6Address &peer)
{
    const size_t count = count_.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        Entry *entry = (*table_)[i].load(std::memory_order_acquire);
        if (entry->peer.HasIpv4Endpoint(address)) {
            peer = entry->address;
            return true;
        }
    }
    return false;
}

} // namespace burrowd
