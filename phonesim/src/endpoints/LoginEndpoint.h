#pragma once

#include "../Router.h"

#include <mutex>
#include <string>

namespace phonesim {

// The phone's login ("/auth/broker/login"): a multipart form with "password",
// "perimeter", and optionally "token", "remember" and "timeout". A long-term
// token the phone issued, or the right password, logs in; otherwise the phone
// asks for the password, counting the attempts up to its limit. Passwords and
// tokens never reach the log.
class LoginEndpoint : public Endpoint
{
public:
    static constexpr int kMaxAttempts = 10;

    explicit LoginEndpoint(std::string password);
    void handle(Exchange &exchange) override;

private:
    std::string m_password;
    std::mutex m_mutex;
    std::string m_longTermToken; // the one issued last; empty when none
    int m_failedAttempts = 0;
};

} // namespace phonesim
