/*
 * Describes the request as JSON text, built piece by piece, and sends it back. The body is read
 * first, up to a limit, though only its size is reported.
 */
#include "EchoEndpoint.h"

#include "Exchange.h"
#include "Json.h"

namespace phonesim {

void EchoEndpoint::handle(Exchange &exchange)
{
    std::string body;
    // The limit is 16 MiB; when the read fails, nothing is echoed.
    if (!exchange.readBody(body, 16 * 1024 * 1024)) {
        exchange.respond(http::status::payload_too_large, "body too large\n", "text/plain");
        return;
    }
    std::string json = "{\"method\": " + jsonQuote(exchange.method()) +
                       ", \"path\": " + jsonQuote(exchange.path()) + ", \"query\": {";
    bool first = true;
    for (const auto &item : exchange.query()) {
        json += (first ? "" : ", ") + jsonQuote(item.first) + ": " + jsonQuote(item.second);
        first = false;
    }
    json += "}, \"headers\": {";
    first = true;
    // Nothing is merged here: a header listed twice gives the same JSON key twice.
    for (const auto &field : exchange.head()) {
        json += (first ? "" : ", ") + jsonQuote(std::string(field.name_string())) + ": " +
                jsonQuote(std::string(field.value()));
        first = false;
    }
    json += "}, \"bodySize\": " + std::to_string(body.size()) + "}\n";
    // no-store keeps a cache from answering a later request in the phone's place.
    HeaderList headers{{"Cache-Control", "no-store"}};
    // A cookie on request, for clients that must handle (and not log) one.
    const auto cookie = exchange.query().find("set-cookie");
    if (cookie != exchange.query().end())
        headers.emplace_back("Set-Cookie", cookie->second);
    exchange.respond(http::status::ok, json, "application/json", headers);
}

} // namespace phonesim
