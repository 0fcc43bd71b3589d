/*
 * Answers token renewals sent as multipart forms and lets tests issue tokens and inspect the
 * requests. A renewal is checked for form, passed to the shared session store, recorded and logged
 * whatever the outcome, and only then answered. The control endpoint puts tokens into a session
 * store, so a token issued there can be renewed here when both endpoints share that store.
 */
#include "RenewalEndpoint.h"

#include "Exchange.h"
#include "Json.h"
#include "Log.h"
#include "Multipart.h"
#include "SessionTokens.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace phonesim {

namespace pt = boost::property_tree;

namespace {

constexpr std::size_t kMaxForm = 64 * 1024;

bool isPerimeter(const std::string &text)
{
    return text == "personal" || text == "enterprise";
}

// An optional sign and decimal digits.
bool isInteger(const std::string &text)
{
    // A lone "-" fails because one character isn't more than the one skipped for the sign. The
    // limit of 12 counts the sign too, so "-3600" passes and a 13-character number doesn't.
    const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > digits && text.size() <= 12 &&
           text.find_first_not_of("0123456789", digits) == std::string::npos;
}

std::string field(const std::vector<std::pair<std::string, std::string>> &parts,
                  const std::string &name)
{
    // The first part of that name wins, and a missing part gives the same empty text as an empty
    // one.
    for (const auto &part : parts)
        if (part.first == name)
            return part.second;
    return {};
}

} // namespace

void RenewalEndpoint::handle(Exchange &exchange)
{
    std::string body;
    std::vector<std::pair<std::string, std::string>> parts;
    const std::string contentType = exchange.header("Content-Type");
    // The order matters: parts is filled by the parser before its fields are looked up, and a body
    // that can't be read skips the rest. The token isn't tested here, so a form without one goes
    // to renew() with empty text.
    const bool wellFormed =
        exchange.readBody(body, kMaxForm) && parseMultipartParts(contentType, body, parts) &&
        isPerimeter(field(parts, "perimeter")) && isInteger(field(parts, "timeout"));
    const std::string token = field(parts, "token");
    const std::string perimeter = field(parts, "perimeter");
    std::string successor;
    // A malformed form never reaches the session store; successor stays empty, which is why the
    // answer below tests wellFormed first.
    if (wellFormed)
        successor = m_sessions.renew(token, perimeter);
    const char *answer = !wellFormed         ? "malformed"
                         : successor.empty() ? "unknown token"
                                             : "renewed";

    std::string names;
    for (const auto &part : parts)
        names += (names.empty() ? "" : ", ") + jsonQuote(part.first);
    // Added before any response goes out, so malformed and unknown-token requests are recorded as
    // well. The form's "timeout" is stored under "offset".
    m_record.add("{\"token\": " + jsonQuote(token) + ", \"perimeter\": " + jsonQuote(perimeter) +
                 ", \"offset\": " + jsonQuote(field(parts, "timeout")) +
                 ", \"user_agent\": " + jsonQuote(exchange.rawHeader("User-Agent")) +
                 ", \"content_type\": " + jsonQuote(contentType) +
                 ", \"boundary\": " + jsonQuote(multipartBoundary(contentType)) + ", \"parts\": [" +
                 names + "], \"answer\": " + jsonQuote(answer) + "}");
    // The log line gives the outcome and perimeter but leaves the token out.
    logLine(std::string("renewal: ") + answer + (wellFormed ? " (" + perimeter + ")" : ""));

    if (!wellFormed) {
        exchange.respond(http::status::bad_request, "malformed renewal\n", "text/plain",
                         exchange.commonHeaders());
        return;
    }
    // An unknown token is still an HTTP 200; the client has to look for "error" in the JSON to
    // tell it from a renewal.
    const std::string json = successor.empty()
                                 ? "{\"error\": " + std::to_string(kUnknownToken) + "}"
                                 : "{\"token\": " + jsonQuote(successor) +
                                       ", \"timeout\": " + std::to_string(m_lifetime) + "}";
    exchange.respond(http::status::ok, json, "application/json", exchange.commonHeaders());
}

void RenewalControlEndpoint::handle(Exchange &exchange)
{
    const std::string method = exchange.method();
    if (method == "DELETE") {
        m_record.clear();
    } else if (method == "POST" || method == "PUT") {
        std::string script;
        pt::ptree tree;
        try {
            // Throwing the parser's base exception sends an oversized script down the same 400
            // path as invalid JSON.
            if (!exchange.readBody(script, kMaxForm))
                throw pt::ptree_error("script too large");
            std::istringstream in(script);
            pt::read_json(in, tree);
        } catch (const pt::ptree_error &e) {
            exchange.respond(http::status::bad_request, std::string(e.what()) + "\n", "text/plain");
            return;
        }
        // The dot walks into nested objects, so this reads {"issue": {"perimeter": "personal"}}. A
        // missing member gives empty text, which isPerimeter() refuses.
        const std::string perimeter = tree.get<std::string>("issue.perimeter", "");
        std::string token = tree.get<std::string>("issue.token", "");
        if (!isPerimeter(perimeter)) {
            exchange.respond(http::status::bad_request,
                             "{\"issue\": {\"perimeter\": ...}} needs \"personal\" or "
                             "\"enterprise\"\n",
                             "text/plain");
            return;
        }
        // A test may choose the token itself; otherwise a random one is made, and the response is
        // how the caller learns it.
        if (token.empty())
            token = randomToken();
        m_sessions.issue(token, perimeter);
        exchange.respond(http::status::ok, "{\"token\": " + jsonQuote(token) + "}",
                         "application/json", {{"Cache-Control", "no-store"}});
        return;
    }
    // Reads and DELETE end here, the latter with the list as it is after clearing.
    exchange.respond(http::status::ok, "{\"requests\": " + m_record.json() + "}",
                     "application/json", {{"Cache-Control", "no-store"}});
}

} // namespace phonesim
