// The two uninstall modes of the application: the user's accounts and devices,
// and the program's machine-wide state. Each writes its own log in the
// temporary folder; neither serves anything nor asks the session bus.

#include "account/account_manager.h"
#include "account/oauth/oauth_profile.h"
#include "account/openid/openid_profile.h"
#include "account/vexid_profile_ex.h"
#include "account/vexid_result.h"
#include "application.h"
#include "configuration/configuration_store.h"
#include "configuration/peer_manager_configuration.h"
#include "configuration/vexid_manager_configuration.h"
#include "configuration/vexid_principal_configuration.h"
#include "configuration/workstation_configuration.h"
#include "devedaz_utility/devedaz_utility.h"
#include "logging/boost_logger.h"
#include "peer_manager/peer_device.h"
#include "registration/korv_client.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>

#include <iomanip>
#include <sstream>

namespace {

// The uninstall log folder in the user's temporary folder, made when missing.
std::string uninstall_log_folder()
{
    // Joined without a separator, so get_temp_folder has to return a path that ends in one:
    // "/tmp/" gives "/tmp/zelmk_uninstall".
    const std::string folder = zel::devedaz_utility::get_temp_folder() + "zelmk_uninstall";
    boost::system::error_code ignored;
    // The error_code overload does not throw, so a folder that cannot be made does not stop the
    // uninstall here; the path is returned either way.
    boost::filesystem::create_directories(folder, ignored);
    return folder;
}

// "0x<code in lower-case hex> <name>", as the failure lines give a result.
std::string result_text(vexid_result code)
{
    std::ostringstream text;
    // The cast makes std::hex apply to a plain number: a code of 26 comes out as 0x1a, without
    // padding.
    text << "0x" << std::hex << static_cast<unsigned>(code) << " " << vexid_result_name(code);
    return text.str();
}

// A signed-out profile of the principal's flavour; null when it cannot be set up.
std::shared_ptr<zel::vexidex::vexid_profile_ex>
make_profile(int login_type, const std::string &ecoid, vexid_manager_configuration &settings)
{
    using zel::vexidex::account_manager;
    using zel::vexidex::vexid_profile_ex;
    if (login_type == login_type_oauth) {
        // When the OAuth profile cannot be made, control falls to the null at the end; OpenID is
        // not tried in its place.
        if (auto oauth = account_manager::make_oauth_profile(ecoid, settings))
            return std::make_shared<vexid_profile_ex>(oauth, std::string());
    } else if (auto openid = account_manager::make_openid_profile(ecoid, settings)) {
        return std::make_shared<vexid_profile_ex>(openid, false);
    }
    return nullptr;
}

} // namespace

// Undoes the user's state in a fixed order: paired devices, then the principals' registrations and
// records, then the workstation configuration. That one goes last because the ecoid read from it
// is needed to sign the principals in. The log is opened before the first step and shut down after
// the last, as the steps in between write to it.
void application::uninstall_user()
{
    boost_logger::init("mk_uninstall", uninstall_log_folder(), get_logging_level());
    MK_LOG(log_, logging::info) << "Uninstalling user.";

    for (const auto &device : create_peer_manager_configuration()->load_devices()) {
        MK_LOG(log_, logging::info)
            << "Uninstall removing paired device.  Device:" << device->get_id();
        device->invalidate();
    }

    workstation_configuration_ = create_workstation_configuration();
    const std::string stored = workstation_configuration_->get_ecoid();
    if (stored.empty()) {
        MK_LOG(log_, logging::info) << "No ecoid configured.";
    } else {
        // The upper-case form, "ab12" as "AB12", is what the profiles and the registration client
        // get.
        const std::string ecoid = boost::algorithm::to_upper_copy(stored);
        const auto settings = create_vexid_manager_configuration();
        for (const auto &principal : settings->load_principals()) {
            // Must come before remove(), as it reads the principal's login type, hash and token.
            // It returns nothing, so the local record is removed even when the cloud side failed.
            remove_principal_registration(*principal, ecoid, *settings);
            principal->remove();
        }
    }

    MK_LOG(log_, logging::info) << "Uninstall: destroying workstation configuration";
    destroy_workstation_configuration();
    boost_logger::shutdown();
}

// Works down a chain in which each step needs the one before: profile, token login, deletion of
// the client certificate, unregistration. The first failure is logged with the user's hash and
// ends the chain, so a client whose certificate could not be deleted is not unregistered either.
void application::remove_principal_registration(vexid_principal_configuration &principal,
                                                const std::string &ecoid,
                                                vexid_manager_configuration &settings)
{
    const std::string hash = principal.get_ecoid_hash();
    const auto profile = make_profile(principal.get_login_type(), ecoid, settings);
    MK_LOG(log_, logging::info) << "Uninstall: logout user: " << hash;
    if (!profile) {
        MK_LOG(log_, logging::error)
            << "Error occured while attempting token login for user: no profile. User: " << hash;
        return;
    }
    const vexid_result login = profile->token_login(principal.get_token());
    if (login != vexid_success) {
        MK_LOG(log_, logging::error) << "Error occured while attempting token login for user: "
                                     << "Error: " << result_text(login) << " User: " << hash;
        return;
    }
    zel::korv::korv_client registration(profile, ecoid);
    const vexid_result certificate = registration.delete_client_certificate();
    if (certificate != vexid_success) {
        MK_LOG(log_, logging::error)
            << "delete_client_certificate failed.  Error: " << result_text(certificate)
            << " User: " << hash;
        return;
    }
    const vexid_result unregistered = registration.unregister_client();
    if (unregistered != vexid_success)
        MK_LOG(log_, logging::error)
            << "unregister_client failed.  Error: " << result_text(unregistered)
            << " User: " << hash;
}

void application::uninstall_system()
{
    boost_logger::init("mk_uninstall_sys", uninstall_log_folder(), get_logging_level());
    destroy_system_configuration();
    boost_logger::shutdown();
}
