// The remote-access configuration applied: the settings become the served
// folders and "conf/nginx.conf.xml" (do_apply_configuration), which becomes
// nginx.conf with the workstation's tunnel address, a port and the allowed
// phones filled in (refresh_nginx_conf).
#include "devedaz_utility/devedaz_utility.h"
#include "peer_manager/peer_manager_rpc.h"
#include "remote_access/nginx_configuration_generator.h"
#include "remote_access/workstation_remote_access_service.h"

#include <boost/filesystem.hpp>

#include <exception>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace fs = boost::filesystem;
namespace du = zel::devedaz_utility;
using NginxConfiguration::NginxConfigurationGenerator;

namespace {

// The user and group of this process, by name; empty when unknown.
std::pair<std::string, std::string> own_user()
{
    std::pair<std::string, std::string> names;
    std::vector<char> buffer(16384);
    passwd user{};
    passwd *found_user = nullptr;
    // Both lookups return 0 with a null result when there is no such entry, so both are tested.
    // The name points into buffer and has to be copied before the group lookup reuses it.
    if (::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size(), &found_user) == 0 &&
        found_user)
        names.first = found_user->pw_name;
    group group_entry{};
    group *found_group = nullptr;
    if (::getgrgid_r(::getegid(), &group_entry, buffer.data(), buffer.size(), &found_group) == 0 &&
        found_group)
        names.second = found_group->gr_name;
    return names;
}

} // namespace

// Takes the settings in, writes the folders and the template, saves if asked, and then brings the
// server into the state that follows. The order matters: write_nginx_template sets auto_startup_,
// which both the saving and the choice between starting and stopping read. With save false the
// settings are applied but not stored through save_settings.
bool workstation_remote_access_service::do_apply_configuration(const std::string &xml, bool save)
{
    MK_LOG(log_, logging::debug) << "Process apply config: " << name() << " Save: " << save;
    try {
        if (!apply_remote_access_config(xml)) {
            MK_LOG(log_, logging::error) << "Failed to update configuration";
            return false;
        }
        if (!write_nginx_template())
            return false;

        // Reached only once the template has been written, so settings that could not be turned
        // into a configuration are not stored.
        if (save) {
            std::string text;
            serialize_shared_folders(text);
            save_settings(auto_startup_, text);
        }

        // nginx.conf has to be refreshed from the new template before the server starts or
        // restarts, and a failed refresh leaves a running server as it is.
        if (keep_running_ && auto_startup_) {
            if (!refresh_nginx_conf())
                return false;
            if (running_) {
                MK_LOG(log_, logging::debug) << "Nginx configuration modified. Reload service";
                return restart();
            }
            MK_LOG(log_, logging::debug) << "Nginx configuration modified. Start service";
            return start();
        }
        // Nothing is to be served or the service is not meant to run: a server already stopped
        // counts as success, otherwise the result is that of stopping it.
        return !running_ || stop();
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caugth while applying remote access config xml";
        return false;
    }
}

// Builds "conf/nginx.conf.xml" from the prepared template, the error log path and the served
// folders. Address, port and allowed phones are left to refresh_nginx_conf, so they can change
// without the settings being applied again.
bool workstation_remote_access_service::write_nginx_template()
{
    create_service_folders();

    const std::string template_path =
        NginxConfiguration::prepare_nginx_template(service_folder_, true);
    NginxConfigurationGenerator generator;
    if (!generator.load_template(template_path)) {
        MK_LOG(log_, logging::error)
            << "Failed to initialize nginx config template: " << template_path;
        return false;
    }
    if (!generator.change_error_log(nginx_log_path(), 0)) {
        MK_LOG(log_, logging::error) << "Failed to change nginx config logging info";
        return false;
    }
    std::vector<served_folder> folders;
    get_served_folders(folders);
    // Without Landlock nothing in the kernel keeps the server from following a link out of a
    // shared folder, so the plan is told to refuse folders holding such links.
    const bool confined = kernel_confines_server();
    if (!confined)
        MK_LOG(log_, logging::warning) << "The kernel offers no Landlock: shared folders holding "
                                          "a link that leads out of them are not served";
    const auto shares = plan_nginx_shares(folders, !confined);
    // The links are laid out first because the locations refer to them; if that fails, the
    // locations are not changed.
    if (!write_nginx_shares(service_folder_, shares) ||
        !generator.change_locations(shares, service_folder_ + "conf/folder_config.xml")) {
        MK_LOG(log_, logging::error) << "Failed to change nginx config location info";
        return false;
    }
    const std::string generated = service_folder_ + "conf/nginx.conf.xml";
    NginxConfiguration::clear_read_only_attribute(generated);
    if (!generator.save_template(generated)) {
        MK_LOG(log_, logging::error) << "Failed to generate nginx config xml";
        return false;
    }
    generator.release();
    // Set only after the file is saved, so a failure on the way keeps the previous shares. With no
    // share left auto_startup_ becomes false, which makes do_apply_configuration stop a running
    // server.
    shares_ = shares;
    auto_startup_ = !shares.empty();
    return true;
}

// Searches the folders of the last written template again, so it also finds links made since they
// were planned. A folder that cannot be searched counts as leading out, and with no shares the
// answer is false. Whether the kernel confines the server is not considered here.
bool workstation_remote_access_service::shares_lead_out()
{
    for (const nginx_share &share : shares_) {
        if (!find_link_leading_out(share.path).empty())
            return true;
    }
    return false;
}

// Fills the current address, port and allowed phones into the template and writes nginx.conf. The
// XML file is only read, so each refresh starts from the same template and nothing from an earlier
// one piles up. It needs write_nginx_template to have run before; on failure it returns false and
// keeps the recorded addresses and discovery.
bool workstation_remote_access_service::refresh_nginx_conf()
{
    MK_LOG(log_, logging::debug) << "Refreshing nginx conf: " << name();
    try {
        const std::string generated = service_folder_ + "conf/nginx.conf.xml";
        if (!fs::exists(generated)) {
            MK_LOG(log_, logging::info) << "Nginx conf xml file couldn't be found: " << generated;
            return false;
        }
        NginxConfigurationGenerator generator;
        if (!generator.load_template(generated)) {
            MK_LOG(log_, logging::error) << "Failed to load nginx config xml: " << generated;
            return false;
        }
        peer_manager_rpc_server_notify::address workstation;
        // The null test has to come first, as the request is made through the pointer; any result
        // but 0 means there is no address to listen on.
        if (!peer_manager_ ||
            peer_manager_->handle_workstation_ipv6_address_request(workstation) != 0) {
            MK_LOG(log_, logging::error) << "Failed to retrieve workstation IPV6 address";
            return false;
        }
        // Port 0 stands for none, which is also the outcome without a firewall configuration, and
        // it ends the refresh.
        port_ = firewall_configuration_ ? firewall_configuration_->get_port(get_running_nginx_pid())
                                        : 0;
        if (port_ == 0) {
            MK_LOG(log_, logging::error) << "Failed to determine an IP port to use for nginx";
            return false;
        }
        // nginx takes no scope in a listening address.
        workstation.scope_id = 0;
        if (!generator.change_listen(du::ipv6_address_to_string(workstation), port_)) {
            MK_LOG(log_, logging::error) << "Failed to change nginx config server connection info";
            return false;
        }
        const auto discovery = generator.discovery();
        // One copy is used both for the access rules and for served_addresses_ below, so the
        // record matches the file even if the allowed set changes meanwhile.
        const address_set allowed = allowed_addresses();
        if (!generator.change_access(std::vector<std::string>(allowed.begin(), allowed.end()))) {
            MK_LOG(log_, logging::error) << "Failed to change nginx config access info";
            return false;
        }
        // A master started as root would run its workers as "nobody".
        if (::geteuid() == 0) {
            // The effective user and group are used, so the workers keep the identity this process
            // acts under.
            const auto user = own_user();
            if (!generator.change_user(user.first, user.second)) {
                MK_LOG(log_, logging::error) << "Failed to change nginx config user";
                return false;
            }
        }
        // Generated under another name first: if the configuration cannot be produced, the
        // nginx.conf in use has not been touched.
        const std::string temporary = service_folder_ + "conf/nginx_temp.conf";
        if (!generator.generate(temporary)) {
            MK_LOG(log_, logging::error) << "Failed to test nginx config";
            return false;
        }
        const std::string target = service_folder_ + "conf/nginx.conf";
        NginxConfiguration::clear_read_only_attribute(target);
        if (!generator.generate(target)) {
            MK_LOG(log_, logging::error) << "Failed to write nginx config";
            return false;
        }
        // Recorded only after nginx.conf is written, so both describe the configuration on disk
        // and not an attempt that failed.
        served_addresses_ = allowed;
        discovery_ = discovery;
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caugth while refreshing nginx conf";
        return false;
    }
}
