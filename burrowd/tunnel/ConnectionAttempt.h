#pragma once

// One attempt of a device instance to reach its phone: non-blocking TCP connects to
// every endpoint at once on a thread of the attempt's own, polled in 100 ms slices. Each
// endpoint that answers goes to the instance as a connected socket; when none is left to
// settle, the instance hears that the attempt is over and the attempt deletes itself.

#include "PeerEvents.h"
#include "PeerServices.h"

#include <mutex>
#include <vector>

namespace burrowd {

// What a connection attempt reports to its device, under the device's lock.
class ConnectionResults
{
public:
    virtual ~ConnectionResults() = default;
    // A TCP connection to an endpoint (the socket is the receiver's).
    virtual void OnSocketConnected(int socket) = 0;
    // The attempt is over: every endpoint connected or failed.
    virtual void OnAttemptFinished(bool firstAttempt) = 0;
};

class ConnectionAttempt
{
public:
    // deviceLock: the instance's lock, taken to hand over a socket and to finish. The
    // attempt's progress (road 1) goes to events.
    ConnectionAttempt(const Ipv6Address &peer, PeerEvents &events, std::recursive_mutex &deviceLock,
                      ConnectionResults &results, bool firstAttempt);
    ConnectionAttempt(const ConnectionAttempt &) = delete;
    ConnectionAttempt &operator=(const ConnectionAttempt &) = delete;

    void AddEndpoint(const PeerEndpoint &endpoint);
    // Starts the thread, which deletes the attempt when it ends; false when it cannot
    // run (the attempt is then the caller's to delete).
    bool Start();
    ~ConnectionAttempt();

private:
    void Run();
    // A non-blocking connect to the endpoint; -1 when it failed at once (reported).
    int StartConnect(const PeerEndpoint &endpoint);
    void Settle(int socket, short events);
    void Progress(uint32_t value2, uint32_t value3);

    const Ipv6Address peer_;
    PeerEvents &events_;
    std::mutex lock_;
    std::recursive_mutex &deviceLock_;
    ConnectionResults &results_;
    const bool firstAttempt_;
    std::vector<PeerEndpoint> endpoints_;
};

} // namespace burrowd
