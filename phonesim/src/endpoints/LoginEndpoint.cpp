/*
 * Checks a login form against the password and the last long-term token and answers in JSON. A
 * refused login is still status 200, with the outcome in "error"; a malformed form gets 400 and
 * changes no state. The token and the failure count are shared by all requests, under a mutex held
 * until the answer has been sent.
 */
#include "LoginEndpoint.h"

#include "Exchange.h"
#include "Json.h"
#include "Log.h"
#include "Multipart.h"
#include "SessionTokens.h"

#include <map>

namespace phonesim {

LoginEndpoint::LoginEndpoint(std::string password, SessionTokens *sessions)
    : m_password(std::move(password)), m_sessions(sessions)
{
}

void LoginEndpoint::handle(Exchange &exchange)
{
    std::string body;
    std::map<std::string, std::string> fields;
    // The order matters: the fields are looked at only after the body was read and parsed.
    if (!exchange.readBody(body, 64 * 1024) ||
        !parseMultipart(exchange.header("Content-Type"), body, fields) ||
        fields.count("password") == 0 || fields["perimeter"] != "personal") {
        logLine("login: malformed request");
        exchange.respond(http::status::bad_request, "malformed login\n", "text/plain",
                         exchange.commonHeaders());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string &password = fields["password"];
    const std::string &token = fields["token"];
    // Without the empty check, a request with no token would match the empty string that stands
    // for none issued.
    const bool byToken = !token.empty() && token == m_longTermToken;
    std::string json;
    if (byToken || (!password.empty() && password == m_password)) {
        m_failedAttempts = 0;
        const bool remember = fields["remember"] == "true";
        // Each login replaces the long-term token, so the one just used stops working; without
        // "remember" none is left valid.
        m_longTermToken = remember ? randomToken() : std::string();
        // A missing timeout gives 900; atoi() below turns text that is no number into 0.
        const std::string timeout = fields.count("timeout") ? fields["timeout"] : "900";
        logLine(std::string("login: succeeded by ") + (byToken ? "token" : "password") +
                (remember ? ", long-term token issued" : ""));
        const std::string session = randomToken();
        if (m_sessions)
            m_sessions->issue(session, "personal");
        json = "{\"error\": 0, \"platformVersion\": 2, \"token\": " + jsonQuote(session) +
               (remember ? ", \"ltoken\": " + jsonQuote(m_longTermToken) : std::string()) +
               ", \"region\": \"CA\", \"locale\": \"en_CA\", \"timeout\": " +
               std::to_string(std::atoi(timeout.c_str())) +
               ", \"pword\": true, \"isCorpLiable\": false}";
    } else {
        // A request without a password, even one with an unknown token, uses up no attempt.
        if (!password.empty())
            ++m_failedAttempts;
        // After 3 wrong passwords the answer says attempt 4 of 10; the tenth wrong one brings
        // error 3.
        if (m_failedAttempts >= kMaxAttempts) {
            logLine("login: password attempts exhausted");
            json = "{\"error\": 3, \"platformVersion\": 2}";
        } else {
            logLine("login: password required (attempt " + std::to_string(m_failedAttempts + 1) +
                    ")");
            json = "{\"error\": 1, \"platformVersion\": 2, \"currentAttempt\": " +
                   std::to_string(m_failedAttempts + 1) +
                   ", \"remoteAttempts\": " + std::to_string(kMaxAttempts) + "}";
        }
    }
    exchange.respond(http::status::ok, json, "application/json", exchange.commonHeaders());
}

} // namespace phonesim
