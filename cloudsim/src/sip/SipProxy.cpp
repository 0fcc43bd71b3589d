/*
 * Carries calls between connections. An INVITE that starts a call forks to every flow the hooks
 * give for its address, one answer is chosen for the caller, and later requests pass between the
 * two ends of the dialog. A request yields the text to answer at once, or nothing when the answer
 * comes later or not at all; a response is matched by the branch of its topmost Via. A call stays
 * known until all its branches have a final status, even after the caller has its answer, while an
 * answered call's dialog lasts until a BYE.
 */
#include "SipProxy.h"

#include "Crypto.h"
#include "Log.h"

#include <algorithm>

namespace cloudsim {

namespace {

// The URI inside angle brackets, or the value up to its parameters.
std::string uriOf(const std::string &value)
{
    // Brackets decide which parameters belong to the URI: "<sip:a@b;x=1>;expires=60" gives
    // "sip:a@b;x=1", but the bare "sip:a@b;x=1" gives "sip:a@b".
    const auto open = value.find('<');
    if (open != std::string::npos)
        return value.substr(open + 1, value.find('>', open) - open - 1);
    return value.substr(0, value.find(';'));
}

std::string cseqNumber(const SipMessage &message)
{
    const std::string cseq = trim(message.header("CSeq"));
    return cseq.substr(0, cseq.find(' '));
}

std::string cseqMethod(const SipMessage &message)
{
    const std::string cseq = trim(message.header("CSeq"));
    const auto space = cseq.find(' ');
    return space == std::string::npos ? std::string() : trim(cseq.substr(space + 1));
}

// Drops the topmost Via value (ours) from a message.
void popVia(SipMessage &message)
{
    for (auto it = message.headers.begin(); it != message.headers.end(); ++it)
        if (lower(it->first) == "via") {
            // One header line may hold several Via values, so only its first is taken off: "A, B"
            // becomes "B", and the line goes when nothing else is in it.
            auto values = splitList(it->second);
            if (values.size() <= 1)
                message.headers.erase(it);
            else {
                values.erase(values.begin());
                std::string rest;
                for (const auto &value : values)
                    rest += (rest.empty() ? "" : ", ") + value;
                it->second = rest;
            }
            return;
        }
}

std::string topBranch(const SipMessage &message)
{
    const auto vias = message.all("Via");
    if (vias.empty())
        return std::string();
    const auto values = splitList(vias.front());
    return values.empty() ? std::string() : headerParameter(values.front(), "branch");
}

// A better final answer of a fork: any 6xx, otherwise the lowest.
bool better(unsigned status, unsigned than)
{
    // A status of 0 stands for no answer yet, which anything beats. After 486, a 404 is better
    // because it is lower, and a 603 is better because it is a 6xx; no later 4xx can displace that
    // 603.
    if (than == 0)
        return true;
    if ((status >= 600) != (than >= 600))
        return status >= 600;
    return status < than;
}

} // namespace

SipProxy::SipProxy(boost::asio::io_context &io, Record &record, std::string host, Hooks hooks)
    : m_io(io), m_record(record), m_host(std::move(host)), m_hooks(std::move(hooks))
{
}

SipProxy::~SipProxy() = default;

std::string SipProxy::addressOfRecord(const std::string &uri)
{
    std::string plain = uriOf(uri);
    // Parameters are cut off so that differing forms of one address give the same key:
    // "<sip:bob@x;transport=tls>" becomes "sip:bob@x".
    return plain.substr(0, plain.find_first_of(";?"));
}

std::string SipProxy::via(const std::string &branch) const
{
    return "SIP/2.0/TLS " + m_host + ";branch=" + branch;
}

std::string SipProxy::newBranch() const
{
    // "z9hG4bK" is the prefix the SIP standard requires of a branch; the random part keeps the ids
    // apart, as they are the keys of the branch maps.
    return "z9hG4bKcs" + randomText(16);
}

std::string SipProxy::request(const SipMessage &message, std::uint64_t connection,
                              Record::Entry &entry)
{
    const std::string method = message.method();
    // A To tag means the dialog exists already, so an INVITE with one changes a running call and
    // must go to its other end instead of forking.
    const bool inCall = lower(message.header("To")).find(";tag=") != std::string::npos;
    std::string answer;
    if (method == "CANCEL")
        answer = cancel(message, connection);
    else if (method == "INVITE" && !inCall)
        answer = invite(message, connection, entry);
    else
        answer = inDialog(message, connection);
    // The answer's start line is parsed back to note its status; with an empty answer the entry's
    // status is left alone.
    if (!answer.empty())
        entry.status = SipMessage{answer.substr(0, answer.find("\r\n")), {}, {}}.status();
    return answer;
}

std::string SipProxy::invite(const SipMessage &message, std::uint64_t connection,
                             Record::Entry &entry)
{
    const std::string callId = message.header("Call-ID");
    if (m_calls.count(callId) != 0)
        return std::string(); // a repeated INVITE: its call goes on
    const std::string aor = addressOfRecord(message.requestUri());
    entry.notes["aor"] = aor;
    const auto flows = m_hooks.flows(aor);
    if (flows.empty())
        return sipResponse(message, 480, {});

    auto call = std::make_shared<Call>();
    call->invite = message;
    call->caller = connection;
    // The call and its record entry share this serial, so that finish can amend the entry when the
    // outcome is known.
    call->serial = entry.serial = m_record.newSerial();
    m_calls[callId] = call;
    const std::string recordRoute = "<sip:" + m_host + ";transport=tls;lr>";
    for (const Flow &flow : flows) {
        Branch branch;
        branch.id = newBranch();
        branch.uri = flow.uri;
        branch.connection = flow.connection;
        // The index stays valid because branches are added only in this loop and never removed
        // from the call.
        m_inviteBranches[branch.id] = {call, call->branches.size()};
        call->branches.push_back(branch);
    }
    entry.notes["forks"] = std::to_string(call->branches.size());
    for (std::size_t i = 0; i < call->branches.size(); ++i) {
        Branch &branch = call->branches[i];
        SipMessage forwarded = message;
        forwarded.startLine = "INVITE " + branch.uri + " SIP/2.0";
        // Our Via must be the topmost one, as the answer is matched by it and popVia removes it
        // again. Record-Route keeps later requests of the dialog coming through here.
        forwarded.headers.insert(forwarded.headers.begin(), {"Via", via(branch.id)});
        forwarded.headers.insert(forwarded.headers.begin() + 1, {"Record-Route", recordRoute});
        for (auto &header : forwarded.headers)
            if (lower(header.first) == "max-forwards")
                header.second = std::to_string(
                    std::max(0L, std::strtol(header.second.c_str(), nullptr, 10) - 1));
        // A failed send counts as a final status, so the call does not wait for this branch and
        // cancelPending passes it over.
        if (!m_hooks.send(branch.connection, forwarded.text()))
            branch.status = 480;
    }
    call->timer = std::make_unique<boost::asio::steady_timer>(m_io, m_inviteTimeout);
    // The call owns the timer, so a strong pointer in its handler would keep the call alive for as
    // long as the wait is pending.
    std::weak_ptr<Call> weak = call;
    call->timer->async_wait([this, weak](const boost::system::error_code &error) {
        const auto timedOut = weak.lock();
        if (error || !timedOut || timedOut->done)
            return;
        phonesim::logLine("sip: no final answer in time; the call ends with 408");
        // The call is not forgotten here: the cancelled branches still owe their final answers,
        // and branchAnswer must find the call to acknowledge them.
        cancelPending(timedOut);
        finish(timedOut, 408, sipResponse(timedOut->invite, 408, {}), {});
    });
    const bool allGone = std::all_of(call->branches.begin(), call->branches.end(),
                                     [](const Branch &branch) { return branch.status != 0; });
    if (allGone) {
        // finish sends the 480 to the caller itself, so an empty text is returned to avoid a
        // second answer.
        finish(call, 480, sipResponse(message, 480, {}), {});
        forget(call);
        return std::string();
    }
    return sipResponse(message, 100, {});
}

std::string SipProxy::cancel(const SipMessage &message, std::uint64_t connection)
{
    const auto found = m_calls.find(message.header("Call-ID"));
    // Only the connection that sent the INVITE may cancel it; any other is told that there is no
    // such call.
    if (found == m_calls.end() || found->second->caller != connection)
        return sipResponse(message, 481, {});
    const auto call = found->second;
    if (!call->done) {
        call->cancelled = true;
        cancelPending(call);
    }
    // This 200 answers the CANCEL alone. The INVITE gets its own final answer once the branches
    // have given theirs.
    return sipResponse(message, 200, {});
}

std::string SipProxy::inDialog(const SipMessage &message, std::uint64_t connection)
{
    const std::string method = message.method();
    const std::string callId = message.header("Call-ID");
    const auto dialog = m_dialogs.find(callId);
    if (dialog == m_dialogs.end() ||
        (dialog->second.caller != connection && dialog->second.callee != connection)) {
        // The ACK of a refusal we passed on ends here.
        if (method == "ACK")
            return std::string();
        return sipResponse(message, 481, {});
    }
    // Sides are told apart by connection, so the request goes to whichever end did not send it.
    // The value is copied out because a BYE erases the dialog before the send below.
    const std::uint64_t other =
        dialog->second.caller == connection ? dialog->second.callee : dialog->second.caller;
    SipMessage forwarded = message;
    // Our own entry of the route set is used up here.
    for (auto it = forwarded.headers.begin(); it != forwarded.headers.end();)
        it = lower(it->first) == "route" && it->second.find(m_host) != std::string::npos
                 ? forwarded.headers.erase(it)
                 : std::next(it);
    const std::string branch = newBranch();
    forwarded.headers.insert(forwarded.headers.begin(), {"Via", via(branch)});
    // An ACK has no response, so an entry for its branch would never be removed.
    if (method != "ACK")
        m_otherBranches[branch] = connection;
    if (method == "BYE")
        m_dialogs.erase(dialog);
    if (!m_hooks.send(other, forwarded.text())) {
        m_otherBranches.erase(branch);
        return method == "ACK" ? std::string() : sipResponse(message, 480, {});
    }
    return std::string();
}

bool SipProxy::response(const SipMessage &message, std::uint64_t connection)
{
    const std::string branch = topBranch(message);
    if (branch.empty())
        return false;
    const auto other = m_otherBranches.find(branch);
    if (other != m_otherBranches.end()) {
        const std::uint64_t caller = other->second;
        // Provisional answers leave the entry in place for the final one still to come. The caller
        // was copied out above because erasing invalidates the iterator.
        if (message.status() >= 200)
            m_otherBranches.erase(other);
        if (caller == 0)
            return true; // the answer to a request of our own
        SipMessage upstream = message;
        popVia(upstream);
        m_hooks.send(caller, upstream.text());
        return true;
    }
    const auto found = m_inviteBranches.find(branch);
    if (found == m_inviteBranches.end())
        return false;
    // Answers to our CANCEL carry the INVITE's branch.
    if (lower(cseqMethod(message)) != "invite")
        return true;
    // This is a copy of the pointer, not a reference, because forget may erase the map entry while
    // branchAnswer still works on the call.
    const auto call = found->second.first;
    // An answer counts only from the connection its branch was sent to; from another it is
    // dropped, yet reported as handled.
    if (call->branches[found->second.second].connection != connection)
        return true;
    branchAnswer(call, found->second.second, message);
    return true;
}

// Provisional answers other than 100 are passed on until the call is done. The first 2xx wins at
// once, while refusals are gathered until every branch is final: with 486 from one and 603 from
// another, the caller gets the 603.
void SipProxy::branchAnswer(const std::shared_ptr<Call> &call, std::size_t index,
                            const SipMessage &message)
{
    Branch &branch = call->branches[index];
    const unsigned status = message.status();
    SipMessage upstream = message;
    popVia(upstream);
    if (status < 200) {
        if (status > 100 && !call->done)
            m_hooks.send(call->caller, upstream.text());
        return;
    }
    if (branch.status != 0)
        return; // that branch has answered already
    branch.status = status;
    if (status < 300) {
        if (call->done) {
            // Another branch won: this one is acknowledged and ended at once.
            const std::string remote = uriOf(message.header("Contact"));
            sendOwn(call, branch, "ACK", remote, message.header("To"), newBranch());
            const std::string bye = newBranch();
            // The 0 marks a request of our own, so response swallows its answer instead of passing
            // it to a caller.
            m_otherBranches[bye] = 0;
            sendOwn(call, branch, "BYE", remote, message.header("To"), bye);
            // The status already reported is given again, so that only the note is new.
            m_record.amend(call->serial, call->bestStatus, {{"ended_late_answer", branch.uri}});
        } else {
            // The dialog must be there before the caller sees the answer, as its ACK is routed by
            // it. The winner's status was set above, so cancelPending leaves that branch alone.
            m_dialogs[call->invite.header("Call-ID")] = Dialog{call->caller, branch.connection};
            cancelPending(call);
            finish(call, status, upstream.text(),
                   {{"answer_body", message.body},
                    {"answer_type", message.header("Content-Type")},
                    {"answered_by", branch.uri}});
        }
    } else {
        // A refusal is acknowledged hop by hop, here.
        sendOwn(call, branch, "ACK", branch.uri, message.header("To"), branch.id);
        // A branch whose send failed never gets here, so its 480 is not weighed against real
        // refusals.
        if (better(status, call->bestStatus) && !call->done) {
            call->bestStatus = status;
            call->best = upstream;
        }
    }
    const bool allFinal = std::all_of(call->branches.begin(), call->branches.end(),
                                      [](const Branch &each) { return each.status != 0; });
    if (allFinal && !call->done)
        finish(call, call->bestStatus, call->best.text(), {});
    // Forgetting waits for the losing branches too, since a late 2xx from one must still be
    // acknowledged and ended.
    if (allFinal)
        forget(call);
}

void SipProxy::finish(const std::shared_ptr<Call> &call, unsigned status, const std::string &text,
                      const std::map<std::string, std::string> &notes)
{
    // Cancelling cannot recall a timer handler that is already queued, so that handler checks done
    // as well.
    call->done = true;
    call->bestStatus = status;
    if (call->timer)
        call->timer->cancel();
    m_hooks.send(call->caller, text);
    m_record.amend(call->serial, status, notes);
}

void SipProxy::cancelPending(const std::shared_ptr<Call> &call)
{
    // A CANCEL reuses the branch id and CSeq number of the INVITE it ends, which is how the
    // receiver matches the two. The branch stays pending until its own final answer comes.
    for (const Branch &branch : call->branches)
        if (branch.status == 0)
            sendOwn(call, branch, "CANCEL", branch.uri, call->invite.header("To"), branch.id);
}

void SipProxy::forget(const std::shared_ptr<Call> &call)
{
    for (const Branch &branch : call->branches)
        m_inviteBranches.erase(branch.id);
    const auto found = m_calls.find(call->invite.header("Call-ID"));
    // The comparison keeps a different call under the same Call-ID from being removed.
    if (found != m_calls.end() && found->second == call)
        m_calls.erase(found);
}

void SipProxy::sendOwn(const std::shared_ptr<Call> &call, const Branch &branch,
                       const std::string &method, const std::string &remote, const std::string &to,
                       const std::string &branchId)
{
    const SipMessage &invite = call->invite;
    // ACK and CANCEL repeat the INVITE's CSeq number, while BYE is a new request in the dialog and
    // takes the next: after INVITE 7 come ACK 7 and BYE 8.
    const std::string number =
        method == "BYE" ? std::to_string(std::strtoul(cseqNumber(invite).c_str(), nullptr, 10) + 1)
                        : cseqNumber(invite);
    const std::string text = method + " " + (remote.empty() ? branch.uri : remote) +
                             " SIP/2.0\r\nVia: " + via(branchId) +
                             "\r\nMax-Forwards: 70\r\nFrom: " + invite.header("From") +
                             "\r\nTo: " + to + "\r\nCall-ID: " + invite.header("Call-ID") +
                             "\r\nCSeq: " + number + " " + method + "\r\nContent-Length: 0\r\n\r\n";
    m_hooks.send(branch.connection, text);
}

} // namespace cloudsim
