// What the SIP library leaves undone on its TLS connections, done from outside
// through OpenSSL's own hooks: the library checks a server's certificate only
// against the host it dialled, never matches an address against the
// certificate's IP entries, reports no failed check to the request waiting on
// it, and keeps a connection open for ever while a stranger's message stays
// unfinished.
//
// Every TLS context and connection the library makes on a thread adopted by a
// guard belongs to that guard (the stack runs the library on its own thread).
// For the connections we open, the guard checks the server's chain, dates and
// names itself: against the expected names when the stack has them, else
// against the host each request was sent to at that address; an address is
// matched only against the certificate's IP entries, a name only against its
// DNS entries. A refused server is reported at once, and so is the loss of a
// connection to a server (the library reconnects without a word). For
// connections others open to our listener, the guard closes the ones that got
// no answer within the stranger limit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zel {
namespace sip {

class tls_guard
{
public:
    struct settings
    {
        // Check the servers we connect to.
        bool verify_servers = true;
        // Names every server certificate may carry instead of the host dialled.
        std::vector<std::string> expected_names;
        // The port of the stack's listener: connections to it are the others'.
        unsigned listener_port = 0;
        // How long a connection someone opened to us may stay without an answer.
        std::chrono::milliseconds stranger_limit{10000};
    };

    // What the guard reports, on its thread, from inside the library: post
    // the work. peer: "ADDRESS:PORT" of the server.
    struct reports
    {
        // The server's certificate was refused, and why.
        std::function<void(const std::string &peer, const std::string &reason)> refused;
        // A connection to the server ended (closed by it, or failed).
        std::function<void(const std::string &peer)> lost;
    };

    tls_guard(settings values, reports to);
    ~tls_guard();
    tls_guard(const tls_guard &) = delete;
    tls_guard &operator=(const tls_guard &) = delete;

    // TLS contexts and connections made on the calling thread from now on are
    // this guard's, until release_thread().
    void adopt_thread();
    void release_thread();

    // A request goes to the host (its first hop's host) at the peer
    // ("ADDRESS:PORT"): the host is a name that peer's certificate may carry.
    // Thread of the guard.
    void expect(const std::string &peer, const std::string &host);

    // Closes the connections of strangers that got no answer within the limit.
    // Thread of the guard; call about once a second.
    void sweep();

    struct state;

private:
    std::shared_ptr<state> state_;
};

} // namespace sip
} // namespace zel
