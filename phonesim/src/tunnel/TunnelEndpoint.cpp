/*
 * Lets an HTTP client steer the running tunnel and read what it has seen. A POST or PUT body is
 * parsed into tunnel calls first; other methods skip that step, and both ways end in the same JSON
 * state. A request is checked in full before the tunnel is touched, so one answered with
 * bad_request has changed nothing.
 */
#include "TunnelEndpoint.h"

#include "Exchange.h"
#include "JsonTree.h"

#include <arpa/inet.h>

#include <vector>

namespace phonesim {

namespace pt = boost::property_tree;

namespace {

// Reads into a long so that -1 or 65536 is seen as out of range instead of wrapping. A missing key
// and a value that is no number fail alike, and out is then left as it was.
bool readU16(const pt::ptree &tree, const char *key, uint16_t &out)
{
    const auto value = tree.get_optional<long>(key);
    if (!value || *value < 0 || *value > 0xffff)
        return false;
    out = static_cast<uint16_t>(*value);
    return true;
}

// Applies a request; false with the reason when it is not one.
bool apply(tunnel::PhoneTunnel &tunnel, const std::string &body, std::string &error)
{
    pt::ptree tree;
    if (!readJsonTree(body, tree, error))
        return false;
    tunnel::Bytes frame;
    // A missing "frame" reads as empty text, which FromHex accepts as zero bytes; the empty frame
    // is then not sent.
    const std::string frameHex = tree.get<std::string>("frame", "");
    if (!tunnel::FromHex(frameHex, frame) || frame.size() > 65535) {
        error = "\"frame\" takes hex digits, at most 65535 bytes";
        return false;
    }
    uint16_t flags = 0, value = 0, type = 0;
    const auto announce = tree.get_child_optional("announce");
    if (announce && (!readU16(*announce, "flags", flags) || !readU16(*announce, "value", value))) {
        error = "\"announce\" takes \"flags\" and \"value\" (0 to 65535)";
        return false;
    }
    tunnel::Bytes payload;
    const auto send = tree.get_child_optional("send");
    // "type" is required but "payload" may be missing, which means an empty one. 65535 is the most
    // that a control message's 16-bit length can state.
    if (send && (!readU16(*send, "type", type) ||
                 !tunnel::FromHex(send->get<std::string>("payload", ""), payload) ||
                 payload.size() > 65535)) {
        error = "\"send\" takes a \"type\" and a hex \"payload\"";
        return false;
    }
    std::vector<uint32_t> answers;
    const auto answerList = tree.get_child_optional("assignmentAnswers");
    if (answerList) {
        for (const auto &item : *answerList) {
            const auto answer = item.second.get_value_optional<long>();
            // Items of a JSON array have empty keys in a property tree, so a named item means that
            // an object was given.
            if (!item.first.empty() || !answer || *answer < 0 || *answer > 0xffffffffL) {
                error = "\"assignmentAnswers\" takes a list of result flags";
                return false;
            }
            answers.push_back(static_cast<uint32_t>(*answer));
        }
    }
    const auto pings = tree.get_optional<bool>("pings");
    // get_optional is empty both for a missing key and for a value that is no boolean; the count
    // tells the two apart.
    if (tree.count("pings") && !pings) {
        error = "\"pings\" takes true or false";
        return false;
    }
    // Every check has passed by here. Keep new checks above this point, or a refused request could
    // be half applied.
    if (pings)
        tunnel.SetPings(*pings);
    if (answerList)
        tunnel.SetAssignmentAnswers(answers);
    if (announce)
        tunnel.AnnouncePath(flags, value);
    if (send)
        tunnel.SendControl(type, payload);
    if (!frame.empty())
        tunnel.SendFrame(frame);
    // Last, so that whatever else the request asks for is handed to the tunnel before the
    // connection is dropped.
    if (tree.get<bool>("cut", false))
        tunnel.Cut();
    return true;
}

// Put together by hand without escaping, which works because the values are only booleans, numbers
// and a dotted address.
std::string stateJson(const tunnel::TunnelEvents &e)
{
    auto flag = [](bool on) { return on ? "true" : "false"; };
    char ipv4[INET_ADDRSTRLEN] = "";
    // The event holds the address in host order and inet_ntop wants network order: 0xa9fe0a02
    // prints as 169.254.10.2. With 0 the text stays empty.
    const uint32_t address = htonl(e.ipv4);
    if (e.ipv4)
        inet_ntop(AF_INET, &address, ipv4, sizeof ipv4);
    std::string types;
    for (uint16_t type : e.types)
        types += (types.empty() ? "" : ",") + std::to_string(type);
    return std::string("{\"tls\":") + flag(e.tlsUp) + ",\"accepted\":" + flag(e.accepted) +
           ",\"rejected\":" + flag(e.rejected) + ",\"closed\":" + flag(e.closed) +
           ",\"dataPath\":" + flag(e.dataPathUp) + ",\"dtlsFailed\":" + flag(e.dtlsFailed) +
           ",\"types\":[" + types + "],\"frames\":" + std::to_string(e.frameCount) +
           ",\"pingAnswers\":" + std::to_string(e.pingAnswers.size()) +
           ",\"pathAnswers\":" + std::to_string(e.pathAnswers.size()) +
           ",\"assignments\":" + std::to_string(e.assignments.size()) +
           ",\"releases\":" + std::to_string(e.releases) + ",\"ipv4\":\"" + ipv4 + "\"}\n";
}

} // namespace

void TunnelEndpoint::handle(Exchange &exchange)
{
    const std::string method = exchange.method();
    if (method == "POST" || method == "PUT") {
        std::string body, error;
        // Room for both hex fields at their largest: 65535 bytes take 131070 digits each, 262140
        // together, well below 1048576.
        if (!exchange.readBody(body, 1024 * 1024)) {
            exchange.respond(http::status::payload_too_large, "request too large\n", "text/plain");
            return;
        }
        if (!apply(m_tunnel, body, error)) {
            exchange.respond(http::status::bad_request, error + "\n", "text/plain");
            return;
        }
    }
    exchange.respond(http::status::ok, stateJson(m_tunnel.Events()), "application/json",
                     {{"Cache-Control", "no-store"}});
}

} // namespace phonesim
