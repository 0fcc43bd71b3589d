/*
 * Keeps the tunnel's IPv4 link-local addresses apart and turns agreed pairs into adapter addresses
 * and peer routes. One mutex guards the address list, which new draws are checked against, the
 * assignments by device name, and the single active local address. A pair is normally reserved
 * under its name, updated as its state changes, started and finally released. Calls on the host
 * object can block for seconds, so they run after the mutex is dropped or on a separate thread.
 * The first pair started fixes the local address, and Release does not clear it.
 */
#include "LinkLocalPool.h"

#include "HostNetwork.h"
#include "HostTraces.h"
#include "WorkerPool.h"

#include <openssl/rand.h>

namespace burrowd {

namespace {

constexpr int kDraws = 100;
constexpr int kAdapterPrefixLength = 16;

// The pool's host changes on the real host.
class RealLinkLocalHost : public LinkLocalHost
{
public:
    void SetAdapterAddress(uint32_t local, int prefixLength) override
    {
        SetAdapterIpv4Address(local, prefixLength);
    }
    void AddPeerRoute(uint32_t local, uint32_t peer) override { AddPeerHostRoute(local, peer); }
    void RemovePeerRoute(uint32_t local, uint32_t peer) override
    {
        RemovePeerHostRoute(local, peer);
    }
};

// Host-order netmask: 30 gives 0xffffffff >> 30 = 3, inverted to 0xfffffffc. The ends are handled
// apart because shifting a 32-bit value by 32 or by a negative count is undefined.
uint32_t Mask(int prefixLength)
{
    if (prefixLength <= 0)
        return 0;
    if (prefixLength >= 32)
        return 0xffffffffu;
    return ~(0xffffffffu >> prefixLength);
}

} // namespace

// The pool keeps a reference to the host, so the host is created first. Neither is freed, so the
// set-up thread's captured this stays valid.
LinkLocalPool &LinkLocalPool::Instance()
{
    static RealLinkLocalHost *host = new RealLinkLocalHost;
    static LinkLocalPool *pool = new LinkLocalPool(*host);
    return *pool;
}

LinkLocalPool::LinkLocalPool(LinkLocalHost &host, RandomBytes random)
    : host_(host), random_(std::move(random))
{
    if (!random_)
        random_ = [](uint8_t *bytes, int count) { RAND_bytes(bytes, count); };
}

uint32_t LinkLocalPool::Draw()
{
    // The remainder 0 to 253 plus 1 gives the third byte: bytes {255, 7} give 255 % 254 + 1 = 2,
    // so 169.254.2.7.
    uint8_t bytes[2];
    random_(bytes, 2);
    // 169.254.0.x and 169.254.255.x are reserved: the third byte runs from 1 to 254.
    const uint32_t third = 1u + bytes[0] % 254u;
    return kLinkLocalPrefix | (third << 8) | bytes[1];
}

// The caller must hold lock_. The mutex is not recursive, so AllocateAddress uses this rather than
// AddressListHolds.
bool LinkLocalPool::HoldsLocked(uint32_t address) const
{
    for (const Entry &entry : addresses_) {
        const uint32_t mask = Mask(entry.prefixLength);
        if ((address & mask) == (entry.address & mask))
            return true;
    }
    return false;
}

bool LinkLocalPool::AddressListHolds(uint32_t address)
{
    std::lock_guard<std::mutex> guard(lock_);
    return HoldsLocked(address);
}

uint32_t LinkLocalPool::AllocateAddress(const std::string &owner)
{
    // The check and the recording share one lock hold, so two callers cannot be given the same
    // address.
    std::lock_guard<std::mutex> guard(lock_);
    for (int draw = 0; draw < kDraws; ++draw) {
        const uint32_t address = Draw();
        if (!HoldsLocked(address)) {
            addresses_.push_back({address, 32, owner});
            return address;
        }
    }
    TraceWriteLarge(traces::kPoolDrawsExhausted, TraceThreadId(), owner, kDraws);
    return 0;
}

void LinkLocalPool::AddAddress(uint32_t address, int prefixLength, const std::string &owner)
{
    if (prefixLength < 0)
        prefixLength = 0;
    if (prefixLength > 32)
        prefixLength = 32;
    if ((address & 0xffff0000u) == kLinkLocalPrefix && prefixLength == 16) {
        TraceWriteLarge(traces::kPoolHostAddress, TraceThreadId(), Ipv4Text(address), prefixLength,
                        owner);
        prefixLength = 32;
    }
    std::lock_guard<std::mutex> guard(lock_);
    addresses_.push_back({address, prefixLength, owner});
}

void LinkLocalPool::RemoveByName(const std::string &owner)
{
    std::lock_guard<std::mutex> guard(lock_);
    // erase returns the entry after the removed one, so the iterator advances in either case and
    // all entries of the owner go.
    for (auto entry = addresses_.begin(); entry != addresses_.end();)
        entry = entry->owner == owner ? addresses_.erase(entry) : entry + 1;
}

bool LinkLocalPool::Reserve(const std::string &name, uint32_t local, uint32_t peer)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (assignments_.count(name)) {
        TraceWriteLarge(traces::kPoolReserveExists, TraceThreadId(), name);
        return false;
    }
    assignments_[name] = {local, peer, name, kAssignmentNone};
    return true;
}

void LinkLocalPool::Update(const LinkLocalAssignment &assignment)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = assignments_.find(assignment.name);
    // An update arriving after Release is dropped, so it cannot bring the assignment back.
    if (found != assignments_.end())
        found->second = assignment;
}

bool LinkLocalPool::FindAssignment(const std::string &name, LinkLocalAssignment &assignment)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = assignments_.find(name);
    if (found == assignments_.end())
        return false;
    assignment = found->second;
    return true;
}

void LinkLocalPool::AddPeerRoute(uint32_t local, uint32_t peer)
{
    TraceWriteLarge(traces::kPoolPeerRoute, TraceThreadId(), Ipv4Text(local), Ipv4Text(peer));
    host_.AddPeerRoute(local, peer);
}

bool LinkLocalPool::StartAssignment(uint32_t peer, uint32_t local)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (activeLocal_ == 0) {
            // Claimed before the thread runs, so a pair arriving meanwhile is compared with this
            // address instead of starting a second set-up.
            activeLocal_ = local;
            TraceWriteLarge(traces::kPoolAssignmentStarts, TraceThreadId(), Ipv4Text(local),
                            Ipv4Text(peer), kAdapterPrefixLength);
            // Setting the adapter's address may take seconds: a thread of its own.
            if (!StartThread([this, local, peer] {
                    SetThreadName("Link-local set-up");
                    // The address goes on first because the peer route uses it as its source.
                    host_.SetAdapterAddress(local, kAdapterPrefixLength);
                    AddPeerRoute(local, peer);
                })) {
                activeLocal_ = 0; // traced; a later assignment tries again
                return false;
            }
            return true;
        }
        if (activeLocal_ != local) {
            TraceWriteLarge(traces::kPoolAssignmentRefused, TraceThreadId(), Ipv4Text(activeLocal_),
                            Ipv4Text(local));
            return false;
        }
    }
    // Reached only when the address was already active; the route is added on the caller's thread,
    // which may block.
    AddPeerRoute(local, peer);
    return true;
}

void LinkLocalPool::Release(const std::string &name)
{
    uint32_t local = 0;
    uint32_t peer = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = assignments_.find(name);
        if (found == assignments_.end()) {
            TraceWriteLarge(traces::kPoolReleaseUnknown, TraceThreadId(), name);
            return;
        }
        // Both values are copied out before the erase, so the host call below needs neither the
        // entry nor the lock.
        local = activeLocal_;
        peer = found->second.peer;
        assignments_.erase(found);
    }
    TraceWriteLarge(traces::kPoolReleased, TraceThreadId(), name, Ipv4Text(peer));
    // The local address stays on the adapter for the next peer.
    host_.RemovePeerRoute(local, peer);
}

bool LinkLocalPool::IsAddressInUse(uint32_t address)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Looks at assignments in any state, including those only reserved, and not at the address
    // list. The map is keyed by name, so a peer address needs a full walk.
    for (const auto &[name, assignment] : assignments_)
        if (assignment.peer == address)
            return true;
    return false;
}

uint32_t LinkLocalPool::ActiveLocalAddress()
{
    std::lock_guard<std::mutex> guard(lock_);
    return activeLocal_;
}

} // namespace burrowd
