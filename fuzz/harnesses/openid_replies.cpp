// The OpenID sign-in against the account service's replies: the discovery
// document of its identifier (XRDS or an HTML page), the association reply and
// the check_authentication reply (key-value form), then the sign-in page's
// answer (a form-encoded assertion) as the profile verifies it. Every transfer
// goes to a local server that plays the input's replies in turn.
// An input: the answer after its 16-bit length, then replies, each a status
// byte, a content-type byte and a body after its 16-bit length.
#include "FuzzHarness.h"
#include "ReplyServer.h"
#include "account/openid/openid_profile.h"
#include "account/openid/openid_transport.h"

using namespace vexid::openid;

VANTOR_FUZZ_HARNESS(openid_replies)
{
    static const int statuses[] = {200, 400, 302, 500};
    static const char *const types[] = {"application/xrds+xml", "text/html", "text/plain", ""};
    fuzz::Reader in(data, size);
    const std::string answer = in.longText();
    std::deque<std::string> replies;
    while (!in.empty() && replies.size() < 8) {
        const uint8_t status = in.byte();
        const uint8_t type = in.byte();
        replies.push_back(
            fuzz::ReplyServer::reply(statuses[status % 4], types[type % 4], in.longText()));
    }
    fuzz::ReplyServer::instance().set(std::move(replies));

    VEXIDProfile profile;
    ProfileSettings settings;
    settings.server_url = "https://id.example/openid";
    settings.registration_server_url = "https://korv.example/";
    settings.return_host = "localhost";
    settings.guid = "00000000-0000-0000-0000-000000000001";
    settings.app_credentials = "fuzz";
    if (profile.initialize(settings) != vexid_success)
        return 0;
    openid_transport_settings transport = get_openid_transport_settings();
    transport.perform_hook = fuzz::ReplyServer::perform;
    set_openid_transport_settings(transport);

    std::string returnUrl, loginUrl, postData;
    profile.getLoginURL(std::string(), 1, "en", returnUrl, loginUrl, postData);
    profile.verifyLoginResponse(answer);
    return 0;
}
