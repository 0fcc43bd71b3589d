// The remote-access service: construction, the job queue, start, stop, reload,
// the start-up check, shutdown, who gets in, and the component object.
#include "remote_access/workstation_remote_access_service.h"

#include "devedaz_utility/devedaz_utility.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager_rpc.h"
#include "registry/reg_key.h"
#include "remote_access/landlock.h"
#include "remote_access/nginx_configuration_generator.h"
#include "system/system_information.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <libxml/parser.h>

#include <exception>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
namespace du = zel::devedaz_utility;

namespace {

const char nginx_key[] = "SOFTWARE\\Zelwerk\\nginx";
const char policy_key[] = "SOFTWARE\\Zelwerk\\Vantor 10 Devedaz\\DevedazPolicy";
const char nginx_conf[] = "conf/nginx.conf";
const char webdav_service[] = "webdav";
const char launcher_program[] = "meshkeeper-confine";

// What nginx reads of the system beside its program: the libraries and its
// modules (run), its configuration folder, the files the C library and OpenSSL
// read at start, and the processor count. What does not exist is left out.
const char *const system_programs[] = {"/usr/lib", "/lib", "/lib64", "/usr/lib64",
                                       "/usr/local/lib"};
const char *const system_files[] = {
    "/etc/nginx",
    "/etc/ld.so.cache",
    "/etc/localtime",
    "/etc/passwd",
    "/etc/group",
    "/etc/nsswitch.conf",
    "/etc/ssl/openssl.cnf",
    "/proc/stat",
    "/sys/devices/system/cpu/online",
    "/proc/sys/kernel/ngroups_max",
};

// How long a signal process, or a master writing its pid file, may take.
constexpr auto process_step_limit = std::chrono::seconds(10);

// Paths here are built by plain concatenation, such as service_folder_ + "conf", so a folder must
// end in a separator. An empty folder becomes "/", which is why get_nginx_exe_path turns an empty
// one away before calling this.
std::string with_separator(std::string folder)
{
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\'))
        folder += '/';
    return folder;
}

} // namespace

workstation_remote_access_service::workstation_remote_access_service(
    std::shared_ptr<peer_manager_rpc_server_notify> peer_manager)
    : workstation_remote_access_service_base("workstation_remote_access_service"),
      peer_manager_(std::move(peer_manager)), restart_timer_(executor_.io_service()),
      log_rotation_timer_(executor_.io_service()), master_launcher_(this), signal_launcher_(this)
{
    // Configurations are read on callers' threads too.
    xmlInitParser();
    service_folder_ = du::get_app_data_folder(false);
    if (service_folder_.empty())
        MK_LOG(log_, logging::error) << "Failed to determine %appdata% path";
    service_folder_ =
        with_separator(service_folder_ + "Zelwerk/Vantor 10 Devedaz/RemoteAccess/nginx");

    RegKey key(HKEY_LOCAL_MACHINE, nginx_key, false, KEY_READ);
    DWORD history_size = 0;
    // The override counts only when it can be read and is above 0; otherwise log_history_size_
    // keeps the value it had.
    if (key.IsOpen() && key.ReadDword("LogHistorySize", history_size) && history_size > 0) {
        MK_LOG(log_, logging::debug) << "Max nginx log history size override: " << history_size;
        log_history_size_ = history_size;
    }

    firewall_configuration_ =
        create_workstation_firewall_configuration("nginx", get_nginx_exe_path());

    MK_LOG(log_, logging::debug) << "Queue ngix not running check";
    // Queued in the constructor, ahead of any job a caller can post, so that an nginx from an
    // earlier run is dealt with before startup() asks for a new one.
    post("do_stop_stale_nginx", [this] { return do_stop_stale_nginx(); });
}

// Stops the executor first, so the stop signal is sent from this thread with no job beside it.
// running_ is cleared by OnEnded, for which it waits up to 7 seconds. The launchers' threads are
// ended last: they call back into this object, and the wait above depends on that.
workstation_remote_access_service::~workstation_remote_access_service()
{
    // No restart is armed from here on, and no job runs.
    keep_running_ = false;
    executor_.stop();
    if (running_) {
        MK_LOG(log_, logging::debug) << "Shutting down service: " << name();
        stop();
        std::unique_lock<std::mutex> hold(process_lock_);
        process_changed_.wait_for(hold, std::chrono::milliseconds(7000),
                                  [this] { return !running_; });
    }
    master_launcher_.StopRedirectThread(7000);
    signal_launcher_.StopRedirectThread(7000);
}

const char *workstation_remote_access_service::name() const
{
    return remote_access_service_uid;
}

bool workstation_remote_access_service::is_running()
{
    return running_;
}

// Runs the job on the executor and logs a false result or an exception, which would otherwise
// leave the handler and reach the thread that runs the executor. The pointer in what is kept, not
// the text, so it must outlive the job; the callers pass literals.
void workstation_remote_access_service::post(const char *what, std::function<bool()> job)
{
    boost::asio::post(executor_.io_service(), [this, what, job = std::move(job)] {
        try {
            if (!job())
                MK_LOG(log_, logging::error) << what << " failed";
        } catch (const std::exception &e) {
            MK_LOG(log_, logging::error) << what << " failed: " << e.what();
        }
    });
}

void workstation_remote_access_service::startup()
{
    MK_LOG(log_, logging::debug) << "Queue startup for workstation service: " << name();
    post("do_startup_check", [this] { return do_startup_check(); });
}

void workstation_remote_access_service::shutdown()
{
    MK_LOG(log_, logging::debug) << "Queue shutdown for workstation service: " << name();
    post("do_shutdown", [this] { return do_shutdown(); });
}

// Checks the kind of document on the caller's thread and leaves the rest to a job. True therefore
// means queued, not applied: a later failure appears in the log alone.
bool workstation_remote_access_service::apply_configuration(std::string configuration)
{
    if (!is_remote_access_config(configuration))
        return false;
    MK_LOG(log_, logging::debug) << "Queue configuration update: " << name();
    post("do_apply_configuration", [this, configuration = std::move(configuration)] {
        return do_apply_configuration(configuration, true);
    });
    return true;
}

// Neither argument reaches the job; they are logged. do_update_device_access reads the whole
// device list again and compares addresses, so several calls in a row do no harm beyond repeated
// comparisons.
bool workstation_remote_access_service::is_device_enabled(const std::string &pin, bool enabled)
{
    MK_LOG(log_, logging::debug) << "Queue device access update. Device: " << pin
                                 << " Enabled: " << enabled;
    post("do_update_device_access", [this] { return do_update_device_access(); });
    return true;
}

std::string workstation_remote_access_service::settings_file_path()
{
    return service_folder_ + "ServerSettings.xml";
}

// Reads the registry on every call, so a changed installation path takes effect at the next
// launch. An empty result means the path is unknown; start() tests for it before going on.
std::string workstation_remote_access_service::get_nginx_exe_path()
{
    RegKey key(HKEY_LOCAL_MACHINE, nginx_key, false, KEY_READ);
    if (!key.IsOpen()) {
        MK_LOG(log_, logging::error) << "Failed to open HKLM\\" << nginx_key;
        return std::string();
    }
    std::string folder;
    if (!key.ReadAnsiString("Path", folder) || folder.empty()) {
        MK_LOG(log_, logging::error) << "Failed to get nginx installation path from " << nginx_key;
        return std::string();
    }
    return with_separator(folder) + "nginx";
}

// Access is on by default: a missing key, an unreadable value or any number but 0 leaves it
// enabled.
bool workstation_remote_access_service::is_remote_access_enabled()
{
    RegKey key(HKEY_CURRENT_USER, policy_key, false, KEY_READ);
    DWORD enabled = 1;
    if (key.IsOpen() && key.ReadDword("RemoteAccessEnabled", enabled) && enabled == 0) {
        MK_LOG(log_, logging::info) << "Disabling remote access";
        return false;
    }
    return true;
}

void workstation_remote_access_service::create_service_folders()
{
    // nginx's own log is in Meshkeeper's log folder, which nginx does not make.
    for (const std::string &folder : {service_folder_ + "conf", service_folder_ + "logs",
                                      service_folder_ + "temp", du::get_log_folder(1)}) {
        if (!du::create_private_folders(folder))
            MK_LOG(log_, logging::error) << "Failed to create " << folder;
    }
}

// service_folder_ ends in a separator, so the first parent_path merely drops it:
// ".../RemoteAccess/nginx/" becomes ".../RemoteAccess/nginx", and the second step gives
// ".../RemoteAccess". In the log folders, files whose names do not begin with nginx keep their
// modes.
void workstation_remote_access_service::make_files_private()
{
    // The service's folder ("RemoteAccess") with the nginx folder, and nginx's
    // logs in Meshkeeper's log folder.
    du::make_tree_private(fs::path(service_folder_).parent_path().parent_path().string());
    const std::string logs = du::get_log_folder(1);
    for (const std::string &folder : {logs, du::join_path(logs, "history")}) {
        ::chmod(folder.c_str(), 0700);
        boost::system::error_code error;
        // The forms that take an error code are used so that a missing folder, such as "history"
        // before the first rotation, ends the loop instead of throwing out of start().
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (boost::algorithm::istarts_with(name, "nginx") &&
                fs::is_regular_file(entry->symlink_status(error)))
                ::chmod(entry->path().c_str(), 0600);
        }
    }
}

bool workstation_remote_access_service::kernel_confines_server()
{
    return landlock::abi_version() > 0;
}

// Builds pairs of an access and a path, closed by "--". A read-only share at /srv/music adds
// "--read" and "/srv/music". restart() compares the whole list with the one the master was
// launched with, so the order must be the same on every call for equal shares.
std::vector<std::string> workstation_remote_access_service::confinement_arguments()
{
    // Without Landlock in the kernel the list is the same for all shares, so restart() sees no
    // change in it and reloads even when folders were added.
    if (!kernel_confines_server())
        return {"--unconfined", "--"};
    std::vector<std::string> arguments;
    const auto add = [&arguments](const char *access, const std::string &path) {
        arguments.push_back(access);
        arguments.push_back(path);
    };
    add("--run", get_nginx_exe_path());
    for (const char *folder : system_programs)
        add("--run", folder);
    for (const char *file : system_files)
        add("--read", file);
    // Its configuration, the links to the shared folders and the listing; its
    // pid file and temporary files; its log.
    add("--read", service_folder_);
    add("--write", service_folder_ + "logs");
    add("--write", service_folder_ + "temp");
    add("--append", du::get_log_folder(1));
    for (const nginx_share &share : shares_)
        add(share.read_write_access ? "--write" : "--read", fs::absolute(share.path).string());
    arguments.push_back("--");
    return arguments;
}

// Starts the master when signal is null, else a short-lived process that passes the signal on. The
// launcher program gets its own options up to "--", then nginx and its arguments: for a reload
// "--unconfined", "--", the nginx path, "-s", "reload", "-p" and so on. True says the launch
// worked, not that nginx did what was asked.
bool workstation_remote_access_service::launch_nginx(ProcessLauncher &launcher, const char *signal)
{
    const std::string program =
        du::join_path(NginxConfiguration::get_application_folder(), launcher_program);
    // A signal process serves nothing: it reads the pid file and signals.
    std::vector<std::string> arguments =
        signal ? std::vector<std::string>{"--unconfined", "--"} : confinement_arguments();
    // Kept for restart(), which needs to know what the running master may reach. A signal process
    // must not overwrite it.
    if (!signal)
        master_confinement_ = arguments;
    arguments.push_back(get_nginx_exe_path());
    for (const std::string &argument : nginx_arguments(signal))
        arguments.push_back(argument);
    if (::access(program.c_str(), X_OK) != 0) {
        MK_LOG(log_, logging::error) << "Missing the server's launcher: " << program;
        return false;
    }
    return launcher.Launch(program, arguments, service_folder_, -1);
}

// Master and signal processes get the same -p, -c and -e. The prefix leads a signal process to the
// configuration and pid file of this very nginx rather than another on the machine, and the
// relative conf path is resolved against it.
std::vector<std::string>
workstation_remote_access_service::nginx_arguments(const char *signal) const
{
    std::vector<std::string> arguments;
    if (signal)
        arguments = {"-s", signal};
    for (const std::string &argument :
         {std::string("-p"), service_folder_, std::string("-c"), std::string(nginx_conf),
          std::string("-e"), nginx_log_path()})
        arguments.push_back(argument);
    return arguments;
}

// ---- start, stop, reload ----

bool workstation_remote_access_service::do_startup_check()
{
    // An explicit startup forgets earlier crashes, so a service that had used up its restarts gets
    // the full number again.
    last_restart_.reset();
    restart_count_ = 0;
    keep_running_ = true;
    MK_LOG(log_, logging::debug) << "Perform startup check for workstation service: " << name();

    std::string configuration;
    // A configuration returned by load_settings is applied first, and do_apply_configuration takes
    // over from there; the branches below serve the case without one.
    if (load_settings(auto_startup_, configuration) && !configuration.empty()) {
        MK_LOG(log_, logging::debug) << "Apply config template on startup";
        return do_apply_configuration(configuration, false);
    }
    if (auto_startup_ && refresh_nginx_conf()) {
        if (running_) {
            MK_LOG(log_, logging::debug) << "Startup check. Restart service";
            return restart();
        }
        MK_LOG(log_, logging::debug) << "Startup check. Start service";
        return start();
    }
    MK_LOG(log_, logging::debug) << "Startup check. Disabling service";
    // stop() returns false when nothing runs, but here that is the wanted state and must count as
    // success.
    return !running_ || stop();
}

bool workstation_remote_access_service::do_shutdown()
{
    // Cleared before the signal goes out: the master may end at once on another thread, and
    // OnEnded would otherwise arm a restart.
    keep_running_ = false;
    last_restart_.reset();
    return stop();
}

// Runs the steps in a fixed order: policy, log rotation, folders and modes, links, launch,
// announcement. A false result leaves the reason in the log.
bool workstation_remote_access_service::start()
{
    if (!is_remote_access_enabled()) {
        MK_LOG(log_, logging::debug) << "Remote access disabled";
        return false;
    }
    if (running_) {
        MK_LOG(log_, logging::error)
            << "Failed to start remote access service as it is already running";
        return false;
    }
    // Comes before the launch, while running_ is still false: the old log moves away without a
    // reopen signal, and the new master opens a fresh file.
    schedule_log_rotation();
    const std::string executable = get_nginx_exe_path();
    boost::system::error_code error;
    if (executable.empty() || !fs::exists(executable, error)) {
        MK_LOG(log_, logging::error) << "Missing service: " << executable;
        return false;
    }
    create_service_folders();
    make_files_private();
    // With Landlock the kernel holds nginx to the listed folders, wherever a link points. Without
    // it the links are checked at each start, and if the served folders cannot be made again nginx
    // is not launched.
    if (!kernel_confines_server() && shares_lead_out()) {
        MK_LOG(log_, logging::warning)
            << "A shared folder now holds a link that leads out of it: the served folders are "
               "made again";
        if (!write_nginx_template() || !auto_startup_ || !refresh_nginx_conf()) {
            MK_LOG(log_, logging::error)
                << "Failed to start remote access service: no folder to serve";
            return false;
        }
    }
    if (!launch_master()) {
        MK_LOG(log_, logging::error)
            << "Failed to start remote access service: nginx did not start";
        return false;
    }
    // Announced once launch_master has reported success, so that peers are not pointed to a server
    // that failed to start.
    announce_webdav();
    return true;
}

bool workstation_remote_access_service::launch_master()
{
    // Set before the launch: the master's end, which clears it, may come at once.
    running_ = true;
    if (!launch_nginx(master_launcher_, nullptr)) {
        running_ = false;
        return false;
    }
    return wait_until_master_ready();
}

// Signals find the master through its pid file, so a stop or reload sent before it is written
// would miss. Writing the file wakes nobody, hence the look every 10 ms; the master's end does
// wake the wait. After 10 seconds a master that still runs counts as started, with a warning.
bool workstation_remote_access_service::wait_until_master_ready()
{
    const std::uint32_t master = master_launcher_.ProcessId();
    const auto deadline = std::chrono::steady_clock::now() + process_step_limit;
    std::unique_lock<std::mutex> hold(process_lock_);
    while (running_ && read_pid_file() != master) {
        if (process_changed_.wait_until(hold,
                                        std::min(deadline, std::chrono::steady_clock::now() +
                                                               std::chrono::milliseconds(10)),
                                        [this] { return !running_; }))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            MK_LOG(log_, logging::warning) << "nginx has not written its pid file yet";
            break;
        }
    }
    return running_;
}

// True means the signal process was launched, not that nginx is gone: OnEnded clears running_
// later, and whoever needs the end waits on process_changed_. The announcement is withdrawn first,
// while the server can still answer.
bool workstation_remote_access_service::stop()
{
    if (!running_) {
        MK_LOG(log_, logging::error) << "Failed to stop remote access service as it's not running";
        return false;
    }
    MK_LOG(log_, logging::debug) << "Stop remote access service";
    log_rotation_timer_.cancel();
    create_service_folders();
    withdraw_webdav();
    if (!launch_signal("stop")) {
        MK_LOG(log_, logging::error) << "Failed to stop remote access service: no stop signal sent";
        return false;
    }
    return true;
}

// Takes one of three ways: a start when nothing runs, a new master when the confinement differs,
// else a reload, which keeps the master process.
bool workstation_remote_access_service::restart()
{
    if (!is_remote_access_enabled())
        return false;
    if (!running_) {
        MK_LOG(log_, logging::debug)
            << "Restart by starting remote access service as it's not running";
        return start();
    }
    // A new share adds two entries to the list, so the lists differ and the master is replaced; a
    // change that leaves the folders alone, such as new device addresses, needs no more than a
    // reload.
    if (confinement_arguments() != master_confinement_)
        return replace_master();
    MK_LOG(log_, logging::debug) << "Restart remote access service";
    create_service_folders();
    if (!launch_signal("reload")) {
        MK_LOG(log_, logging::error) << "Failed to reload remote access service";
        return false;
    }
    announce_webdav();
    return true;
}

// signal_launcher_ serves one process at a time, and signal_running_ guards it: set here under the
// lock, cleared by OnEnded. After 10 seconds the next signal goes ahead with a warning rather than
// block the service.
bool workstation_remote_access_service::launch_signal(const char *signal)
{
    {
        // One signal after the other, each in its turn.
        std::unique_lock<std::mutex> hold(process_lock_);
        if (!process_changed_.wait_for(hold, process_step_limit,
                                       [this] { return !signal_running_; }))
            MK_LOG(log_, logging::warning) << "The last nginx signal process has not ended";
        signal_running_ = true;
    }
    // Launched without the lock, since OnEnded takes it and may come at once. A failed launch
    // brings no OnEnded, so the flag is cleared here; left set, it would cost the next signal the
    // full 10 seconds.
    if (launch_nginx(signal_launcher_, signal))
        return true;
    std::lock_guard<std::mutex> hold(process_lock_);
    signal_running_ = false;
    return false;
}

// Sends the signal directly instead of calling stop(), so the announcement stays in place while
// one master follows the other; announce_webdav then finds the same name and port and leaves it.
// replacing_ keeps OnEnded from arming a restart beside the start() at the end.
bool workstation_remote_access_service::replace_master()
{
    // A confinement only ever narrows: a master cannot be given new folders.
    MK_LOG(log_, logging::info) << "The served folders changed: nginx starts anew";
    {
        std::lock_guard<std::mutex> hold(process_lock_);
        replacing_ = true;
    }
    bool stopped = launch_signal("stop");
    if (stopped) {
        std::unique_lock<std::mutex> hold(process_lock_);
        stopped = process_changed_.wait_for(hold, process_step_limit, [this] { return !running_; });
    }
    {
        std::lock_guard<std::mutex> hold(process_lock_);
        // Cleared after a timeout too: if the old master ends later, OnEnded treats it as a death
        // and arms the restart timer.
        replacing_ = false;
    }
    if (!stopped) {
        MK_LOG(log_, logging::error) << "Failed to stop nginx for its new confinement";
        return false;
    }
    return start();
}

void workstation_remote_access_service::announce_webdav()
{
    // What the server's "discovery" names, else "webdav" at its port.
    const std::string name = discovery_ ? discovery_->first : std::string(webdav_service);
    const auto port = discovery_ ? discovery_->second : static_cast<std::uint16_t>(port_ & 0xffff);
    // After a reload with unchanged name and port the registration is kept. If the port moved from
    // 4000 to 4001, the old entry is withdrawn before the new one is made, so the two never stand
    // side by side.
    if (p2p_service_cookie_ && announced_port_ == port && announced_name_ == name)
        return;
    withdraw_webdav();
    if (!peer_manager_)
        return;
    p2p_service_info info;
    info.name = name;
    info.protocol = "tcp";
    info.port = port;
    info.lease_time = 0;
    std::uint32_t cookie = 0;
    peer_manager_->register_p2p_service(info, true, true, cookie);
    p2p_service_cookie_ = cookie;
    announced_port_ = port;
    announced_name_ = name;
}

// The cookie is dropped after use, so a second call does nothing, and the next announce_webdav
// registers anew.
void workstation_remote_access_service::withdraw_webdav()
{
    if (p2p_service_cookie_ && peer_manager_)
        peer_manager_->unregister_p2p_service(*p2p_service_cookie_);
    p2p_service_cookie_.reset();
}

// ---- who gets in ----

std::map<std::string, std::string> workstation_remote_access_service::devices_with_access()
{
    std::map<std::string, std::string> devices;
    if (!peer_manager_)
        return devices;
    // Blacklisted devices are not in this list.
    peer_manager_rpc_server_notify::device_list list;
    peer_manager_->handle_peer_devices_request(list);
    for (const auto &device : list) {
        if (!device || !device->is_workstation_service_enabled(remote_access_service_uid))
            continue;
        auto address = device->get_ipv6_address();
        address.scope_id = 0;
        // A device without a known address stays in the map with an empty text: device_has_access
        // still says yes, while allowed_addresses leaves it out, since there is nothing to let in
        // yet.
        devices[device->get_pin()] =
            du::is_unspecified(address) ? std::string() : du::ipv6_address_to_string(address);
    }
    return devices;
}

workstation_remote_access_service::address_set
workstation_remote_access_service::allowed_addresses()
{
    address_set addresses;
    for (const auto &device : devices_with_access()) {
        if (!device.second.empty())
            addresses.insert(device.second);
    }
    return addresses;
}

bool workstation_remote_access_service::device_has_access(const std::string &pin)
{
    return devices_with_access().count(pin) != 0;
}

// Compares the addresses now allowed with served_addresses_ and spares nginx the reload when they
// are equal. Otherwise the configuration must be written before restart(), for a reload reads it
// from disk; if writing fails, nginx is not signalled.
bool workstation_remote_access_service::do_update_device_access()
{
    if (allowed_addresses() == served_addresses_)
        return true;
    MK_LOG(log_, logging::info) << "The devices with remote access changed";
    if (!running_)
        return true; // the next start writes them
    return refresh_nginx_conf() && restart();
}

// ---- the component object ----

CWorkstationRemoteAccessService::CWorkstationRemoteAccessService(
    std::shared_ptr<workstation_remote_access_service> service)
    : service_(std::move(service))
{
}

// Exceptions become a result code here and do not cross to the caller. S_OK says the configuration
// was accepted for the queue; a missing service gives E_FAIL.
std::int32_t CWorkstationRemoteAccessService::ApplyConfiguration(const std::string &config_xml)
{
    try {
        return service_ && service_->apply_configuration(config_xml) ? S_OK : E_FAIL;
    } catch (const std::exception &) {
        return invalid_parameter;
    }
}

std::int32_t CWorkstationRemoteAccessService::IsDeviceEnabled(const std::string &device_uid,
                                                              bool &enabled)
{
    try {
        // Answered on the caller's thread from the current device list, not through the queue.
        // Without a service the answer is false with S_OK; after an exception enabled keeps the
        // caller's value.
        enabled = service_ && service_->device_has_access(device_uid);
        return S_OK;
    } catch (const std::exception &) {
        return invalid_parameter;
    }
}
