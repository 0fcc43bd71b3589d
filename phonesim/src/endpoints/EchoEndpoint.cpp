#include "EchoEndpoint.h"

#include "../Json.h"

namespace phonesim {

void EchoEndpoint::handle(Exchange &exchange)
{
    std::string body;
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
    for (const auto &field : exchange.head()) {
        json += (first ? "" : ", ") + jsonQuote(std::string(field.name_string())) + ": " +
                jsonQuote(std::string(field.value()));
        first = false;
    }
    json += "}, \"bodySize\": " + std::to_string(body.size()) + "}\n";
    HeaderList headers{{"Cache-Control", "no-store"}};
    // A cookie on request, for clients that must handle (and not log) one.
    const auto cookie = exchange.query().find("set-cookie");
    if (cookie != exchange.query().end())
        headers.emplace_back("Set-Cookie", cookie->second);
    exchange.respond(http::status::ok, json, "application/json", headers);
}

void FaultsEndpoint::handle(Exchange &exchange)
{
    const std::string method = exchange.method();
    if (method == "DELETE") {
        m_plan.clear();
    } else if (method == "POST" || method == "PUT") {
        std::string script, error;
        if (!exchange.readBody(script, 1024 * 1024)) {
            exchange.respond(http::status::payload_too_large, "script too large\n", "text/plain");
            return;
        }
        if (!m_plan.addScript(script, error)) {
            exchange.respond(http::status::bad_request, error + "\n", "text/plain");
            return;
        }
    }
    exchange.respond(http::status::ok, "{\"rules\": " + std::to_string(m_plan.size()) + "}\n",
                     "application/json", {{"Cache-Control", "no-store"}});
}

} // namespace phonesim
