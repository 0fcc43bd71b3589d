#pragma once

#include "AccountStore.h"
#include "Certificates.h"
#include "Record.h"
#include "Router.h"
#include "SipMessage.h"
#include "SipProxy.h"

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

// The SIP registrar and outbound proxy over TLS: REGISTER with Digest, the user
// being an account's e-mail address and the password the secret of a live
// "urn:vexid:v1:vvoip" token the account service issued; OPTIONS answered;
// calls routed between the registered flows (SipProxy); every request recorded
// (service "sip"). Tests script its answers and Service-Route.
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
    // "sip:aor", "invite_timeout_ms": 2000}: answers are queued, the others replace
    // what was set; an OPTIONS goes to the binding of "options_to"; "phones":
    // {"PIN": "secret"} lets phones register under their pins (kept by a reset). An
    // "invite_status" refuses every INVITE (0: route them again); a routed INVITE
    // without final answer ends with 408 after "invite_timeout_ms". False with a
    // reason for a text that is none of these.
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
    // Sends on the connection with that id; false when it is gone. Server thread.
    bool sendOn(std::uint64_t connection, const std::string &text);
    std::vector<SipProxy::Flow> flowsOf(const std::string &aor) const;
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
    unsigned m_inviteStatus = 0;       // the final answer to every INVITE; 0: routed
    std::unique_ptr<SipProxy> m_proxy; // the server thread's
    std::map<std::string, std::string> m_phoneSecrets; // by pin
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
