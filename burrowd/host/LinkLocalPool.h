#pragma once

// The book of IPv4 link-local addresses (169.254.0.0/16) of the tunnel: the address the
// adapter takes for the host side (one for the life of the process) and one per peer
// device, reached through a /32 route and a permanent neighbour entry. Addresses are
// drawn at random from 169.254.1.0 to 169.254.254.255 (RFC 3927 keeps the first and
// the last /24 back) and checked against the addresses the host and the peers already
// use. Device instances negotiate the pairs and drive the pool; the multiplexer reads
// them for the local clients.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace burrowd {

// The host changes the pool makes (the host network set-up, or a test's stand-in).
class LinkLocalHost
{
public:
    virtual ~LinkLocalHost() = default;
    virtual void SetAdapterAddress(uint32_t local, int prefixLength) = 0;
    virtual void AddPeerRoute(uint32_t local, uint32_t peer) = 0;
    virtual void RemovePeerRoute(uint32_t local, uint32_t peer) = 0;
};

enum AssignmentState : uint32_t
{
    kAssignmentNone = 0,
    kAssignmentRequested = 1, // asked of the device
    kAssignmentAccepted = 2
};

// Addresses in host order.
struct LinkLocalAssignment
{
    uint32_t local = 0;
    uint32_t peer = 0;
    std::string name; // the device's name
    uint32_t state = kAssignmentNone;
};

class LinkLocalPool
{
public:
    using RandomBytes = std::function<void(uint8_t *bytes, int count)>;

    // The process's pool (created on first use, thread-safe, never destroyed).
    static LinkLocalPool &Instance();

    // random: the generator of the draws (the cryptographic one when empty).
    explicit LinkLocalPool(LinkLocalHost &host, RandomBytes random = RandomBytes());

    // A free address recorded under the owner (prefix length 32), or 0 (traced) after
    // 100 draws that were all in use.
    uint32_t AllocateAddress(const std::string &owner);
    // Records an address; a link-local address given with prefix length 16 is recorded
    // with 32 (traced), so that it blocks only itself.
    void AddAddress(uint32_t address, int prefixLength, const std::string &owner);
    void RemoveByName(const std::string &owner);
    // Whether some address-list entry covers the address in its prefix length.
    bool AddressListHolds(uint32_t address);

    // A new assignment in state none; false (traced, nothing changed) when the name has
    // one already.
    bool Reserve(const std::string &name, uint32_t local, uint32_t peer);
    // Overwrites the assignment of the same name (nothing when there is none).
    void Update(const LinkLocalAssignment &assignment);
    bool FindAssignment(const std::string &name, LinkLocalAssignment &assignment);
    // Takes the pair into use: the first accepted local address goes on the adapter (on a
    // thread of its own) and stays; later pairs must share it and only add their peer
    // route. False when another local address is already active.
    bool StartAssignment(uint32_t peer, uint32_t local);
    // Removes the peer's route and the assignment (traced when there is none).
    void Release(const std::string &name);
    // Whether the address is the peer address of some assignment.
    bool IsAddressInUse(uint32_t address);
    uint32_t ActiveLocalAddress();

private:
    struct Entry
    {
        uint32_t address;
        int prefixLength;
        std::string owner;
    };
    bool HoldsLocked(uint32_t address) const;
    uint32_t Draw();
    void AddPeerRoute(uint32_t local, uint32_t peer);

    LinkLocalHost &host_;
    RandomBytes random_;
    std::mutex lock_;
    std::vector<Entry> addresses_;
    std::map<std::string, LinkLocalAssignment> assignments_;
    uint32_t activeLocal_ = 0;
};

constexpr uint32_t kLinkLocalPrefix = 0xa9fe0000; // 169.254.0.0, host order

} // namespace burrowd
