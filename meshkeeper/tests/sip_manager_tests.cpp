// The SIP manager on the account manager's real principals, signed in at the
// simulated cloud: one account per principal once the workstation address is
// known, registered over TLS with each principal's own vvoip token, removed at
// sign-out and when the address is withdrawn.
#include "Certificates.h"
#include "account/account_manager.h"
#include "account/account_text.h"
#include "base/CloudSim.h"
#include "base/Wait.h"
#include "config_directory.h"
#include "crossplatform/certificates/x509_certificate.h"
#include "devedaz_utility/devedaz_utility.h"
#include "direct_call_identities.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper/configuration_fixture.h"
#include "phone_sip_process.h"
#include "raw_sip_peer.h"
#include "sip/sip_envelope.h"
#include "sip/sip_manager.h"
#include "sip_test_support.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

using testsupport::alice;
using testsupport::bob;

namespace {

using zel::vexidex::account_manager;
using principal_pointer = zel::vexidex::vexid_principal::pointer;

// SetUp() writes under this key the overrides that lead both managers to the simulated cloud.
const char account_key[] = "SOFTWARE\\Zelwerk\\VantorId";
// Appears again as the pin in the Contact of each account and as the devid in the envelopes the
// workstation sends.
const char workstation_ecoid[] = "0123456789abcdef0123456789abcdef";

std::string aor_of(const std::string &email)
{
    std::string user = email;
    user.replace(user.find('@'), 1, "%2540");
    return "sip:" + user + "@sip.cloudsim.test";
}

// The addresses of record the registrar holds bindings for.
std::vector<std::string> bound()
{
    std::vector<std::string> list;
    // Kept in a variable because get_child() returns a reference into the tree, which a temporary
    // would not keep alive through the loop.
    const auto bindings = cloud->sipBindings();
    for (const auto &binding : bindings.get_child("bindings"))
        list.push_back(binding.second.get("aor", ""));
    // Sorted, so that tests can compare the whole list without depending on who registered first.
    // An address with two bindings is listed twice.
    std::sort(list.begin(), list.end());
    return list;
}

// Gives each test a fresh account manager pointed at the shared cloud. The SIP manager is left to
// the tests, since some have to prepare the cloud before it exists.
class sip_manager_test : public configuration_test
{
protected:
    void SetUp() override
    {
        // The data folder keeps the CA bundle, written once a process.
        reset_registry();
        // The remaining lines use the cloud; without it the test ends here.
        ASSERT_NE(cloud, nullptr);
        ASSERT_NE(cloud->sipPort(), 0);
        set_instance_guid("{6b29fc40-ca47-1067-b31d-00dd010662da}");
        put_string(account_key, "vexid_server_override", cloud->oauthUrl());
        put_string(account_key, "korv_server_override", cloud->bridgeUrl());
        // The simulated cloud is proxy and registrar in one, so both overrides get the same
        // address.
        const std::string sip_server = "127.0.0.1:" + std::to_string(cloud->sipPort());
        put_string(account_key, "sip_proxy_server_override", sip_server);
        put_string(account_key, "sip_registra_server_override", sip_server);
        // The same domain as in aor_of(), so that the addresses compared there are the ones the
        // accounts register.
        put_string(account_key, "sip_realm_override", "sip.cloudsim.test");
        // The tests sign alice and bob in at the same manager.
        put_dword(account_key, "allow_multiple_login", 1);
        // The cloud is shared by the tests; answers scripted by an earlier one must not reach this
        // one.
        cloud->clearSipScript();
        cloud->state(true);
        // Made only after the overrides are in the registry.
        accounts = std::make_shared<account_manager>(workstation_ecoid);
    }
    // The SIP manager was given the account manager, so it goes first and ends while the
    // principals are still there.
    void TearDown() override
    {
        sip.reset();
        accounts.reset();
    }

    // Signs in as a browser would: the session yields a login page and a token, the simulated
    // browser carries the login through, and the page it lands on is verified together with that
    // token. Failures are noted but do not stop the test, so callers check the pointer.
    principal_pointer sign_in(const testsupport::SeedAccount &account)
    {
        std::int32_t token = 0;
        std::string return_url, login_url, header, post_data, appid;
        EXPECT_EQ(accounts->create_oauth_login_session("", "en-US", return_url, login_url, header,
                                                       post_data, appid, token),
                  0);
        const std::string landing =
            cloud->signInAsBrowser(login_url, header, post_data, account.email, account.password);
        std::uint32_t error = 0;
        principal_pointer principal;
        EXPECT_EQ(accounts->verify_vexidloginsession(token, landing, &error, principal), 0);
        return principal;
    }

    std::shared_ptr<account_manager> accounts;
    // Empty until a test makes it; TearDown() copes with both.
    std::unique_ptr<sip_manager> sip;
};

TEST_F(sip_manager_test, each_principal_registers_its_own_account_once_the_address_is_known)
{
    // alice signs in before the address is known and bob after it, so both orders of the two
    // events are covered.
    sip = std::make_unique<sip_manager>(workstation_ecoid, accounts);
    ASSERT_EQ(sip_manager::state_running, sip->state()) << log.text();

    const auto first = sign_in(alice);
    ASSERT_TRUE(first);
    // No workstation address yet: no account.
    EXPECT_EQ(-1, sip->account_of(first->ecoid_hash()));
    EXPECT_NE(std::string::npos,
              log.text().find("Can't register account yet - missing workstation information"));

    // The address makes up for the account that alice's sign-in could not get.
    sip->handle_workstation_info_update(std::string("fd00::1"));
    const auto second = sign_in(bob);
    ASSERT_TRUE(second);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return sip->is_account_registered(first->ecoid_hash()) &&
               sip->is_account_registered(second->ecoid_hash());
    })) << log.text();
    // The account added last is the default one, which later tests rely on to know who places a
    // call.
    EXPECT_EQ(sip->account_of(second->ecoid_hash()), sip->default_account());
    // bound() sorts its list, hence alice before bob here.
    EXPECT_EQ((std::vector<std::string>{aor_of(alice.email), aor_of(bob.email)}), bound());

    // Each REGISTER as the registrar saw it: the account's address of record,
    // the workstation's pin and the outbound parameters, Digest as the e-mail.
    std::set<std::string> users;
    const auto state = cloud->state();
    for (const auto &request : state.get_child("requests")) {
        // Leaves out requests of the other services and the 401 challenges that come before an
        // accepted REGISTER.
        if (request.second.get("service", "") != "sip" || request.second.get("status", 0) != 200)
            continue;
        // A set, so a repeated or refreshed registration of one user counts once.
        users.insert(request.second.get("notes.user", ""));
        for (const auto &line : request.second.get_child("headers")) {
            const std::string header = line.second.data();
            // rfind with position 0 tests only the start of the line, so it means "begins with".
            if (header.rfind("Contact: ", 0) == 0) {
                EXPECT_NE(std::string::npos,
                          header.find(std::string(";transport=tls;pin=") + workstation_ecoid +
                                      ";ob>;reg-id=1;+sip.instance=\"<urn:uuid:"))
                    << header;
            }
        }
    }
    // The Digest user is the plain e-mail, without the escaping of the address of record.
    EXPECT_EQ((std::set<std::string>{alice.email, bob.email}), users);

    // Signing the first out removes its binding only.
    EXPECT_EQ(0, accounts->logout_principal(first->ecoid_hash(), 1));
    // The removal reaches the registrar some time after the sign-out returns. First the number is
    // awaited, then the next line checks which binding is left.
    EXPECT_TRUE(testsupport::waitUntil([] { return bound().size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{aor_of(bob.email)}, bound());
    EXPECT_FALSE(sip->is_account_registered(first->ecoid_hash()));
    EXPECT_TRUE(sip->is_account_registered(second->ecoid_hash()));

    // A new address changes nothing at the registrar; a withdrawn one removes all.
    const auto requests_before = cloud->state().get_child("requests").size();
    // The count of requests was taken just before; with no new request the existing registrations
    // are kept as they are.
    sip->handle_workstation_info_update(std::string("fd00::2"));
    EXPECT_EQ(requests_before, cloud->state().get_child("requests").size());
    // No value means the workstation has no address any more, and both the bindings and the
    // accounts go.
    sip->handle_workstation_info_update(std::nullopt);
    EXPECT_TRUE(testsupport::waitUntil([] { return bound().empty(); }));
    EXPECT_EQ(-1, sip->account_of(second->ecoid_hash()));

    // Nothing of the tokens reaches the log.
    std::string token, secret;
    // Asks for the token of the same service that the accounts use; its secret is what a
    // registration gives as its password, as the forking test below does by hand.
    ASSERT_EQ(0, second->get_token("VEXIDAuthN_1", "urn:vexid:v1:vvoip", token, secret, nullptr));
    EXPECT_EQ(std::string::npos, log.text().find(secret));
}

TEST_F(sip_manager_test, a_slow_token_holds_up_no_other_account)
{
    // alice's tokens tell half an hour: her credential is renewed 5 s after
    // the REGISTER, and that one token request is held 10 s by the cloud.
    ASSERT_TRUE(cloud->changeAccount("{\"login\": \"" + alice.email +
                                     "\", \"token_expires_in\": \"1800\"}"));
    // Here the address is known before the sign-ins, so each account can be made as soon as its
    // principal arrives.
    sip = std::make_unique<sip_manager>(workstation_ecoid, accounts);
    sip->handle_workstation_info_update(std::string("fd00::1"));
    const auto first = sign_in(alice);
    const auto second = sign_in(bob);
    ASSERT_TRUE(first && second);
    // Both must be registered before the delay is set up. Otherwise it would hit a first token
    // request instead of alice's renewal.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return sip->is_account_registered(first->ecoid_hash()) &&
               sip->is_account_registered(second->ecoid_hash());
    })) << log.text();
    // One rule for one request: the next call of /token waits 10 s, later ones are answered
    // normally.
    ASSERT_TRUE(
        cloud->addFaults(R"({"faults": [{"path": "/token", "delay_ms": 10000, "times": 1}]})"));
    // The rule is used up once the renewal's request has arrived.
    ASSERT_TRUE(testsupport::waitUntil([] {
        // Asks the simulator how many rules are left. Zero means the delayed request is now being
        // held, and the 10 s in which the other account is tested have begun.
        return cloud->request("GET", cloud->oauthUrl() + "/cloudsim/faults")
                   .body.find("\"rules\": 0") != std::string::npos;
    }));

    // Meanwhile the other account answers and signs out at the registrar.
    const std::string renewed =
        "Updated credential.  Acc: " + std::to_string(sip->account_of(first->ecoid_hash()));
    // bob's account must not have suffered from alice's waiting request.
    EXPECT_TRUE(sip->is_account_registered(second->ecoid_hash()));
    // The stack answers the registrar's OPTIONS on the other account's flow.
    ASSERT_TRUE(cloud->sipScript("{\"options_to\": \"" + aor_of(bob.email) + "\"}"));
    // The simulator records the answers it gets from the stack as requests with the method ANSWER
    // and the CSeq as their target.
    EXPECT_TRUE(testsupport::waitUntil([] {
        const auto state = cloud->state();
        // The first such answer decides; later ones are not looked at.
        for (const auto &request : state.get_child("requests"))
            if (request.second.get("method", "") == "ANSWER" &&
                request.second.get("target", "") == "1 OPTIONS")
                return request.second.get("status", 0) == 200;
        return false;
    }));
    // Signing out needs a whole exchange with the registrar, which must also work while the token
    // request is held.
    EXPECT_EQ(0, accounts->logout_principal(second->ecoid_hash(), 1));
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return bound() == std::vector<std::string>{aor_of(alice.email)}; }));
    // alice's renewal is still not in the log. This shows that the OPTIONS and the sign-out were
    // done during the delay and not simply after it.
    EXPECT_EQ(std::string::npos, log.text().find(renewed));

    // The held renewal still ends well.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return log.text().find(renewed) != std::string::npos; }));
    // The late token did not cost alice her registration.
    EXPECT_TRUE(sip->is_account_registered(first->ecoid_hash()));
    // Rules and account changes live in the shared cloud, so both are put back; alice's tokens get
    // 7200 s in place of the 1800 s used here.
    cloud->clearFaults();
    ASSERT_TRUE(cloud->changeAccount("{\"login\": \"" + alice.email +
                                     "\", \"token_expires_in\": \"7200\"}"));
}

// ---- calls ----

const char offer_sdp[] = "v=0\r\no=- 1 1 IN IP6 fd00::1\r\ns=-\r\nc=IN IP6 fd00::1\r\nt=0 0\r\n"
                         "m=application 9 UDP/DTLS 0\r\na=ice-ufrag:desk\r\n";
// Differs from the offer in address and ufrag, so a test can tell which of the two it got back.
const char answer_sdp[] = "v=0\r\no=- 2 2 IN IP6 fd00::99\r\ns=-\r\nc=IN IP6 fd00::99\r\n"
                          "t=0 0\r\nm=application 9 UDP/DTLS 0\r\na=ice-ufrag:phone\r\n";

// The tunnel side of the calls: fixed offers and answers, every call noted.
class recording_agent : public nat_traversal_agent
{
public:
    // For an outgoing call the caller chooses the id; the agent only fills the buffer. snprintf
    // cuts at buffer_size and ends the text with a zero.
    void create_offer(std::int32_t call_id, char *buffer) override
    {
        note("create_offer " + std::to_string(call_id));
        std::snprintf(buffer, buffer_size, "%s", offer_sdp);
    }
    // For an incoming call the agent assigns the id, from 101 upwards. A refused offer leaves the
    // buffer as it was but is noted and uses up an id all the same.
    void receive_offer(const char *pin, const char *address, const char *offer,
                       std::int32_t *call_id, char *buffer) override
    {
        // Held over the counter and the list together, so ids and events have the same order.
        // note() cannot be used inside, as it locks the same mutex, which is not recursive.
        std::lock_guard<std::mutex> hold(lock_);
        *call_id = ++last_id_;
        // Gives for example "receive_offer PHONE1 fd00::99 101". A trailing " ?" marks an offer
        // other than offer_sdp, so tests notice a changed offer without comparing it themselves.
        events_.push_back("receive_offer " + std::string(pin) + " " + address + " " +
                          std::to_string(*call_id) + (offer == std::string(offer_sdp) ? "" : " ?"));
        if (!refuse_offers)
            std::snprintf(buffer, buffer_size, "%s", answer_sdp);
    }
    // From now on offers get no answer.
    std::atomic<bool> refuse_offers{false};
    void receive_answer(std::int32_t call_id, const char *answer) override
    {
        // The whole answer is part of the event, so a test looks for the beginning of the line and
        // not for an exact match.
        note("receive_answer " + std::to_string(call_id) + " " + answer);
    }
    // Noted as id, reason, SIP status and text: "disconnect 7 5 603 Sip Error" is call 7, reason
    // 5, status 603. A missing text shows as "-".
    void disconnect(std::int32_t call_id, std::int32_t reason, std::int32_t sip_status,
                    const char *text) override
    {
        note("disconnect " + std::to_string(call_id) + " " + std::to_string(reason) + " " +
             std::to_string(sip_status) + " " + (text != nullptr ? text : "-"));
    }

    // Returns a copy, since the SIP thread may add events while a test walks through the list.
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    // Waits for an event equal to the whole text. Events are not removed, so one that came before
    // the call counts too; the result is false if none comes in time.
    bool saw(const std::string &event)
    {
        return testsupport::waitUntil([&] {
            // The copy is kept for the search, since both iterators must come from the same
            // vector.
            const auto all = events();
            return std::find(all.begin(), all.end(), event) != all.end();
        });
    }

private:
    void note(const std::string &event)
    {
        std::lock_guard<std::mutex> hold(lock_);
        events_.push_back(event);
    }
    // Guards the list and the counter, which calls from the manager and questions from the test
    // reach at the same time.
    std::mutex lock_;
    std::vector<std::string> events_;
    // Raised before use, so the first incoming call is 101. The tests number their own calls from
    // 7 to 40, and the two kinds do not collide.
    std::int32_t last_id_ = 100;
};

// The SIP requests cloudsim recorded with that method.
std::vector<boost::property_tree::ptree> recorded(const std::string &method)
{
    // Keeps the order of the simulator's list; callers take the last entry as the newest.
    std::vector<boost::property_tree::ptree> list;
    // A copy of the state, which the loop's reference into it needs until the end.
    const auto state = cloud->state();
    for (const auto &request : state.get_child("requests"))
        if (request.second.get("service", "") == "sip" &&
            request.second.get("method", "") == method)
            list.push_back(request.second);
    return list;
}

// Adds a recording agent and the common start of two accounts to the sign-in tests.
class sip_call_test : public sip_manager_test
{
protected:
    void SetUp() override
    {
        sip_manager_test::SetUp();
        // Only made here; it takes effect once a test or start_two_accounts() hands it to the
        // manager.
        agent = std::make_shared<recording_agent>();
    }
    void TearDown() override
    {
        // Cleared before the manager goes, so that whatever the accounts still send at their end
        // meets no scripted answer.
        cloud->clearSipScript();
        sip_manager_test::TearDown();
    }

    // Both signed in and registered; bob's account, added last, places the calls.
    void start_two_accounts()
    {
        // The manager gets its agent before an address or an account exists, so no call can come
        // in without one.
        sip = std::make_unique<sip_manager>(workstation_ecoid, accounts);
        ASSERT_EQ(sip_manager::state_running, sip->state()) << log.text();
        sip->set_nat_traversal_agent(agent);
        sip->handle_workstation_info_update(std::string("fd00::1"));
        // The order counts: bob's account is added last, becomes the default one and places the
        // outgoing calls.
        first = sign_in(alice);
        second = sign_in(bob);
        // A failed ASSERT leaves only this function, so the callers look at HasFatalFailure()
        // afterwards.
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return sip->is_account_registered(first->ecoid_hash()) &&
                   sip->is_account_registered(second->ecoid_hash());
        })) << log.text();
    }

    std::shared_ptr<recording_agent> agent;
    // first is alice and second is bob, once start_two_accounts() has run.
    principal_pointer first, second;
};

// Takes one phone number through the stages of a call: no account, an account that is not
// registered, a registered one whose call is declined, and what stays behind afterwards.
TEST_F(sip_call_test, an_outgoing_call_carries_the_envelope_and_reports_its_refusal)
{
    sip = std::make_unique<sip_manager>(workstation_ecoid, accounts);
    sip->set_nat_traversal_agent(agent);
    // No account, then an account that has not registered: refused, no slot, no INVITE.
    EXPECT_EQ(70013, sip->make_call("PHONE1", "fd00::99", 7));
    // A refused REGISTER is not retried: the account stays unregistered.
    ASSERT_TRUE(cloud->sipScript(R"({"answers": [{"status": 401}], "invite_status": 603})"));
    // The account made now meets the scripted 401.
    sip->handle_workstation_info_update(std::string("fd00::1"));
    const auto principal = sign_in(alice);
    ASSERT_TRUE(principal);
    // Waits until the newest REGISTER has been answered with 401, so the next attempt to call is
    // made with the refusal settled.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto registers = recorded("REGISTER");
        return !registers.empty() && registers.back().get("status", 0) == 401;
    })) << log.text();
    // An account exists now. The second 70013 therefore comes from its missing registration and
    // not from a missing account.
    ASSERT_GE(sip->default_account(), 0);
    EXPECT_EQ(70013, sip->make_call("PHONE1", "fd00::99", 7));
    EXPECT_TRUE(recorded("INVITE").empty());
    // Not even create_offer was called: the refusal comes before the agent is asked for anything.
    EXPECT_TRUE(agent->events().empty());

    // Registered (the account made again): the INVITE goes out with the offer in the envelope.
    sip->handle_workstation_info_update(std::nullopt);
    // The one scripted 401 is used up, so the account made again can register. The status for
    // INVITEs is still in force and declines the call below.
    sip->handle_workstation_info_update(std::string("fd00::1"));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return sip->is_account_registered(principal->ecoid_hash());
    })) << log.text();
    std::vector<std::string> declined;
    // Connected before the call, so that an early refusal is not missed.
    sip->signal_ipv6_declined.connect([&](const std::string &pin) { declined.push_back(pin); });
    EXPECT_EQ(0, sip->make_call("PHONE1", "fd00::99", 7));
    // The caller's own id 7 comes back with the status the cloud gave.
    ASSERT_TRUE(agent->saw("disconnect 7 5 603 Sip Error")) << log.text();
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return declined == std::vector<std::string>{"PHONE1"}; }));

    const auto invites = recorded("INVITE");
    // The two refused attempts sent nothing, so this is the INVITE of the third.
    ASSERT_EQ(1u, invites.size());
    EXPECT_EQ("sip:PHONE1@sip.cloudsim.test;addresstype=pin;service=P2P",
              invites[0].get("target", ""));
    // The fields are the sender's address, the address called and the sender's id. The false asks
    // for the envelope of a request; answers are written with true.
    const auto expected = zel::sip::write_envelope(
        offer_sdp, zel::sip::envelope_fields{"fd00::1", "fd00::99", workstation_ecoid}, false);
    EXPECT_EQ(*expected, invites[0].get("notes.body", ""));
    bool typed = false;
    // Compares the complete header line, so an added parameter would fail the test.
    for (const auto &line : invites[0].get_child("headers"))
        typed = typed || line.second.data() == "Content-Type: application/vnd.zel.P2P.v1+json";
    EXPECT_TRUE(typed);

    std::vector<sip_manager::call_state> states;
    // A call that has ended is still listed, with its last status.
    sip->get_call_states(states);
    ASSERT_EQ(1u, states.size());
    EXPECT_EQ("PHONE1", states[0].device_pin);
    EXPECT_EQ("fd00::99", states[0].address);
    // The state of an ended call; the answered call in the phone test further down is waited for
    // with state 5.
    EXPECT_EQ(6, states[0].state);
    EXPECT_EQ(603, states[0].last_sip_error_code);
    // The tunnel was not reported as connected for this call.
    EXPECT_FALSE(states[0].ice_successful);

    // A pin that would change the URI is refused before anything goes out.
    EXPECT_EQ(171039, sip->make_call("PHONE1>;x", "fd00::99", 8));
    // Still the one INVITE from before.
    EXPECT_EQ(1u, recorded("INVITE").size());
    // hang-up and connection notices for calls that are gone do nothing.
    EXPECT_EQ(-1, sip->hangup_call(7, "gone"));
    // Unlike the hang-up, which returns -1 for an id it does not find, this notice is accepted and
    // has no effect.
    EXPECT_EQ(0, sip->set_call_connected(7));
}

// A 403 to an INVITE is taken as a verdict on the account. With two signed in, the test shows that
// the consequence falls on the right one.
TEST_F(sip_call_test, a_forbidden_call_signs_out_the_principal_whose_account_placed_it)
{
    start_two_accounts();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(cloud->sipScript(R"({"invite_status": 403})"));
    // No account is named in the call; the default one, which is bob's, is used.
    EXPECT_EQ(0, sip->make_call("PHONE1", "fd00::99", 9));
    // The agent learns of the failed call like of any other refusal; the sign-out comes in
    // addition.
    ASSERT_TRUE(agent->saw("disconnect 9 5 403 Sip Error")) << log.text();
    // bob's account placed the call: bob is signed out, alice stays.
    EXPECT_TRUE(testsupport::waitUntil([&] { return sip->account_of(second->ecoid_hash()) == -1; }))
        << log.text();
    // alice's account is neither removed nor does it lose its registration.
    EXPECT_NE(-1, sip->account_of(first->ecoid_hash()));
    EXPECT_TRUE(sip->is_account_registered(first->ecoid_hash()));
}

// A phone that calls the workstation's listener straight, and who it may be.
class sip_incoming_call_test : public sip_call_test
{
protected:
    // The manager's certificate has to be in place before start_two_accounts() makes the manager
    // and its stack. The phone's stack comes last, once the port to call is known.
    void SetUp() override
    {
        sip_call_test::SetUp();
        // The listener's own certificate, which only this direct road needs.
        ASSERT_FALSE(write_direct_call_identities(get_config_directory()).empty());
        const std::string phone_folder = get_config_directory() + "/phone/";
        start_two_accounts();
        ASSERT_FALSE(HasFatalFailure());
        // The check is kept by the manager and runs after this function has returned, so it holds
        // copies of the two hashes.
        const std::string alice_hash = first->ecoid_hash();
        const std::string bob_hash = second->ecoid_hash();
        // alice's devices: PHONE1 at fd00::99, PHONE3 to PHONE6 at fd00::93 to fd00::96.
        sip->set_sender_check([alice_hash, bob_hash](const std::string &ecoid_hash,
                                                     const std::string &pin,
                                                     const std::string &ipv6) {
            // PHONE4 fits fd00::94, as its last character must equal the last digit of the
            // address; PHONE2 and PHONE9 are not alice's. The length is compared first, so that
            // pin[5] exists when it is read.
            const bool alices =
                (pin == "PHONE1" && ipv6 == "fd00::99") ||
                (pin.size() == 6 && pin.compare(0, 5, "PHONE") == 0 && pin[5] >= '3' &&
                 pin[5] <= '6' && ipv6 == "fd00::9" + pin.substr(5));
            // Pin and address must belong together and also to the account that is called.
            return (ecoid_hash == alice_hash && alices) ||
                   (ecoid_hash == bob_hash && pin == "PHONE2" && ipv6 == "fd00::98");
        });
        // The test does not choose the listener's port, so it is taken from the log; stoul() stops
        // at the first character that is not a digit.
        const std::string listening = "SIP stack listening on sips:127.0.0.1:";
        const std::string text = log.text();
        const auto at = text.find(listening);
        // Without the line, the substr() below would start at a meaningless place.
        ASSERT_NE(std::string::npos, at) << text;
        port = static_cast<std::uint32_t>(std::stoul(text.substr(at + listening.size())));
        zel::sip::sip_stack_settings settings;
        settings.certificate_folder = phone_folder;
        settings.port = unused_port();
        // The phone does not check the workstation's certificate here; these tests are about what
        // the workstation accepts.
        settings.verify_servers = false;
        std::string error;
        ASSERT_TRUE(phone.start(settings, error)) << error;
    }
    void TearDown() override
    {
        // The phone's callbacks write into events, which is declared after phone and so destroyed
        // before it. The stack is therefore stopped here.
        phone.stop();
        sip_call_test::TearDown();
    }

    // Calls the account of that e-mail; the final answer.
    zel::sip::call_event call(const std::string &email, const std::string &content_type,
                              const std::string &body, int *placed = nullptr)
    {
        zel::sip::call_request request;
        std::string user = email;
        user.replace(user.find('@'), 1, "%2540");
        // Host and port are those of the listener itself, so the call does not pass through the
        // cloud.
        request.target = "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=tls";
        // The same From for all devices: the sender is known by the devid and address in the
        // envelope, not by this header.
        request.from = "sip:PHONE@sip.cloudsim.test";
        request.content_type = content_type;
        request.body = body;
        // Two numbers are in play. The id inside the callback is the test's own key in events; the
        // one returned is the stack's, which hang_up() needs.
        const int id =
            phone.place_call(request, [this, id = next_++](const zel::sip::call_event &event) {
                events.add(id, event);
            });
        if (placed != nullptr)
            *placed = id;
        zel::sip::call_event answered;
        // next_ was raised when the callback was made, so next_ - 1 is this call's key. If no
        // answer comes, the failure is noted and an empty event is returned.
        EXPECT_TRUE(events.wait_for(next_ - 1, zel::sip::call_event::answered, answered))
            << log.text();
        return answered;
    }
    // The order of the arguments differs from that of envelope_fields, where the devid comes last.
    // myipv6 is the address of the sender, here the phone, and youripv6 that of the workstation.
    static std::string envelope(const std::string &sdp, const std::string &devid,
                                const std::string &myipv6, const std::string &youripv6)
    {
        return *zel::sip::write_envelope(sdp, zel::sip::envelope_fields{myipv6, youripv6, devid},
                                         false);
    }

    zel::sip::sip_stack phone;
    // Filled by the phone's stack and read by the test, with one key for each call.
    call_log events;
    std::uint32_t port = 0;
    // Key of the next call. The callbacks hold their own copy, so only the test's thread changes
    // it.
    int next_ = 1;
};

// Starts from a valid INVITE and spoils one thing in each case. The status and phrase show which
// check refused it.
TEST_F(sip_incoming_call_test, invites_are_refused_unless_a_paired_device_of_the_account_sends_them)
{
    const std::string json = zel::sip::envelope_content_type;
    // A valid session description without an m= line.
    const std::string no_media = "v=0\r\no=- 1 1 IN IP6 fd00::99\r\ns=-\r\nt=0 0\r\n";
    struct refused
    {
        const char *what;
        std::string to;
        std::string type;
        std::string body;
        int status;
        std::string phrase;
    };
    // The three 403 cases differ in what is wrong: an unknown pin, a known pin from another
    // address, and a correct pair that belongs to bob. fd00:: is the beginning of fd00::1, so a
    // comparison of leading parts would let it pass where 606 is expected.
    const refused cases[] = {
        {"plain SDP", alice.email, "application/sdp", offer_sdp, 400, "INVITE is incorrect"},
        {"text", alice.email, "text/plain", offer_sdp, 400, "Bad SDP"},
        {"no sdp member", alice.email, json,
         R"({"DiscoveryRequest":{"AppData":{"eventContent":{"devid":"PHONE1"}}}})", 400, "Bad SDP"},
        {"unpaired device", alice.email, json, envelope(offer_sdp, "PHONE9", "fd00::99", "fd00::1"),
         403, "Forbidden"},
        {"foreign address", alice.email, json, envelope(offer_sdp, "PHONE1", "fd00::98", "fd00::1"),
         403, "Forbidden"},
        {"device of the other account", alice.email, json,
         envelope(offer_sdp, "PHONE2", "fd00::98", "fd00::1"), 403, "Forbidden"},
        {"wrong youripv6", alice.email, json, envelope(offer_sdp, "PHONE1", "fd00::99", "fd00::2"),
         606, "youripv6 in the INVITE is incorrect"},
        {"leading part of youripv6", alice.email, json,
         envelope(offer_sdp, "PHONE1", "fd00::99", "fd00::"), 606,
         "youripv6 in the INVITE is incorrect"},
        {"no media", alice.email, json, envelope(no_media, "PHONE1", "fd00::99", "fd00::1"), 400,
         "Missing media in SDP"},
    };
    for (const auto &entry : cases) {
        const auto answer = call(entry.to, entry.type, entry.body);
        EXPECT_EQ(entry.status, answer.answer.status) << entry.what;
        EXPECT_EQ(entry.phrase, answer.answer.phrase) << entry.what;
    }
    // No refused call reached the agent or kept a slot.
    EXPECT_TRUE(agent->events().empty());
    // Ended calls stay in this list, so an empty one means that no refused call was ever given a
    // slot.
    std::vector<sip_manager::call_state> states;
    sip->get_call_states(states);
    EXPECT_TRUE(states.empty());

    // The other account's device reaches that account; letter case of the address does not count.
    const auto accepted =
        call(bob.email, json, envelope(offer_sdp, "PHONE2", "fd00::98", "FD00::1"));
    EXPECT_EQ(200, accepted.answer.status);
    EXPECT_EQ(json, accepted.content_type);
    // An answer's envelope is written with true and carries the agent's SDP but no addresses or
    // id.
    EXPECT_EQ(*zel::sip::write_envelope(answer_sdp, {}, true), accepted.body);
    // The agent's first id, 101, is still free, which confirms that none of the refused offers
    // reached it.
    EXPECT_TRUE(agent->saw("receive_offer PHONE2 fd00::98 101"));
}

// Four calls at once are the limit. The test fills the slots, frees two of them and looks at how
// their ends are reported.
TEST_F(sip_incoming_call_test, a_fifth_call_is_busy_and_ended_calls_reach_the_agent)
{
    const std::string json = zel::sip::envelope_content_type;
    // Pins and addresses go together by index, as the sender check wants them.
    const std::string pins[] = {"PHONE1", "PHONE3", "PHONE4", "PHONE5", "PHONE6"};
    const std::string addresses[] = {"fd00::99", "fd00::93", "fd00::94", "fd00::95", "fd00::96"};
    std::vector<int> placed(4);
    // Each call is answered before the next is placed, so they get the agent's ids 101 to 104 in
    // this order.
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_EQ(200, call(alice.email, json,
                            envelope(offer_sdp, pins[i], addresses[i], "fd00::1"), &placed[i])
                           .answer.status);
    // PHONE6 is a paired device and has no call on, so the 486 can only come from the lack of a
    // free slot.
    EXPECT_EQ(486, call(alice.email, json, envelope(offer_sdp, pins[4], addresses[4], "fd00::1"))
                       .answer.status);

    // The tunnel of the first is up: its end is a plain disconnect; the second never got there.
    EXPECT_EQ(0, sip->set_call_connected(101));
    // Takes the stack's number of the call, not the key under which its events are kept.
    phone.hang_up(placed[0]);
    phone.hang_up(placed[1]);
    // Call 101 had been reported as connected, so its end has reason 0 and status 0.
    EXPECT_TRUE(agent->saw("disconnect 101 0 0 Call disconnected")) << log.text();
    // Call 102 was answered with 200 but its tunnel did not come up, so its end counts as a
    // failure: reason 5 with the last SIP status.
    EXPECT_TRUE(agent->saw("disconnect 102 5 200 Sip Error"));

    // A freed slot takes the next call.
    EXPECT_EQ(200, call(alice.email, json, envelope(offer_sdp, pins[0], addresses[0], "fd00::1"))
                       .answer.status);
    std::vector<sip_manager::call_state> states;
    sip->get_call_states(states);
    // Four calls and the new one make five; the two that ended are still among them, and the call
    // answered with 486 is not.
    ASSERT_EQ(5u, states.size());
    // The last entry has ended and had its tunnel up, which is true of call 101 alone.
    EXPECT_EQ(6, states[4].state);
    EXPECT_TRUE(states[4].ice_successful);
}

// One call per device reaches the tunnel manager: the device's second INVITE
// is busy, and so is the desk's call to it, until the first call ends.
TEST_F(sip_incoming_call_test, a_device_with_a_call_on_gets_no_second_one)
{
    const std::string json = zel::sip::envelope_content_type;
    const std::string body = envelope(offer_sdp, "PHONE1", "fd00::99", "fd00::1");
    // Receives the stack's number of the call for the hang-up below.
    int first_call = 0;
    ASSERT_EQ(200, call(alice.email, json, body, &first_call).answer.status);
    // The same device with the same envelope. Three slots are still free, so the 486 is about the
    // device and not about the number of calls.
    const auto second = call(alice.email, json, body);
    EXPECT_EQ(486, second.answer.status);
    EXPECT_EQ("Busy Here", second.answer.phrase);
    // The code differs from the 70013 given when there is no registered account.
    EXPECT_EQ(70011, sip->make_call("PHONE1", "fd00::99", 40));
    // A copy taken after both refusals, under a name that hides the fixture's call log.
    const auto events = agent->events();
    // Counts offers in both directions: the first INVITE gave one, and neither refused call adds
    // another.
    EXPECT_EQ(1, std::count_if(events.begin(), events.end(), [](const std::string &event) {
                  return event.rfind("receive_offer ", 0) == 0 ||
                         event.rfind("create_offer", 0) == 0;
              }));

    // The device counts as busy until its call has ended at the manager, so the end is awaited
    // before the next INVITE.
    phone.hang_up(first_call);
    ASSERT_TRUE(agent->saw("disconnect 101 5 200 Sip Error")) << log.text();
    EXPECT_EQ(200, call(alice.email, json, body).answer.status);
}

// A re-INVITE in a call: the agent answers its offer as the first one, the
// answer holds what the offer holds; an UPDATE's offer likewise; without an
// answer from the agent the re-INVITE gets 503 and the call ends with our BYE.
TEST_F(sip_incoming_call_test, a_new_offer_in_a_call_is_answered_by_the_agent_keeping_the_hold)
{
    // The messages are put together by hand, which gives the test control over the CSeq and body
    // of each request in the dialog.
    const std::string json = zel::sip::envelope_content_type;
    raw_sip_peer device;
    ASSERT_TRUE(device.connect(static_cast<std::uint16_t>(port)));
    std::string user = alice.email;
    user.replace(user.find('@'), 1, "%2540");
    const std::string uri = "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=tls";
    // Port 5999 is only a name here: the workstation's BYE arrives on the connection the device
    // opened, where the test reads it.
    const std::string contact = "Contact: <sip:PHONE1@127.0.0.1:5999;transport=tls>\r\n";
    // Each header line brings its own line end, so the blocks can simply be joined.
    const std::string typed = contact + "Content-Type: " + json + "\r\n";
    const std::string invite = raw_request("INVITE", uri, "offered1", typed,
                                           envelope(offer_sdp, "PHONE1", "fd00::99", "fd00::1"));
    ASSERT_TRUE(device.send(invite));
    std::string accepted;
    ASSERT_EQ(raw_sip_peer::message, device.read_final(accepted)) << log.text();
    ASSERT_EQ(0u, accepted.find("SIP/2.0 200 ")) << accepted;
    // Confirms the 200. The last argument is the CSeq, which must be that of the INVITE confirmed,
    // here 1.
    device.send(raw_in_dialog("ACK", invite, accepted, 1));
    ASSERT_TRUE(agent->saw("receive_offer PHONE1 fd00::99 101"));

    std::string held = offer_sdp;
    // The text replaced is 16 characters long. Only the connection line changes; the o= line names
    // the same address but does not begin with c=.
    held.replace(held.find("c=IN IP6 fd00::1"), 16, "c=IN IP4 0.0.0.0");
    ASSERT_TRUE(device.send(raw_in_dialog("INVITE", invite, accepted, 2, typed,
                                          envelope(held, "PHONE1", "fd00::99", "fd00::1"))));
    std::string answered;
    ASSERT_EQ(raw_sip_peer::message, device.read_final(answered)) << log.text();
    ASSERT_EQ(0u, answered.find("SIP/2.0 200 ")) << answered;
    // The body starts after the blank line, four characters past the place where the two line ends
    // begin.
    const auto answer = zel::sip::read_body(header_of(answered, "Content-Type"),
                                            answered.substr(answered.find("\r\n\r\n") + 4));
    ASSERT_TRUE(answer.sdp) << answered;
    // Worked out from the held offer and the agent's fixed answer, which itself knows nothing of a
    // hold. The next line makes sure that the address really is the one that marks the hold.
    EXPECT_EQ(zel::sip::answer_holding_as_offered(held, answer_sdp), *answer.sdp);
    EXPECT_NE(std::string::npos, answer.sdp->find("c=IN IP4 0.0.0.0"));
    // The new offer gets an id of its own, 102, and the " ?" because it is no longer offer_sdp.
    EXPECT_TRUE(agent->saw("receive_offer PHONE1 fd00::99 102 ?"));
    device.send(raw_in_dialog("ACK", invite, accepted, 2));

    // An UPDATE's offer goes the same way.
    ASSERT_TRUE(device.send(raw_in_dialog("UPDATE", invite, accepted, 3, typed,
                                          envelope(offer_sdp, "PHONE1", "fd00::99", "fd00::1"))));
    std::string updated;
    ASSERT_EQ(raw_sip_peer::message, device.read_final(updated)) << log.text();
    ASSERT_EQ(0u, updated.find("SIP/2.0 200 ")) << updated;
    // This offer holds nothing, so the agent's answer comes back unchanged and the call is off
    // hold again.
    EXPECT_EQ(answer_sdp, *zel::sip::read_body(header_of(updated, "Content-Type"),
                                               updated.substr(updated.find("\r\n\r\n") + 4))
                               .sdp);
    // Without " ?": the UPDATE carried offer_sdp once more.
    EXPECT_TRUE(agent->saw("receive_offer PHONE1 fd00::99 103"));

    // The agent goes on taking offers but leaves the buffer unanswered, which is what the manager
    // turns into the 503.
    agent->refuse_offers = true;
    ASSERT_TRUE(device.send(raw_in_dialog("INVITE", invite, accepted, 4, typed,
                                          envelope(offer_sdp, "PHONE1", "fd00::99", "fd00::1"))));
    std::string refused;
    ASSERT_EQ(raw_sip_peer::message, device.read_final(refused)) << log.text();
    EXPECT_EQ(0u, refused.find("SIP/2.0 503 ")) << refused;
    // The refused INVITE is acknowledged too; the call itself is still there until the BYE.
    device.send(raw_in_dialog("ACK", invite, accepted, 4));
    std::string bye;
    // Reads the next message whatever it is, since a request is expected now and not an answer.
    ASSERT_EQ(raw_sip_peer::message, device.read(bye)) << log.text();
    ASSERT_EQ(0u, bye.find("BYE ")) << bye;
    device.send(raw_reply(bye, "200 OK"));
    // The end is reported under the id of the first offer, 101, not under that of a later one.
    EXPECT_TRUE(agent->saw("disconnect 101 5 200 Sip Error")) << log.text();
}

// Anyone who reaches the listener may ask OPTIONS: the answer lists what the
// manager takes and supports, and names neither account nor workstation,
// though both accounts registered with Contacts that carry them.
TEST_F(sip_incoming_call_test, options_tell_the_capabilities_and_nothing_of_the_accounts)
{
    // A connection that has neither registered nor named a device.
    raw_sip_peer asker;
    ASSERT_TRUE(asker.connect(static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(asker.send(raw_request("OPTIONS", "sip:127.0.0.1:" + std::to_string(port), "ask")));
    std::string answer;
    ASSERT_EQ(raw_sip_peer::message, asker.read_final(answer)) << log.text();
    EXPECT_EQ(0u, answer.find("SIP/2.0 200 ")) << answer;
    // The two lists are compared whole, so adding or dropping a capability has to be reflected
    // here.
    EXPECT_EQ("presence, message-summary, refer", header_of(answer, "Allow-Events"));
    EXPECT_EQ("timer, 100rel, replaces, norefersub", header_of(answer, "Supported"));
    EXPECT_NE(std::string::npos, header_of(answer, "Accept").find(zel::sip::envelope_content_type));
    // The escaped @ and the domain of the e-mails would each give an account away, the pin and the
    // id the workstation. The complete answer is searched, headers and body.
    for (const std::string &hidden : {std::string("pin="), std::string(workstation_ecoid),
                                      std::string("%2540"), std::string("example.org")})
        EXPECT_EQ(std::string::npos, answer.find(hidden)) << hidden << "\n" << answer;
}

// The device replaces its own call (Replaces): the new call is answered as a
// first one would be, and the call it replaces ends, toward the agent too.
TEST_F(sip_incoming_call_test, a_call_replacing_the_devices_call_is_answered_and_ends_the_old_one)
{
    // One connection serves both calls, so the answers and the BYE are read from it in the order
    // they are sent.
    raw_sip_peer device;
    ASSERT_TRUE(device.connect(static_cast<std::uint16_t>(port)));
    std::string user = alice.email;
    user.replace(user.find('@'), 1, "%2540");
    const std::string uri = "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=tls";
    const std::string typed = "Contact: <sip:PHONE1@127.0.0.1:5999;transport=tls>\r\n"
                              "Content-Type: " +
                              std::string(zel::sip::envelope_content_type) + "\r\n";
    // Both INVITEs use this body: the same device, address and offer.
    const std::string body = envelope(offer_sdp, "PHONE1", "fd00::99", "fd00::1");
    const std::string invite = raw_request("INVITE", uri, "old-call", typed, body);
    ASSERT_TRUE(device.send(invite));
    std::string accepted;
    ASSERT_EQ(raw_sip_peer::message, device.read_final(accepted)) << log.text();
    ASSERT_EQ(0u, accepted.find("SIP/2.0 200 ")) << accepted;
    device.send(raw_in_dialog("ACK", invite, accepted, 1));
    // The first call must be up at the agent before it can be replaced.
    ASSERT_TRUE(agent->saw("receive_offer PHONE1 fd00::99 101"));

    std::string to_tag = header_of(accepted, "To");
    // Skips the four characters of "tag=". The tag on the To header is the workstation's, which it
    // gave when it accepted the call.
    to_tag = to_tag.substr(to_tag.find("tag=") + 4);
    // Replaces names the old dialog by its Call-ID and both tags: to-tag is the workstation's and
    // from-tag the device's. All three must fit for the old call to be found.
    ASSERT_TRUE(device.send(raw_request(
        "INVITE", uri, "new-call",
        typed + "Replaces: old-call;to-tag=" + to_tag + ";from-tag=aold-call\r\n", body)));
    std::string replacing;
    ASSERT_EQ(raw_sip_peer::message, device.read_final(replacing)) << log.text();
    EXPECT_EQ(0u, replacing.find("SIP/2.0 200 ")) << replacing;
    std::string bye;
    // The 200 for the new call comes first and the BYE for the old one after it.
    ASSERT_EQ(raw_sip_peer::message, device.read(bye)) << log.text();
    ASSERT_EQ(0u, bye.find("BYE ")) << bye;
    // The BYE must belong to the call that was replaced, not to the new one.
    EXPECT_EQ("old-call", header_of(bye, "Call-ID"));
    device.send(raw_reply(bye, "200 OK"));
    // The device had a call on, yet the new one is not refused as busy, since it takes the place
    // of the old.
    EXPECT_TRUE(agent->saw("receive_offer PHONE1 fd00::99 102"));
    EXPECT_TRUE(agent->saw("disconnect 101 5 200 Sip Error")) << log.text();
}

// The peer manager replaces the agent while the SIP thread is inside the old
// one, which waits for the peer manager: the replacement waits 2 s at most.
TEST_F(sip_incoming_call_test, replacing_the_agent_does_not_wait_for_a_call_inside_the_old_one)
{
    // Stops inside receive_offer until the test lets it go, and tells the test when it has got
    // there. After that it behaves like the recording agent.
    struct blocking_agent : recording_agent
    {
        std::promise<void> entered;
        std::shared_future<void> released;
        // A promise can be fulfilled only once, so this agent may get just one offer; the test
        // replaces it before the next.
        void receive_offer(const char *pin, const char *address, const char *offer,
                           std::int32_t *call_id, char *buffer) override
        {
            entered.set_value();
            released.wait();
            recording_agent::receive_offer(pin, address, offer, call_id, buffer);
        }
    };
    auto blocking = std::make_shared<blocking_agent>();
    std::promise<void> release;
    blocking->released = release.get_future().share();
    // Taken before the agent is handed over, so the test does not touch the promise while the SIP
    // thread uses it.
    auto entered = blocking->entered.get_future();
    sip->set_nat_traversal_agent(blocking);

    // Placed directly and not through call(), which would wait for an answer that cannot come
    // before the release.
    zel::sip::call_request request;
    std::string user = alice.email;
    user.replace(user.find('@'), 1, "%2540");
    request.target = "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=tls";
    request.from = "sip:PHONE@sip.cloudsim.test";
    request.content_type = zel::sip::envelope_content_type;
    request.body = envelope(offer_sdp, "PHONE1", "fd00::99", "fd00::1");
    // The key 50 keeps this call apart from those that call() numbers from 1.
    phone.place_call(request, [this](const zel::sip::call_event &event) { events.add(50, event); });
    // The replacement may only be timed once the SIP thread is really inside the old agent.
    ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::seconds(60)));

    const auto started = std::chrono::steady_clock::now();
    sip->set_nat_traversal_agent(agent);
    // Ten times the 2 s the replacement may take, which leaves room for a slow machine. The old
    // agent is still blocked at this point, so an unlimited wait would not get here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Comes after the measurement, as an earlier release would make the test pass without showing
    // anything.
    release.set_value();
    zel::sip::call_event answered;
    ASSERT_TRUE(events.wait_for(50, zel::sip::call_event::answered, answered));
    // The call that was inside the old agent is still completed with that agent's answer.
    EXPECT_EQ(200, answered.answer.status);
    // The next call finds the new agent.
    EXPECT_EQ(200, call(bob.email, request.content_type,
                        envelope(offer_sdp, "PHONE2", "fd00::98", "fd00::1"))
                       .answer.status);
    // The id is 101 again because this agent counts for itself; the held call took its id from the
    // other one.
    EXPECT_TRUE(agent->saw("receive_offer PHONE2 fd00::98 101"));
}

// ---- calls through the cloud to the simulated phone ----

class sip_phone_call_test : public sip_call_test
{
protected:
    // The simulated phone is a program of its own, named by PHONESIM_PROGRAM. It is started first,
    // as its certificate is needed for the sender check.
    void SetUp() override
    {
        sip_call_test::SetUp();
        ASSERT_NE(std::getenv("PHONESIM_PROGRAM"), nullptr);
        ASSERT_TRUE(phone.start("PHONE1", get_config_directory())) << cloud->log();
        start_two_accounts();
        ASSERT_FALSE(HasFatalFailure());
        // A paired device of alice's: PHONE1 calling from the address its certificate gives.
        const auto certificate = zel::certificate::X509Certificate::from_pem(phone.certificate());
        ASSERT_TRUE(certificate);
        // Copied, like the fingerprint, because the check outlives this function.
        const std::string alice_hash = first->ecoid_hash();
        sip->set_sender_check(
            [alice_hash, print = certificate->sha1_fingerprint()](
                const std::string &ecoid_hash, const std::string &pin, const std::string &ipv6) {
                // Instead of a fixed list, the check derives the pairing from the certificate: an
                // address is accepted if it fits the fingerprint.
                const auto address = zel::devedaz_utility::ipv6_address_from_string(ipv6);
                return ecoid_hash == alice_hash && pin == "PHONE1" &&
                       zel::devedaz_utility::ipv6_matches_certificate_hash(address, print);
            });
    }
    void TearDown() override
    {
        // The phone goes before the accounts it talks to.
        phone.stop();
        sip_call_test::TearDown();
    }

    // The last INVITE cloudsim routed, once it has its final answer.
    boost::property_tree::ptree routed_invite()
    {
        // Stays empty if no answer comes in time; the defaults given by the callers then make
        // their comparisons fail.
        boost::property_tree::ptree last;
        testsupport::waitUntil([&] {
            const auto invites = recorded("INVITE");
            // A status of 0 means that the INVITE has been recorded but not yet answered.
            if (invites.empty() || invites.back().get("status", 0) == 0)
                return false;
            last = invites.back();
            return true;
        });
        return last;
    }

    phone_process phone;
};

TEST_F(sip_phone_call_test, calls_to_the_phone_end_as_the_phone_answers)
{
    // The signal can come from another thread than the test's, so the list is locked on each side.
    std::mutex declined_lock;
    std::vector<std::string> declined;
    sip->signal_ipv6_declined.connect([&](const std::string &pin) {
        std::lock_guard<std::mutex> hold(declined_lock);
        declined.push_back(pin);
    });
    // Returns a copy under the lock, for use in conditions that are tried repeatedly.
    const auto declined_now = [&] {
        std::lock_guard<std::mutex> hold(declined_lock);
        return declined;
    };
    // Unanswered calls end at the cloud's bound.
    ASSERT_TRUE(cloud->sipScript(R"({"invite_timeout_ms": 2000})"));
    // The calls have to name the address that belongs to the phone's certificate, so it is asked
    // of the phone.
    const std::string phone_address = phone.address();
    struct scripted
    {
        int answer;
        int status;
        bool declines;
    };
    // Both 603 and 606 count as declined and raise the signal; busy does not. With 0 the phone
    // gives no answer, and the cloud ends the call with 408 after the 2000 ms set above.
    const scripted cases[] = {
        {603, 603, true}, {606, 606, true}, {486, 486, false}, {0, 408, false}};
    // Raised before each call, so the four calls have the ids 21 to 24 and each has its own line
    // at the agent.
    std::int32_t tunnel_call = 20;
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.answer);
        ASSERT_TRUE(phone.control("{\"answer\": " + std::to_string(entry.answer) + "}"));
        {
            // Cleared before each call, so that an entry left by the 603 cannot pass for that of
            // the 606.
            std::lock_guard<std::mutex> hold(declined_lock);
            declined.clear();
        }
        ++tunnel_call;
        ASSERT_EQ(0, sip->make_call("PHONE1", phone_address, tunnel_call));
        EXPECT_TRUE(agent->saw("disconnect " + std::to_string(tunnel_call) + " 5 " +
                               std::to_string(entry.status) + " Sip Error"))
            << log.text();
        // The cloud's record must agree with what the agent was told.
        EXPECT_EQ(entry.status, routed_invite().get("status", 0));
        if (entry.declines)
            EXPECT_TRUE(testsupport::waitUntil(
                [&] { return declined_now() == std::vector<std::string>{"PHONE1"}; }));
        else
            EXPECT_TRUE(declined_now().empty());
    }

    // Accepted: the phone's answer reaches the agent; the cloud kept the exact
    // envelope both ways.
    ASSERT_TRUE(phone.control(R"({"answer": 200})"));
    ASSERT_EQ(0, sip->make_call("PHONE1", phone_address, 30));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // The answer is part of the event, so the call is found by its beginning and the phone's
        // address is then looked for in the rest.
        for (const auto &event : agent->events())
            if (event.rfind("receive_answer 30 ", 0) == 0)
                return event.find("c=IN IP6 " + phone_address) != std::string::npos;
        return false;
    })) << log.text();
    const auto invite = routed_invite();
    EXPECT_EQ(200, invite.get("status", 0));
    EXPECT_EQ(*zel::sip::write_envelope(
                  offer_sdp, zel::sip::envelope_fields{"fd00::1", phone_address, workstation_ecoid},
                  false),
              invite.get("notes.body", ""));
    const auto answer = invite.get("notes.answer_body", "");
    // Only the start is compared, as the SDP inside is the phone's own.
    EXPECT_EQ(0u, answer.rfind("{\"DiscoveryResponse\":{\"AppData\":", 0)) << answer;
    const auto calls = phone.calls();
    ASSERT_FALSE(calls.empty());
    // What the phone received equals what the cloud saw, so the envelope came through unchanged.
    EXPECT_EQ(invite.get("notes.body", ""), calls.back().get("body", ""));
    EXPECT_EQ("fd00::1", calls.back().get("myipv6", ""));

    // Our hang-up reaches the phone as a BYE through the cloud.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        // Waits until the manager itself counts the call as answered. A hang-up before that would
        // have to cancel the INVITE instead of sending the BYE tested here.
        std::vector<sip_manager::call_state> states;
        sip->get_call_states(states);
        return !states.empty() && states.front().state == 5;
    }));
    EXPECT_EQ(0, sip->hangup_call(30, "done"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return phone.calls().back().get("ended", false); }));
    // No connected tunnel was reported for call 30, so even the end asked for here has reason 5
    // with the last status 200.
    EXPECT_TRUE(agent->saw("disconnect 30 5 200 Sip Error"));
    EXPECT_FALSE(recorded("BYE").empty());
}

// The direction opposite to the test before: the phone calls through the cloud, which finds the
// workstation by alice's registration.
TEST_F(sip_phone_call_test, the_phone_reaches_the_account_it_is_paired_with)
{
    const std::string alice_aor = aor_of(alice.email);
    ASSERT_TRUE(
        phone.control("{\"call\": {\"to\": \"" + alice_aor + "\", \"youripv6\": \"fd00::1\"}}"));
    // The phone's own offer (not the agent's): marked "?".
    EXPECT_TRUE(agent->saw("receive_offer PHONE1 " + phone.address() + " 101 ?")) << log.text();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto calls = phone.calls();
        return !calls.empty() && calls.back().get("status", 0) == 200;
    }));
    // The phone received the agent's answer exactly as the manager wrapped it.
    EXPECT_EQ(*zel::sip::write_envelope(answer_sdp, {}, true),
              phone.calls().back().get("body", ""));

    // The phone's bridge entry, made from its certificate, publishes that very
    // address as its AAAA record.
    std::string pem = phone.certificate();
    // Each line end becomes a backslash and an n, as a JSON string may not contain a bare one. The
    // search goes on two characters later, behind the text just put in.
    for (auto at = pem.find('\n'); at != std::string::npos; at = pem.find('\n', at + 2))
        pem.replace(at, 1, "\\n");
    // Gives the cloud a device with the phone's certificate, from which it makes the records read
    // below.
    ASSERT_TRUE(cloud->controlBridge(
        "{\"login\": \"" + alice.email +
        "\", \"devices\": [{\"id\": \"PHONE1\", \"type\": \"smartphone\", \"certificate\": \"" +
        pem + "\", \"phone\": {\"fname\": \"Phone One\"}}]}"));
    std::string published;
    // Kept for the nested loops, which hold references into it.
    const auto cloud_state = cloud->state();
    for (const auto &account : cloud_state.get_child("accounts"))
        for (const auto &device : account.second.get_child("devices"))
            for (const auto &record : device.second.get_child("services"))
                if (device.second.get("id", "") == "PHONE1" && record.second.get("type", 0) == 28)
                    published = vexid::base64url_decode(record.second.get("data", ""));
    const auto address = zel::devedaz_utility::ipv6_address_from_string(phone.address());
    // Compares the 16 raw bytes, so different spellings of one IPv6 address do not matter.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(address.bytes), 16), published);

    // Not paired under that pin, or not from the pin's address: refused, no agent call.
    const auto before = agent->events().size();
    // The first request claims a pin that is not paired. The second keeps the phone's pin but
    // claims an address that does not fit its certificate.
    for (const char *call : {R"({"devid": "PHONE9", "youripv6": "fd00::1"})",
                             R"({"myipv6": "fd00::99", "youripv6": "fd00::1"})"}) {
        std::string request = call;
        // Puts the target right after the opening brace, so the two entries above only need to
        // state what is wrong with them.
        request.insert(1, "\"to\": \"" + alice_aor + "\", ");
        ASSERT_TRUE(phone.control("{\"call\": " + request + "}"));
        EXPECT_TRUE(testsupport::waitUntil([&] {
            return phone.calls().back().get("status", 0) == 403;
        })) << request;
    }
    // Compared with the number from before the two calls, since the accepted call has already left
    // its events.
    EXPECT_EQ(before, agent->events().size());
}

TEST_F(sip_phone_call_test, an_invite_forks_to_every_registration_of_the_account)
{
    // alice's second registration: a user agent that lets the call ring.
    const std::string folder = get_config_directory() + "/other/";
    ::mkdir(folder.c_str(), 0700);
    // The certificate for the second agent's own side of TLS, which is separate from the authority
    // it trusts.
    const auto identity = phonesim::generateSelfSigned("other desktop");
    ASSERT_TRUE(phonesim::writeTextFile(folder + "agent.pem",
                                        identity.privateKeyPem + identity.certificatePem, true));
    // The second agent must accept the cloud's certificate, so it gets the cloud's authority as
    // its cafile.pem.
    std::string authority;
    ASSERT_TRUE(phonesim::readTextFile(cloud->caFile(), authority));
    ASSERT_TRUE(phonesim::writeTextFile(folder + "cafile.pem", authority, false));
    zel::sip::sip_stack other;
    call_log rung;
    // The first function decides on an incoming call. The answer with status 0 leaves it ringing,
    // so this branch stays open until it is cancelled.
    other.set_call_handler(
        [](int, const zel::sip::incoming_call &) {
            zel::sip::call_reply ringing;
            ringing.answer = zel::sip::sip_answer{0, ""};
            return ringing;
        },
        [&rung](int call, const zel::sip::call_event &event) { rung.add(call, event); });
    zel::sip::sip_stack_settings settings;
    settings.certificate_folder = folder;
    settings.port = unused_port();
    std::string error;
    ASSERT_TRUE(other.start(settings, error)) << error;
    std::string token, secret;
    // The second agent registers as alice too, with a token of hers as its password.
    ASSERT_EQ(0, first->get_token("VEXIDAuthN_1", "urn:vexid:v1:vvoip", token, secret, nullptr));
    zel::sip::registration_request binding;
    const std::string server = "127.0.0.1:" + std::to_string(cloud->sipPort());
    binding.address_of_record = aor_of(alice.email);
    binding.registrar = "sip:" + server + ";transport=tls";
    binding.route = "<sip:" + server + ";transport=tls;lr>";
    // The instance id is made up for this agent. As it differs from the desktop's, the registrar
    // adds a second binding instead of replacing the first.
    binding.contact = "<sip:other@127.0.0.1:" + std::to_string(settings.port) +
                      ";transport=tls;ob>;reg-id=1;+sip.instance=\"<urn:uuid:"
                      "00000000-0000-4000-8000-000000000002>\"";
    binding.user = alice.email;
    binding.password = secret;
    std::atomic<int> registered{0};
    other.register_binding(binding, [&](const zel::sip::registration_event &event) {
        registered = event.answer.status;
    });
    // Both bindings must be there before the phone calls, or the INVITE would go to one place
    // only.
    ASSERT_TRUE(testsupport::waitUntil([&] { return registered == 200; })) << registered;

    ASSERT_TRUE(phone.control("{\"call\": {\"to\": \"" + aor_of(alice.email) +
                              "\", \"youripv6\": \"fd00::1\"}}"));
    // The desktop answers; the ringing registration is cancelled.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto calls = phone.calls();
        return !calls.empty() && calls.back().get("status", 0) == 200;
    }));
    zel::sip::call_event ended;
    // The second agent's stack numbers its calls from 1, and this is the first it gets.
    ASSERT_TRUE(rung.wait_for(1, zel::sip::call_event::ended, ended));
    // The status with which a cancelled INVITE ends.
    EXPECT_EQ(487, ended.answer.status);
    const auto invite = routed_invite();
    // Two branches, one for each registration; the final status is that of the desktop, which
    // answered.
    EXPECT_EQ("2", invite.get("notes.forks", ""));
    EXPECT_EQ(200, invite.get("status", 0));
    // The pin stands only in the desktop's Contact, so it tells the two registrations apart.
    EXPECT_NE(std::string::npos,
              invite.get("notes.answered_by", "").find(std::string("pin=") + workstation_ecoid));
    // The branches do not appear as requests of their own.
    EXPECT_EQ(1u, recorded("INVITE").size());
    // The callbacks use rung and registered, which are declared after the stack and destroyed
    // before it, so the stack is stopped while they still exist.
    other.stop();
}

} // namespace
