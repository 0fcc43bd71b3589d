// The account library against the simulated cloud: the OAuth sign-in with its
// signed requests and replies, the registration requests with Digest, retries
// and redirects, the URN table, the property cache on a test clock, and the TLS
// checks. The profiles take their endpoints, credentials, CA file and trace
// switch from the account settings, as the account manager will.
#include "Certificates.h"
#include "account/account_text.h"
#include "account/curl_transfer.h"
#include "account/oauth/oauth_profile.h"
#include "account/openid/discovery.h"
#include "account/openid/openid_transport.h"
#include "account/openid/rp_exceptions.h"
#include "account/vexid_profile_ex.h"
#include "account_test_sink.h"
#include "base/CloudSim.h"
#include "configuration/configuration_store.h"
#include "configuration/vexid_manager_configuration.h"
#include "manual_clock.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper/cloud_requests.h"
#include "meshkeeper/log_capture.h"
#include "registry/reg_key.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>

using namespace vexid;
using testsupport::alice;
using testsupport::bob;

namespace {

// Runs the account library over real TLS against the simulator in the global cloud, and judges it
// by result codes, recorded requests and log lines. The fixture writes the simulator's addresses
// to the settings; make_profile reads them, and sign_in plays the browser to get the app token
// that later calls use and rotate. A step is usually cloud->state(true) to empty the record, then
// a scripted fault or an account change, the call, and a look at recorded(). The simulator's
// accounts outlive a test, so tests that change one put it back.
const char account_key[] = "SOFTWARE\\Zelwerk\\VantorId";
const char workstation_guid[] = "01c0ffee00112233445566778899aabbcc";

std::vector<recorded_request> recorded(const std::string &service = {})
{
    return recorded_requests(*cloud, service);
}

// Counts requests to one target since the record was last emptied, whatever the reply was, so a
// refused or redirected request counts too. The whole target is compared: a path does not match
// the same path with a query behind it.
std::size_t count_requests(const std::string &target)
{
    std::size_t n = 0;
    for (const auto &r : recorded())
        n += r.target == target;
    return n;
}

// Decodes %XX escapes and leaves "+" as it is. In "a%2Cb" the "%" is at 1 and 1 + 2 < 5, so "2C"
// becomes a comma, i moves to 3 and the loop's step takes it to "b" at 4. A "%" without two
// characters after it, as in "a%2", is copied; two characters that are not hex make std::stoi
// throw.
std::string url_decode(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// GoogleTest makes a new fixture object for each test, so the sink and the log capture start
// empty, while the settings and the simulator carry over and have to be set up again in SetUp.
class account_cloud_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, which is why the
        // bodies can use cloud without checking it.
        ASSERT_NE(cloud, nullptr);
        ASSERT_NE(cloud->oauthPort(), 0);
        set_override("vexid_server_override", cloud->oauthUrl());
        set_override("korv_server_override", cloud->bridgeUrl());
        RegKey key(HKEY_CURRENT_USER, account_key, true, KEY_READ_WRITE);
        // make_profile passes this switch to the profile. The search for secrets in the logs
        // depends on it: with the trace off there would be no header lines to search.
        ASSERT_TRUE(key.WriteDword("verbose_logging_enabled", 1));
        // A fault that an earlier test did not use up would answer a request of this one, and
        // requests still in the record would spoil the counts.
        cloud->clearFaults();
        cloud->state(true);
    }

    // Returns void because GoogleTest's ASSERT macros leave the function with a plain return. A
    // failed write ends this helper only, but the test is marked as failed.
    static void set_override(const char *name, const std::string &value)
    {
        RegKey key(HKEY_CURRENT_USER, account_key, true, KEY_READ_WRITE);
        ASSERT_TRUE(key.WriteString(name, value));
    }

    // A profile made from the account settings, as the account manager makes one.
    std::shared_ptr<oauth::VEXIDProfile> make_profile(const std::string &ca_file = {})
    {
        // The settings are read anew for each profile, so a test changes an override first and
        // makes its profile afterwards.
        const auto settings = create_vexid_manager_configuration();
        auto profile = std::make_shared<oauth::VEXIDProfile>();
        // EXPECT and not ASSERT, since this function returns a value. An empty ca_file means the
        // one from the settings; the certificate test passes its own.
        EXPECT_EQ(profile->initialize(
                      get_application_version(), get_os_version(),
                      settings->get_vexid_authz_server(), settings->get_oauth_korv_server(),
                      "localhost", 0, settings->get_vexid_oauth_app_credentials(), workstation_guid,
                      ca_file.empty() ? settings->get_ca_file() : ca_file, &sink,
                      settings->allow_selfsigned(), settings->verbose_logging_enabled()),
                  vexid_success);
        return profile;
    }

    // Signs in as the browser would; the app token, and the code of the landing
    // address in *code.
    std::string sign_in(oauth::VEXIDProfile &profile, const testsupport::SeedAccount &account,
                        std::string *code = nullptr)
    {
        std::string redirect, url, headers, body;
        // Fills in what the browser would need: the address to open, with its headers and body,
        // and the redirect address at which the sign-in has to end.
        EXPECT_EQ(profile.getLoginURL("", 0, "en-US", redirect, url, headers, body), vexid_success);
        const std::string landing =
            cloud->signInAsBrowser(url, headers, body, account.email, account.password);
        // A starts-with test: rfind from position 0 can match at the start only, so the landing
        // address has to be the agreed redirect address with the code as its first parameter.
        EXPECT_EQ(landing.rfind(redirect + "?code=", 0), 0u) << landing;
        // The + 5 steps over "code=". Everything behind it is taken as the code, so the code has
        // to be the last parameter of the address.
        if (code)
            *code = url_decode(landing.substr(landing.find("code=") + 5));
        std::string app_token;
        EXPECT_EQ(profile.verifyLoginResponse(landing, app_token), vexid_success);
        return app_token;
    }

    // Profiles are given its address. They are locals of the test bodies, so they are gone before
    // the fixture and its sink are destroyed.
    account_test_sink sink;
    // With the channel, a captured line reads like "3 global: Korv token expiry: ..."; the cache
    // tests search for that prefix as well as for the text.
    log_capture log{log_capture::with_channel};
};

} // namespace

// Follows one app token through sign-in, refresh and the request for a registration token, and
// collects the secrets met on the way. At the end both logs are searched for all of them.
TEST_F(account_cloud_test, SignInRotatesTheAppTokenAndKeepsEverySecretOutOfTheLogs)
{
    const auto profile = make_profile();
    std::string code;
    std::string app_token = sign_in(*profile, alice, &code);
    app_token_parts parts;
    ASSERT_TRUE(split_app_token(app_token, parts)) << "three parts";
    EXPECT_EQ(parts.seed.size(), 34u);
    std::string code_key, code_refresh;
    ASSERT_TRUE(split_service_value(code, code_key, code_refresh));
    EXPECT_NE(parts.refresh, code_refresh) << "the code-borne token was exchanged at once";

    // The user information came with the sign-in and is read from the cache.
    const std::size_t user_info_requests = count_requests("/userInfo");
    EXPECT_EQ(user_info_requests, 1u);
    std::string value;
    EXPECT_EQ(profile->getClaimProperty("urn:vexid:email", app_token, value), vexid_success);
    EXPECT_EQ(value, alice.email);
    EXPECT_EQ(profile->getClaimProperty("urn:vexid:ecoid", app_token, value), vexid_success);
    EXPECT_EQ(value, alice.ecoid);
    EXPECT_EQ(profile->getClaimProperty("urn:vexid:lastname:value", app_token, value),
              vexid_success);
    EXPECT_EQ(value, alice.lastname);
    EXPECT_EQ(profile->getClaimProperty("urn:vexid:vexidapptoken", app_token, value),
              vexid_not_found);
    // The count is the same as right after the sign-in, so neither the three claims that were
    // found nor the one that was not found caused a request.
    EXPECT_EQ(count_requests("/userInfo"), user_info_requests);

    // A refresh rotates the token; the old one is retired at the service.
    std::string retired = app_token;
    ASSERT_EQ(profile->refreshToken(app_token), vexid_success);
    EXPECT_NE(app_token, retired);
    // refreshToken and getToken replace the app token in the caller's variable, so the values are
    // put aside here before a later call overwrites them.
    std::vector<std::string> tokens = {retired, app_token};
    EXPECT_EQ(profile->refreshToken(retired), vexid_login_required);
    EXPECT_TRUE(sink.has("E 70030: unknown or retired app token"));

    // A registration token: the secret keeps the "+" the form turned into a blank.
    std::string korv_token, secret, expires_in;
    ASSERT_EQ(profile->getToken("VEXIDAuthN_1", "urn:vexid:v1:korvwkm", app_token, korv_token,
                                secret, expires_in),
              vexid_success);
    // The request for the registration token has rotated the app token again; the new value joins
    // the list of secrets.
    tokens.push_back(app_token);
    EXPECT_FALSE(korv_token.empty());
    EXPECT_NE(secret.find('+'), std::string::npos);
    EXPECT_EQ(secret.find(' '), std::string::npos);
    EXPECT_EQ(expires_in, "7200");
    // The registration token works at the bridge (Digest with its secret).
    EXPECT_EQ(
        profile->putProperty("urn:vexid:device:" + std::string(workstation_guid) + ":certificate",
                             "<certificate/>", korv_token, secret),
        vexid_success);

    // Every request was signed well and every reply was accepted.
    const auto state = cloud->state();
    // The default of 99 makes a missing counter fail the check; with a default of 0 it would pass
    // unnoticed.
    EXPECT_EQ(state.get("bad_signatures", 99u), 0u);
    for (const recorded_request &r : recorded("oauth")) {
        // These two pages are the simulated browser's requests and not the library's, so the
        // signature check leaves them out.
        if (r.target == "/authorize" || r.target == "/authorize/login")
            continue;
        // Only accepted requests are checked, as the refresh with the retired token is meant to be
        // refused. notes.at throws when the note is missing, which fails the test as well.
        if (r.status == 200) {
            EXPECT_EQ(r.notes.at("signature"), "good") << r.target;
        }
    }

    // Nothing the cloud issued, and no password, reached a log: ours (with the
    // trace on) or the cloud's.
    std::set<std::string> secrets = {alice.password, code,       code_key,
                                     code_refresh,   korv_token, secret};
    // A token could leak whole or in parts, so its refresh part and key are searched for on their
    // own too.
    for (const std::string &token : tokens) {
        ASSERT_TRUE(split_app_token(token, parts));
        secrets.insert({token, parts.refresh, parts.key});
    }
    const std::string ours = log.text();
    // Shows first that the trace wrote header lines and replaced their values. An empty log would
    // pass the search below without proving anything.
    EXPECT_NE(ours.find("=> Send header"), std::string::npos) << "the trace ran";
    EXPECT_NE(ours.find("Authorization: <suppressed>"), std::string::npos);
    EXPECT_NE(ours.find("X-VEXID-Token: <suppressed>"), std::string::npos);
    const std::string theirs = cloud->log();
    for (const std::string &secret_text : secrets) {
        // An empty string is found in any text and a very short one may turn up by chance, so a
        // secret has to be long enough for the search to mean something.
        ASSERT_GE(secret_text.size(), 8u);
        EXPECT_EQ(ours.find(secret_text), std::string::npos) << "our log holds " << secret_text;
        EXPECT_EQ(theirs.find(secret_text), std::string::npos) << "cloudsim's log holds it";
    }
}

TEST_F(account_cloud_test, RepliesWithoutTheirSignatureAreRefused)
{
    const auto profile = make_profile();
    std::string app_token = sign_in(*profile, alice);
    const std::string before = app_token;
    // Two rounds: a reply with no signature header, then one with a signature that does not belong
    // to the reply. The second value begins with a comma because it is appended as one more field
    // of the fault's JSON object.
    for (const std::string header : {"", ",\"header\": \"X-authzservice-sig: "
                                         "vUDF_guGs76l4_CHsUMrFFMYw-mRR3mMvfp-xv7Q9wY\""}) {
        // Scripts a single reply for a path: status 200, a form body and, in the second round, the
        // foreign signature. With "times" at 1 the request after it reaches the genuine service
        // again.
        const auto fault = [&](const char *path, const char *body) {
            return std::string("{\"faults\": [{\"path\": \"") + path +
                   "\", \"refuse\": 200, \"times\": 1, \"content_type\": "
                   "\"application/x-www-form-urlencoded\", \"body\": \"" +
                   body + "\"" + header + "}]}";
        };
        ASSERT_TRUE(cloud->addFaults(fault("/refreshToken", "refresh_token=K%3AR")));
        EXPECT_EQ(profile->refreshToken(app_token), vexid_not_authorized) << header;
        ASSERT_TRUE(cloud->addFaults(fault("/userInfo", "urn:vexid:uid=eA&expires_in=60")));
        EXPECT_EQ(profile->getUserInfo(app_token), vexid_not_authorized) << header;
        ASSERT_TRUE(cloud->addFaults(
            fault("/token", "access_token=t,s&expires_in=60&refresh_token=K%3AR")));
        std::string token, secret, expires_in;
        // The two calls before may have reported a signature error too; after the clear, the line
        // found below can only come from getToken.
        sink.clear();
        EXPECT_EQ(profile->getToken("VEXIDAuthN_1", "urn:vexid:v1:korvwkm", app_token, token,
                                    secret, expires_in),
                  vexid_login_required)
            << header;
        EXPECT_TRUE(sink.has("E signature error"));
        // The bodies offered "K%3AR", which decodes to "K:R", as a new refresh token. The caller's
        // app token must not take it over, or the session would be lost to a reply that was not
        // accepted.
        EXPECT_EQ(app_token, before);
    }
    // A reply with a malformed escape is refused, not thrown.
    ASSERT_TRUE(cloud->addFaults(R"({"faults": [
        {"path": "/refreshToken", "refuse": 200, "times": 1, "body": "refresh_token=%zz"},
        {"path": "/userInfo", "refuse": 400, "times": 1, "body": "error=%7"}]})"));
    // Neither reply is signed, yet the result is vexid_invalid_format and not
    // vexid_not_authorized: a form that cannot be decoded is refused as such. "%zz" has no hex
    // digits and "%7" is cut short, and the second comes with an error status, so that path is
    // covered as well.
    EXPECT_EQ(profile->refreshToken(app_token), vexid_invalid_format);
    EXPECT_EQ(profile->getUserInfo(app_token), vexid_invalid_format);
    // The genuine service still takes the unrotated token.
    EXPECT_EQ(profile->refreshToken(app_token), vexid_success);
}

TEST_F(account_cloud_test, ServiceErrorsBecomeResults)
{
    const auto profile = make_profile();
    std::string app_token = sign_in(*profile, alice);
    // One row is one reply, given in turn to the refresh, the user information and the token
    // request. The same error may become three different results: 70034 with status 400 is a
    // server error for the refresh, not authorised for the user information and bad input for the
    // token.
    const struct
    {
        unsigned status;
        std::string body;
        vexid_result refresh;
        vexid_result user_info;
        vexid_result token;
    } cases[] = {
        {500, "error=70039&error_description=gone", vexid_not_found, vexid_not_found,
         vexid_not_found},
        {400, "error=70030&error_description=expired", vexid_login_required, vexid_not_authorized,
         vexid_login_required},
        {400, "error=70034", vexid_server_error, vexid_not_authorized, vexid_bad_input},
        {400, "error=70023", vexid_user_cancel, vexid_user_cancel, vexid_server_error},
        // Without an error field: a failing service is no sign-in that went through.
        {500, "busy", vexid_server_error, vexid_server_error, vexid_server_error},
        {503, "", vexid_service_unavailable, vexid_service_unavailable, vexid_server_error},
        {404, "", vexid_success, vexid_success, vexid_server_error},
    };
    for (const auto &c : cases) {
        // The rule is used for all three paths with "times" at 1. Each call uses up its own fault,
        // so nothing is left over for the next row.
        const std::string rule = "\"refuse\": " + std::to_string(c.status) +
                                 ", \"times\": 1, \"body\": \"" + c.body + "\"";
        ASSERT_TRUE(cloud->addFaults("{\"faults\": [{\"path\": \"/refreshToken\", " + rule +
                                     "}, {\"path\": \"/userInfo\", " + rule +
                                     "}, {\"path\": \"/token\", " + rule + "}]}"));
        const std::string before = app_token;
        sink.clear();
        EXPECT_EQ(profile->refreshToken(app_token), c.refresh) << c.status << " " << c.body;
        EXPECT_EQ(profile->getUserInfo(app_token), c.user_info) << c.status << " " << c.body;
        std::string token, secret, expires_in;
        EXPECT_EQ(profile->getToken("VEXIDAuthN_1", "urn:vexid:v1:korvwkm", app_token, token,
                                    secret, expires_in),
                  c.token)
            << c.status << " " << c.body;
        // Holds also for the empty 404, where the refresh answers vexid_success: the reply brought
        // no new token, so the old one has to stay.
        EXPECT_EQ(app_token, before);
        // The error code and its description are put together for the report:
        // "error=70039&error_description=gone" is logged as "E 70039: gone".
        if (c.body.rfind("error=70039", 0) == 0) {
            EXPECT_TRUE(sink.has("E 70039: gone"));
        }
        // With no body there is no error code to report, so the HTTP status is logged in its
        // place.
        if (c.body.empty() && c.status == 503) {
            EXPECT_TRUE(sink.has("E http status: 503"));
        }
    }
}

namespace {

// The header lines of the bridge's protocol (and POST's Content-Length) in the
// order a request carried them.
std::vector<std::string> protocol_lines(const recorded_request &request)
{
    // Names in lower case, as the loop below compares them. "expect" is listed although no request
    // should have one: if libcurl sent it, the line would appear in the result and break the
    // comparison. Lines with other names, such as User-Agent or Authorization, are left out.
    static const std::set<std::string> names = {"accept",    "content-type", "expect",
                                                "version",   "x-device-id",  "x-vexid-token",
                                                "connection"};
    std::vector<std::string> lines;
    for (const std::string &line : request.headers) {
        std::string name = line.substr(0, line.find(':'));
        // Header names do not depend on case. The cast to unsigned char is needed because
        // std::tolower is undefined for negative values, which a plain char can have.
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // libcurl's own "Accept: */*" stays where the protocol names no Accept line.
        const bool own = (name == "accept" && request.method != "GET") ||
                         (name == "content-length" && request.method != "POST");
        if ((names.count(name) || name == "content-length") && !own)
            lines.push_back(line);
    }
    return lines;
}

std::vector<recorded_request> bridge_requests(const std::string &method = {})
{
    std::vector<recorded_request> list;
    for (const auto &r : recorded("bridge"))
        if (method.empty() || r.method == method)
            list.push_back(r);
    return list;
}

// Unlike notes.at, a missing note gives an empty string, so a comparison with "digest" or "none"
// is simply false and does not throw.
std::string note(const recorded_request &request, const char *name)
{
    const auto found = request.notes.find(name);
    return found == request.notes.end() ? std::string() : found->second;
}

std::string certificate_urn(const std::string &device = workstation_guid)
{
    return "urn:vexid:device:" + device + ":certificate";
}

// One well-formed p2pService entry, as the bridge takes it.
const std::string service_entry =
    "<korv-vexidbridge><p2pService><serviceID>1</serviceID><serviceName>svc</serviceName>"
    "<serviceData>AA</serviceData><serviceLeaseTime>600</serviceLeaseTime>"
    "<serviceClass>1</serviceClass><serviceType>16</serviceType></p2pService>"
    "</korv-vexidbridge>";

// The bridge takes entries only for devices it knows.
bool seed_devices(const testsupport::CloudSim &cloud, const std::vector<std::string> &ids)
{
    // Builds the elements of a JSON array, with the comma before all but the first: "P" and "Q"
    // give {"id": "P"}, {"id": "Q"}.
    std::string devices;
    for (const auto &id : ids)
        devices += (devices.empty() ? "" : ", ") + std::string("{\"id\": \"") + id + "\"}";
    // The devices are filed under alice's login, so the tests that seed devices sign in as alice.
    return cloud.controlBridge("{\"login\": \"" + alice.email + "\", \"devices\": [" + devices +
                               "]}");
}

} // namespace

TEST_F(account_cloud_test, RegistrationRequestsCarryTheBridgesHeaderLinesInOrder)
{
    const auto profile = make_profile();
    zel::vexidex::vexid_profile_ex cache(profile, sign_in(*profile, alice));
    std::string body;
    // Also makes the cache fetch its registration token, which would otherwise happen inside the
    // first call of the sequence below. The record is emptied afterwards, so it begins with the
    // PUT.
    ASSERT_EQ(cache.get_property(certificate_urn("nothing-there"), body), vexid_no_content);
    ASSERT_TRUE(seed_devices(*cloud, {"W"}));
    cloud->state(true);

    ASSERT_EQ(cache.put_property(certificate_urn(), "<certificate>1</certificate>"), vexid_success);
    ASSERT_EQ(cache.get_property(certificate_urn(), body), vexid_success);
    EXPECT_EQ(body, "<certificate>1</certificate>");
    ASSERT_EQ(cache.post_property("urn:vexid:device:W:p2pservice", service_entry), vexid_success);
    ASSERT_EQ(cache.delete_property(certificate_urn()), vexid_success);
    ASSERT_EQ(cache.delete_property_as_device("peer-7", "urn:vexid:device:W:p2pservice"),
              vexid_success);

    const std::string device = std::string("X-Device-ID: ") + workstation_guid;
    // One row per call above, in the same order. The last row has the device id given to
    // delete_property_as_device in place of the workstation's own. The simulator records the token
    // by its length, so its value does not appear here.
    const std::vector<std::vector<std::string>> expected = {
        {"Content-Type: application/xml", "Version: KORV-BRIDGE/1.0", device,
         "X-VEXID-Token: <32 bytes>", "Connection: keep-alive"},
        {"Accept: application/xml", "Version: KORV-BRIDGE/1.0", device, "X-VEXID-Token: <32 bytes>",
         "Connection: keep-alive"},
        {"Content-Type: application/xml", "Content-Length: " + std::to_string(service_entry.size()),
         "Version: KORV-BRIDGE/1.0", device, "X-VEXID-Token: <32 bytes>", "Connection: keep-alive"},
        {"Version: KORV-BRIDGE/1.0", device, "X-VEXID-Token: <32 bytes>", "Connection: keep-alive"},
        {"Version: KORV-BRIDGE/1.0", "X-Device-ID: peer-7", "X-VEXID-Token: <32 bytes>",
         "Connection: keep-alive"},
    };
    std::vector<recorded_request> authenticated;
    for (const auto &r : bridge_requests()) {
        // Each request is first sent without credentials and answered with the
        // Digest challenge, then sent with them.
        EXPECT_EQ(note(r, "authorization") == "none", r.status == 401) << r.target;
        EXPECT_NE(
            std::find(r.headers.begin(), r.headers.end(), "User-Agent: VEXIDDevedazLibrary/1.0"),
            r.headers.end());
        // Only the second request of each exchange is kept for the comparison, which leaves one
        // per call.
        if (note(r, "authorization") == "digest")
            authenticated.push_back(r);
    }
    // Fatal, because the loop below uses the same index for both lists and would read past the end
    // of a shorter one.
    ASSERT_EQ(authenticated.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(protocol_lines(authenticated[i]), expected[i]) << authenticated[i].method;
    // The empty "Expect:" line keeps libcurl from sending its own; none is sent.
    EXPECT_EQ(authenticated[2].body_bytes, service_entry.size());
}

TEST_F(account_cloud_test, DigestRewindsAPutBodyAndA401IsRetriedOnceOnANewConnection)
{
    const auto profile = make_profile();
    zel::vexidex::vexid_profile_ex cache(profile, sign_in(*profile, alice));
    std::string body;
    cache.get_property(certificate_urn(), body); // fetches the registration token
    cloud->state(true);

    // A nonce that goes stale under the upload: the body is sent again from its start.
    ASSERT_TRUE(cloud->staleNonces(1));
    // Three requests come of this one call: without credentials, with a nonce that has become
    // stale, and with a fresh one. If the upload did not go back to its start, the third would
    // have nothing left of the 10 bytes that the second had already sent.
    ASSERT_EQ(cache.put_property(certificate_urn(), "0123456789"), vexid_success);
    auto puts = bridge_requests("PUT");
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(note(puts[0], "authorization"), "none");
    EXPECT_EQ(note(puts[1], "authorization"), "stale");
    EXPECT_EQ(puts[1].body_bytes, 10u);
    EXPECT_EQ(note(puts[2], "authorization"), "digest");
    EXPECT_EQ(puts[2].body_bytes, 10u);
    ASSERT_EQ(cache.get_property(certificate_urn(), body), vexid_success);
    EXPECT_EQ(body, "0123456789");

    // One 401 outside the Digest exchange: one retry, on a new connection.
    const std::string path =
        "/korv-bridge/device/" + std::string(workstation_guid) + "/certificate";
    cloud->state(true);
    ASSERT_TRUE(cloud->addFaults("{\"faults\": [{\"path\": \"" + path +
                                 "\", \"method\": \"PUT\", \"refuse\": 401, \"times\": 1}]}"));
    sink.clear();
    EXPECT_EQ(cache.put_property(certificate_urn(), "again"), vexid_success);
    puts = bridge_requests("PUT");
    // The scripted 401 answers the first request. The retry is then a whole Digest exchange of two
    // requests, 1 + 2 = 3, and both of them use the new connection.
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[0].status, 401u);
    EXPECT_NE(puts[1].connection, puts[0].connection);
    EXPECT_EQ(puts[2].connection, puts[1].connection);
    EXPECT_TRUE(sink.has("E retry curl request after 401 response - PUT " + cloud->bridgeUrl() +
                         "/device/" + workstation_guid + "/certificate"));

    // A 401 that persists: sent exactly twice, on two connections.
    for (const auto &c : {std::make_pair("PUT", vexid_unexpected_error),
                          std::make_pair("GET", vexid_login_required)}) {
        cloud->state(true);
        // Two refusals cover the request and its single retry. A third attempt would get past the
        // fault and show up as a further request in the record.
        ASSERT_TRUE(cloud->addFaults("{\"faults\": [{\"path\": \"" + path + "\", \"method\": \"" +
                                     c.first + "\", \"refuse\": 401, \"times\": 2}]}"));
        // The same persistent 401 has a different result for each method: an upload ends in
        // vexid_unexpected_error, while a read asks for a new sign-in.
        const vexid_result result = std::string(c.first) == "PUT"
                                        ? cache.put_property(certificate_urn(), "x")
                                        : cache.get_property(certificate_urn(), body);
        EXPECT_EQ(result, c.second) << c.first;
        const auto sent = bridge_requests(c.first);
        ASSERT_EQ(sent.size(), 2u) << c.first;
        EXPECT_NE(sent[0].connection, sent[1].connection);
    }
}

TEST_F(account_cloud_test, RedirectsAreFollowedOnceAndOnlyToTheSameHttpsOrigin)
{
    const auto profile = make_profile();
    zel::vexidex::vexid_profile_ex cache(profile, sign_in(*profile, alice));
    std::string body;
    // Fetches the registration token beforehand. Otherwise the request for it would stand first in
    // the record, where the loop expects the redirected address.
    cache.get_property(certificate_urn(), body);
    const std::string bridge_port = std::to_string(cloud->bridgePort());
    const std::string from = "/korv-bridge/device/R/certificate";
    // The first two rows stay at the bridge, once with a full address and once with a path alone.
    // The other three differ from its origin in one part each: the port, the host name and the
    // scheme.
    const struct
    {
        std::string location;
        vexid_result result;
        std::string arrives; // the target the redirected request reaches, if any
    } cases[] = {
        {"https://localhost:" + bridge_port + "/korv-bridge/device/moved/certificate",
         vexid_success, "/korv-bridge/device/moved/certificate"},
        {"/korv-bridge/device/relative/certificate", vexid_success,
         "/korv-bridge/device/relative/certificate"},
        {"https://localhost:" + std::to_string(cloud->oauthPort()) +
             "/korv-bridge/device/R/certificate",
         vexid_unexpected_error, ""},
        {"https://127.0.0.1:" + bridge_port + "/korv-bridge/device/ip/certificate",
         vexid_unexpected_error, ""},
        {"http://localhost:" + bridge_port + "/korv-bridge/device/plain/certificate",
         vexid_unexpected_error, ""},
    };
    for (const auto &c : cases) {
        cloud->state(true);
        ASSERT_TRUE(cloud->addFaults("{\"faults\": [{\"path\": \"" + from +
                                     "\", \"refuse\": 302, \"times\": 1, \"header\": "
                                     "\"Location: " +
                                     c.location + "\"}]}"));
        sink.clear();
        EXPECT_EQ(cache.put_property(certificate_urn("R"), "<moved/>"), c.result) << c.location;
        // Takes the requests of all services and not just the bridge's, because the row with the
        // other port would lead to the sign-in service.
        const auto all = recorded();
        EXPECT_EQ(all.front().target, from);
        EXPECT_EQ(all.front().status, 302u);
        // A set, as the redirected request arrives twice, first without credentials and then with
        // them, and its target should count once.
        std::set<std::string> targets;
        for (const auto &r : all)
            targets.insert(r.target);
        if (c.arrives.empty()) {
            EXPECT_EQ(targets, std::set<std::string>{from}) << c.location;
            EXPECT_EQ(all.size(), 1u) << c.location;
        } else {
            EXPECT_EQ(targets, (std::set<std::string>{from, c.arrives})) << c.location;
            EXPECT_NE(all.back().connection, all.front().connection);
        }
    }

    // A POST is posted again with its body; a second redirect is not followed.
    ASSERT_TRUE(seed_devices(*cloud, {"P", "Q", "S"}));
    cloud->state(true);
    // P sends the request on to Q, and Q to S. The step to Q is taken, the one to S is not, so the
    // call fails and S is never asked.
    ASSERT_TRUE(cloud->addFaults(
        R"({"faults": [{"path": "/korv-bridge/device/P/p2pservice", "refuse": 307, "times": 1,
                        "header": "Location: /korv-bridge/device/Q/p2pservice"},
                       {"path": "/korv-bridge/device/Q/p2pservice", "refuse": 302, "times": 1,
                        "header": "Location: /korv-bridge/device/S/p2pservice"}]})"));
    EXPECT_EQ(cache.post_property("urn:vexid:device:P:p2pservice", service_entry),
              vexid_unexpected_error);
    EXPECT_EQ(count_requests("/korv-bridge/device/S/p2pservice"), 0u);
    ASSERT_TRUE(cloud->addFaults(
        R"({"faults": [{"path": "/korv-bridge/device/P/p2pservice", "refuse": 307, "times": 1,
                        "header": "Location: /korv-bridge/device/Q/p2pservice"}]})"));
    EXPECT_EQ(cache.post_property("urn:vexid:device:P:p2pservice", service_entry), vexid_success);
    // The entry is found at Q while P has nothing, which shows that the body was sent again to the
    // new address and was not stored at the first one.
    ASSERT_EQ(cache.get_property("urn:vexid:device:Q:p2pservice", body), vexid_success);
    EXPECT_NE(body.find("<serviceID>1</serviceID>"), std::string::npos) << body;
    EXPECT_EQ(cache.get_property("urn:vexid:device:P:p2pservice", body), vexid_no_content);
}

TEST_F(account_cloud_test, UrnTablePassesAgainstTheBridge)
{
    const auto profile = make_profile();
    zel::vexidex::vexid_profile_ex cache(profile, sign_in(*profile, alice));
    std::string body;
    cache.get_property(certificate_urn(), body);
    ASSERT_TRUE(seed_devices(*cloud, {"U"}));
    enum op_kind
    {
        get,
        put,
        post,
        del,
    };
    // The rows build on each other and have to stay in this order. The certificate of U is
    // missing, is then stored and is then read back; service 1 is stored, deleted once with
    // success and the second time answered with vexid_not_found.
    const struct
    {
        op_kind op;
        std::string urn;
        // A status the bridge answers instead. libcurl sends a body only once the
        // Digest challenge came, and sends it again after a 2xx to its empty probe;
        // so 2xx and 401 are scripted for two requests.
        unsigned scripted;
        vexid_result result;
        std::string target; // where the request went; empty: no request
    } cases[] = {
        {get, "urn:vexid:device:U:certificate", 0, vexid_no_content,
         "/korv-bridge/device/U/certificate"},
        {put, "urn:vexid:device:U:certificate", 0, vexid_success,
         "/korv-bridge/device/U/certificate"},
        {get, "urn:vexid:device:U:certificate", 0, vexid_success,
         "/korv-bridge/device/U/certificate"},
        {put, "urn:vexid:device:U", 0, vexid_success, "/korv-bridge/device/U"},
        {get, "urn:vexid:device:U", 0, vexid_not_found, ""},
        {get, "urn:vexid:ecoid:" + alice.ecoid + " x:device:bridge:true", 0, vexid_no_content,
         "/korv-bridge/subscriber/" + alice.ecoid + "%20x/device?bridge=true"},
        {get, "urn:vexid:device:U:p2pservice:timeout:30:serviceType:12", 0, vexid_no_content,
         "/korv-bridge/device/U/p2pservice?timeout=30&serviceType=12"},
        {post, "urn:vexid:device:U:p2pservice", 0, vexid_success,
         "/korv-bridge/device/U/p2pservice"},
        {post, "urn:vexid:device:U:p2pservice:X", 0, vexid_create_failed, ""},
        {post, "urn:vexid:device:U:p2pservice", 201, vexid_unexpected_error,
         "/korv-bridge/device/U/p2pservice"},
        {put, "urn:vexid:device:U:p2pservice:1", 0, vexid_success,
         "/korv-bridge/device/U/p2pservice/1"},
        {put, "urn:vexid:device:U:certificate", 200, vexid_unexpected_error,
         "/korv-bridge/device/U/certificate"},
        {del, "urn:vexid:device:U:p2pservice:1", 0, vexid_success,
         "/korv-bridge/device/U/p2pservice/1"},
        {del, "urn:vexid:device:U:p2pservice:1", 0, vexid_not_found,
         "/korv-bridge/device/U/p2pservice/1"},
        {del, "urn:vexid:device:U:certificate", 403, vexid_not_authorized,
         "/korv-bridge/device/U/certificate"},
        {del, "urn:vexid:device:U:p2pservice", 403, vexid_unexpected_error,
         "/korv-bridge/device/U/p2pservice"},
        {get, "urn:vexid:ecoid:E:p2pservice", 401, vexid_login_required,
         "/korv-bridge/subscriber/E/p2pservice"},
        {del, "urn:vexid:device:U", 401, vexid_login_required, "/korv-bridge/device/U"},
        {put, "urn:vexid:device:U", 401, vexid_unexpected_error, "/korv-bridge/device/U"},
        {get, "urn:vexid:device:U:certificate", 400, vexid_bad_input,
         "/korv-bridge/device/U/certificate"},
        {get, "urn:vexid:device:U:certificate", 500, vexid_server_error,
         "/korv-bridge/device/U/certificate"},
        {put, "urn:vexid:device:U:certificate", 503, vexid_service_unavailable,
         "/korv-bridge/device/U/certificate"},
        {del, "urn:vexid:device:U:certificate", 0, vexid_success,
         "/korv-bridge/device/U/certificate"},
        // Hostile ids: kept inside their segment, or refused before any request.
        {put, "urn:vexid:device:../../x:certificate", 0, vexid_success,
         "/korv-bridge/device/..%2F..%2Fx/certificate"},
        {put, "urn:vexid:device:a\r\nX-Evil: 1:certificate", 0, vexid_bad_input, ""},
        {del, "urn:vexid:device:..", 0, vexid_bad_input, ""},
    };
    for (const auto &c : cases) {
        cloud->state(true);
        if (c.scripted != 0) {
            // The fault is set for the whole prefix, so it meets whatever path the URN turns into.
            // A 403 or 500 is scripted once, a 201 or 401 twice.
            ASSERT_TRUE(cloud->addFaults(
                "{\"faults\": [{\"prefix\": \"/korv-bridge/\", \"refuse\": " +
                std::to_string(c.scripted) +
                ", \"times\": " + (c.scripted == 401 || c.scripted < 300 ? "2" : "1") + "}]}"));
        }
        vexid_result result = vexid_success;
        switch (c.op) {
        case get:
            result = cache.get_property(c.urn, body);
            break;
        case put:
            result = cache.put_property(c.urn, "<x/>");
            break;
        case post:
            result = cache.post_property(c.urn, service_entry);
            break;
        case del:
            result = cache.delete_property(c.urn);
            break;
        }
        EXPECT_EQ(result, c.result) << c.urn << " scripted " << c.scripted;
        const auto sent = bridge_requests();
        // Such a URN is turned down by the library itself, so not even the first request without
        // credentials may have gone out.
        if (c.target.empty()) {
            EXPECT_TRUE(sent.empty()) << c.urn;
        } else {
            ASSERT_FALSE(sent.empty()) << c.urn;
            // The last request is compared, since the ones before it belong to the Digest exchange
            // or to a retry.
            EXPECT_EQ(sent.back().target, c.target) << c.urn;
        }
        // Drops whatever part of the script this row did not use, or the next row would be
        // answered with it.
        cloud->clearFaults();
    }
}

TEST_F(account_cloud_test, CacheRefreshesTheRegistrationToken299SecondsBeforeItsExpiry)
{
    // Declared first, so that it is in place before the profile and the cache take their first
    // time from it, and is removed only after both are gone.
    scoped_manual_clock clock;
    const auto profile = make_profile();
    zel::vexidex::vexid_profile_ex cache(profile, sign_in(*profile, bob));
    const auto start = clock->now();
    const auto properties = cache.properties();
    EXPECT_TRUE(properties.valid);
    EXPECT_EQ(properties.ecoid, bob.ecoid);
    EXPECT_EQ(properties.email, bob.email);
    EXPECT_EQ(properties.first_name, bob.firstname);
    EXPECT_EQ(properties.last_name, bob.lastname);
    EXPECT_EQ(properties.app_token_time, std::chrono::system_clock::to_time_t(start));

    std::string body;
    // Making the cache and reading its properties needs no registration token; it is fetched with
    // the first request to the bridge.
    EXPECT_EQ(count_requests("/token"), 0u);
    cache.get_property(certificate_urn(), body);
    EXPECT_EQ(count_requests("/token"), 1u);
    // cloudsim's tokens last 7200 s.
    const auto expiry =
        boost::posix_time::from_time_t(std::chrono::system_clock::to_time_t(start)) +
        boost::posix_time::seconds(7200);
    EXPECT_NE(log.text().find("3 global: Korv token expiry: " +
                              boost::posix_time::to_simple_string(expiry)),
              std::string::npos);

    // Other services' tokens: their expiry from expires_in, with or without a slot.
    std::string token, secret;
    std::time_t vvoip_expiry = 0;
    ASSERT_EQ(cache.get_token("VEXIDAuthN_1", "urn:vexid:v1:vvoip", token, secret, &vvoip_expiry),
              vexid_success);
    EXPECT_EQ(vvoip_expiry, std::chrono::system_clock::to_time_t(start) + 7200);
    EXPECT_EQ(cache.get_token("VEXIDAuthN_1", "urn:vexid:v1:vvoip", token, secret, nullptr),
              vexid_success);
    // Tokens for other services are asked for on every call here, unlike the registration token,
    // which the cache keeps: 1 from before and 2 from these calls make 3.
    EXPECT_EQ(count_requests("/token"), 3u);

    // Moves the clock to 6900 s after the start, which leaves 300 s of the 7200. That is still
    // enough; after one more second 299 s are left, and the token is renewed before the request
    // goes out.
    clock->advance(std::chrono::seconds(7200 - 300));
    cache.get_property(certificate_urn(), body);
    EXPECT_EQ(count_requests("/token"), 3u) << "300 s left: no refresh";
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(cache.get_property(certificate_urn(), body), vexid_no_content);
    EXPECT_EQ(count_requests("/token"), 4u) << "299 s left: refreshed first";
}

TEST_F(account_cloud_test, RegistrationTokenExpiryFollowsExpiresInUpToADay)
{
    scoped_manual_clock clock;
    const auto profile = make_profile();
    std::string app_token = sign_in(*profile, bob);
    const auto now =
        boost::posix_time::from_time_t(std::chrono::system_clock::to_time_t(clock->now()));
    // A usable value is taken as it is. Zero, an empty value and anything above a day, such as
    // 100000, all give 86400 s, which is one day.
    const struct
    {
        const char *expires_in;
        long seconds;
    } cases[] = {{"7200", 7200}, {"0", 86400}, {"", 86400}, {"100000", 86400}};
    for (const auto &c : cases) {
        ASSERT_TRUE(cloud->changeAccount(
            std::string(R"({"login": "bob@example.org", "token_expires_in": ")") + c.expires_in +
            "\"}"));
        // Leaves only this round's expiry line for the search below; one from an earlier round
        // could hide a missing one.
        log.clear();
        {
            // A new cache has no registration token yet, so it has to ask for one and meets the
            // expires_in that was just set.
            zel::vexidex::vexid_profile_ex cache(profile, app_token);
            std::string body;
            EXPECT_EQ(cache.get_property(certificate_urn(), body), vexid_no_content)
                << c.expires_in;
            // Fetching the registration token rotated the app token and retired the old one, so
            // the next round has to start from the cache's new value.
            app_token = cache.properties().app_token;
        }
        // The clock stands still during this test, so the expected expiry is counted from the same
        // moment in all rounds: with "100000" it is that moment plus 86400 s.
        EXPECT_NE(log.text().find("Korv token expiry: " +
                                  boost::posix_time::to_simple_string(
                                      now + boost::posix_time::seconds(c.seconds))),
                  std::string::npos)
            << "expires_in \"" << c.expires_in << "\"\n"
            << log.text();
    }
    // The account belongs to the simulator and is used by other tests, which count on the 7200 s.
    ASSERT_TRUE(
        cloud->changeAccount(R"({"login": "bob@example.org", "token_expires_in": "7200"})"));
}

TEST_F(account_cloud_test, CacheSignalsOnlyOnChangeAndInvalidatesOnAnEcoidMismatch)
{
    scoped_manual_clock clock;
    const auto profile = make_profile();
    const std::string app_token = sign_in(*profile, bob);

    // Signed out until the first token sign-in.
    zel::vexidex::vexid_profile_ex cache(profile, "");
    unsigned signals = 0;
    // Connected before the first sign-in, so that this one is counted as well.
    cache.properties_changed.connect([&] { ++signals; });
    std::string body;
    cloud->state(true);
    EXPECT_EQ(cache.get_property(certificate_urn(), body), vexid_not_initialized);
    // Without an app token the cache answers by itself; no request of any kind has left.
    EXPECT_TRUE(recorded().empty());
    EXPECT_FALSE(cache.properties().valid);
    ASSERT_EQ(cache.token_login(app_token), vexid_success);
    EXPECT_EQ(signals, 1u);
    EXPECT_TRUE(cache.properties().valid);
    EXPECT_EQ(cache.properties().app_token_time,
              std::chrono::system_clock::to_time_t(clock->now()));

    // The registration token rotates the app token: one change. Then nothing changes.
    cache.get_property(certificate_urn(), body);
    EXPECT_EQ(signals, 2u);
    // The registration token and the user information are still good, so these three calls change
    // nothing and must not signal.
    for (int i = 0; i < 3; ++i)
        cache.get_property(certificate_urn(), body);
    EXPECT_EQ(signals, 2u);

    // The two calls up to the validity update advance the clock by 7202 s, past the 7200 s of the
    // registration token fetched before them. That is why the second one also gets a new token,
    // while the first one, at 3601 s, does not.
    const auto next_update = [&] {
        clock->advance(std::chrono::seconds(3601)); // the user information expires
        cache.get_property(certificate_urn(), body);
    };
    log.clear();
    ASSERT_TRUE(cloud->changeAccount(R"({"login": "bob@example.org", "ecoid": "ecoid-other"})"));
    next_update();
    EXPECT_EQ(signals, 3u);
    EXPECT_FALSE(cache.properties().valid);
    // The cache takes over the new ecoid at the same time as it becomes invalid. The next update
    // therefore compares equal and makes it valid again.
    EXPECT_EQ(cache.properties().ecoid, "ecoid-other");
    EXPECT_NE(log.text().find("1 vexid_profile_manager:bob@example.org: ecoid mismatch - "
                              "invalidating properties"),
              std::string::npos);
    // The next update (here with a new registration token) finds the same ecoid.
    next_update();
    // The new app token and the regained validity are reported together, by one signal and not
    // two.
    EXPECT_EQ(signals, 4u);
    EXPECT_TRUE(cache.properties().valid);
    EXPECT_NE(log.text().find("3 vexid_profile_manager:bob@example.org: validity update"),
              std::string::npos);

    ASSERT_TRUE(cloud->changeAccount(R"({"login": "bob@example.org", "lastname": "Mason"})"));
    next_update();
    EXPECT_EQ(signals, 5u);
    EXPECT_EQ(cache.properties().last_name, "Mason");

    // Puts back both changed fields, as other tests compare bob's properties with the seed
    // account.
    ASSERT_TRUE(cloud->changeAccount("{\"login\": \"bob@example.org\", \"ecoid\": \"" + bob.ecoid +
                                     "\", \"lastname\": \"" + bob.lastname + "\"}"));
}

TEST_F(account_cloud_test, AnAddressWithALineBreakNamesNoLogChannel)
{
    const auto profile = make_profile();
    std::string app_token = sign_in(*profile, bob);
    // In the raw string the \n is JSON's escape, so the address received has a real line break.
    // Used as a channel name, it would begin a log line of its own that reads "1 global: forged".
    ASSERT_TRUE(
        cloud->changeAccount(R"({"login": "bob@example.org", "email": "bob\n1 global: forged"})"));
    // Loads the changed address into the profile's user information, from which the cache made
    // below takes its properties. The log is emptied afterwards, so that the search covers the
    // cache's lines only.
    ASSERT_EQ(profile->getUserInfo(app_token), vexid_success);
    log.clear();
    zel::vexidex::vexid_profile_ex cache(profile, app_token);
    // A change of the last name makes the cache write a line on its own channel. The channel has
    // to be called "unknown", because the address cannot serve as a name.
    ASSERT_TRUE(cloud->changeAccount(R"({"login": "bob@example.org", "lastname": "Other"})"));
    EXPECT_EQ(cache.revalidate_login(), vexid_success);
    const std::string text = log.text();
    EXPECT_NE(text.find("3 vexid_profile_manager:unknown: lastname update"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("forged"), std::string::npos) << text;
    ASSERT_TRUE(cloud->changeAccount("{\"login\": \"bob@example.org\", \"email\": \"" + bob.email +
                                     "\", \"lastname\": \"" + bob.lastname + "\"}"));
}

TEST_F(account_cloud_test, CertificatesOfAnUnknownCaOrAnotherNameFailBeforeAnyRequest)
{
    const auto profile = make_profile();
    std::string app_token = sign_in(*profile, alice);
    std::string korv_token, secret, expires_in;
    // The tokens come from a profile that trusts the simulator. They are good, so the failures
    // below are down to the certificate alone.
    ASSERT_EQ(profile->getToken("VEXIDAuthN_1", "urn:vexid:v1:korvwkm", app_token, korv_token,
                                secret, expires_in),
              vexid_success);

    const char *tmp = std::getenv("TMPDIR");
    const std::string other_ca = std::string(tmp ? tmp : "/tmp") + "/other-ca.pem";
    ASSERT_TRUE(phonesim::writeTextFile(
        other_ca, phonesim::generateCertificateAuthority("another CA").certificatePem, false));

    // Tries one request to each service with a profile that must not trust the server. The TLS
    // handshake fails before any HTTP is sent, so the record stays empty, and the copy of the app
    // token is not changed.
    const auto expect_refused = [&](oauth::VEXIDProfile &untrusting, const char *what) {
        cloud->state(true);
        std::string token = app_token, body;
        EXPECT_EQ(untrusting.refreshToken(token), vexid_exception_network) << what;
        EXPECT_EQ(token, app_token);
        EXPECT_EQ(untrusting.getProperty(certificate_urn(), korv_token, secret, body),
                  vexid_exception_network)
            << what;
        EXPECT_TRUE(recorded().empty()) << what;
    };
    // The temporary profile lives until the end of this statement, so the reference passed to the
    // lambda stays valid throughout the call.
    expect_refused(*make_profile(other_ca), "unknown CA");
    EXPECT_TRUE(sink.has("E curl request failed - GET " + cloud->bridgeUrl() + "/device/" +
                         workstation_guid + "/certificate"));

    // The "localhost" certificate reached by address.
    set_override("vexid_server_override",
                 "https://127.0.0.1:" + std::to_string(cloud->oauthPort()));
    set_override("korv_server_override",
                 "https://127.0.0.1:" + std::to_string(cloud->bridgePort()) + "/korv-bridge");
    // Here the CA is the right one from the settings. The certificate is refused only because it
    // names "localhost" and the server was addressed as 127.0.0.1.
    expect_refused(*make_profile(), "127.0.0.1");

    // A CA file that cannot be read is refused before the transfer.
    std::string token = app_token;
    // This has a result of its own, so a CA file that cannot be read can be told from a server
    // that is not trusted.
    EXPECT_EQ(make_profile("/nonexistent/ca.pem")->refreshToken(token), vexid_cacert_file);
}

TEST_F(account_cloud_test, SignInRequestsFollowRedirectsOnHttpsOnly)
{
    const auto profile = make_profile();
    std::string app_token = sign_in(*profile, alice);
    const std::string port = std::to_string(cloud->oauthPort());
    cloud->state(true);
    ASSERT_TRUE(cloud->addFaults(R"({"faults": [{"path": "/refreshToken", "refuse": 307,
        "times": 1, "header": "Location: http://localhost:)" +
                                 port + R"(/refreshToken"}]})"));
    const std::string before = app_token;
    EXPECT_EQ(profile->refreshToken(app_token), vexid_exception_network);
    EXPECT_EQ(app_token, before);
    // The one request is the redirected one. The plain address has the same path and would have
    // counted as a second.
    EXPECT_EQ(count_requests("/refreshToken"), 1u);

    ASSERT_TRUE(cloud->addFaults(R"({"faults": [{"path": "/refreshToken", "refuse": 307,
        "times": 1, "header": "Location: https://localhost:)" +
                                 port + R"(/refreshToken"}]})"));
    EXPECT_EQ(profile->refreshToken(app_token), vexid_success);
    EXPECT_NE(app_token, before);
    // Counted from the emptied record: 1 from the refused redirect, then 2 more, the redirected
    // request and its arrival at the https address.
    EXPECT_EQ(count_requests("/refreshToken"), 3u);
}

namespace {

// The hook is a plain function that gets no context, so what it sees has to go into globals, with
// this lock around them.
std::mutex performed_lock;
std::vector<std::string> performed_urls;

// Takes the place of the library's own perform call. The address comes as a separate argument, so
// the hook has to set it on the handle before it starts the transfer. The lock covers only the
// note of the address and is released before the transfer, which may take long.
CURLcode recording_perform(CURL *handle, const std::string &url)
{
    {
        std::lock_guard<std::mutex> guard(performed_lock);
        performed_urls.push_back(url);
    }
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    return curl_easy_perform(handle);
}

} // namespace

TEST_F(account_cloud_test, EveryTransferGoesThroughTheApplicationPerformHook)
{
    set_account_perform_hook(recording_perform);
    const auto profile = make_profile();
    zel::vexidex::vexid_profile_ex cache(profile, sign_in(*profile, alice));
    std::string body;
    cache.get_property(certificate_urn(), body);
    // Taken out again before the checks, so that no later test goes on being recorded.
    set_account_perform_hook(nullptr);

    const std::string certificate_url =
        cloud->bridgeUrl() + "/device/" + workstation_guid + "/certificate";
    std::lock_guard<std::mutex> guard(performed_lock);
    // The order is that of the work: the code-borne token is exchanged, the user information read,
    // the registration token fetched and the property asked for. The last address appears once
    // although Digest takes two requests, as libcurl makes both within one perform call.
    EXPECT_EQ(performed_urls,
              (std::vector<std::string>{cloud->oauthUrl() + "/refreshToken",
                                        cloud->oauthUrl() + "/userInfo",
                                        cloud->oauthUrl() + "/token", certificate_url}));
}

// The OpenID transfers trust the cloud's CA; each test's faults go with it.
class OpenIDTransfers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(cloud, nullptr);
        // The settings are shared by all OpenID transfers in the process, so the present ones are
        // kept and TearDown puts them back.
        saved_ = vexid::openid::get_openid_transport_settings();
        vexid::openid::openid_transport_settings settings;
        settings.ca_file = cloud->caFile();
        vexid::openid::set_openid_transport_settings(settings);
    }
    void TearDown() override
    {
        // TearDown runs even when the assertion in SetUp has failed, so cloud can still be null
        // here.
        if (cloud)
            cloud->clearFaults();
        vexid::openid::set_openid_transport_settings(saved_);
    }

private:
    vexid::openid::openid_transport_settings saved_;
};

// The OpenID transfers against a real TLS server: discovery GETs are bounded and
// stay on https, direct requests are form POSTs whose key-value reply is read at
// any status.
TEST_F(OpenIDTransfers, DiscoveryAndDirectRequestsOverTls)
{
    using namespace vexid::openid;
    ASSERT_NE(cloud, nullptr);
    const std::string base = cloud->oauthUrl();
    // 300 * 1024 = 307200 bytes, more than openid_fetch accepts. libcurl reports CURLE_WRITE_ERROR
    // when the receiver takes less than it was offered, which is the code expected below.
    const std::string big(300 * 1024, 'x');
    // These faults have no "times" and go on answering for the whole test; the loop that leads
    // back to itself needs that.
    ASSERT_TRUE(cloud->addFaults(R"({"faults": [
        {"path": "/oid/xrds", "refuse": 200, "body": "<xrds/>",
         "content_type": "application/xrds+xml", "header": "X-XRDS-Location: )" +
                                 base + R"(/oid/doc"},
        {"path": "/oid/hop", "refuse": 302, "header": "Location: )" +
                                 base + R"(/oid/xrds"},
        {"path": "/oid/plain", "refuse": 302, "header": "Location: http://127.0.0.1:9/"},
        {"path": "/oid/big", "refuse": 200, "body": ")" +
                                 big + R"("},
        {"path": "/oid/loop", "refuse": 302, "header": "Location: )" +
                                 base + R"(/oid/loop"},
        {"path": "/oid/op", "method": "POST", "refuse": 400,
         "body": "ns:http://specs.openid.net/auth/2.0\nmode:error\nerror:30602\n"},
        {"path": "/oid/garbage", "method": "POST", "refuse": 200, "body": "<html>"}
    ]})"));

    fetched_document document;
    openid_fetch(base + "/oid/hop", document);
    EXPECT_EQ(document.status, 200);
    EXPECT_EQ(document.body, "<xrds/>");
    EXPECT_EQ(document.content_type, "application/xrds+xml");
    // The location is only reported and not fetched: the body is still that of /oid/xrds, and
    // final_url is the address reached after the redirect.
    EXPECT_EQ(document.xrds_location, base + "/oid/doc");
    EXPECT_EQ(document.final_url, base + "/oid/xrds");

    const std::pair<const char *, int> refused[] = {
        {"/oid/plain", CURLE_UNSUPPORTED_PROTOCOL},
        {"/oid/big", CURLE_WRITE_ERROR},
        {"/oid/loop", CURLE_TOO_MANY_REDIRECTS},
    };
    for (const auto &r : refused) {
        try {
            openid_fetch(base + r.first, document);
            // Reached only when the fetch returned without an exception, which would otherwise
            // pass unnoticed.
            ADD_FAILURE() << r.first << " fetched";
        } catch (const vexid::openid::rp::exception_curl &failure) {
            EXPECT_EQ(failure.code(), r.second) << r.first;
        }
    }
    // The first request and five followed redirects make 6; the sixth redirect is refused.
    EXPECT_EQ(count_requests("/oid/loop"), 6u);

    cloud->state(true);
    openid_fields reply;
    openid_direct_request(reply, {{"mode", "associate"}, {"assoc_type", "HMAC-SHA256"}},
                          base + "/oid/op");
    // The reply came with status 400 and is parsed all the same, as the service states its error
    // in these fields.
    EXPECT_EQ(reply, (openid_fields{{"ns", "http://specs.openid.net/auth/2.0"},
                                    {"mode", "error"},
                                    {"error", "30602"}}));
    const auto posts = recorded();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    // Field names get the prefix "openid.", and the body is compared by its length, here 51 bytes.
    EXPECT_EQ(posts[0].body_bytes,
              std::string("openid.assoc_type=HMAC-SHA256&openid.mode=associate").size());
    bool form = false, agent = false;
    for (const auto &line : posts[0].headers) {
        form = form || line == "Content-Type: application/x-www-form-urlencoded; charset=UTF-8";
        agent = agent || line == "User-Agent: VEXIDDevedazLibrary/1.0";
    }
    EXPECT_TRUE(form);
    EXPECT_TRUE(agent);
    // "<html>" is not a line of the form key:value, so the reply is refused although its status is
    // 200.
    EXPECT_THROW(openid_direct_request(reply, {{"mode", "associate"}}, base + "/oid/garbage"),
                 vexid::openid::rp::bad_input);
}

// Discovery by each route: an XRDS answer, an XRDS location in a header or in the
// page, and the page's links.
TEST_F(OpenIDTransfers, DiscoveryRoutes)
{
    using namespace vexid::openid;
    ASSERT_NE(cloud, nullptr);
    const std::string base = cloud->oauthUrl();
    // The quotes are written as \" in a raw string because the document becomes the value of a
    // JSON string; the simulator's parser removes the backslashes.
    const std::string xrds =
        R"xml(<xrds:XRDS xmlns:xrds=\"xri://$xrds\" xmlns=\"xri://$xrd*($v*2.0)\"><XRD><Service>)xml"
        R"xml(<Type>http://specs.openid.net/auth/2.0/signon</Type><URI>https://op/auth</URI>)xml"
        R"xml(</Service></XRD></xrds:XRDS>)xml";
    ASSERT_TRUE(cloud->addFaults(
        R"({"faults": [
        {"path": "/d/xrds", "refuse": 200, "content_type": "application/xrds+xml", "body": ")" +
        xrds + R"("},
        {"path": "/d/header", "refuse": 200, "content_type": "text/html", "body": "<html/>",
         "header": "X-XRDS-Location: )" +
        base + R"(/d/xrds"},
        {"path": "/d/meta", "refuse": 200, "content_type": "text/html",
         "body": "<meta http-equiv=\"X-XRDS-Location\" content=\")" +
        base + R"(/d/xrds\">"},
        {"path": "/d/links", "refuse": 200, "content_type": "text/html",
         "body": "<link rel=\"openid2.provider\" href=\"https://op/html\">"},
        {"path": "/d/none", "refuse": 200, "content_type": "text/html", "body": "<p>no</p>"},
        {"path": "/d/gone", "refuse": 404}
    ]})"));
    for (const char *route : {"/d/xrds", "/d/header", "/d/meta"}) {
        // The fragment is dropped before the fetch and does not come back. The claimed id is the
        // address asked for, also where the endpoint was found in the document at /d/xrds.
        const auto endpoints = discover_endpoints(base + route + "#fragment");
        ASSERT_EQ(endpoints.size(), 1u) << route;
        EXPECT_EQ(endpoints[0].uri, "https://op/auth") << route;
        EXPECT_EQ(endpoints[0].claimed_id, base + route) << route;
    }
    const auto links = discover_endpoints(base + "/d/links");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].uri, "https://op/html");
    // A page that loads but names no provider fails in the same way as an address that answers
    // 404.
    EXPECT_THROW(discover_endpoints(base + "/d/none"), vexid::openid::rp::failed_discovery);
    EXPECT_THROW(discover_endpoints(base + "/d/gone"), vexid::openid::rp::failed_discovery);
    // An identifier without a scheme gets https, and its fragment is cut off.
    EXPECT_EQ(normalize_identifier("id.example/alice#x"), "https://id.example/alice");
}
