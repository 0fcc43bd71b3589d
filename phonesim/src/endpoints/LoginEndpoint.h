#pragma once

#include "../Router.h"

#include <mutex>
#include <string>

namespace phonesim {

class SessionTokens;

// The phone's login ("/auth/broker/login"): a multipart form with "password",
// "perimeter", and optionally "token", "remember" and "timeout". A long-term
// token the phone issued, or the right password, logs in; otherwise the phone
// asks for the password, counting the attempts up to its limit. Passwords and
// tokens never reach the log. The session token of every login goes to the
// session tokens, when given, so that it can be renewed.
class LoginEndpoint : public Endpoint
{
public:
    static constexpr int kMaxAttempts = 10;

    explicit LoginEndpoint(std::string password, SessionTokens *sessions = nullptr);
    void handle(Exchange &exchange) override;

private:
    std::string m_password;
    SessionTokens *m_sessions;
    std::mutex m_mutex;
    std::string m_longTermToken; // the one issued last; empty when none
    int m_failedAttempts = 0;
};

} // namespace phonesim
