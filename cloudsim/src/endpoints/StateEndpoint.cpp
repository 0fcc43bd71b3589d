/*
 * Serves two control resources: one reports the record and the accounts as a single JSON object,
 * the other hands a request body to the account store as a change.
 */
#include "StateEndpoint.h"
#include "Exchange.h"

namespace cloudsim {

void StateEndpoint::handle(phonesim::Exchange &exchange)
{
    // Clearing comes first, so the answer to a DELETE already shows the emptied record.
    if (exchange.method() == "DELETE")
        m_record.clear();
    std::string json = m_record.json();
    // Dropping one character works only while the record's JSON ends exactly in that brace.
    json.pop_back(); // the closing brace
    json += ", \"accounts\": " + m_accounts.accountsJson() + "}\n";
    exchange.respond(phonesim::http::status::ok, json, "application/json",
                     {{"Cache-Control", "no-store"}});
}

void AccountControlEndpoint::handle(phonesim::Exchange &exchange)
{
    std::string change, error;
    if (!exchange.readBody(change, 64 * 1024)) {
        exchange.respond(phonesim::http::status::payload_too_large, "too large\n", "text/plain");
        return;
    }
    if (!m_accounts.changeAccount(change, error)) {
        exchange.respond(phonesim::http::status::bad_request, error + "\n", "text/plain");
        return;
    }
    exchange.respond(phonesim::http::status::ok, "{}\n", "application/json");
}

} // namespace cloudsim
