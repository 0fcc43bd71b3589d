#pragma once

#include "AccountStore.h"
#include "Crypto.h"
#include "Record.h"
#include "Router.h"

#include <chrono>
#include <string>

namespace cloudsim {

class Relay;

// The account service's OAuth endpoints: "/authorize" (the sign-in form a browser
// posts, its login page and the redirect with the code), "/refreshToken",
// "/userInfo" and "/token". Every request but the form is checked against its
// signature; every 200 reply is signed ("X-authzservice-sig"); each refresh and
// token request retires the app token it came with and issues its successor.
// Refusals carry the service's 700xx error codes.
class OAuthEndpoint : public phonesim::Endpoint
{
public:
    struct Settings
    {
        std::string credential; // the application's OAuth credential (client_id)
        std::chrono::seconds userInfoLifetime{3600};
        std::chrono::seconds accessLifetime{7200};
        // The relay whose credentials the "urn:vexid:v1:turn" tokens are; none: refused.
        const Relay *relay = nullptr;
        std::chrono::seconds relayLifetime{600};
    };

    OAuthEndpoint(AccountStore &accounts, Record &record, Settings settings);
    void handle(phonesim::Exchange &exchange) override;

private:
    struct Caller;

    void beginSignIn(phonesim::Exchange &exchange, const Form &form);
    void finishSignIn(phonesim::Exchange &exchange, const Form &form);
    bool admit(phonesim::Exchange &exchange, const std::string &body, const std::string &refresh,
               Caller &caller);
    void refreshToken(phonesim::Exchange &exchange, const Form &form, const Caller &caller);
    void userInfo(phonesim::Exchange &exchange, const Form &form, const Caller &caller);
    void token(phonesim::Exchange &exchange, const Form &form, const Caller &caller);
    void answerSigned(phonesim::Exchange &exchange, const Caller &caller, const std::string &body);
    void refuse(phonesim::Exchange &exchange, unsigned status, int error,
                const std::string &description);
    std::string loginPage(const std::string &session, const std::string &message) const;

    AccountStore &m_accounts;
    Record &m_record;
    Settings m_settings;
};

} // namespace cloudsim
