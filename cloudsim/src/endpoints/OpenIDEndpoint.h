#pragma once

#include "AccountStore.h"
#include "Crypto.h"
#include "Router.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace cloudsim {

// The account service's OpenID 2.0 provider under "/openid":
// - discovery: "/openid" (the service's identifier, an XRDS naming the provider),
//   "/openid/id?id=ECOID" (a claimed identifier's XRDS) and "/openid/page?id=ECOID"
//   (the same as an HTML page with openid2 links);
// - "/openid/op": associate (DH-SHA256, DH-SHA1, with the provider's session
//   errors), checkid_setup (the browser leg: a login page, then "/openid/login"
//   redirects to return_to with the assertion), checkid_immediate with the
//   "Authorization:<id>:<secret>" line and an app token (the RAW assertion as the
//   body), check_authentication;
// - assertions with the attribute exchange values the request asked for, tokens
//   as "rpt=TOKEN&ts=SECONDS".
// A locked account's sign-in is answered with error 30602, a browser session
// older than its lifetime (10 minutes) with 40001.
// "/cloudsim/openid" scripts it: refuse_sha256, stateless, confirm_again (a
// check_authentication confirms a nonce it confirmed before), session_lifetime
// (seconds), and a queue of variants for the next assertions.
class OpenIDEndpoint : public phonesim::Endpoint
{
public:
    struct Settings
    {
        // What token sign-ins carry after "Authorization:".
        std::string appCredentials = "VantorDesktop:b3BlbmlkLWFwcC1zZWNyZXQ=";
        std::chrono::seconds accessLifetime{7200};
    };

    OpenIDEndpoint(AccountStore &accounts, Settings settings);
    void handle(phonesim::Exchange &exchange) override;

    // The control route: a form with refuse_sha256=0|1, stateless=0|1,
    // confirm_again=0|1, session_lifetime=SECONDS and next=VARIANT,VARIANT... (appended to the
    // queue); false for an unknown variant or a bad lifetime.
    bool script(const Form &form, std::string &error);

private:
    struct Association
    {
        std::string type; // HMAC-SHA1 or HMAC-SHA256
        std::string secret;
        std::chrono::steady_clock::time_point expiry;
        bool shared = true; // false: the provider's own, for check_authentication
    };

    void discovery(phonesim::Exchange &exchange, const std::string &base);
    void direct(phonesim::Exchange &exchange, const std::string &base, const Form &form);
    void associate(phonesim::Exchange &exchange, const Form &form);
    void checkAuthentication(phonesim::Exchange &exchange, const Form &form);
    void checkidImmediate(phonesim::Exchange &exchange, const std::string &base, const Form &form);
    void checkidSetup(phonesim::Exchange &exchange, const Form &form);
    void login(phonesim::Exchange &exchange, const std::string &base, const Form &form);
    // The assertion for login: id_res fields, signed, or the variant's answer.
    Form assertion(const std::string &base, const Form &request, const std::string &login,
                   const std::string &appToken);
    std::string nextVariant();
    std::string sign(Form &fields, const std::string &handle);

    AccountStore &m_accounts;
    Settings m_settings;
    std::mutex m_mutex;
    std::map<std::string, Association> m_associations; // by handle
    std::map<std::string, std::string> m_appTokens;    // app token -> login
    struct BrowserSession
    {
        Form request;
        std::chrono::steady_clock::time_point started;
    };
    std::map<std::string, BrowserSession> m_pending;
    std::chrono::seconds m_sessionLifetime{600};
    std::set<std::string> m_checkedNonces;
    std::string m_lastNonce;
    bool m_refuseSha256 = false;
    bool m_stateless = false;
    bool m_confirmAgain = false;
    std::deque<std::string> m_variants;
    std::uint64_t m_counter = 0;
};

// "/cloudsim/openid": hands a form to OpenIDEndpoint::script.
class OpenIDControlEndpoint : public phonesim::Endpoint
{
public:
    explicit OpenIDControlEndpoint(OpenIDEndpoint &provider) : m_provider(provider) {}
    void handle(phonesim::Exchange &exchange) override;

private:
    OpenIDEndpoint &m_provider;
};

} // namespace cloudsim
