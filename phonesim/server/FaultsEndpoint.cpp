/*
 * Clears, extends or merely counts the rules of the fault plan over HTTP, and answers a successful
 * request with the count that results.
 */
#include "FaultsEndpoint.h"
#include "Exchange.h"

namespace phonesim {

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
    // GET skips both branches and changes nothing; no-store keeps clients from showing an old
    // count.
    exchange.respond(http::status::ok, "{\"rules\": " + std::to_string(m_plan.size()) + "}\n",
                     "application/json", {{"Cache-Control", "no-store"}});
}

} // namespace phonesim
