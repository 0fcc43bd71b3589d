#pragma once

// UDP paths to peers, each on a socket of its own: a path gathers its candidates (the
// host address toward the STUN server, the reflexive address that server saw and, given
// a TURN relay, the address the relay allocated for it), checks the peer's candidates
// once the peer's description is known, and carries data on the candidate that
// answered. Checks go straight from the socket and, with an allocation, through the
// relay too (the relay is permitted the peer's addresses); pairs with a relayed end are
// checked only after relayCheckDelay, so that a direct pair that works is found first.
// An answer that came through the relay keeps the path on it. Checks and data are bound
// to the path's token and, once chosen, to the peer's address: anything else is
// dropped, and logged once per path and reason.
//
// One thread serves every path, its relay's refreshes and permissions included. Events
// run on it, one at a time and outside the engine's lock; once Close returns, no event
// of that path starts any more.

#include "TurnClient.h"
#include "WanWire.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tetherkit::wan {

class PathEngine
{
public:
    struct Events
    {
        // relayed: the chosen pair goes through a relay (ours, or the peer's candidate).
        std::function<void(uint64_t path, const Endpoint &peer, bool relayed)> connected;
        std::function<void(uint64_t path, const std::string &reason)> failed;
        std::function<void(uint64_t path, const uint8_t *data, size_t length)> data;
        std::function<void(const std::string &line)> log;
    };

    struct Settings
    {
        std::chrono::milliseconds checkDeadline{5000};
        std::chrono::milliseconds checkInterval{100};
        std::chrono::milliseconds stunDeadline{1500};
        // How long Close waits for an event of the path running on another thread
        // before it logs that it still waits.
        std::chrono::milliseconds closeWait{5000};
        std::chrono::milliseconds relayDeadline{3000};
        std::chrono::milliseconds relayCheckDelay{500};
    };

    explicit PathEngine(Events events);
    PathEngine(Events events, Settings settings);
    ~PathEngine();
    PathEngine(const PathEngine &) = delete;
    PathEngine &operator=(const PathEngine &) = delete;

    // Opens a path and gathers its description, asking the STUN server ("host:port",
    // "[v6]:port", or empty for none) and the relay (none when its server is empty) on
    // the calling thread, within stunDeadline and relayDeadline. A relay that cannot be
    // reached or refuses leaves the path without a relayed candidate (logged). 0 with
    // the reason on failure.
    uint64_t Open(const std::string &stunServer, Description &local, std::string &error);
    uint64_t Open(const std::string &stunServer, const RelayServer &relay, Description &local,
                  std::string &error);
    // Starts the checks toward the peer's description. False for an unknown path.
    bool Start(uint64_t path, const Description &remote);
    // Sends one datagram of data to the chosen peer. False when the path has none.
    bool Send(uint64_t path, const uint8_t *data, size_t length);
    // Ends the path; waits for an event of it that is running on another thread
    // (the caller may free what the event uses once this returns): one still
    // running after closeWait (one that waits for the closer, say) is logged.
    void Close(uint64_t path);

    // Runs the path's data event once with no bytes, on the engine's thread, so that
    // its user can hand on data it held back, in order with what comes next.
    void Nudge(uint64_t path);

    // The port a path's socket is bound to (0 for an unknown path), for tests.
    uint16_t LocalPort(uint64_t path) const;

private:
    struct Path;
    struct Pending;

    void Run();
    void Wake();
    void Gather(Path &path, const Endpoint *stun, TurnClient *turn, Description &local);
    void Receive(Path &path, std::vector<Pending> &events);
    void Handle(Path &path, const uint8_t *data, size_t length, const Endpoint &sender,
                bool relayed, std::vector<Pending> &events);
    void Log(Path &path, const std::string &reason, const std::string &detail);
    bool SendTo(const Path &path, const Endpoint &to, const Bytes &bytes);
    // Straight from the socket, or through the path's relay.
    bool SendVia(Path &path, const Endpoint &to, const Bytes &bytes, bool relayed);

    Events events_;
    const Settings settings_;
    mutable std::mutex lock_;
    std::condition_variable delivered_;
    std::map<uint64_t, std::unique_ptr<Path>> paths_;
    std::vector<int> closing_;    // sockets the engine thread closes
    std::vector<Pending> queued_; // events made outside the engine thread
    uint64_t nextPath_ = 1;
    uint64_t delivering_ = 0; // the path whose event runs now
    bool stop_ = false;
    int wake_ = -1;
    std::thread thread_;
};

// "host:port" or "[address]:port" to an endpoint, resolving a name; false when the
// text or the look-up fails.
bool ResolveServer(const std::string &server, Endpoint &out);

} // namespace tetherkit::wan
