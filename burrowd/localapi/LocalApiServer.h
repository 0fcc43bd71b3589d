#pragma once

// The server of the local client API: a listener on [::1] whose socket address is
// published in the rendezvous file (LocalApiRendezvousPath), and the client loop that
// accepts and serves the connections. The loop polls every client (no limit below the
// socket set's 1024 entries) and is woken when another thread queues output.

#include "Socket.h"

#include <chrono>
#include <netinet/in.h>
#include <string>

namespace burrowd {

class LocalApiServer : public LoopWaker
{
public:
    // The server (created on first use, never destroyed).
    static LocalApiServer &Instance();

    // Opens the listener and publishes its address; the listener, or -1 (traced).
    int PublishListener();
    // Publishes, tells tetherkit the API is ready and runs the client loop. Returns when
    // the loop ends or the listener cannot be set up.
    void Serve();
    void Wake() override;

    // Writes the 28-byte rendezvous file: only Burrowd's user may write it or its folder,
    // everyone may read it, and it is replaced at once.
    static bool WriteRendezvous(const sockaddr_in6 &address);
    // Removes the file when it still names this address (at the end of the process).
    static void RemoveRendezvous(const sockaddr_in6 &address);

private:
    LocalApiServer();
    static void RemoveAtExit();
    void ClientLoop(SocketSet &set, int listener);
    void AcceptClients(SocketSet &set, int listener);
    void Drop(SocketSet &set, size_t index);

    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    sockaddr_in6 published_{};
    bool havePublished_ = false;
    std::chrono::steady_clock::time_point acceptResumes_{}; // loop thread only
};

} // namespace burrowd
