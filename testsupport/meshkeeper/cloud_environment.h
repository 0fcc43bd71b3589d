// One simulated cloud for a whole test program (`cloud`, null when it did not
// start): the account settings' CA bundle is made once a process, from the CA of
// this cloud. Include it in one file of a program.
#pragma once

#include "base/CloudSim.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

testsupport::CloudSim *cloud = nullptr;

class cloud_environment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        cloud = new testsupport::CloudSim;
        // With the SIP registrar (realm "sip.cloudsim.test") on a free port.
        if (!cloud->start({"--sip-port", "0"})) {
            ADD_FAILURE() << cloud->error();
            return;
        }
        ::setenv("VANTOR_ROOT_CA_BUNDLE", cloud->caFile().c_str(), 1);
    }
    void TearDown() override
    {
        delete cloud;
        cloud = nullptr;
    }
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new cloud_environment);

} // namespace
