#pragma once

// Which local users may send through a phone's tunnel: only those whose user context
// trusts the phone's certificate. Routing alone sends every user's packets for a
// phone's tunnel address (and its IPv4 link-local address, once assigned) into the
// adapter, so an nftables table of Burrowd's own
// ("inet burrowd") drops, on their way out of the adapter, the packets of sockets whose
// owner (meta skuid) is not one of them. The table names every peer the multiplexer
// knows and the uids that trust it, and is rebuilt whenever a peer, a trust or a user's
// uid changes. Packets without an owning socket (neighbour discovery, forwarded
// traffic) are not its matter; addresses of no known peer go on to the multiplexer,
// which lets only a trusting user's connection reach out to a new phone.

#include "TunnelAddress.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace burrowd {

class PeerFilter
{
public:
    // The uids whose contexts trust a peer.
    using TrustingUids = std::function<std::vector<uid_t>(const Ipv6Address &peer)>;

    static PeerFilter &Instance();

    // Switched on by the tunnel engine's start for its TAP device: until then nothing
    // is installed (tests of the engine's parts leave the host's tables alone).
    void Enable(const std::string &device, TrustingUids trusting);
    // Removes the table (the service's end).
    void Disable();
    // A peer the multiplexer knows from now on.
    void AddPeer(const Ipv6Address &peer);
    // The peer's IPv4 link-local address (host order; 0: none any more).
    void SetPeerIpv4(const Ipv6Address &peer, uint32_t ipv4);
    // Something the table depends on changed: it is rebuilt on the worker pool.
    void Refresh();

    // A peer as the table names it: its tunnel address and IPv4 address (0: none).
    struct Peer
    {
        Ipv6Address address;
        uint32_t ipv4 = 0;
    };
    // The nft commands that make the table for these peers and trusting uids.
    static std::string TableCommands(const std::string &device, const std::vector<Peer> &peers,
                                     const std::vector<std::pair<Peer, uid_t>> &allowed);

private:
    PeerFilter() = default;
    void Apply();

    std::mutex lock_;
    bool enabled_ = false;
    std::string device_;
    TrustingUids trusting_;
    std::map<Ipv6Address, uint32_t> peers_; // tunnel address -> IPv4 address
    bool queued_ = false;                   // a rebuild is posted
    bool running_ = false;                  // a rebuild runs
};

} // namespace burrowd
