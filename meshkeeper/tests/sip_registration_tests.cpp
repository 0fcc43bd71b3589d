// SIP accounts registering with the simulated cloud's registrar over TLS: Digest
// with a vvoip token the account service issued after a real sign-in, the
// outbound Contact, Service-Route, un-registration, retries on the test clock,
// and servers whose certificates fail the checks.
#include "Certificates.h"
#include "account/oauth/oauth_profile.h"
#include "account/vexid_profile_ex.h"
#include "account_test_sink.h"
#include "base/CloudSim.h"
#include "base/Wait.h"
#include "configuration/configuration_store.h"
#include "configuration/vexid_manager_configuration.h"
#include "manual_clock.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper/log_capture.h"
#include "registry/reg_key.h"
#include "sip/sip_account.h"
#include "sip/sip_stack.h"
#include "sip/stack_account_host.h"
#include "sip_test_support.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace zel::sip;
using testsupport::alice;

namespace {

const char account_key[] = "SOFTWARE\\Zelwerk\\VantorId";
const char workstation_guid[] = "01c0ffee00112233445566778899aabbcc";
// Used both as the host part of the account's id and as the realm of its credential, so the AOR
// checked in the first test is built from this same constant.
const char realm[] = "sip.cloudsim.test";

// One entry of the simulator's request list, with the answer it gave. A status of 0 means that the
// entry carried none. Header lines stay whole, as "Name: value", in the order the simulator lists
// them.
struct sip_request
{
    std::string method;
    unsigned status = 0;
    std::vector<std::string> headers;
    // Returns the value of the first header line with this name, or an empty string if there is
    // none. The match is case-sensitive and includes the colon, so "To" does not match a longer
    // name beginning with the same letters. For "To: <sip:a>" the name has 2 characters, and the
    // value is taken from offset 4, past the colon and one space.
    std::string header(const std::string &name) const
    {
        for (const auto &line : headers)
            if (line.compare(0, name.size() + 1, name + ":") == 0)
                return line.substr(name.size() + 2);
        return std::string();
    }
};

// Reads the simulator's state as a property tree and keeps the entries whose service is "sip",
// since signing in talks to the same simulator. No "requests" node gives an empty list. Method and
// status have defaults, but a SIP entry must have a "headers" child, because get_child throws
// without it.
std::vector<sip_request> sip_requests(testsupport::CloudSim &sim)
{
    std::vector<sip_request> list;
    const auto state = sim.state();
    const auto requests = state.get_child_optional("requests");
    if (!requests)
        return list;
    for (const auto &item : *requests) {
        if (item.second.get("service", "") != "sip")
            continue;
        sip_request r;
        r.method = item.second.get("method", "");
        r.status = item.second.get("status", 0u);
        for (const auto &line : item.second.get_child("headers"))
            r.headers.push_back(line.second.data());
        list.push_back(r);
    }
    return list;
}

// A stack trusting the cloud's CA, and the accounts' host on it.
class sip_registration_test : public ::testing::Test
{
protected:
    // Clears what an earlier test scripted and recorded, because the tests share one cloud and
    // compare exact request counts. A fatal failure here skips the test body, yet TearDown still
    // runs, which is why run() must cope with a stack that was never started.
    void SetUp() override
    {
        ASSERT_NE(cloud, nullptr);
        ASSERT_NE(cloud->sipPort(), 0);
        cloud->clearSipScript();
        cloud->state(true);
    }
    void TearDown() override
    {
        // The account is released on the stack thread while that thread still takes jobs, so this
        // has to come before the stack is stopped.
        run([this] { account.reset(); });
        stack.stop();
    }

    void start_stack(const std::string &ca_file)
    {
        // The process id keeps test processes running side by side out of each other's folders.
        const std::string folder = fresh_folder("sip-" + std::to_string(::getpid()));
        std::string pem;
        ASSERT_TRUE(phonesim::readTextFile(ca_file, pem));
        // The CA is copied into the stack's own certificate folder, so the file passed in decides
        // which servers this stack accepts. The name is appended directly, so the folder string
        // has to end in a separator.
        ASSERT_TRUE(phonesim::writeTextFile(folder + "cafile.pem", pem, false));
        sip_stack_settings settings;
        settings.certificate_folder = folder;
        settings.server_names = {"127.0.0.1"};
        settings.port = unused_port();
        std::string error;
        ASSERT_TRUE(stack.start(settings, error)) << error;
        // The host is set once the stack has started, and stack_running() takes its presence as
        // the sign that jobs can be posted.
        host = std::make_unique<stack_account_host>(stack, "127.0.0.1", settings.port);
        host->on_registration_state = [this](int) {
            // Counts every report, success or failure, so a test can wait for an outcome without
            // knowing which it will be. The flag is sampled inside the callback and therefore
            // records states too brief for polling to catch.
            ++results;
            std::lock_guard<std::mutex> hold(flags_lock);
            flags.push_back(account && account->is_registered());
        };
    }
    // The account's registered flag at each registration change, in order.
    std::vector<bool> flag_history()
    {
        // Returns a copy under the lock, because the callback may append while the test thread is
        // reading.
        std::lock_guard<std::mutex> hold(flags_lock);
        return flags;
    }

    // Runs the job on the stack thread and waits for it.
    template <typename job_type> auto run(job_type job) -> decltype(job())
    {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        // On the stack thread the job runs in place, since waiting there for a posted job would
        // block the thread that has to run it. It also runs in place when no stack was started, as
        // in TearDown after a failed SetUp.
        if (!stack.on_stack_thread() && stack_running()) {
            // The posted job refers to the local task, so this function must wait for the result
            // before it returns.
            stack.post([&task] { task(); });
            return result.get();
        }
        task();
        return result.get();
    }
    bool stack_running() { return host != nullptr; }

    // A fresh vvoip token of a signed-in account, as the account service issued it.
    account_token sign_in_token(const testsupport::SeedAccount &who)
    {
        // The overrides are written before the configuration is created, because the server
        // addresses passed to initialize() are read from it.
        set_override("vexid_server_override", cloud->oauthUrl());
        set_override("korv_server_override", cloud->bridgeUrl());
        const auto settings = create_vexid_manager_configuration();
        auto profile = std::make_shared<vexid::oauth::VEXIDProfile>();
        EXPECT_EQ(profile->initialize(
                      get_application_version(), get_os_version(),
                      settings->get_vexid_authz_server(), settings->get_oauth_korv_server(),
                      "localhost", 0, settings->get_vexid_oauth_app_credentials(), workstation_guid,
                      settings->get_ca_file(), &sink, settings->allow_selfsigned(), false),
                  vexid_success);
        std::string redirect, url, headers, body, app_token;
        EXPECT_EQ(profile->getLoginURL("", 0, "en-US", redirect, url, headers, body),
                  vexid_success);
        const std::string landing =
            cloud->signInAsBrowser(url, headers, body, who.email, who.password);
        EXPECT_EQ(profile->verifyLoginResponse(landing, app_token), vexid_success);
        zel::vexidex::vexid_profile_ex cache(profile, app_token);
        account_token token;
        std::time_t expiry = 0;
        token.ok = cache.get_token("VEXIDAuthN_1", "urn:vexid:v1:vvoip", token.token, token.secret,
                                   &expiry) == vexid_success;
        token.expiry = expiry;
        return token;
    }
    static void set_override(const char *name, const std::string &value)
    {
        RegKey key(HKEY_CURRENT_USER, account_key, true, KEY_READ_WRITE);
        ASSERT_TRUE(key.WriteString(name, value));
    }

    // The account of the e-mail address as the SIP manager fills it in.
    sip_account_config config_for(const std::string &email, const account_token &token,
                                  std::uint16_t port)
    {
        const std::string server = "127.0.0.1:" + std::to_string(port);
        sip_account_config config;
        std::string user = email;
        user.replace(user.find('@'), 1, "%2540");
        config.id = "sip:" + user + "@" + realm;
        config.registrar_uri = "sip:" + server + ";transport=tls";
        config.proxies = {"sip:" + server + ";transport=tls;lr"};
        config.contact_uri_parameters = ";pin=WS1";
        config.credentials = {sip_credential{realm, "digest", email, token.secret, token.token}};
        config.credential_expiry = token.expiry;
        return config;
    }

    // Builds the account and starts its registration on the stack thread, replacing any earlier
    // account there too. It returns once registration is requested, not once it is answered, so
    // callers wait on registered() or results.
    void add_account(const sip_account_config &config)
    {
        run([&] {
            account = std::make_shared<sip_account>(*host, 0, config, nullptr);
            ASSERT_EQ(0, account->initialize());
            ASSERT_EQ(0, account->set_registration(true));
        });
    }
    bool registered()
    {
        return run([this] { return account && account->is_registered(); });
    }

    // Members are destroyed in reverse order, so the account goes before the host it refers to,
    // and the host before its stack.
    sip_stack stack;
    std::unique_ptr<stack_account_host> host;
    std::shared_ptr<sip_account> account;
    std::atomic<int> results{0};
    std::mutex flags_lock;
    std::vector<bool> flags;
    account_test_sink sink;
};

TEST_F(sip_registration_test, registers_with_digest_and_outbound_then_un_registers)
{
    const account_token token = sign_in_token(alice);
    ASSERT_TRUE(token.ok);
    start_stack(cloud->caFile());
    // The two routes are scripted before the account is added, so the answer to its first
    // registration already carries them.
    ASSERT_TRUE(cloud->sipScript(
        R"({"service_routes": ["<sip:sr1.cloudsim.test;lr>", "<sip:sr2.cloudsim.test;lr>"]})"));
    log_capture log;
    add_account(config_for(alice.email, token, cloud->sipPort()));
    ASSERT_TRUE(testsupport::waitUntil([this] { return registered(); })) << log.text();

    const auto sent = sip_requests(*cloud);
    ASSERT_EQ(2u, sent.size()); // the challenge, then the answer to it
    EXPECT_EQ(401u, sent[0].status);
    EXPECT_EQ(200u, sent[1].status);
    std::string user = alice.email;
    user.replace(user.find('@'), 1, "%2540");
    const std::string aor = "sip:" + user + "@" + realm;
    // The comparison covers the AOR and its two angle brackets, hence size + 2, and ignores any
    // parameters after them.
    EXPECT_EQ("<" + aor + ">", sent[1].header("To").substr(0, aor.size() + 2));
    const std::string contact = sent[1].header("Contact");
    EXPECT_EQ(0u, contact.find("<sip:" + user + "@127.0.0.1:")) << contact;
    EXPECT_NE(std::string::npos, contact.find(";transport=tls;pin=WS1;ob>;reg-id=1;+sip.instance="
                                              "\"<urn:uuid:00000000-0000-0000-0000-0000"))
        << contact;
    EXPECT_NE(std::string::npos, sent[1].header("Supported").find("outbound"));
    EXPECT_EQ(std::string::npos, sent[1].header("Authorization").find(token.secret));

    run([this] {
        EXPECT_EQ(sip_account::outbound_active, account->outbound_status());
        // Three entries are the one configured proxy plus the two scripted service routes, which
        // come last and in the order the registrar gave them.
        EXPECT_EQ(3u, account->route_set().size());
        EXPECT_EQ("<sip:sr2.cloudsim.test;lr>", account->route_set().back());
    });
    EXPECT_EQ(1u, cloud->sipBindings().get_child("bindings").size());

    // Sign-out: the binding goes.
    run([this] { EXPECT_EQ(0, account->set_registration(false)); });
    // Un-registration is asynchronous: set_registration(false) returning 0 means it was accepted.
    // The test waits first for the registrar to drop the binding, then for the account to let go
    // of its registration client.
    EXPECT_TRUE(
        testsupport::waitUntil([] { return cloud->sipBindings().get_child("bindings").empty(); }));
    EXPECT_TRUE(testsupport::waitUntil(
        [this] { return run([this] { return !account->has_registration_client(); }); }));

    // No secret of the token reaches the log.
    const std::string text = log.text();
    EXPECT_EQ(std::string::npos, text.find(token.secret));
    EXPECT_EQ(std::string::npos, text.find(token.token));
    EXPECT_EQ(std::string::npos, text.find("response=\""));
}

TEST_F(sip_registration_test, failures_retry_on_the_test_clock_and_a_wrong_password_does_not)
{
    const account_token token = sign_in_token(alice);
    ASSERT_TRUE(token.ok);
    scoped_manual_clock clock;
    start_stack(cloud->caFile());
    ASSERT_TRUE(cloud->sipScript(R"({"answers": [{"status": 503, "count": 2}]})"));
    add_account(config_for(alice.email, token, cloud->sipPort()));
    // Each retry waits for the test clock: at most 25 s after the second failure.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        if (registered())
            return true;
        clock->advance(std::chrono::seconds(5));
        return false;
    }));
    const auto sent = sip_requests(*cloud);
    // Two scripted 503 answers, then the 401 challenge and the 200 make at least four requests.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(503u, sent[0].status);
    EXPECT_EQ(503u, sent[1].status);

    // A password the registrar refuses: 401 after the challenge was answered, no retry.
    run([this] { account->set_registration(false); });
    ASSERT_TRUE(
        testsupport::waitUntil([] { return cloud->sipBindings().get_child("bindings").empty(); }));
    cloud->state(true);
    auto wrong = token;
    wrong.secret = "not-the-secret";
    // The counter runs through the whole test, so the wait compares it with its value before the
    // new account was added.
    const int before = results;
    add_account(config_for(alice.email, wrong, cloud->sipPort()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return results > before; }));
    // 1000 s is far beyond the retry delay seen above, so a pending retry would come due now. The
    // real sleep then gives such a request time to reach the registrar, which makes the count of
    // two below meaningful.
    clock->advance(std::chrono::seconds(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run([this] {
        EXPECT_FALSE(account->is_registered());
        EXPECT_EQ(401, account->last_registration_code());
        EXPECT_FALSE(account->has_registration_client());
    });
    const auto refused = sip_requests(*cloud);
    ASSERT_EQ(2u, refused.size());
    EXPECT_EQ(401u, refused[1].status);
}

TEST_F(sip_registration_test, servers_failing_the_certificate_checks_are_not_registered_with)
{
    const struct
    {
        const char *kind;
        const char *logged; // the verification result in the stack's log
    } cases[] = {{"unknown-ca", "unable to get local issuer certificate"},
                 {"other-name", "IP address mismatch"},
                 {"expired", "certificate has expired"}};
    for (const auto &c : cases) {
        const char *kind = c.kind;
        SCOPED_TRACE(kind);
        testsupport::CloudSim other;
        // Port 0 lets the system choose a free port; sipPort() tells which one it was.
        ASSERT_TRUE(other.start({"--sip-port", "0", "--sip-certificate", kind})) << other.error();
        log_capture log;
        sip_stack checking;
        const std::string folder = fresh_folder(std::string("sip-check-") + kind);
        std::string pem;
        ASSERT_TRUE(phonesim::readTextFile(other.caFile(), pem));
        ASSERT_TRUE(phonesim::writeTextFile(folder + "cafile.pem", pem, false));
        sip_stack_settings settings;
        settings.certificate_folder = folder;
        settings.server_names = {"127.0.0.1"};
        settings.port = unused_port();
        std::string error;
        ASSERT_TRUE(checking.start(settings, error)) << error;
        stack_account_host checking_host(checking, "127.0.0.1", settings.port);
        std::atomic<bool> answered{false};
        checking_host.on_registration_state = [&](int) { answered = true; };
        // A made-up token is enough, since the connection is refused before any SIP request is
        // sent, as the empty request list below confirms.
        account_token token{true, "token", "secret", 0};
        auto config = config_for(alice.email, token, other.sipPort());
        config.retry_interval = 0;
        std::shared_ptr<sip_account> failing;
        std::promise<void> added;
        checking.post([&] {
            failing = std::make_shared<sip_account>(checking_host, 0, config, nullptr);
            failing->initialize();
            failing->set_registration(true);
            added.set_value();
        });
        // Waits until the job has run, because it uses locals of this loop by reference and
        // failing must be set before it is read below.
        added.get_future().get();
        ASSERT_TRUE(testsupport::waitUntil([&] { return answered.load(); }));
        std::promise<std::pair<bool, int>> state;
        // The state is read and the account released on the stack's own thread, before that stack
        // is stopped.
        checking.post([&] {
            state.set_value({failing->is_registered(), failing->last_registration_code()});
            failing.reset();
        });
        // Refused at once as a failure of the transport, not at the
        // transaction's time-out.
        const auto outcome = state.get_future().get();
        EXPECT_FALSE(outcome.first);
        EXPECT_EQ(503, outcome.second);
        checking.stop();
        EXPECT_TRUE(sip_requests(other).empty());
        const std::string text = log.text();
        EXPECT_NE(std::string::npos,
                  text.find(std::string("SIP registration error: server certificate refused: ") +
                            c.logged))
            << text;
    }
}

TEST_F(sip_registration_test, a_dropped_connection_is_registered_again_at_once)
{
    const account_token token = sign_in_token(alice);
    ASSERT_TRUE(token.ok);
    start_stack(cloud->caFile());
    add_account(config_for(alice.email, token, cloud->sipPort()));
    ASSERT_TRUE(testsupport::waitUntil([this] { return registered(); }));
    // The empty key between the two dots selects the first element of the bindings array, as
    // property trees store JSON array items under empty names. Without a binding the result is 0.
    const auto first = cloud->sipBindings().get("bindings..connection", 0u);
    // With the list cleared, a 200 found below must answer a registration sent after this point
    // and not the first one.
    cloud->state(true);
    // The registrar closes the connection: the account is not registered
    // from then on, until the flow is registered again on a new connection,
    // long before the 300 s refresh.
    ASSERT_TRUE(cloud->sipScript(R"({"close_connections": true})"));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto sent = sip_requests(*cloud);
        return !sent.empty() && sent.back().status == 200;
    }));
    EXPECT_NE(first, cloud->sipBindings().get("bindings..connection", 0u));
    // The registrar records its 200 before the account has necessarily processed it, so the
    // account's own flag is awaited separately.
    ASSERT_TRUE(testsupport::waitUntil([this] { return registered(); }));
    const auto history = flag_history();
    // Polling could miss a short loss, so the recorded flags are searched instead. With true,
    // false, true the loss is at index 1: not at the beginning, so the account was registered
    // before it, and a true follows, so it recovered.
    const auto lost = std::find(history.begin(), history.end(), false);
    ASSERT_NE(history.end(), lost) << "the flag never went down";
    EXPECT_NE(history.begin(), lost);
    EXPECT_NE(history.end(), std::find(lost, history.end(), true)) << "not registered again";
}

} // namespace
