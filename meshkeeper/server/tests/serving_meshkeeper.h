// A test against the simulated cloud with the real Meshkeeper serving this
// process's settings on the test's bus, started anew for each test and ended
// with SIGTERM. Include it in one file of a program (it brings the cloud).
#pragma once

#include "MeshkeeperBus.h"
#include "com.vantor.Meshkeeper_proxy.h"
#include "meshkeeper/account_sign_in.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper_process.h"
#include "meshkeeper_proxies.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <signal.h>
#include <string>

class serving_meshkeeper_test : public cloud_account_test
{
protected:
    void SetUp() override
    {
        cloud_account_test::SetUp();
        ASSERT_NE(cloud, nullptr);
        use_cloud(*cloud);
        ASSERT_TRUE(cloud->controlBridge("{\"login\": \"" + testsupport::alice.email +
                                         "\", \"clear_devices\": true}"));
        serving_ = startMeshkeeper({});
        ASSERT_TRUE(meshkeeperOnBus(*connection_));
        meshkeeper_ = std::make_unique<MeshkeeperProxy>(*connection_);
        ecoid_ = boost::algorithm::to_upper_copy(meshkeeper_->WorkstationEcoID());
        ASSERT_EQ(ecoid_.size(), 34u);
    }
    void TearDown() override
    {
        meshkeeper_.reset();
        if (serving_ > 0) {
            kill(serving_, SIGTERM);
            EXPECT_EQ(exitCodeOf(serving_), 0);
        }
    }

    // alice's devices at the bridge by id.
    static std::map<std::string, boost::property_tree::ptree> aliceDevices()
    {
        std::map<std::string, boost::property_tree::ptree> devices;
        const auto state = cloud->state();
        for (const auto &account : state.get_child("accounts")) {
            if (account.second.get("login", "") != testsupport::alice.email)
                continue;
            for (const auto &device : account.second.get_child("devices"))
                devices[device.second.get("id", "")] = device.second;
        }
        return devices;
    }

    std::unique_ptr<sdbus::IConnection> connection_ = sdbus::createSessionBusConnection();
    std::unique_ptr<MeshkeeperProxy> meshkeeper_;
    pid_t serving_ = -1;
    // The workstation ecoid in upper case, the desktop's device id at the bridge.
    std::string ecoid_;
};
