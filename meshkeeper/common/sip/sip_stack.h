// Meshkeeper's layer over the SIP user agent library: one event loop on a thread
// of its own ("SIP_MANAGER", the library's too), jobs posted into it from any
// other thread, a single TLS transport whose servers are checked by certificate
// and name, and the stack's log (SIP messages included) routed into the program
// log with every authentication line masked.
#pragma once

#include <chrono>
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
    // Names a server's certificate may carry, one of them at least (an address
    // is looked for among the certificate's IP entries, a name among its DNS
    // entries); empty: the host each request goes to first.
    std::vector<std::string> server_names;
    // Local address and port of the TLS listener.
    std::string bind_host = "127.0.0.1";
    std::uint16_t port = 0;
    // Check the certificate chain of the servers we connect to. Off only for a
    // stack that answers and never connects out.
    bool verify_servers = true;
    // How long a request waits for its final answer before it fails with 408.
    unsigned transaction_timeout_ms = 32000;
    // How long stop() waits for the bindings to be removed at their registrars
    // and the calls to end before it gives up on them. The stop then ends
    // within a few seconds more, the stack's thread joined.
    unsigned shutdown_limit_ms = 5000;
    // How long a connection someone opened to our listener may stay without
    // anything to answer (a stranger's unfinished or unreadable request).
    unsigned stranger_limit_ms = 10000;
    // Request methods handed to the request handler instead of answered by the
    // stack (for example "REGISTER" for a registrar, "INVITE").
    std::vector<std::string> answered_methods;
    // The body types the stack takes, as its answer to OPTIONS lists them.
    std::vector<std::string> accepted_types = {"application/sdp"};
};

// The final answer to a request, or a local failure (status of 500 and above
// produced by the stack itself, for example 503 when no connection could be made).
struct sip_answer
{
    int status = 0;
    std::string phrase;
    // The stack failed the request itself, before any answer: its server's
    // certificate was refused, its host name did not resolve. phrase says why.
    bool local = false;
};

// One REGISTER binding: the account's address of record, where it registers,
// the route towards the registrar, the Contact exactly as it goes on the wire
// and the digest credentials the account answers a challenge with.
struct registration_request
{
    std::string address_of_record;
    std::string registrar;
    std::string route;
    std::string contact;
    unsigned expires = 300;
    bool outbound = true;
    std::string user;
    std::string password;
};

// A registration's outcome: the final answer, the expiry the registrar granted
// (0 for a removed binding) and the Service-Route entries of a 2xx.
struct registration_event
{
    sip_answer answer;
    bool unregistered = false;
    unsigned granted_expires = 0;
    std::vector<std::string> service_routes;
    // The 2xx lists "outbound" in its Require header.
    bool outbound_required = false;
    // Not an answer: the connection the registration was made over went. The
    // library registers again on a new one by itself; its answer follows.
    bool connection_lost = false;
};

// An incoming request of one of the answered methods, as the handler sees it,
// and the handler's reply (extra header lines separated by CR LF).
struct incoming_request
{
    std::string method;
    std::string text;
};
struct sip_reply
{
    int status = 200;
    std::string phrase = "OK";
    std::string headers;
};

// One call: an INVITE with an opaque body and its type, placed from an account's
// address towards a target through the account's route.
struct call_request
{
    std::string call_id; // empty: the library makes one
    std::string target;
    std::string from;
    std::string route;
    std::string contact;
    std::string content_type;
    std::string body;
    std::string user;
    std::string password;
};

// What happens to a call, on the stack thread. answered: the final answer to
// our INVITE (with the answer's body); confirmed: the 2xx and its ACK have
// passed; ended: the call is over (status: the final answer that ended it, or
// 200 for a BYE, 487 for a CANCEL, a local failure's status).
struct call_event
{
    enum kind
    {
        answered,
        confirmed,
        ended,
    };
    kind what = ended;
    sip_answer answer;
    std::string call_id;
    std::string content_type;
    std::string body;
};

// A new offer inside a call (a re-INVITE or an UPDATE with a body), as the
// offer handler sees it.
struct call_offer
{
    int call = 0;
    std::string call_id;
    std::string method;
    std::string content_type;
    std::string body;
};

// An INVITE that arrived outside any call, as the call handler sees it.
struct incoming_call
{
    std::string request_uri;
    std::string from;
    std::string to;
    std::string call_id;
    std::string content_type;
    std::string body;
    bool secure = false;
    // The stack's id of the call this one replaces (its Replaces header), 0
    // for none; that call ends with a BYE once this one is taken (2xx). An
    // INVITE whose Replaces names no call of ours gets 481 from the stack.
    int replaces = 0;
};
// The call handler's answer: a final status (2xx keeps the call, anything else
// refuses it) with an optional body, or status 0 for no answer: the call then
// rings until the caller cancels it or hang_up() declines it (603).
struct call_reply
{
    sip_answer answer{500, "Server Internal Error"};
    std::string content_type;
    std::string body;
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

    // Shuts the user agent down (open transactions end, within the settings'
    // limit), then stops and joins the stack thread. Never call from the stack
    // thread. Also run by the destructor.
    void stop();

    // Runs the job on the stack thread, after the jobs posted before it. Jobs
    // posted after stop() began are dropped.
    void post(std::function<void()> job);

    bool on_stack_thread() const;

    // One-shot timers of the stack thread, timed by Meshkeeper's clock (a test
    // clock included; the deadlines are looked at least once a second). Stack
    // thread only. start_timer answers the timer's id, never 0.
    int start_timer(std::chrono::milliseconds delay, std::function<void()> job);
    void cancel_timer(int timer);

    // Sends OPTIONS to the target URI and hands the final answer to done on the
    // stack thread. May be called from any thread.
    void send_options(const std::string &target, std::function<void(const sip_answer &)> done);

    // Registers the binding and keeps it refreshed; every final outcome (after a
    // digest challenge has been answered once) goes to on_event on the stack
    // thread. Returns the registration's id. Any thread. A first hop (the
    // route's first entry, else the registrar) named by host name is looked up
    // with the system's resolver and the request sent to its address, the
    // certificate still checked against the name; a name that does not resolve
    // is a failure with status 503. Calls and OPTIONS go the same way.
    int register_binding(const registration_request &request,
                         std::function<void(const registration_event &)> on_event);
    // Removes the binding at the registrar; the outcome goes to the same
    // on_event with unregistered set. Any thread.
    void unregister_binding(int id);
    // Sends the binding's REGISTER again now (a retry) and keeps refreshing it.
    void refresh_binding(int id);
    // Forgets the binding; no event follows. A binding the registrar holds is
    // removed there by the library on its way out.
    void drop_binding(int id);
    // The digest credentials the binding answers its next challenge with.
    void update_binding_credentials(int id, const std::string &user, const std::string &password);

    // Places a call; its events go to on_event on the stack thread, its id comes
    // back at once (never 0). Any thread.
    int place_call(const call_request &request, std::function<void(const call_event &)> on_event);
    // Ends a call: BYE once answered, CANCEL before (603 for an incoming call not
    // answered); nothing for a call that is over.
    // The call's ended event follows. Any thread.
    void hang_up(int call);
    // Answers an incoming call its handler left ringing (answer 0), once the
    // answer is known: 2xx keeps the call, anything else refuses it. Nothing
    // for a call that is over. Any thread.
    void answer_call(int call, const call_reply &reply);
    // Takes INVITEs that arrive outside a call: the handler answers each at once
    // (on the stack thread) and the events of the calls it keeps go to on_event.
    // Set before start().
    void set_call_handler(std::function<call_reply(int call, const incoming_call &)> handler,
                          std::function<void(int call, const call_event &)> on_event);

    // Answers new offers inside calls, at once on the stack thread: a 2xx with
    // the answer's body takes the offer, any other status refuses it (the call
    // goes on unless it is hung up). Without a handler an offer is refused with
    // 488. A re-INVITE without an offer gets the call's last body of ours as
    // the stack's offer, an UPDATE without one a plain 200. Set before start().
    void set_offer_handler(std::function<call_reply(const call_offer &)> handler);

    // Answers the requests of the answered methods; runs on the stack thread and
    // must reply at once. Set before start().
    void set_request_handler(std::function<sip_reply(const incoming_request &)> handler);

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
