// Meshkeeper's layer over the SIP user agent library: one event loop on a thread
// of its own ("SIP_MANAGER"), jobs posted into it from any other thread, a single
// TLS transport whose servers are checked by certificate and host name, and the
// stack's log (SIP messages included) routed into the program log with every
// authentication line masked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace sip {

struct sip_stack_settings
{
    // Folder holding "cafile.pem" (the authorities servers are checked against)
    // and, for a stack that accepts connections, "agent.pem" (its key and certificate).
    std::string certificate_folder;
    // Host names a server's certificate must carry; empty checks only the chain.
    std::vector<std::string> server_names;
    // Local address and port of the TLS listener.
    std::string bind_host = "127.0.0.1";
    std::uint16_t port = 0;
    // Check the certificate chain of the servers we connect to. Off only for a
    // stack that answers and never connects out.
    bool verify_servers = true;
    // How long a request waits for its final answer before it fails with 408.
    unsigned transaction_timeout_ms = 32000;
};

// The final answer to a request, or a local failure (status of 500 and above
// produced by the stack itself, for example 503 when no connection could be made).
struct sip_answer
{
    int status = 0;
    std::string phrase;
};

class sip_stack
{
public:
    sip_stack();
    ~sip_stack();

    sip_stack(const sip_stack &) = delete;
    sip_stack &operator=(const sip_stack &) = delete;

    // Starts the stack's thread and creates the user agent with its TLS transport.
    // Waits for the stack thread to report; false with a reason when the stack
    // could not be made (the thread is then gone again). Call once.
    bool start(const sip_stack_settings &settings, std::string &error);

    // Shuts the user agent down (open transactions end), then stops and joins the
    // stack thread. Never call from the stack thread. Also run by the destructor.
    void stop();

    // Runs the job on the stack thread, after the jobs posted before it. Jobs
    // posted after stop() began are dropped.
    void post(std::function<void()> job);

    bool on_stack_thread() const;

    // Sends OPTIONS to the target URI and hands the final answer to done on the
    // stack thread. May be called from any thread.
    void send_options(const std::string &target, std::function<void(const sip_answer &)> done);

private:
    struct state;
    std::unique_ptr<state> state_;
};

// Replaces every authentication header line of a SIP message text (the WWW-,
// Proxy-Authenticate and -Authorization headers) by "[----------]", keeping the
// line's indentation. Lines are separated by LF or CR LF; separators are kept.
std::string mask_authentication_lines(const std::string &text);

} // namespace sip
} // namespace zel
