// The OpenID profile against the simulated cloud's provider over TLS: the
// interactive sign-in through the browser leg, token sign-in and tokens, the
// provider's answers and faults by table, associations of both types and none,
// and the account values and registration requests of a signed-in profile.
#include "Certificates.h"
#include "account/account_text.h"
#include "account/openid/assertion_check.h"
#include "account/openid/memory_db.h"
#include "account/openid/openid_profile.h"
#include "account/openid/openid_rp.h"
#include "account/openid/rp_exceptions.h"
#include "account/vexid_profile_ex.h"
#include "account_test_sink.h"
#include "base/CloudSim.h"
#include "manual_clock.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <regex>

using namespace vexid;
using testsupport::alice;

namespace {

// Passed as settings.guid by both the fixture and the interop test; it reappears as openid.guid in
// the checkid form and inside the urn:vexid:device: names, so the device URNs used below belong to
// the profile that asks for them.
const char workstation_guid[] = "01c0ffee00112233445566778899aabbcc";
// The credentials a profile gets unless a test passes others. The simulated provider asserts on a
// token sign-in when they match and refuses with vexid_not_authorized when they do not.
const char app_credentials[] = "VantorDesktop:b3BlbmlkLWFwcC1zZWNyZXQ=";

// Shared by the tests of the fixture and owned by cloud_environment. It is null before the
// environment's SetUp and after its TearDown, which the fixture checks before it uses it.
testsupport::CloudSim *cloud = nullptr;

// Starts one simulated cloud for the whole test program. State a test sets in it therefore
// outlasts that test, and the fixture's SetUp has to put it back.
class cloud_environment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // A failed start is a nonfatal failure: the pointer stays set and the tests still run, so
        // the first message to read is the cloud's own error.
        cloud = new testsupport::CloudSim;
        if (!cloud->start())
            ADD_FAILURE() << cloud->error();
    }
    void TearDown() override
    {
        delete cloud;
        // A later use then meets the null check and not a dangling pointer.
        cloud = nullptr;
    }
};

// Registration happens during static initialization, before RUN_ALL_TESTS. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may; the variable just gives the
// call a place at namespace scope.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new cloud_environment);

// One request to the provider's endpoint as the cloud noted it: the OpenID mode asked for, and
// what came of it, such as an association type, "refused" or "asserted".
struct provider_request
{
    std::string mode;
    std::string result;
};

// What the provider was asked since the last forget, in order.
std::vector<provider_request> provider_requests()
{
    std::vector<provider_request> list;
    // The state is fetched anew on each call, so the list covers the requests made up to now; a
    // caller that wants a later view has to call again.
    const auto state = cloud->state();
    const auto requests = state.get_child_optional("requests");
    if (!requests)
        return list;
    for (const auto &item : *requests) {
        const std::string target = item.second.get("target", "");
        // A prefix test: rfind from position 0 can match at the start alone. It drops targets such
        // as /openid/login and the discovery page /openid, so positions and counts refer to the
        // endpoint.
        if (target.rfind("/openid/op", 0) != 0)
            continue;
        provider_request r;
        r.mode = item.second.get("notes.mode", "");
        r.result = item.second.get("notes.result", "");
        list.push_back(r);
    }
    return list;
}

// Counts since the last cloud->state(true). Tests call that just before the step they measure,
// otherwise the requests of the sign-in would be counted too.
std::size_t count_mode(const std::string &mode)
{
    std::size_t n = 0;
    for (const auto &r : provider_requests())
        n += r.mode == mode;
    return n;
}

// Sets how the provider behaves from now on, through the cloud's control address. Keys such as
// stateless hold until they are set again, while next= queues answers for coming requests. True
// means the cloud took the form with status 204.
bool script_provider(const std::string &form)
{
    const auto reply = cloud->request("POST", cloud->oauthUrl() + "/cloudsim/openid", form,
                                      {"Content-Type: application/x-www-form-urlencoded"});
    return reply.status == 204;
}

// Gives each test a provider with default behaviour, an empty request log and its own log sink,
// plus the steps the tests share: making a profile, walking the browser leg, signing in and
// fetching a raw assertion.
class openid_signin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(cloud, nullptr);
        // The cloud is shared, so flags left by an earlier test have to be reset;
        // StatelessAssertionIsTakenOnce, for one, leaves stateless and confirm_again on.
        ASSERT_TRUE(script_provider("refuse_sha256=0&stateless=0&confirm_again=0&clear=1"));
        cloud->clearFaults();
        // Reading the state with true also forgets the logged requests, so counts start at zero.
        cloud->state(true);
    }

    // The path is appended to the cloud's address and becomes the identifier the profile
    // discovers, which lets a test choose another page. The settings keep a plain pointer to the
    // fixture's sink, so a profile must not be used after its test.
    std::shared_ptr<openid::VEXIDProfile>
    make_profile(const std::string &path = "/openid",
                 const std::string &credentials = app_credentials)
    {
        openid::ProfileSettings settings;
        settings.server_url = cloud->oauthUrl() + path;
        settings.registration_server_url = cloud->bridgeUrl();
        settings.return_host = "localhost";
        settings.app_credentials = credentials;
        settings.guid = workstation_guid;
        settings.ca_file = cloud->caFile();
        settings.logger = &sink;
        auto profile = std::make_shared<openid::VEXIDProfile>();
        // EXPECT, since a function that returns a value cannot use the ASSERT macros; a profile
        // that failed to initialize is still returned.
        EXPECT_EQ(profile->initialize(settings), vexid_success);
        return profile;
    }

    // The browser leg: posts the checkid form, signs in on the provider's page
    // (or cancels there) and answers the query of the redirect to return_to.
    std::string browser_leg(const std::string &login_url, const std::string &post_data,
                            bool cancel = false)
    {
        const auto page = cloud->request("POST", login_url, post_data,
                                         {"Content-Type: application/x-www-form-urlencoded"});
        // The sign-in page names its session in a form field, and the login post must send it
        // back. Without one there is nothing to continue, and the empty result makes the caller's
        // verification fail.
        std::smatch session;
        if (!std::regex_search(page.body, session,
                               std::regex("name=\"session\" value=\"([A-Za-z0-9]+)\"")))
            return {};
        // The address and password go through percent_encode because characters such as @, & or +
        // would otherwise change the meaning of the form.
        const auto landing =
            cloud->request("POST", cloud->oauthUrl() + "/openid/login",
                           "session=" + session[1].str() + "&login=" + percent_encode(alice.email) +
                               "&password=" + percent_encode(alice.password) +
                               "&action=" + (cancel ? "cancel" : "login"),
                           {"Content-Type: application/x-www-form-urlencoded"});
        const std::string location = landing.header("Location");
        return location.substr(std::min(location.size(), location.find('?') + 1));
    }

    // Signs in interactively; the app token it stored.
    std::string sign_in(openid::VEXIDProfile &profile)
    {
        // The checkid stays pending inside the profile between getLoginURL and
        // verifyLoginResponse, so both calls must go to the same object and in this order. On
        // failure the returned token is empty, which callers can assert on.
        std::string return_url, login_url, post_data;
        EXPECT_EQ(profile.getLoginURL("", 2, "en-US", return_url, login_url, post_data),
                  vexid_success);
        EXPECT_EQ(profile.verifyLoginResponse(browser_leg(login_url, post_data)), vexid_success);
        std::string app_token;
        EXPECT_EQ(profile.getProperty("urn:vexid:vexidapptoken", app_token), vexid_success);
        return app_token;
    }

    // A genuine assertion for a relying party of that name and return_to, from the
    // provider through the browser leg; empty when none came.
    openid::openid_fields genuine_assertion(openid::memoryDB &store, const std::string &name,
                                            const std::string &return_to)
    {
        std::string url;
        {
            // This relying party lives just for the request. What the later check needs is kept in
            // the store, so a second OpenIDRP with the same store and name can verify the
            // assertion.
            openid::OpenIDRP rp(&store, name, "/");
            rp.initiate(cloud->oauthUrl() + "/openid");
            url = rp.checkid_url(false, return_to, "https://localhost/returnto");
        }
        // checkid_url gives a single address with the request in its query. The browser leg posts,
        // so the part before the question mark becomes the address and the part after it the form
        // body.
        const std::size_t mark = url.find('?');
        openid::openid_fields fields;
        // A query that fails to parse may have filled some fields already; clearing them keeps the
        // promise of an empty result. The parsed names carry no openid. prefix, as callers look up
        // "mode".
        if (!openid::parse_query(browser_leg(url.substr(0, mark), url.substr(mark + 1)), fields))
            fields.clear();
        return fields;
    }

    // The result code is ignored on purpose of the return value: a profile with no stored token
    // gives an empty string.
    static std::string profile_app_token(openid::VEXIDProfile &profile)
    {
        std::string app_token;
        profile.getProperty("urn:vexid:vexidapptoken", app_token);
        return app_token;
    }

    // Collects the log lines of the profiles made by make_profile in one test, so a search through
    // it covers them together.
    account_test_sink sink;
};

} // namespace

// Follows one interactive sign-in from the checkid form to the stored account. The order matters:
// the form is checked first, then the response is consumed, then the values are read with the
// request log emptied, which shows that they come from the profile and not from the cloud.
TEST_F(openid_signin, InteractiveSignInKeepsSignedAttributesAndTokens)
{
    const auto profile = make_profile();
    std::string return_url, login_url, post_data;
    // The 2 asks for the response by POST, seen below as openid.res_format; other tests pass 0 or
    // 1. The first argument comes back as openid.req_css and the third as openid.ui.lang.
    ASSERT_EQ(profile->getLoginURL("body{}", 2, "de-DE", return_url, login_url, post_data),
              vexid_success);
    EXPECT_EQ(return_url, "https://localhost/returnto");
    EXPECT_EQ(login_url, cloud->oauthUrl() + "/openid/op");
    form_fields posted;
    ASSERT_TRUE(parse_form(post_data, posted));
    EXPECT_EQ(posted["openid.mode"], "checkid_setup");
    EXPECT_EQ(posted["openid.claimed_id"], "http://specs.openid.net/auth/2.0/identifier_select");
    EXPECT_EQ(posted["openid.ext1.required"], "email,firstname,lastname,vexidtoken_korvwkm");
    EXPECT_EQ(posted["openid.res_format"], "POST");
    EXPECT_EQ(posted["openid.req_css"], "body{}");
    EXPECT_EQ(posted["openid.ui.lang"], "de-DE");
    EXPECT_EQ(posted["openid.guid"], workstation_guid);
    // The caller is given the bare return address, while the form sends one that carries a session
    // nonce, so the response can be tied to this checkid.
    EXPECT_EQ(posted["openid.return_to"].rfind("https://localhost/returnto?session.nonce=", 0), 0u);
    EXPECT_FALSE(posted["openid.assoc_handle"].empty());
    // A second checkid while one is pending.
    std::string other_url, other_data;
    EXPECT_EQ(profile->getLoginURL("", 1, "", return_url, other_url, other_data),
              vexid_invalid_state);

    const std::string response = browser_leg(login_url, post_data);
    ASSERT_FALSE(response.empty());
    EXPECT_EQ(profile->verifyLoginResponse(response), vexid_success);
    // Verification ends the pending checkid. The same response a second time is therefore refused
    // for the state of the profile, before its nonce matters.
    EXPECT_EQ(profile->verifyLoginResponse(response), vexid_invalid_state);
    const auto requests = provider_requests();
    // At least the association and the checkid itself. The association must come first because the
    // form already names its handle.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].mode, "associate");
    EXPECT_EQ(requests[0].result, "HMAC-SHA256");
    EXPECT_EQ(count_mode("check_authentication"), 0u) << "signed under the association";

    // The account values, without a request.
    cloud->state(true);
    const std::pair<const char *, std::string> values[] = {
        {"urn:vexid:email", alice.email},         {"urn:vexid:email:value", alice.email},
        {"urn:vexid:firstname", alice.firstname}, {"urn:vexid:lastname", alice.lastname},
        {"urn:vexid:ecoid", alice.ecoid},
    };
    for (const auto &v : values) {
        std::string out;
        EXPECT_EQ(profile->getProperty(v.first, out), vexid_success) << v.first;
        EXPECT_EQ(out, v.second) << v.first;
    }
    // A preset value shows that a failed lookup leaves the caller's string untouched, which
    // profile_app_token and the table test lean on.
    std::string out = "kept";
    EXPECT_EQ(profile->getProperty("urn:vexid:nickname", out), vexid_not_found);
    EXPECT_EQ(out, "kept");
    std::int64_t stored_at = 0;
    EXPECT_EQ(profile->getTimeProperty("urn:vexid:vexidapptokentimestamp", stored_at),
              vexid_success);
    EXPECT_GT(stored_at, 0);
    // The address exists as text, yet a text value is not offered as a time.
    EXPECT_EQ(profile->getTimeProperty("urn:vexid:email", stored_at), vexid_not_found);
    EXPECT_TRUE(cloud->state().get_child("requests").empty());

    // The korv token and its seconds authenticate the registration requests.
    const std::string certificate_urn =
        std::string("urn:vexid:device:") + workstation_guid + ":certificate";
    // A device URN goes to the registration server, unlike the account values above, so this round
    // trip exercises the request and its authentication.
    EXPECT_EQ(profile->putProperty(certificate_urn, "<certificate>pem</certificate>"),
              vexid_success);
    EXPECT_EQ(profile->getProperty(certificate_urn, out), vexid_success);
    EXPECT_EQ(out, "<certificate>pem</certificate>");

    std::string app_token;
    ASSERT_EQ(profile->getProperty("urn:vexid:vexidapptoken", app_token), vexid_success);
    ASSERT_FALSE(app_token.empty());
    // The app token can sign in without a password, so it must not show up in a log line.
    for (const std::string &line : sink.lines())
        EXPECT_EQ(line.find(app_token), std::string::npos) << line;
}

// Covers what a profile can do with its stored app token: fetch service tokens, be refused under
// wrong credentials, and renew the korv token by age. Time moves when the test says so, which
// makes the 300 s limit exact.
TEST_F(openid_signin, TokenLoginTokensAndTheKorvRefreshOnTheTestClock)
{
    // Must exist before the sign-in, so that the times stored with the tokens come from the same
    // clock that is advanced later.
    scoped_manual_clock clock;
    const auto profile = make_profile();
    sign_in(*profile);

    cloud->state(true);
    std::string token, seconds;
    ASSERT_EQ(profile->getToken("", "urn:vexid:v1:vvoip", token, seconds), vexid_success);
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(seconds, "7200");
    // One request in total: the token comes from a single checkid_immediate under the association
    // made at sign-in, with no new associate.
    auto requests = provider_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].mode, "checkid_immediate");
    // The provider asserts only for the application's credentials.
    EXPECT_EQ(requests[0].result, "asserted");
    for (const std::string &line : sink.lines())
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    // The same service without the v1 part of the name is refused as bad input.
    EXPECT_EQ(profile->getToken("", "urn:vexid:vvoip", token, seconds), vexid_bad_input);
    // The korv token itself, which every checkid already asks for.
    EXPECT_EQ(profile->getToken("", "urn:vexid:v1:korvwkm", token, seconds), vexid_success);
    // The app token is genuine and the credentials are not, so the refusal can come from the
    // credentials alone.
    const auto stranger = make_profile("/openid", "VantorDesktop:wrong");
    EXPECT_EQ(stranger->appTokenLogin(profile_app_token(*profile)), vexid_not_authorized);

    // The korv token is renewed when it is older than 300 s.
    const std::string device_urn = std::string("urn:vexid:device:") + workstation_guid;
    // At an age of exactly 300 s the korv token is still used, and the put makes no checkid. One
    // second more, 301 s, brings exactly one renewal before the put succeeds.
    clock->advance(std::chrono::seconds(300));
    cloud->state(true);
    // Emptied so that the refresh message found at the end stems from the puts below.
    sink.clear();
    EXPECT_EQ(profile->putProperty(device_urn, "<device/>"), vexid_success);
    EXPECT_EQ(count_mode("checkid_immediate"), 0u);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(profile->putProperty(device_urn, "<device/>"), vexid_success);
    EXPECT_EQ(count_mode("checkid_immediate"), 1u);
    EXPECT_TRUE(sink.has("I Refreshing KORV access"));
}

// Each answer of the provider to a token sign-in, and what it leaves stored.
TEST_F(openid_signin, ProviderAnswersGiveTheirResults)
{
    struct row
    {
        // The answers to script for the next requests, separated by commas; empty leaves the
        // provider to answer normally.
        const char *variants;
        vexid_result expected;
        // Whether the result makes the profile drop its stored app token and account values. If
        // not, the old token must still be there.
        bool cleared;
        // How many checkid_immediate requests the login makes, retries included.
        std::size_t posts;
    };
    // An unknown handle shows the retry limit: one such answer is followed by a second request
    // that succeeds, two in a row give vexid_retry after 2 posts and no third. A missing signature
    // on the token field fails verification, while an unsigned extra field does no harm.
    const row rows[] = {
        {"", vexid_success, false, 1},
        {"error:30602", vexid_account_lockout, true, 1},
        {"error:40001", vexid_session_timeout, false, 1},
        {"setup_needed", vexid_login_required, true, 1},
        {"cancel", vexid_user_cancel, false, 1},
        {"replay", vexid_replay_error, true, 1},
        {"foreign_nonce", vexid_unexpected_error, false, 1},
        {"unknown_handle", vexid_success, false, 2},
        {"unknown_handle,unknown_handle", vexid_retry, false, 2},
        {"unsigned_token", vexid_verify_failed, false, 1},
        {"unsigned_extra", vexid_success, false, 1},
        {"forged_sig", vexid_verify_failed, false, 1},
        {"altered_field", vexid_verify_failed, false, 1},
        {"no_token", vexid_unexpected_error, false, 1},
        {"http:401", vexid_not_authorized, true, 1},
        {"http:500", vexid_login_required, true, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.variants);
        // A new profile per row, since several rows clear the stored account and would spoil the
        // rows after them.
        const auto profile = make_profile();
        const std::string app_token = sign_in(*profile);
        ASSERT_FALSE(app_token.empty());
        // Scripted after the sign-in, so that the answer meets the token login and not the browser
        // leg. Forgetting the requests next keeps the sign-in out of the count.
        ASSERT_TRUE(script_provider(std::string("next=") + r.variants));
        cloud->state(true);
        EXPECT_EQ(profile->appTokenLogin(app_token), r.expected);
        EXPECT_EQ(count_mode("checkid_immediate"), r.posts);
        std::string stored, email;
        profile->getProperty("urn:vexid:vexidapptoken", stored);
        profile->getProperty("urn:vexid:email", email);
        if (r.cleared) {
            EXPECT_TRUE(stored.empty());
            EXPECT_TRUE(email.empty());
            // With the account cleared, an empty token has no stored one to fall back on, and the
            // login must be refused locally.
            cloud->state(true);
            EXPECT_EQ(profile->tokenLogin({}), vexid_login_required);
            EXPECT_EQ(count_mode("checkid_immediate"), 0u) << "no request without an app token";
        } else {
            EXPECT_EQ(stored, app_token);
        }
    }

    // A broken connection on the token sign-in keeps everything.
    const auto profile = make_profile();
    const std::string app_token = sign_in(*profile);
    // The fault closes one connection and is then used up, so the getLoginURL below meets a
    // working provider.
    ASSERT_TRUE(cloud->addFaults(
        R"({"faults": [{"path": "/openid/op", "method": "POST", "refuse": "close", "times": 1}]})"));
    EXPECT_EQ(profile->appTokenLogin(app_token), vexid_exception_network);
    std::string stored;
    profile->getProperty("urn:vexid:vexidapptoken", stored);
    EXPECT_EQ(stored, app_token);
    std::string return_url, login_url, post_data;
    EXPECT_EQ(profile->getLoginURL("", 0, "", return_url, login_url, post_data), vexid_success)
        << "no checkid left pending";
}

// The association falls back to DH-SHA1, or the assertion is checked with the
// provider when it gives none; an identifier page with links works as XRDS does.
TEST_F(openid_signin, AssociationTypesStatelessModeAndHtmlDiscovery)
{
    struct row
    {
        // Added to a form that first switches both flags off, so a row sets just what differs from
        // the default.
        const char *script;
        const char *path;
        // The type of the association that was finally made; empty when the provider refused them.
        const char *association;
        // Two for the stateless row: with no shared key, both the browser sign-in and the token
        // login have to be confirmed by the provider. With an association it stays 0.
        std::size_t check_authentications;
    };
    // Kept in a variable because the table stores its c_str(); a temporary would leave that
    // pointer dangling.
    const std::string page = "/openid/page?id=" + alice.ecoid;
    const row rows[] = {
        {"refuse_sha256=1", "/openid", "HMAC-SHA1", 0},
        {"stateless=1", "/openid", "", 2},
        {"", page.c_str(), "HMAC-SHA256", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.script + std::string(" ") + r.path);
        ASSERT_TRUE(script_provider(std::string("refuse_sha256=0&stateless=0&") + r.script));
        // Done before the profile is made, so the associate requests of its sign-in are in the
        // log.
        cloud->state(true);
        const auto profile = make_profile(r.path);
        const std::string app_token = sign_in(*profile);
        EXPECT_FALSE(app_token.empty());
        EXPECT_EQ(profile->appTokenLogin(app_token), vexid_success);
        std::string association;
        // Refused attempts are skipped and the last accepted one wins. In the first row this
        // passes over a refused SHA-256 attempt and leaves HMAC-SHA1.
        for (const auto &request : provider_requests())
            if (request.mode == "associate" && request.result != "refused")
                association = request.result;
        EXPECT_EQ(association, r.association);
        EXPECT_EQ(count_mode("check_authentication"), r.check_authentications);
        std::string ecoid;
        EXPECT_EQ(profile->getProperty("urn:vexid:ecoid", ecoid), vexid_success);
        EXPECT_EQ(ecoid, alice.ecoid);
    }
}

// A stateless assertion (no association: the provider confirms it) is taken once.
// Presented a second time it is refused by its nonce, though this provider would
// confirm it again.
TEST_F(openid_signin, StatelessAssertionIsTakenOnce)
{
    using namespace vexid::openid;
    ASSERT_TRUE(script_provider("stateless=1&confirm_again=1"));
    const auto profile = make_profile(); // the transfers trust the cloud's CA
    memoryDB store;
    const std::string return_to = "https://localhost/returnto?session.nonce=again";
    openid_fields assertion = genuine_assertion(store, "again", return_to);
    ASSERT_EQ(assertion["mode"], "id_res");
    // Leaves just the confirmations of the two checks below in the count.
    cloud->state(true);
    {
        OpenIDRP rp(&store, "again", return_to);
        EXPECT_NO_THROW(rp.id_res(assertion));
    }
    {
        // A new relying party over the same store: the used nonce must be remembered by the store,
        // as this object has not seen the first check. The count of 2 also shows that the provider
        // is asked before the nonce refuses.
        OpenIDRP rp(&store, "again", return_to);
        EXPECT_THROW(rp.id_res(assertion), rp::id_res_bad_nonce);
    }
    EXPECT_EQ(count_mode("check_authentication"), 2u) << "the provider confirmed it both times";
}

// A genuine assertion with one field flipped, cut or dropped is refused with a
// relying-party failure, or passes with every signed field unchanged.
TEST_F(openid_signin, VerificationSurvivesMutatedAssertions)
{
    using namespace vexid::openid;
    const auto profile = make_profile(); // the transfers trust the cloud's CA
    memoryDB store;
    const std::string return_to = "https://localhost/returnto?session.nonce=fuzz";
    openid_fields genuine = genuine_assertion(store, "fuzz", return_to);
    ASSERT_EQ(genuine["mode"], "id_res");
    // The signed fields before any change, against which an accepted mutation is compared.
    const openid_fields genuine_signed = signed_fields(genuine);

    // A fixed seed gives the same mutations on each run, so a failing round can be repeated.
    std::mt19937 random(40);
    std::size_t passed = 0;
    for (int i = 0; i < 300; ++i) {
        openid_fields mutated(genuine);
        const auto field = std::next(mutated.begin(), random() % mutated.size());
        std::string &text = field->second;
        // 0 flips one of the low seven bits of a character, such as A to a with bit 5; 1 cuts the
        // text to a length from 0 to its full size; 2 drops the field. An empty text cannot be
        // flipped and is dropped too. A cut to full size changes nothing, so a genuine assertion
        // can turn up among the rounds.
        const unsigned how = random() % 3;
        if (how == 0 && !text.empty())
            text[random() % text.size()] ^= static_cast<char>(1 << (random() % 7));
        else if (how == 1)
            text.resize(random() % (text.size() + 1));
        else
            mutated.erase(field);
        // Relying-party failures are the expected outcome. An exception of another type is not
        // caught and fails the test.
        try {
            // The rounds share one store, so once a round passes, its nonce is spent for those
            // that follow.
            OpenIDRP rp(&store, "fuzz", return_to);
            rp.id_res(mutated);
            ++passed;
            // A mutation may pass when it touched nothing signed; this makes sure that what the
            // signature covers still has its original value.
            for (const auto &kept : signed_fields(mutated)) {
                const auto original = genuine_signed.find(kept.first);
                EXPECT_TRUE(original != genuine_signed.end() && original->second == kept.second)
                    << kept.first;
            }
        } catch (const rp::exception &) {
        }
    }
    EXPECT_LE(passed, 1u) << "the nonce is taken once";
}

// The property cache over an OpenID profile: its record from the last sign-in,
// registration requests with the profile's own korv token, tokens with expiry.
TEST_F(openid_signin, PropertyCacheOverTheOpenIDFlavour)
{
    const auto profile = make_profile();
    const std::string app_token = sign_in(*profile);
    // The flag tells the cache that the profile is already signed in, so its record is filled
    // without a login call. The second cache below passes false and starts out invalid.
    zel::vexidex::vexid_profile_ex cache(profile, true);
    EXPECT_EQ(cache.login_type(), 2);
    auto record = cache.properties();
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(record.ecoid, alice.ecoid);
    EXPECT_EQ(record.email, alice.email);
    EXPECT_EQ(record.first_name, alice.firstname);
    EXPECT_EQ(record.app_token, app_token);
    EXPECT_GT(record.app_token_time, 0);

    const std::string urn = std::string("urn:vexid:device:") + workstation_guid + ":certificate";
    std::string body;
    EXPECT_EQ(cache.put_property(urn, "<c/>"), vexid_success);
    EXPECT_EQ(cache.get_property(urn, body), vexid_success);
    EXPECT_EQ(body, "<c/>");
    EXPECT_EQ(cache.delete_property_as_device("peer", urn), vexid_invalid_state);
    EXPECT_EQ(cache.delete_property(urn), vexid_success);

    // For this kind of profile the secret carries the token's lifetime in seconds, and expiry is
    // the absolute time derived from it. With 7200 s, checking against now + 7000 leaves 200 s for
    // a slow run.
    std::string token, secret;
    std::time_t expiry = 0;
    EXPECT_EQ(cache.get_token("", "urn:vexid:v1:vvoip", token, secret, &expiry), vexid_success);
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(secret, "7200");
    EXPECT_GT(expiry, std::time(nullptr) + 7000);

    // A signed-out cache signs in with a saved app token, once.
    const auto other = make_profile();
    zel::vexidex::vexid_profile_ex signed_out(other, false);
    // Counts the change signal: the login that fills the record raises it once, and revalidating
    // with the same token must not raise it again.
    int changes = 0;
    signed_out.properties_changed.connect([&changes] { ++changes; });
    EXPECT_FALSE(signed_out.properties().valid);
    // Before the login the cache refuses registration requests, although the profile beneath it is
    // initialized.
    EXPECT_EQ(signed_out.get_property(urn, body), vexid_not_initialized);
    EXPECT_EQ(signed_out.token_login(app_token), vexid_success);
    EXPECT_EQ(changes, 1);
    record = signed_out.properties();
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(record.ecoid, alice.ecoid);
    EXPECT_EQ(signed_out.revalidate_login(), vexid_success);
    EXPECT_EQ(changes, 1) << "the same token and values change nothing";
}

// Feeds verifyLoginResponse with a cancelled sign-in and with handmade queries, then covers an
// endpoint address that cannot be used and a profile without initialize.
TEST_F(openid_signin, BrowserCancelAndBadResponses)
{
    const auto profile = make_profile();
    std::string return_url, login_url, post_data;
    ASSERT_EQ(profile->getLoginURL("", 1, "", return_url, login_url, post_data), vexid_success);
    EXPECT_EQ(profile->verifyLoginResponse(browser_leg(login_url, post_data, true)),
              vexid_user_cancel);

    // The first row has a broken percent escape and fails in parsing. The error code is read with
    // or without the openid. prefix. An id_res with nothing else in it is an unexpected error, not
    // a failed signature.
    const std::pair<const char *, vexid_result> responses[] = {
        {"openid.mode=id_res&openid.sig=%zz", vexid_invalid_format},
        {"openid.mode=error&openid.error_code=30602", vexid_account_lockout},
        {"openid.mode=error&error_code=40001", vexid_session_timeout},
        {"openid.mode=error&openid.error=odd", vexid_unexpected_error},
        {"openid.mode=setup_needed", vexid_login_required},
        {"openid.mode=id_res", vexid_unexpected_error},
    };
    for (const auto &r : responses) {
        // Every response, good or bad, uses up the pending checkid, so each row needs a new one;
        // that this succeeds also shows that the failure before it left none behind.
        ASSERT_EQ(profile->getLoginURL("", 0, "", return_url, login_url, post_data), vexid_success);
        EXPECT_EQ(profile->verifyLoginResponse(r.first), r.second) << r.first;
    }
    EXPECT_TRUE(sink.has("E OpenID error: odd"));
    form_fields posted;
    // The form still held here is the one from the last row, requested with format 0.
    ASSERT_TRUE(parse_form(post_data, posted));
    EXPECT_EQ(posted.count("openid.res_format"), 0u) << "format 0 asks for neither";

    // An endpoint address with a query of its own cannot be split into the
    // address and the form.
    const std::string xrds =
        "<xrds:XRDS xmlns:xrds='xri://$xrds' xmlns='xri://$xrd*($v*2.0)'><XRD><Service>"
        "<Type>http://specs.openid.net/auth/2.0/server</Type><URI>" +
        cloud->oauthUrl() + "/openid/op?tenant=1</URI></Service></XRD></xrds:XRDS>";
    // Here the fault serves as a canned page: status 200 with the XRDS as its body. The raw
    // literal stops right after the quote that opens the body, and the last literal closes it.
    ASSERT_TRUE(cloud->addFaults(R"({"faults": [{"path": "/openid/tenant", "method": "GET",
        "refuse": 200, "content_type": "application/xrds+xml", "body": ")" +
                                 xrds + R"("}]})"));
    const auto tenant = make_profile("/openid/tenant");
    EXPECT_EQ(tenant->getLoginURL("", 1, "", return_url, login_url, post_data),
              vexid_invalid_format);

    // Nothing works before initialize.
    openid::VEXIDProfile blank;
    EXPECT_EQ(blank.getLoginURL("", 1, "", return_url, login_url, post_data),
              vexid_not_initialized);
    EXPECT_EQ(blank.verifyLoginResponse("openid.mode=id_res"), vexid_not_initialized);
    EXPECT_EQ(blank.tokenLogin({}), vexid_login_required);
}

namespace {

// Debian's python3-openid provider (a script under Debian's own python3) on
// loopback with TLS: started in a mode, stopped with the test.
class interop_provider
{
public:
    // Writes a new authority and server certificate, starts the script and waits for the port it
    // prints. A step that fails leaves base_ empty, which is what the caller has to test, as a
    // constructor has no result.
    interop_provider(const std::string &folder, const std::string &mode)
    {
        const phonesim::KeyPair authority = phonesim::generateCertificateAuthority("interop CA");
        // Issued for localhost, the host name that base_ uses, so that the TLS name check passes.
        const phonesim::KeyPair identity =
            phonesim::generateSignedBy(authority, "localhost", {"localhost"});
        ca_file_ = folder + "/interop-ca.pem";
        const std::string cert = folder + "/interop-cert.pem", key = folder + "/interop-key.pem";
        if (!phonesim::writeTextFile(ca_file_, authority.certificatePem, false) ||
            !phonesim::writeTextFile(cert, identity.certificatePem, false) ||
            !phonesim::writeTextFile(key, identity.privateKeyPem, true))
            return;
        int out[2];
        // Close-on-exec keeps both pipe ends out of the script. The copy that dup2 makes as
        // descriptor 1 does not inherit the flag, so the script's standard output is the one
        // writer left.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // argv takes pointers to mutable characters, hence the local strings and the casts. The
        // strings have to live until posix_spawn returns.
        std::string program = "/usr/bin/python3", script = OPENID_PROVIDER_SCRIPT;
        char *argv[] = {&program[0],
                        &script[0],
                        const_cast<char *>(cert.c_str()),
                        const_cast<char *>(key.c_str()),
                        const_cast<char *>(mode.c_str()),
                        nullptr};
        // posix_spawn returns an error number and may leave the pid unspecified; -1 makes the loop
        // and the destructor skip the child.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end still open, read would not report the end of the pipe when
        // the script dies early.
        close(out[1]);
        // "port N" within 30 s.
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && said.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out[0], POLLIN, 0};
            // Waits at most a second at a time so that the deadline is looked at again; a timeout
            // or an interrupted wait just goes round.
            if (poll(&ready, 1, 1000) <= 0)
                continue;
            char chunk[64];
            const ssize_t got = read(out[0], chunk, sizeof(chunk));
            // Zero means that the script closed its output, usually by ending, so no port will
            // come.
            if (got <= 0)
                break;
            said.append(chunk, static_cast<std::size_t>(got));
        }
        close(out[0]);
        // From "port 40123" and a newline at 10, the text starting at 5 with length 10 - 5 gives
        // 40123.
        if (said.rfind("port ", 0) == 0)
            base_ = "https://localhost:" + said.substr(5, said.find('\n') - 5);
    }
    ~interop_provider()
    {
        // Waiting after the signal reaps the child, so it is gone before the next mode starts its
        // own.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same process a second time.
    interop_provider(const interop_provider &) = delete;
    interop_provider &operator=(const interop_provider &) = delete;

    const std::string &base() const { return base_; }
    const std::string &ca_file() const { return ca_file_; }

    // The browser's POST of the checkid form; the query of the redirect it answers.
    std::string post_checkid(const std::string &url, const std::string &form) const
    {
        CURL *handle = curl_easy_init();
        std::string location;
        if (!handle)
            return location;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_.c_str());
        // Makes the request a POST. libcurl keeps the pointer without copying, so form must stay
        // alive until the transfer is done.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
        // Drops the body, which libcurl would otherwise write to standard output; returning the
        // full size reports it as handled. The plus turns the lambda into the plain function
        // pointer that a variadic call needs.
        curl_easy_setopt(
            handle, CURLOPT_WRITEFUNCTION,
            +[](char *, std::size_t size, std::size_t count, void *) { return size * count; });
        // Redirects are not followed by default, so libcurl reports where one would lead. The text
        // belongs to the handle and is copied before the cleanup frees it.
        char *redirect = nullptr;
        if (curl_easy_perform(handle) == CURLE_OK &&
            curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
            location = redirect;
        curl_easy_cleanup(handle);
        return location.substr(std::min(location.size(), location.find('?') + 1));
    }

private:
    // Stays -1 while no child runs.
    pid_t pid_ = -1;
    std::string base_;
    std::string ca_file_;
};

} // namespace

// Our relying party against a provider we did not write: associations of both
// types and none, signatures and check_authentication.
TEST(openid_interop, SignInAgainstDebiansOpenIDProvider)
{
    // The folder for the certificate files; they are overwritten in each round.
    const char *home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // A new provider process and a new profile per mode, so no association carries over from one
    // type to the next.
    for (const std::string mode : {"sha256", "sha1", "stateless"}) {
        SCOPED_TRACE(mode);
        interop_provider provider(home, mode);
        ASSERT_FALSE(provider.base().empty()) << "the provider did not start";
        account_test_sink sink;
        openid::ProfileSettings settings;
        settings.server_url = provider.base() + "/";
        // Has to be filled in, yet this test asks just for account values, which the profile
        // answers from what it stored at sign-in.
        settings.registration_server_url = "https://localhost:9/korv";
        settings.return_host = "localhost";
        settings.app_credentials = app_credentials;
        settings.guid = workstation_guid;
        settings.ca_file = provider.ca_file();
        settings.logger = &sink;
        openid::VEXIDProfile profile;
        ASSERT_EQ(profile.initialize(settings), vexid_success);
        std::string return_url, login_url, post_data;
        ASSERT_EQ(profile.getLoginURL("", 2, "en-US", return_url, login_url, post_data),
                  vexid_success);
        form_fields posted;
        ASSERT_TRUE(parse_form(post_data, posted));
        // The provider's handles name their type; stateless, there is none.
        const std::string handle = posted["openid.assoc_handle"];
        if (mode == "stateless")
            EXPECT_TRUE(handle.empty()) << handle;
        else
            EXPECT_EQ(handle.rfind(mode == "sha256" ? "{HMAC-SHA256}" : "{HMAC-SHA1}", 0), 0u)
                << handle;
        const std::string response = provider.post_checkid(login_url, post_data);
        ASSERT_FALSE(response.empty());
        EXPECT_EQ(profile.verifyLoginResponse(response), vexid_success);
        // Error lines start with "E "; a sign-in that succeeds must not have logged one along the
        // way.
        for (const std::string &line : sink.lines())
            if (line.rfind("E ", 0) == 0)
                ADD_FAILURE() << line;
        std::string value;
        EXPECT_EQ(profile.getProperty("urn:vexid:email", value), vexid_success);
        EXPECT_EQ(value, "interop@example.org");
        EXPECT_EQ(profile.getProperty("urn:vexid:ecoid", value), vexid_success);
        EXPECT_EQ(value, "interop-0001");
        EXPECT_EQ(profile.getProperty("urn:vexid:vexidapptoken", value), vexid_success);
        EXPECT_EQ(value, "interop-app-token");

        // A second sign-in: under the same association, or checked again.
        ASSERT_EQ(profile.getLoginURL("", 2, "en-US", return_url, login_url, post_data),
                  vexid_success);
        const std::string second = provider.post_checkid(login_url, post_data);
        EXPECT_EQ(profile.verifyLoginResponse(second), vexid_success);
    }
}
