/*
 * Builds the nftables rules that decide which local uids may send to known peers through the
 * tunnel device, and loads them through libnftables. Enable, AddPeer and SetPeerIpv4 change the
 * shared state under lock_ and then call Refresh, which posts an Apply to the worker pool unless
 * one is waiting or running. Apply copies the state, collects the trusting uids and passes the
 * text from TableCommands to RunNft. A change made during a rebuild sends Apply round once more.
 * Before Enable, peers are only remembered.
 */
#include "PeerFilter.h"

#include "HostTraces.h"
#include "WorkerPool.h"

#include <nftables/libnftables.h>

#include <cstdio>
#include <string>

namespace burrowd {

namespace {

constexpr const char *kTable = "inet burrowd";

// Runs nft commands as one transaction; false (traced with nft's words) on failure.
bool RunNft(const std::string &commands)
{
    nft_ctx *context = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context) {
        TraceWriteLarge(traces::kPeerFilterFailed, TraceThreadId(), "no nft context");
        return false;
    }
    // Without these buffers libnftables writes to the process's stdout and stderr.
    nft_ctx_buffer_output(context);
    nft_ctx_buffer_error(context);
    const bool ok = nft_run_cmd_from_buffer(context, commands.c_str()) == 0;
    if (!ok) {
        // The text belongs to the context, so it is traced before the context is freed.
        const char *error = nft_ctx_get_error_buffer(context);
        TraceWriteLarge(traces::kPeerFilterFailed, TraceThreadId(), error ? error : "");
    }
    nft_ctx_free(context);
    return ok;
}

} // namespace

PeerFilter &PeerFilter::Instance()
{
    static PeerFilter *filter = new PeerFilter;
    return *filter;
}

std::string PeerFilter::TableCommands(const std::string &device, const std::vector<Peer> &peers,
                                      const std::vector<std::pair<Peer, uid_t>> &allowed)
{
    // Made anew each time in one transaction: "add" keeps what exists, "flush" empties
    // it, so no packet sees a half-built table.
    const std::string table = kTable;
    std::string commands = "add table " + table + "\nflush table " + table + "\nadd chain " +
                           table + " out { type filter hook output priority 0; policy accept; }\n";
    commands += "add set " + table + " peers { type ipv6_addr; }\n";
    // An element pairs an address with a uid: if uid 1000 trusts fd00::1, the set holds "fd00::1 .
    // 1000".
    commands += "add set " + table + " allowed { typeof ip6 daddr . meta skuid; }\n";
    commands += "add set " + table + " peers4 { type ipv4_addr; }\n";
    commands += "add set " + table + " allowed4 { typeof ip daddr . meta skuid; }\n";
    for (const Peer &peer : peers) {
        commands += "add element " + table + " peers { " + Ipv6Text(peer.address.data()) + " }\n";
        if (peer.ipv4)
            commands += "add element " + table + " peers4 { " + Ipv4Text(peer.ipv4) + " }\n";
    }
    for (const auto &[peer, uid] : allowed) {
        const std::string user = std::to_string(uid);
        commands += "add element " + table + " allowed { " + Ipv6Text(peer.address.data()) + " . " +
                    user + " }\n";
        if (peer.ipv4)
            commands += "add element " + table + " allowed4 { " + Ipv4Text(peer.ipv4) + " . " +
                        user + " }\n";
    }
    const std::string out = "add rule " + table + " out oifname \"" + device + "\" ";
    // The accepts must precede the drops, because a trusted peer's address is in the peers set
    // too. A uid with no pair for that peer falls through to the drop, while an address in no set
    // reaches the chain's accept policy.
    commands += out + "ip6 daddr . meta skuid @allowed accept\n";
    commands += out + "ip daddr . meta skuid @allowed4 accept\n";
    // meta skuid matches only packets of a socket with an owner.
    commands += out + "ip6 daddr @peers meta skuid >= 0 drop\n";
    commands += out + "ip daddr @peers4 meta skuid >= 0 drop\n";
    return commands;
}

void PeerFilter::Enable(const std::string &device, TrustingUids trusting)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        enabled_ = true;
        device_ = device;
        // An empty function becomes one that names no uid, so Apply can call it unchecked.
        trusting_ = trusting ? std::move(trusting)
                             : [](const Ipv6Address &) { return std::vector<uid_t>(); };
    }
    Refresh();
}

void PeerFilter::Disable()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!enabled_)
            return;
        enabled_ = false;
    }
    // The add lets the delete succeed even when the table was never loaded.
    RunNft(std::string("add table ") + kTable + "\ndelete table " + kTable + "\n");
}

void PeerFilter::AddPeer(const Ipv6Address &peer)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A known peer keeps its stored IPv4 address and causes no rebuild.
        if (!peers_.emplace(peer, 0).second)
            return;
    }
    Refresh();
}

void PeerFilter::SetPeerIpv4(const Ipv6Address &peer, uint32_t ipv4)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        uint32_t &stored = peers_[peer];
        if (stored == ipv4)
            return;
        stored = ipv4;
    }
    Refresh();
}

void PeerFilter::Refresh()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // If queued_ is set, an Apply that has yet to copy the state will pick up this change as
        // well.
        if (!enabled_ || queued_)
            return;
        queued_ = true;
        if (running_)
            return; // the running rebuild goes once more
    }
    PostWorkItem([this] { Apply(); });
}

void PeerFilter::Apply()
{
    for (;;) {
        std::string device;
        std::vector<Peer> peers;
        TrustingUids trusting;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // running_ falls under the same lock that finds queued_ false, so a concurrent Refresh
            // is either served by this loop or sees running_ false and posts a new item.
            if (!queued_ || !enabled_) {
                queued_ = false;
                running_ = false;
                return;
            }
            queued_ = false;
            running_ = true;
            device = device_;
            for (const auto &[address, ipv4] : peers_)
                peers.push_back({address, ipv4});
            trusting = trusting_;
        }
        std::vector<std::pair<Peer, uid_t>> allowed;
        // The callback runs without lock_, so it can call back into the filter without a deadlock.
        for (const Peer &peer : peers)
            for (uid_t uid : trusting(peer.address))
                allowed.emplace_back(peer, uid);
        if (RunNft(TableCommands(device, peers, allowed)))
            TraceWrite(traces::kPeerFilterApplied, TraceThreadId(),
                       static_cast<uint32_t>(peers.size()), static_cast<uint32_t>(allowed.size()));
    }
}

} // namespace burrowd
