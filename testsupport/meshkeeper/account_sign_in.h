// Signing an account in through the account manager against the simulated cloud
// (the `cloud` of cloud_environment.h), and the component server's client
// notifier as a recorder of the manager's events.
#pragma once

#include "account/account_manager.h"
#include "account/vexid_manager_rpc.h"
#include "base/CloudSim.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_manager_rpc.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// The component server's client notifier: each event as "update",
// "login HASH" or "logout HASH REASON", the reason as the clients get it.
class recording_notifier : public peer_manager_rpc_server
{
public:
    void fire_peer_device_update() override {}
    void fire_devedaz_name_changed() override {}
    void fire_connection_status_event(const std::shared_ptr<peer_device> &, std::int32_t,
                                      std::int32_t, std::int32_t, std::int32_t) override
    {
    }
    void fire_principal_update() override { add("update"); }
    void fire_vexid_login_event(const std::string &hash) override { add("login " + hash); }
    void fire_vexid_logout_event(const std::string &hash, int reason) override
    {
        add("logout " + hash + " " + std::to_string(zel::vexidex::component_logout_reason(reason)));
    }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    bool has(const std::string &event)
    {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    void add(const std::string &event)
    {
        std::lock_guard<std::mutex> hold(lock_);
        events_.push_back(event);
    }
    std::mutex lock_;
    std::vector<std::string> events_;
};

struct sign_in_result
{
    std::int32_t result = -1;
    std::uint32_t login_error = 99;
    std::int32_t token = 0;
    zel::vexidex::vexid_principal::pointer principal;
};

// A whole OAuth sign-in: the session, the browser's part at the cloud, the
// verification.
inline sign_in_result oauth_sign_in(zel::vexidex::account_manager &manager,
                                    const testsupport::CloudSim &simulated,
                                    const testsupport::SeedAccount &account, bool cancel = false)
{
    sign_in_result out;
    std::string return_url, login_url, header, post_data, appid;
    EXPECT_EQ(manager.create_oauth_login_session("", "en-US", return_url, login_url, header,
                                                 post_data, appid, out.token),
              0);
    EXPECT_FALSE(appid.empty());
    const std::string landing = simulated.signInAsBrowser(login_url, header, post_data,
                                                          account.email, account.password, cancel);
    EXPECT_EQ(landing.rfind(return_url + "?", 0), 0u) << landing;
    out.result =
        manager.verify_vexidloginsession(out.token, landing, &out.login_error, out.principal);
    return out;
}

// A test against the simulated cloud over a clean registry whose account
// settings name the cloud's services; the data folder keeps the CA bundle,
// written once a process.
class cloud_account_test : public configuration_test
{
protected:
    static constexpr const char *account_key = "SOFTWARE\\Zelwerk\\VantorId";

    void use_cloud(const testsupport::CloudSim &simulated)
    {
        boost::filesystem::remove_all(config_home());
        boost::filesystem::create_directories(config_home());
        const std::string machine = env("TMPDIR") + "/machine-registry";
        boost::filesystem::remove_all(machine);
        ::setenv("VANTOR_MACHINE_REGISTRY", machine.c_str(), 1);
        log.clear();
        set_instance_guid("{6b29fc40-ca47-1067-b31d-00dd010662da}");
        put_string(account_key, "vexid_server_override", simulated.oauthUrl());
        put_string(account_key, "korv_server_override", simulated.bridgeUrl());
    }
};
