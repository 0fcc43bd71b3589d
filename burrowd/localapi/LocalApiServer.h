#pragma once

// The server of the local client API: a listener on [::1] whose socket address is
// published in the rendezvous file (LocalApiRendezvousPath), and the client loop that
// accepts and serves the connections. The loop polls every client and is woken when
// another thread queues output.
//
// Every local user may connect, but no user can crowd out the others: a user (the uid
// owning the client's end) holds at most kMaxClientsPerUser connections and all users
// together kMaxClients; newer ones are closed at once. A client that has begun a
// message must finish it within kMessageDeadline or is dropped.

#include "Socket.h"

#include <chrono>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>

namespace burrowd {

class Tetherkit;

class LocalApiServer : public LoopWaker
{
public:
    static constexpr size_t kMaxClientsPerUser = 32;
    static constexpr size_t kMaxClients = 512;
    static constexpr std::chrono::seconds kMessageDeadline{10};

    // The server (created on first use, never destroyed).
    static LocalApiServer &Instance();

    // Opens the listener and publishes its address; the listener, or -1 (traced).
    int PublishListener();
    // Publishes, tells tetherkit the API is ready and runs the client loop. Returns when
    // the loop ends or the listener cannot be set up. The sessions make their tetherkit
    // calls through tetherkit, which outlives the loop.
    void Serve(const Tetherkit &tetherkit);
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
    // Whether a client of this uid may be served; traces a refusal burst.
    bool Admit(uid_t uid);
    // Drops clients whose message is overdue; the time until the next one is, or -1.
    int DropOverdue(SocketSet &set);

    const Tetherkit *tetherkit_ = nullptr;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    sockaddr_in6 published_{};
    bool havePublished_ = false;
    std::chrono::steady_clock::time_point acceptResumes_{}; // loop thread only
    // Loop thread only: the clients' uids by handle, and the count per uid.
    std::map<int, uid_t> clientUids_;
    std::map<uid_t, size_t> perUser_;
    uint32_t refusedInBurst_ = 0;
};

} // namespace burrowd
