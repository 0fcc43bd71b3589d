// The uninstall switches of the real program against the simulated cloud,
// while another instance serves the session bus: "-uninstalluser" takes the
// desktop off the registration service for each saved account whose token
// still signs in and deletes the user's configuration but not the workstation
// ecoid; "-uninstallsystem" deletes the program's key and certificate store.
// Both exit with 1 and log in $TMPDIR/zelmk_uninstall.

#include "Certificates.h"
#include "configuration/vexid_principal_configuration.h"
#include "configuration/workstation_configuration.h"
#include "meshkeeper/cloud_requests.h"
#include "meshkeeper/meshkeeper_log.h"
#include "registration/korv_client.h"
#include "serving_meshkeeper.h"

#include <fstream>

using testsupport::alice;

namespace {

const char kMeshkeeperKey[] = "SOFTWARE\\Zelwerk\\Meshkeeper";
const char kPeerToPeerKey[] = "SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer";
const char kAccountKey[] = "SOFTWARE\\Zelwerk\\VantorId";
const std::string kGoneHash(40, 'b');

std::string uninstallLog(const std::string &prefix)
{
    return logFilesText(std::string(std::getenv("TMPDIR")) + "/zelmk_uninstall", prefix + "_");
}

// A certificate store with one file in it, as the stores keep certificates.
void fillStore(const std::string &folder)
{
    boost::filesystem::create_directories(folder);
    std::ofstream(folder + "/0.pem") << "certificate";
}

class uninstall_test : public serving_meshkeeper_test
{
protected:
    void SetUp() override
    {
        boost::filesystem::remove_all(env("TMPDIR") + "/zelmk_uninstall");
        serving_meshkeeper_test::SetUp();
    }
};

} // namespace

TEST_F(uninstall_test, UserModeUnregistersTheDesktopOfAccountsThatStillSignIn)
{
    // alice signed in and the desktop registered with its certificate under her
    // account; a second saved account whose token no longer signs in.
    std::string aliceHash;
    {
        zel::vexidex::account_manager manager(ecoid_);
        const sign_in_result signedIn = oauth_sign_in(manager, *cloud, alice);
        ASSERT_EQ(signedIn.result, 0);
        aliceHash = signedIn.principal->ecoid_hash();
        zel::korv::korv_client korv(signedIn.principal->profile(), ecoid_);
        ASSERT_EQ(korv.register_client({"devedaz[windows]", "os", "app", ""}), vexid_success);
        ASSERT_EQ(
            korv.update_client_certificate(phonesim::generateSelfSigned("desk").certificatePem),
            vexid_success);
    }
    ASSERT_EQ(aliceDevices().count(ecoid_), 1u);
    const auto gone = vexid_principal_configuration::create(kGoneHash, login_type_oauth);
    ASSERT_NE(gone, nullptr);
    gone->set_email("gone@cloudsim.test");
    gone->set_token("a token the service no longer knows");

    meshkeeper_->AddManualPairing("0A1B2C3D", "phone",
                                  phonesim::generateSelfSignedEc("phone").certificatePem);
    fillStore(meshkeeper_folder() + "/CertificateStores/ZELP2PSTORE");
    ASSERT_TRUE(key_exists(kPeerToPeerKey));
    ASSERT_TRUE(key_exists(kAccountKey));
    cloud->state(true);

    EXPECT_EQ(runMeshkeeper({"-uninstalluser"}), 1);

    EXPECT_EQ(aliceDevices().count(ecoid_), 0u) << "unregistered for alice";
    const auto requests = recorded_requests(*cloud, "bridge");
    std::vector<std::string> deletes;
    for (const auto &request : requests)
        if (request.method == "DELETE" && request.status / 100 == 2)
            deletes.push_back(request.target);
    // Answered requests only (each goes out once more after the bridge's challenge).
    EXPECT_EQ(deletes, (std::vector<std::string>{"/korv-bridge/device/" + ecoid_ + "/certificate",
                                                 "/korv-bridge/device/" + ecoid_}))
        << "the certificate, then the device, for alice only";

    const std::string log = uninstallLog("mk_uninstall");
    const std::vector<std::string> lines{
        "Uninstalling user.", "Uninstall removing paired device.  Device:0A1B2C3D",
        "Uninstall: logout user: " + aliceHash, "Uninstall: logout user: " + kGoneHash,
        "Uninstall: destroying workstation configuration"};
    for (const std::string &line : lines)
        EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << line;
    const auto failed = log.find("Error occured while attempting token login for user: Error: 0x");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find(" User: " + kGoneHash + "\r\n", failed), std::string::npos);
    EXPECT_EQ(log.find("a token the service no longer knows"), std::string::npos);

    EXPECT_FALSE(key_exists(kPeerToPeerKey));
    EXPECT_FALSE(key_exists(kAccountKey));
    EXPECT_TRUE(store_files("ZELP2PSTORE").empty());
    EXPECT_TRUE(has_value(kMeshkeeperKey, "ecoid"));
    // The serving instance went on serving.
    EXPECT_NO_THROW(meshkeeper_->VerifyStatus());
}

TEST_F(uninstall_test, UserModeWithoutAnEcoidContactsNoService)
{
    RegKey(HKEY_CURRENT_USER, kMeshkeeperKey, false, KEY_READ_WRITE).DeleteValue("ecoid");
    const auto saved = vexid_principal_configuration::create(kGoneHash, login_type_oauth);
    ASSERT_NE(saved, nullptr);
    saved->set_email("gone@cloudsim.test");
    cloud->state(true);

    EXPECT_EQ(runMeshkeeper({"-uninstalluser", "-uninstallsystem"}), 1);

    EXPECT_TRUE(recorded_requests(*cloud).empty());
    const std::string log = uninstallLog("mk_uninstall");
    EXPECT_NE(log.find("No ecoid configured.\r\n"), std::string::npos) << log;
    EXPECT_FALSE(key_exists(kAccountKey));
    EXPECT_TRUE(key_exists(kMeshkeeperKey)) << "only the user mode ran";
}

TEST_F(uninstall_test, SystemModeRemovesTheProgramsKeyAndItsStore)
{
    fillStore(meshkeeper_folder() + "/CertificateStores/ZELP2PMY");
    ASSERT_TRUE(has_value(kMeshkeeperKey, "ecoid"));

    EXPECT_EQ(runMeshkeeper({"-uninstallsystem"}), 1);

    EXPECT_FALSE(key_exists(kMeshkeeperKey));
    EXPECT_TRUE(store_files("ZELP2PMY").empty());
    EXPECT_FALSE(
        boost::filesystem::is_directory(meshkeeper_folder() + "/CertificateStores/ZELP2PMY"));
    EXPECT_NO_THROW(meshkeeper_->VerifyStatus());
}
