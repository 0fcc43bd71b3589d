#pragma once

// One allocation at a TURN relay (RFC 8656, over UDP): what a side needs when no direct
// check reaches its peer. The Allocate with the long-term credentials the cloud handed
// out (answered first with the relay's realm and nonce), its refreshes before the
// lifetime ends, the permissions for the peer's addresses (renewed while the path
// lives), Send indications toward the peer and the Data indications the relay brings
// back, and the release at the end. Messages are built, authenticated and checked with
// the STUN library of libnice (its sans-I/O part: agents, messages and the TURN usage);
// the client does no I/O and has no thread: its owner sends what it hands out and hands
// it every datagram from the relay, from one thread at a time.
//
// Requests are retransmitted (500 ms, doubling) until answered or given up after seven
// sends. A nonce the relay calls stale, or a new challenge, makes the request go again
// with the new nonce. The password is never logged.

#include "WanWire.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tetherkit::wan {

// A TURN relay and the credentials for it.
struct RelayServer
{
    std::string server; // "host:port" (UDP); empty: no relay
    std::string username;
    std::string password;
};

class TurnClient
{
public:
    using Clock = std::chrono::steady_clock;

    TurnClient(const Endpoint &server, std::string username, std::string password);
    ~TurnClient();
    TurnClient(const TurnClient &) = delete;
    TurnClient &operator=(const TurnClient &) = delete;

    const Endpoint &Server() const { return server_; }
    bool Allocated() const { return allocated_; }
    // The relayed address, once allocated.
    const Endpoint &Relayed() const { return relayed_; }

    // Starts the allocation: its first request is due at once.
    void Allocate(Clock::time_point now);
    // Permissions for the addresses of these peers (of the relayed address's family;
    // others are left out), renewed every four minutes from now on.
    void Permit(const std::vector<Endpoint> &peers, Clock::time_point now);

    // What to send to the relay now: first sends, retransmissions, refreshes and
    // renewals that came due.
    std::vector<Bytes> Due(Clock::time_point now);
    // When Due has something next; Clock::time_point::max() when nothing waits.
    Clock::time_point NextDue() const;

    // What a datagram from the relay meant.
    struct Event
    {
        enum class Kind
        {
            None,      // nothing for the owner (answered, retried, or not the relay's)
            Allocated, // Relayed() holds the address
            Failed,    // the allocation failed or was lost: reason
            Data       // a peer's datagram: peer, data, length (inside the datagram)
        } kind = Kind::None;
        std::string reason;
        Endpoint peer;
        const uint8_t *data = nullptr;
        size_t length = 0;
    };
    Event Receive(const uint8_t *datagram, size_t length, Clock::time_point now);
    // A request given up: the reason, once (empty when none).
    std::string TakeFailure();

    // A Send indication carrying data to the peer; empty when it does not fit a datagram
    // or the allocation is not there.
    Bytes SendIndication(const Endpoint &peer, const uint8_t *data, size_t length);
    // The Refresh of lifetime 0 that releases the allocation (sent once, not waited for).
    Bytes Release();

    // What a Send indication adds to the data it carries, at most.
    static constexpr size_t kIndicationOverhead = 20 + 4 + 20 + 4 + 3;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    const Endpoint server_;
    bool allocated_ = false;
    Endpoint relayed_;
};

} // namespace tetherkit::wan
