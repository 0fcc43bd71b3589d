// The SIP manager on the account manager's real principals, signed in at the
// simulated cloud: one account per principal once the workstation address is
// known, registered over TLS with each principal's own vvoip token, removed at
// sign-out and when the address is withdrawn.
#include "CloudSim.h"
#include "account/vexid_manager.h"
#include "cloud_environment.h"
#include "configuration_fixture.h"
#include "sip/sip_manager.h"
#include "sip_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using cloudsim_test::alice;
using cloudsim_test::bob;

namespace {

using account_manager = zel::vexidex::vexid_manager;
using principal_pointer = zel::vexidex::vexid_principal::pointer;

const char account_key[] = "SOFTWARE\\Zelwerk\\VantorId";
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
    const auto bindings = cloud->sipBindings();
    for (const auto &binding : bindings.get_child("bindings"))
        list.push_back(binding.second.get("aor", ""));
    std::sort(list.begin(), list.end());
    return list;
}

class sip_manager_test : public configuration_test
{
protected:
    void SetUp() override
    {
        // The data folder keeps the CA bundle, written once a process.
        reset_registry();
        ASSERT_NE(cloud, nullptr);
        ASSERT_NE(cloud->sipPort(), 0);
        set_instance_guid("{6b29fc40-ca47-1067-b31d-00dd010662da}");
        put_string(account_key, "vexid_server_override", cloud->oauthUrl());
        put_string(account_key, "korv_server_override", cloud->bridgeUrl());
        const std::string sip_server = "127.0.0.1:" + std::to_string(cloud->sipPort());
        put_string(account_key, "sip_proxy_server_override", sip_server);
        put_string(account_key, "sip_registra_server_override", sip_server);
        put_string(account_key, "sip_realm_override", "sip.cloudsim.test");
        put_dword(account_key, "allow_multiple_login", 1);
        cloud->clearSipScript();
        cloud->state(true);
        accounts = std::make_shared<account_manager>(workstation_ecoid);
    }
    void TearDown() override
    {
        sip.reset();
        accounts.reset();
    }

    principal_pointer sign_in(const cloudsim_test::SeedAccount &account)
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
    std::unique_ptr<sip_manager> sip;
};

TEST_F(sip_manager_test, each_principal_registers_its_own_account_once_the_address_is_known)
{
    sip = std::make_unique<sip_manager>(workstation_ecoid, accounts);
    ASSERT_EQ(sip_manager::state_running, sip->state()) << log.text();

    const auto first = sign_in(alice);
    ASSERT_TRUE(first);
    // No workstation address yet: no account.
    EXPECT_EQ(-1, sip->account_of(first->ecoid_hash()));
    EXPECT_NE(std::string::npos,
              log.text().find("Can't register account yet - missing workstation information"));

    sip->handle_workstation_info_update(std::string("fd00::1"));
    const auto second = sign_in(bob);
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_until([&] {
        return sip->is_account_registered(first->ecoid_hash()) &&
               sip->is_account_registered(second->ecoid_hash());
    })) << log.text();
    EXPECT_EQ(sip->account_of(second->ecoid_hash()), sip->default_account());
    EXPECT_EQ((std::vector<std::string>{aor_of(alice.email), aor_of(bob.email)}), bound());

    // Each REGISTER as the registrar saw it: the account's address of record,
    // the workstation's pin and the outbound parameters, Digest as the e-mail.
    std::set<std::string> users;
    const auto state = cloud->state();
    for (const auto &request : state.get_child("requests")) {
        if (request.second.get("service", "") != "sip" || request.second.get("status", 0) != 200)
            continue;
        users.insert(request.second.get("notes.user", ""));
        for (const auto &line : request.second.get_child("headers")) {
            const std::string header = line.second.data();
            if (header.rfind("Contact: ", 0) == 0) {
                EXPECT_NE(std::string::npos,
                          header.find(std::string(";transport=tls;pin=") + workstation_ecoid +
                                      ";ob>;reg-id=1;+sip.instance=\"<urn:uuid:"))
                    << header;
            }
        }
    }
    EXPECT_EQ((std::set<std::string>{alice.email, bob.email}), users);

    // Signing the first out removes its binding only.
    EXPECT_EQ(0, accounts->logout_principal(first->ecoid_hash(), 1));
    EXPECT_TRUE(wait_until([] { return bound().size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{aor_of(bob.email)}, bound());
    EXPECT_FALSE(sip->is_account_registered(first->ecoid_hash()));
    EXPECT_TRUE(sip->is_account_registered(second->ecoid_hash()));

    // A new address changes nothing at the registrar; a withdrawn one removes all.
    const auto requests_before = cloud->state().get_child("requests").size();
    sip->handle_workstation_info_update(std::string("fd00::2"));
    EXPECT_EQ(requests_before, cloud->state().get_child("requests").size());
    sip->handle_workstation_info_update(std::nullopt);
    EXPECT_TRUE(wait_until([] { return bound().empty(); }));
    EXPECT_EQ(-1, sip->account_of(second->ecoid_hash()));

    // Nothing of the tokens reaches the log.
    std::string token, secret;
    ASSERT_EQ(0, second->get_token("VEXIDAuthN_1", "urn:vexid:v1:vvoip", token, secret, nullptr));
    EXPECT_EQ(std::string::npos, log.text().find(secret));
}

TEST_F(sip_manager_test, a_slow_token_holds_up_no_other_account)
{
    // alice's tokens tell half an hour: her credential is renewed 5 s after
    // the REGISTER, and that one token request is held 10 s by the cloud.
    ASSERT_TRUE(cloud->changeAccount("{\"login\": \"" + alice.email +
                                     "\", \"token_expires_in\": \"1800\"}"));
    sip = std::make_unique<sip_manager>(workstation_ecoid, accounts);
    sip->handle_workstation_info_update(std::string("fd00::1"));
    const auto first = sign_in(alice);
    const auto second = sign_in(bob);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(wait_until([&] {
        return sip->is_account_registered(first->ecoid_hash()) &&
               sip->is_account_registered(second->ecoid_hash());
    })) << log.text();
    ASSERT_TRUE(
        cloud->addFaults(R"({"faults": [{"path": "/token", "delay_ms": 10000, "times": 1}]})"));
    // The rule is used up once the renewal's request has arrived.
    ASSERT_TRUE(wait_until([] {
        return cloud->request("GET", cloud->oauthUrl() + "/cloudsim/faults")
                   .body.find("\"rules\": 0") != std::string::npos;
    }));

    // Meanwhile the other account answers and signs out at the registrar.
    const std::string renewed =
        "Updated credential.  Acc: " + std::to_string(sip->account_of(first->ecoid_hash()));
    EXPECT_TRUE(sip->is_account_registered(second->ecoid_hash()));
    EXPECT_EQ(0, accounts->logout_principal(second->ecoid_hash(), 1));
    EXPECT_TRUE(
        wait_until([] { return bound() == std::vector<std::string>{aor_of(alice.email)}; }));
    EXPECT_EQ(std::string::npos, log.text().find(renewed));

    // The held renewal still ends well.
    EXPECT_TRUE(wait_until([&] { return log.text().find(renewed) != std::string::npos; }));
    EXPECT_TRUE(sip->is_account_registered(first->ecoid_hash()));
    cloud->clearFaults();
    ASSERT_TRUE(cloud->changeAccount("{\"login\": \"" + alice.email +
                                     "\", \"token_expires_in\": \"7200\"}"));
}

} // namespace
