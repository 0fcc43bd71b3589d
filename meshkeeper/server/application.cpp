#include "application.h"

#include "account/account_manager.h"
#include "account/workstation_ecoid.h"
#include "configuration/sip_manager_configuration.h"
#include "configuration/workstation_configuration.h"
#include "devedaz_utility/devedaz_utility.h"
#include "devedaz_utility/pj_thread_registration.h"
#include "logging/boost_logger.h"
#include "peer_manager/peer_manager.h"
#include "program_globals.h"
#include "sip/paired_senders.h"
#include "sip/sip_manager.h"
#include "system/system_information.h"
#include "system_events.h"
#include "workstation/workstation_service.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>

namespace {

// The longest a request of a bus client waits on the tunnel service or the
// registration service inside the core: below the time in which the request
// workers answer every call (and the clients wait for an answer).
constexpr std::chrono::seconds kLongestRequestWait{15};

} // namespace

application::application() : log_(logging::make_logger("application")) {}

application::~application()
{
    release_core();
}

void application::release_core()
{
    // The workstation services hold the peer manager too.
    if (peer_manager_)
        workstation_service_manager::set_instance(nullptr);
    workstation_configuration_.reset();
    sip_manager_.reset();
    vexid_manager_.reset();
    peer_manager_.reset();
}

void application::make_files_private()
{
    namespace du = zel::devedaz_utility;
    du::make_tree_private(du::get_log_folder(0));
    du::make_tree_private(du::join_path(du::get_user_data_folder(), "Meshkeeper"));
    du::make_tree_private(du::get_app_data_folder(false) + "Vantor/Registry");
}

void application::init_logging()
{
    const unsigned level = get_logging_level();
    const std::string folder = zel::devedaz_utility::get_log_folder(1);
    // The log file's history scan needs the folder to be there.
    zel::devedaz_utility::create_private_folders(folder);
    boost_logger::init("Meshkeeper", folder, level);
    MK_LOG(log_, logging::error) << "log level: " << level;
    workstation_configuration_ = create_workstation_configuration();
}

bool application::start()
{
    if (!workstation_configuration_)
        workstation_configuration_ = create_workstation_configuration();
    std::string ecoid = workstation_configuration_->get_ecoid();
    if (ecoid.empty()) {
        MK_LOG(log_, logging::info) << "No ecoid configured. Generating";
        ecoid = make_workstation_ecoid(zel::devedaz_utility::new_guid_string());
        if (!workstation_configuration_->set_ecoid(ecoid))
            MK_LOG(log_, logging::error) << "Error saving ecoid";
    }
    const std::string workstation_ecoid = boost::algorithm::to_upper_copy(ecoid);

    vexid_manager_ = std::make_shared<zel::vexidex::account_manager>(workstation_ecoid);
    if (create_sip_manager_configuration()->wan_support_enabled()) {
        pj_thread_registration::init_thread_registration();
        sip_manager_ = std::make_shared<sip_manager>(workstation_ecoid, vexid_manager_);
    }

    peer_manager_links links = create_platform_peer_manager_links();
    links.create_rpc_server = meshkeeper_program::create_peer_manager_rpc_server;
    links.create_system_event_provider = meshkeeper_program::create_system_event_provider;
    links.sip_diagnostics = create_sip_diagnostics(sip_manager_);
    peer_manager_ =
        std::make_shared<peer_manager>(workstation_ecoid, vexid_manager_, sip_manager_, links);
    peer_manager_->set_burrowd_wait_limit(kLongestRequestWait);
    peer_manager_->set_refresh_wait_limit(kLongestRequestWait);
    workstation_service_manager::create_instance(peer_manager_);
    // Calls are taken only from the paired phones of the account they are addressed to.
    if (sip_manager_)
        sip_manager_->set_sender_check(paired_device_senders(*peer_manager_));

    if (!peer_manager_->start()) {
        MK_LOG(log_, logging::error) << "peer manager failed to start.";
        return false;
    }
    return true;
}

void application::stop()
{
    // The core's threads (the SIP stack's among them) end here, while the log
    // still takes what they write: after main() a line from any of them would
    // find the log's core gone.
    release_core();
    if (create_sip_manager_configuration()->wan_support_enabled())
        pj_thread_registration::clean_up_thread_registration();
    boost_logger::shutdown();
}
