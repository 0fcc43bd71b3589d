// A verification makes the principal's object on a request worker, under the
// sign-in objects' table lock, while the bus loop may at that moment be asked
// for the principal objects (VEXIDPrincipals, GetPrincipal), whose answer waits
// for that lock. Making the object must then not wait for the loop: the calls
// that hand out principal objects are served off it.
//
// In-process, on the test's private session bus: the Meshkeeper object and the
// sign-in objects, the account manager signing alice and bob in against the
// simulated cloud, and in front of it gates of the test's: the principal
// objects' calls wait at one, in place of the table lock, while a verification
// that holds its principal waits at the other to make its object.

#include "MeshkeeperBus.h"
#include "account/account_manager.h"
#include "account/vexid_manager_rpc.h"
#include "account/vexid_principal.h"
#include "device_objects.h"
#include "meshkeeper/account_sign_in.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper_object.h"
#include "request_workers.h"
#include "rpc_client.h"
#include "sign_in_objects.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mb = meshkeeper_bus;
using testsupport::alice;
using testsupport::bob;
using zel::vexidex::vexid_manager_rpc_server_notify;

namespace {

const char workstation_ecoid[] = "0123456789abcdef0123456789abcdef";
constexpr const char *kManager = "com.vantor.Meshkeeper.IVEXIDManager";

// A gate the test opens; a waiter gives up after a while, so that a deadlock
// ends in a failure and not in a hang.
class gate
{
public:
    void close()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = false;
        reached_ = false;
    }
    void open()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // True when it was opened for this waiter.
    bool pass()
    {
        std::unique_lock<std::mutex> hold(lock_);
        reached_ = true;
        changed_.notify_all();
        return changed_.wait_for(hold, std::chrono::seconds(30), [this] { return open_; });
    }
    bool reached()
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [this] { return reached_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = true;
    bool reached_ = false;
};

// The account manager, with the principal objects' calls waiting at one gate
// and a verification at another before it returns its principal.
class gated_accounts : public vexid_manager_rpc_server_notify
{
public:
    explicit gated_accounts(vexid_manager_rpc_server_notify &manager) : manager_(manager) {}

    gate listing;
    gate verified;

    std::int32_t create_login_session(const std::string &style, const std::string &locale,
                                      std::string &return_url, std::string &login_url,
                                      std::string &post_data, std::string &appid,
                                      std::int32_t &token) override
    {
        return manager_.create_login_session(style, locale, return_url, login_url, post_data,
                                             appid, token);
    }
    std::int32_t create_oauth_login_session(const std::string &style, const std::string &locale,
                                            std::string &return_url, std::string &login_url,
                                            std::string &header, std::string &post_data,
                                            std::string &appid, std::int32_t &token) override
    {
        return manager_.create_oauth_login_session(style, locale, return_url, login_url, header,
                                                   post_data, appid, token);
    }
    std::int32_t cancel_vexidloginsession(std::int32_t token) override
    {
        return manager_.cancel_vexidloginsession(token);
    }
    std::int32_t verify_vexidloginsession(std::int32_t token, const std::string &response,
                                          std::uint32_t *login_error,
                                          principal_ptr &principal) override
    {
        const std::int32_t code =
            manager_.verify_vexidloginsession(token, response, login_error, principal);
        verified.pass();
        return code;
    }
    std::int32_t principals(std::vector<principal_ptr> &list) override
    {
        // A loop that gave up lists nothing: no object is made after all.
        return listing.pass() ? manager_.principals(list) : 1;
    }
    std::int32_t logout_principal(const std::string &hash, int reason) override
    {
        return manager_.logout_principal(hash, reason);
    }
    std::int32_t get_principal(const std::string &hash, principal_ptr &principal) override
    {
        return listing.pass() ? manager_.get_principal(hash, principal) : 1;
    }

private:
    vexid_manager_rpc_server_notify &manager_;
};

class MeshkeeperPrincipals : public cloud_account_test
{
protected:
    void SetUp() override
    {
        cloud_account_test::SetUp();
        ASSERT_NE(cloud, nullptr);
        use_cloud(*cloud);
        ASSERT_NE(channel_, nullptr);
        manager_ = std::make_unique<zel::vexidex::account_manager>(workstation_ecoid);
        manager_->set_rpc_server(notifier_);
        accounts_ = std::make_unique<gated_accounts>(*manager_);
        target_ = zel::vexidex::create_vexid_manager_rpc_server(accounts_.get());
        meshkeeper_ =
            std::make_shared<meshkeeper_object>(*connection_, devices_, channel_, workers_);
        sign_in_ = std::make_unique<vexid_manager_object>(*connection_, workers_, *meshkeeper_);
        connection_->enterEventLoopAsync();
    }
    void TearDown() override
    {
        if (accounts_) {
            accounts_->listing.open();
            accounts_->verified.open();
        }
        connection_->leaveEventLoop();
        if (meshkeeper_)
            meshkeeper_->stop_clients();
        sign_in_.reset();
        meshkeeper_.reset();
        channel_->stop();
        target_.reset();
        manager_.reset();
    }

    // A call to the sign-in objects on a connection of its own, waiting for its
    // answer longer than any gate holds it.
    sdbus::MethodReply call(sdbus::IConnection &caller, const char *interface, const char *method,
                            const std::function<void(sdbus::MethodCall &)> &arguments = {})
    {
        auto proxy = sdbus::createProxy(caller, connection_->getUniqueName(), mb::kVexidManagerPath);
        auto message = proxy->createMethodCall(interface, method);
        if (arguments)
            arguments(message);
        return proxy->callMethod(message, 60000000);
    }

    // The path the verification of account's sign-in answers, while the bus loop
    // is asked for the principal objects with held; held's answer, once the
    // verification returned, in answer.
    std::string verifyWhileTheLoopIsAsked(const testsupport::SeedAccount &account,
                                          const std::function<std::string(sdbus::IConnection &)> &held,
                                          std::string &answer)
    {
        std::string return_url, login_url, header, post_data, appid;
        std::int32_t token = 0;
        EXPECT_EQ(manager_->create_oauth_login_session("", "en-US", return_url, login_url, header,
                                                       post_data, appid, token),
                  0);
        const std::string landing = cloud->signInAsBrowser(login_url, header, post_data,
                                                           account.email, account.password);
        EXPECT_EQ(landing.rfind(return_url + "?", 0), 0u) << landing;

        // The verification has its principal and is about to make its object.
        accounts_->verified.close();
        accounts_->listing.close();
        auto verifier = sdbus::createSessionBusConnection();
        auto verifying = std::async(std::launch::async, [&] {
            std::string path;
            try {
                auto reply = call(*verifier, "com.vantor.Meshkeeper.IVEXIDManager3",
                                  "VerifyVEXIDLoginSessionResponseEx",
                                  [&](sdbus::MethodCall &m) { m << token << landing; });
                std::uint32_t login_error = 0;
                sdbus::ObjectPath made;
                reply >> login_error >> made;
                path = made;
            } catch (const sdbus::Error &error) {
                path = error.getName();
            }
            return path;
        });
        EXPECT_TRUE(accounts_->verified.reached());
        // The loop is asked for the principal objects, whose answer waits.
        auto asker = sdbus::createSessionBusConnection();
        auto asking = std::async(std::launch::async, [&] {
            try {
                return held(*asker);
            } catch (const sdbus::Error &error) {
                return error.getName();
            }
        });
        EXPECT_TRUE(accounts_->listing.reached());
        // The verification makes its object and answers while the loop is asked;
        // the gate opens only then, so that a loop that waited gave up first.
        accounts_->verified.open();
        const std::string path = verifying.get();
        accounts_->listing.open();
        answer = asking.get();
        return path;
    }

    std::unique_ptr<sdbus::IConnection> connection_ = sdbus::createSessionBusConnection();
    device_objects devices_{*connection_};
    std::shared_ptr<callback_channel> channel_ = callback_channel::open();
    request_workers workers_;
    std::shared_ptr<recording_notifier> notifier_ = std::make_shared<recording_notifier>();
    std::unique_ptr<zel::vexidex::account_manager> manager_;
    std::unique_ptr<gated_accounts> accounts_;
    std::shared_ptr<zel::vexidex::vexid_manager_rpc_server> target_;
    std::shared_ptr<meshkeeper_object> meshkeeper_;
    std::unique_ptr<vexid_manager_object> sign_in_;
};

} // namespace

// Each call that hands out principal objects, asked while a verification makes
// its principal's object (the first for its account): the verification answers
// while the call still waits, and the call then answers with that object.
TEST_F(MeshkeeperPrincipals, AVerificationAnswersWhileTheLoopIsAskedForThePrincipals)
{
    struct row
    {
        const testsupport::SeedAccount &account;
        // The call's answer, the paths one a line.
        std::function<std::string(sdbus::IConnection &, const std::string &hash)> held;
    };
    const row rows[] = {
        {alice,
         [&](sdbus::IConnection &caller, const std::string &hash) {
             auto reply = call(caller, "com.vantor.Meshkeeper.IVEXIDManager2", "GetPrincipal",
                               [&](sdbus::MethodCall &m) { m << hash; });
             sdbus::ObjectPath path;
             reply >> path;
             return path + "\n";
         }},
        {bob,
         [&](sdbus::IConnection &caller, const std::string &) {
             auto reply = call(caller, kManager, "VEXIDPrincipals");
             std::vector<sdbus::ObjectPath> paths;
             reply >> paths;
             std::string lines;
             for (const auto &path : paths)
                 lines += path + "\n";
             return lines;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.account.email);
        const std::string hash = zel::vexidex::make_ecoid_hash(r.account.ecoid);
        const std::string expected = std::string(mb::kPrincipalPathPrefix) + mb::pathElement(hash);
        std::string answer;
        EXPECT_EQ(verifyWhileTheLoopIsAsked(
                      r.account,
                      [&](sdbus::IConnection &caller) { return r.held(caller, hash); }, answer),
                  expected);
        EXPECT_NE(answer.find(expected + "\n"), std::string::npos)
            << answer << ": the call gave up waiting, the verification waited for it";
    }
}
