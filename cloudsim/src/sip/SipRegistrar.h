#pragma once

#include "AccountStore.h"
#include "Certificates.h"
#include "Record.h"
#include "Router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cloudsim {

// One parsed SIP message: start line, header lines (folded lines joined,
// compact names made long) and body.
struct SipMessage
{
    std::string startLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string method() const;     // of a request; empty for a response
    std::string requestUri() const; // of a request
    // The first value of a header (any letter case), empty when absent.
    std::string header(const std::string &name) const;
    std::vector<std::string> all(const std::string &name) const;
};

// Splits one message off the front of buffer: true with the message when a whole
// one is there (consumed), false when more bytes are needed. A message whose
// head or body is larger than the bounds, or that does not parse, sets bad.
bool takeSipMessage(std::string &buffer, SipMessage &message, bool &bad);

// The SIP registrar and outbound proxy over TLS: REGISTER with Digest, the user
// being an account's e-mail address and the password the secret of a live
// "urn:vexid:v1:vvoip" token the account service issued; OPTIONS answered; every
// request recorded (service "sip"). Tests script its answers and Service-Route.
class SipRegistrar
{
public:
    struct Settings
    {
        std::string address = "127.0.0.1";
        unsigned short port = 0;
        std::string realm = "sip.cloudsim.test";
        phonesim::KeyPair identity;
        unsigned maxExpires = 7200;
    };

    // A scripted answer to the next REGISTER requests: a status (with its
    // phrase), or the connection closed without an answer.
    struct ScriptedAnswer
    {
        unsigned status = 0;
        bool drop = false;
        unsigned count = 1;
    };

    SipRegistrar(AccountStore &accounts, Record &record, Settings settings);
    ~SipRegistrar();
    SipRegistrar(const SipRegistrar &) = delete;
    SipRegistrar &operator=(const SipRegistrar &) = delete;

    bool listen(std::string &error);
    unsigned short port() const { return m_port; }
    // Serves on a thread of its own.
    void start();

    // {"answers": [{"status": 503, "count": 2}, {"drop": true}], "service_routes":
    // ["<sip:...;lr>", ...], "outbound": false, "invite_status": 403, "options_to":
    // "sip:aor"}: answers are queued, the others replace what was set; an OPTIONS
    // goes to the binding of "options_to". False with a reason for a text that is none of
    // these.
    bool script(const std::string &json, std::string &error);
    void resetScript();
    // The bindings as JSON: [{"aor", "contact", "expires", "connection"}].
    std::string bindingsJson() const;

    static constexpr const char *appliesTo = "urn:vexid:v1:vvoip";

private:
    class Connection;
    friend class Connection;

    void accept();
    // The answer to one request (empty for none); drop: close the connection instead.
    std::string answer(const SipMessage &request, std::uint64_t connection, Record::Entry &entry,
                       bool &drop);
    std::string answerRegister(const SipMessage &request, std::uint64_t connection,
                               Record::Entry &entry);
    bool takeScripted(ScriptedAnswer &answer);
    // An OPTIONS to the latest binding of the address of record, on its
    // connection; its answer is recorded as method "ANSWER".
    void sendOptions(const std::string &aor);
    std::string newNonce();

    AccountStore &m_accounts;
    Record &m_record;
    Settings m_settings;
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls;
    boost::asio::ip::tcp::acceptor m_acceptor;
    unsigned short m_port = 0;
    std::uint64_t m_nextConnection = 1;
    std::vector<std::weak_ptr<Connection>> m_connections; // the server thread's

    mutable std::mutex m_mutex;
    std::deque<ScriptedAnswer> m_answers;
    std::vector<std::string> m_serviceRoutes;
    bool m_outbound = true;
    unsigned m_inviteStatus = 501; // the final answer to every INVITE
    std::set<std::string> m_nonces;
    std::deque<std::string> m_nonceOrder;
    struct Binding
    {
        std::string contact;
        unsigned expires = 0;
        std::uint64_t connection = 0;
    };
    std::map<std::string, std::vector<Binding>> m_bindings; // by address of record
};

// "/cloudsim/sip": GET answers the bindings, POST takes a script
// (SipRegistrar::script), DELETE resets the script.
class SipControlEndpoint : public phonesim::Endpoint
{
public:
    explicit SipControlEndpoint(SipRegistrar &registrar) : m_registrar(registrar) {}
    void handle(phonesim::Exchange &exchange) override;

private:
    SipRegistrar &m_registrar;
};

} // namespace cloudsim
