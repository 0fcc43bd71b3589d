#pragma once

#include "Record.h"
#include "SipMessage.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cloudsim {

// The registrar's proxy: calls between registered user agents, each reached
// over the connection it registered on (its flow). An INVITE to an address of
// record forks to every registered contact; the first 2xx wins and goes back to
// the caller, the other branches are cancelled (or, when they answered too,
// acknowledged and ended). Without a 2xx the caller gets the best final answer,
// or 408 once the time-out passes. Requests inside a call follow its Call-ID
// between the two connections. Each INVITE's record entry gets its final answer.
// Runs on the registrar's server thread only.
class SipProxy
{
public:
    // A registered contact's URI and the connection its REGISTER came on.
    struct Flow
    {
        std::string uri;
        std::uint64_t connection = 0;
    };
    struct Hooks
    {
        std::function<std::vector<Flow>(const std::string &aor)> flows;
        // False when the connection is gone.
        std::function<bool(std::uint64_t connection, const std::string &text)> send;
    };

    // host: our address as it goes into Via and Record-Route ("127.0.0.1:5061").
    SipProxy(boost::asio::io_context &io, Record &record, std::string host, Hooks hooks);
    ~SipProxy();
    SipProxy(const SipProxy &) = delete;
    SipProxy &operator=(const SipProxy &) = delete;

    void setInviteTimeout(std::chrono::milliseconds timeout) { m_inviteTimeout = timeout; }

    // A request for someone else (INVITE, ACK, BYE, CANCEL, anything inside a
    // call): forwarded; the text to answer at once on the caller's connection
    // (possibly empty). The INVITE's entry gets a serial to be amended later.
    std::string request(const SipMessage &message, std::uint64_t connection, Record::Entry &entry);
    // A response: true when it answered a request we forwarded (it then went
    // on or was absorbed); false leaves it to the registrar.
    bool response(const SipMessage &message, std::uint64_t connection);

    // The user part and host of a SIP URI, its parameters dropped: the address
    // of record a request URI names ("sip:user@host").
    static std::string addressOfRecord(const std::string &uri);

private:
    struct Branch
    {
        std::string id;
        std::string uri;
        std::uint64_t connection = 0;
        unsigned status = 0; // final status, 0 while pending
    };
    struct Call
    {
        SipMessage invite;
        std::uint64_t caller = 0;
        std::uint64_t serial = 0;
        std::vector<Branch> branches;
        bool done = false; // a final answer went to the caller
        bool cancelled = false;
        unsigned bestStatus = 0;
        SipMessage best;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    struct Dialog
    {
        std::uint64_t caller = 0;
        std::uint64_t callee = 0;
    };

    std::string invite(const SipMessage &message, std::uint64_t connection, Record::Entry &entry);
    std::string cancel(const SipMessage &message, std::uint64_t connection);
    std::string inDialog(const SipMessage &message, std::uint64_t connection);
    void branchAnswer(const std::shared_ptr<Call> &call, std::size_t index,
                      const SipMessage &message);
    void finish(const std::shared_ptr<Call> &call, unsigned status, const std::string &text,
                const std::map<std::string, std::string> &notes);
    void cancelPending(const std::shared_ptr<Call> &call);
    void forget(const std::shared_ptr<Call> &call);
    // A request of ours on a branch of the call (CANCEL, ACK, BYE); remote:
    // the target URI, to: the To value (with the answer's tag for ACK and BYE).
    void sendOwn(const std::shared_ptr<Call> &call, const Branch &branch, const std::string &method,
                 const std::string &remote, const std::string &to, const std::string &branchId);
    std::string via(const std::string &branch) const;
    std::string newBranch() const;

    boost::asio::io_context &m_io;
    Record &m_record;
    std::string m_host;
    Hooks m_hooks;
    std::chrono::milliseconds m_inviteTimeout{180000};
    std::map<std::string, std::shared_ptr<Call>> m_calls; // by Call-ID
    std::map<std::string, std::pair<std::shared_ptr<Call>, std::size_t>> m_inviteBranches;
    std::map<std::string, std::uint64_t> m_otherBranches; // branch -> caller's connection
    std::map<std::string, Dialog> m_dialogs;              // by Call-ID
};

} // namespace cloudsim
