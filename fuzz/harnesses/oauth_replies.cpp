// The OAuth sign-in against the account service's replies: the landing
// address of the sign-in page (with its code or error), then the replies of
// the token refresh, the user information and another service's token (a
// form-encoded last line under signature lines), as the profile reads them.
// Every transfer goes to a local server that plays the input's replies in turn.
// An input: the landing address after its 16-bit length, then replies, each a
// status byte and a body after its 16-bit length.
#include "FuzzHarness.h"
#include "ReplyServer.h"
#include "account/curl_transfer.h"
#include "account/oauth/oauth_profile.h"

using namespace vexid::oauth;

VANTOR_FUZZ_HARNESS(oauth_replies)
{
    static const int statuses[] = {200, 400, 401, 500};
    fuzz::Reader in(data, size);
    const std::string landing = in.longText();
    std::deque<std::string> replies;
    while (!in.empty() && replies.size() < 8) {
        const uint8_t status = in.byte();
        replies.push_back(fuzz::ReplyServer::reply(
            statuses[status % 4], "application/x-www-form-urlencoded", in.longText()));
    }
    fuzz::ReplyServer::instance().set(std::move(replies));
    vexid::set_account_perform_hook(fuzz::ReplyServer::perform);

    VEXIDProfile profile;
    if (profile.initialize("1.2.0", "linux", "https://id.example", "https://korv.example/",
                           "localhost", 0, "fuzzcredential", "00000000-0000-0000-0000-000000000001",
                           std::string(), nullptr, false, false) != vexid_success)
        return 0;
    std::string redirect, url, headers, body;
    profile.getLoginURL(std::string(), 0, "en", redirect, url, headers, body);
    std::string appToken;
    profile.verifyLoginResponse(landing, appToken);
    // The replies left answer the requests of a signed-in profile.
    appToken = "refresh;seed;a2V5";
    profile.getUserInfo(appToken);
    std::string token, secret, expires;
    profile.getToken("korv", "urn:vexid:1:korv", appToken, token, secret, expires);
    return 0;
}
