/*
 * Keeps the phone's WAN calls under numbers and lets an HTTP client steer them. Answer() and
 * Offer() build a new PhoneWan from the current settings and store it only when it yields a
 * description; the other methods look a call up by its number. m_lock covers the settings, the
 * counter and the calls. WanEndpoint::handle() maps the fields of a JSON body to these methods and
 * replies with a new call's number and description, or with the state of the stored calls.
 */
#include "WanEnds.h"

#include "Exchange.h"
#include "JsonTree.h"
#include "TunnelWire.h"

#include <boost/property_tree/json_parser.hpp>

#include <cctype>
#include <sstream>

namespace phonesim::wan {

namespace pt = boost::property_tree;

// On failure the result is empty, the new end is destroyed, no number is used up and `call` stays
// as it was.
std::string WanEnds::Answer(const std::string &offer, int &call, std::string &error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto end = std::make_unique<PhoneWan>(m_settings);
    const std::string answer = end->Answer(offer, error);
    if (answer.empty())
        return answer;
    call = m_next++;
    m_calls[call] = std::move(end);
    return answer;
}

// The stored end waits for TakeAnswer() with the same number; its checks do not start before that.
std::string WanEnds::Offer(int &call, std::string &error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto end = std::make_unique<PhoneWan>(m_settings);
    const std::string offer = end->Offer(error);
    if (offer.empty())
        return offer;
    call = m_next++;
    m_calls[call] = std::move(end);
    return offer;
}

bool WanEnds::TakeAnswer(int call, const std::string &answer, std::string &error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_calls.find(call);
    if (found == m_calls.end()) {
        error = "no WAN call " + std::to_string(call);
        return false;
    }
    return found->second->Accept(answer, error);
}

// True means only that the call is known: the frame is queued on the call's thread, and a failed
// write shows up in the log.
bool WanEnds::SendFrame(int call, Bytes frame)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_calls.find(call);
    if (found == m_calls.end())
        return false;
    found->second->SendFrame(std::move(frame));
    return true;
}

bool WanEnds::SendOnLiveCall(Bytes frame)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Walks from the highest number down, so of several live calls the latest one gets the frame.
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it)
        if (it->second->Live()) {
            it->second->SendFrame(std::move(frame));
            return true;
        }
    return false;
}

// The ended call stays in the map, where StateJson() goes on reporting it. An unknown number is
// ignored.
void WanEnds::HangUp(int call)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_calls.find(call);
    if (found != m_calls.end())
        found->second->Close();
}

// Reaches only calls made afterwards, since each PhoneWan has its own copy of the settings.
void WanEnds::SetIgnoreChecks(bool ignore)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_settings.ignoreChecks = ignore;
}

// Likewise for later calls only; an empty server means no relay.
void WanEnds::SetRelay(const std::string &server, const std::string &username,
                       const std::string &password)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_settings.relayServer = server;
    m_settings.relayUsername = username;
    m_settings.relayPassword = password;
}

std::string WanEnds::StateJson() const
{
    auto flag = [](bool on) { return on ? "true" : "false"; };
    std::lock_guard<std::mutex> guard(m_lock);
    std::string calls;
    for (const auto &entry : m_calls) {
        // One copy per call, so the values of an entry belong to the same moment.
        const PhoneWanEvents e = entry.second->Events();
        // The values are numbers and flags only, so nothing needs escaping. The comma goes before
        // each entry but the first.
        calls += std::string(calls.empty() ? "" : ",") +
                 "{\"call\":" + std::to_string(entry.first) + ",\"pathUp\":" + flag(e.pathUp) +
                 ",\"relayed\":" + flag(e.relayed) + ",\"checksFailed\":" + flag(e.checksFailed) +
                 ",\"dtlsUp\":" + flag(e.dtlsUp) + ",\"dtlsFailed\":" + flag(e.dtlsFailed) +
                 ",\"closed\":" + flag(e.closed) +
                 ",\"pingAnswers\":" + std::to_string(e.pingAnswers) +
                 ",\"frames\":" + std::to_string(e.frames.size()) + "}";
    }
    return "{\"calls\":[" + calls + "]}\n";
}

namespace {

// Lets the JSON writer escape the value. For key k and value v it writes {"k":"v"} and a newline;
// the last brace is at index 8, so 7 characters from index 1 leave "k":"v". Searching from the end
// keeps braces inside the value from matching. The key must hold no dot, which ptree reads as a
// path separator.
std::string textJson(const std::string &key, const std::string &value)
{
    pt::ptree tree;
    tree.put(key, value);
    std::ostringstream out;
    pt::write_json(out, tree, false);
    std::string text = out.str();
    // Only the member, without the braces, to join into an object.
    return text.substr(1, text.rfind('}') - 1);
}

} // namespace

// A POST may carry several fields, handled in a fixed order; other methods just get the state. A
// refusal does not undo the steps before it.
void WanEndpoint::handle(Exchange &exchange)
{
    const auto refuse = [&](const std::string &reason) {
        exchange.respond(http::status::bad_request, reason + "\n", "text/plain");
    };
    if (exchange.method() == "POST") {
        std::string body, error;
        pt::ptree tree;
        if (!exchange.readBody(body, 64 * 1024)) {
            exchange.respond(http::status::payload_too_large, "request too large\n", "text/plain");
            return;
        }
        if (!readJsonTree(body, tree, error))
            return refuse(error);
        // Taken before "offer" and "invite", like "relay" below, so that a call made by the same
        // request already uses them.
        const auto deaf = tree.get_optional<bool>("deaf");
        if (deaf)
            m_ends.SetIgnoreChecks(*deaf);
        if (const auto relay = tree.get_child_optional("relay")) {
            // A "relay" without a server turns the relay off for later calls; a request without
            // "relay" leaves it unchanged.
            const std::string server = relay->get<std::string>("server", "");
            if (!server.empty() && server.find(':') == std::string::npos)
                return refuse("\"relay\" takes a \"server\" of HOST:PORT");
            m_ends.SetRelay(server, relay->get<std::string>("username", ""),
                            relay->get<std::string>("password", ""));
        }
        const int call = tree.get<int>("call", 0);
        // Replies at once, so fields handled further down are ignored when an offer is present;
        // "invite" does the same.
        if (const auto offer = tree.get_optional<std::string>("offer")) {
            int made = 0;
            const std::string answer = m_ends.Answer(*offer, made, error);
            if (answer.empty())
                return refuse(error);
            exchange.respond(http::status::ok,
                             "{\"call\":" + std::to_string(made) + "," +
                                 textJson("answer", answer) + "}\n",
                             "application/json");
            return;
        }
        if (tree.get<bool>("invite", false)) {
            int made = 0;
            const std::string offer = m_ends.Offer(made, error);
            if (offer.empty())
                return refuse(error);
            exchange.respond(http::status::ok,
                             "{\"call\":" + std::to_string(made) + "," + textJson("offer", offer) +
                                 "}\n",
                             "application/json");
            return;
        }
        if (const auto answer = tree.get_optional<std::string>("answer")) {
            if (!m_ends.TakeAnswer(call, *answer, error))
                return refuse(error);
        }
        if (const auto frame = tree.get_optional<std::string>("frame")) {
            Bytes bytes;
            // Two digits make a byte, so 131070 digits are the 65535 bytes allowed at most.
            if (frame->size() > 2 * 65535 || !tunnel::FromHex(*frame, bytes) || bytes.empty() ||
                !m_ends.SendFrame(call, bytes))
                return refuse("\"frame\" takes hex digits for a known \"call\"");
        }
        // Comes last, so a frame in the same request is queued ahead of the close on the call's
        // thread.
        if (tree.get<bool>("hangup", false))
            m_ends.HangUp(call);
    }
    // Marked no-store so that a client polling the state does not get an old reply from a cache.
    exchange.respond(http::status::ok, m_ends.StateJson(), "application/json",
                     {{"Cache-Control", "no-store"}});
}

} // namespace phonesim::wan
