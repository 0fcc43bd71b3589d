// The remote-access web server (uid "zel::remote_access"): lets paired phones
// reach shared folders of this computer over WebDAV. It runs Debian's nginx as
// a child process, leading its own process group, with the service's nginx
// folder as its prefix:
//
//   nginx -p <nginx folder> -c conf/nginx.conf -e <log folder>/nginx.log
//   nginx -s stop|reload|reopen -p ... (the same arguments)
//
// Every nginx is started through meshkeeper-confine, beside this program, which
// confines it with Landlock to what it needs: writes beneath the read-write
// shared folders and its own logs and temporary files, reads beneath the other
// shared folders and its own configuration and program files. A link inside a
// shared folder then cannot lead it out. Where the kernel offers no Landlock,
// a shared folder holding a link that leads out of it is not served (checked
// when the configuration is made and at every start). What nginx writes is
// private (files 0600, folders 0700), as are the service's own files, and the
// existing ones are made so at every start.
//
// It regenerates nginx's configuration from the settings, lets in only the
// tunnel addresses of the paired, not blacklisted phones that have remote
// access enabled, restarts a master that dies (after 15 s, at most 5 quick
// attempts in a row), rotates nginx.log at every start and every local midnight,
// and announces the server to the peer manager as the service its configuration's
// "discovery" names ("webdav"), at the port it listens on.
//
// Every change runs as a job on the service's one worker thread; the process
// callbacks come on the launchers' watch threads and touch only the atomic flags
// and the job queue.
#pragma once

#include "process/process_launcher.h"
#include "remote_access/service_clock.h"
#include "remote_access/workstation_firewall_configuration.h"
#include "remote_access/workstation_remote_access_service_base.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class peer_manager_rpc_server_notify;

class workstation_remote_access_service : public workstation_remote_access_service_base,
                                          public ProcessLauncherClient
{
public:
    explicit workstation_remote_access_service(
        std::shared_ptr<peer_manager_rpc_server_notify> peer_manager);
    ~workstation_remote_access_service() override;

    // ---- workstation_service ----
    const char *name() const override;
    bool is_running() override;
    void startup() override;
    void shutdown() override;
    // False, with nothing queued, for text that is not a remote-access
    // configuration (its XML, root element or version).
    bool apply_configuration(std::string configuration) override;
    // Re-reads which devices may reach the server and, when that changed while
    // the server runs, reloads it. Also told when a device's blacklisting or
    // tunnel address changes.
    bool is_device_enabled(const std::string &pin, bool enabled) override;
    std::string settings_file_path() override;

    // Whether the device of that pin has remote access: paired, not blacklisted
    // and the service enabled for it.
    bool device_has_access(const std::string &pin);

    // The service's nginx folder, with its trailing separator.
    const std::string &service_folder() const { return service_folder_; }
    // Debian's nginx in the folder that "Path" of HKLM "SOFTWARE\Zelwerk\nginx"
    // names; empty when unknown.
    std::string get_nginx_exe_path();
    // nginx's error log in Meshkeeper's log folder.
    static std::string nginx_log_path();
    // The next rotation after now: the coming local midnight, or the one after
    // when the coming one is less than an hour away.
    static std::time_t next_log_rotation_time(std::time_t now);

protected:
    // ---- ProcessLauncherClient ----
    void OnStarted(ProcessLauncher *launcher) override;
    void OnEnded(ProcessLauncher *launcher, std::uint32_t exit_code) override;
    void OnOutput(ProcessLauncher *launcher, const char *text) override;
    void OnError(ProcessLauncher *launcher, const char *text) override;

    // Jobs and what they call; all on the worker thread.
    bool do_startup_check();
    bool do_shutdown();
    bool do_apply_configuration(const std::string &xml, bool save);
    bool do_update_device_access();
    bool do_stop_stale_nginx();
    void do_restart_timer(const boost::system::error_code &error);
    void do_log_rotation_timer(const boost::system::error_code &error);
    // Whether the kernel can confine the server (Landlock).
    virtual bool kernel_confines_server();
    bool start();
    bool stop();
    // Reloads a running server, starts one that is not.
    bool restart();
    bool refresh_nginx_conf();
    bool schedule_log_rotation();
    bool rotate_log();
    std::string make_log_history_path();
    void remove_old_log_files();
    // The master's process id when the pid file names a running nginx of ours,
    // else 0 (a pid file naming anything else is removed).
    std::uint32_t get_running_nginx_pid();
    void create_service_folders();
    bool is_remote_access_enabled();

    // Queues a job; its false result is logged with what.
    void post(const char *what, std::function<bool()> job);

    std::uint32_t log_history_size_ = 536870912;
    std::uint32_t port_ = 0;

private:
    using address_set = std::set<std::string>;

    std::vector<std::string> nginx_arguments(const char *signal) const;
    // The launcher's arguments before nginx's own: the confinement, then "--".
    std::vector<std::string> confinement_arguments();
    // Starts nginx through the launcher.
    bool launch_nginx(ProcessLauncher &launcher, const char *signal);
    // The shared folders, the nginx folder's links and listing and
    // conf/nginx.conf.xml made from the settings.
    bool write_nginx_template();
    // Whether a served folder holds a link that leads out of it.
    bool shares_lead_out();
    // Stops the master and starts a new one, in the confinement the served
    // folders now need.
    bool replace_master();
    // Makes the service's files and nginx's private, as they should be.
    void make_files_private();
    bool launch_master();
    // Sends a signal ("stop", "reload", "reopen") through a signal process, once
    // the one before has ended.
    bool launch_signal(const char *signal);
    // Waits until the master has written its pid file, or has ended (false).
    bool wait_until_master_ready();
    // The pid file's number, 0 when missing or not a number.
    std::uint32_t read_pid_file();
    // Ends what is left of a master's process group.
    void end_left_over_processes(std::uint32_t group);
    void arm_restart_timer();
    void announce_webdav();
    void withdraw_webdav();
    // pin -> tunnel address text (empty while unknown) of every device with
    // remote access.
    std::map<std::string, std::string> devices_with_access();
    address_set allowed_addresses();

    const std::shared_ptr<peer_manager_rpc_server_notify> peer_manager_;
    std::string service_folder_;
    std::shared_ptr<workstation_firewall_configuration> firewall_configuration_;

    bool auto_startup_ = false;
    // The folders served by the configuration written last.
    std::vector<nginx_share> shares_;
    // The confinement the running master was started in.
    std::vector<std::string> master_confinement_;
    // Set while the master is replaced: its end arms no restart.
    bool replacing_ = false; // under process_lock_
    std::atomic<bool> running_{false};
    std::atomic<bool> keep_running_{false};
    std::optional<std::uint32_t> p2p_service_cookie_;
    std::uint16_t announced_port_ = 0;
    std::string announced_name_;
    // The service and port the "discovery" of the nginx.conf written last names.
    std::optional<std::pair<std::string, std::uint16_t>> discovery_;
    // The addresses of the allow lines of the nginx.conf written last.
    address_set served_addresses_;

    std::optional<service_clock::time_point> last_restart_; // empty: never
    std::uint32_t restart_count_ = 0;

    std::mutex process_lock_;
    std::condition_variable process_changed_;
    bool signal_running_ = false;

    service_timer restart_timer_;
    service_timer log_rotation_timer_;
    ProcessLauncher master_launcher_;
    ProcessLauncher signal_launcher_;
};

// The component object of the service: its methods as clients call them.
class CWorkstationRemoteAccessService
{
public:
    static constexpr std::int32_t S_OK = 0;
    static constexpr std::int32_t E_FAIL = static_cast<std::int32_t>(0x80004005);
    static constexpr std::int32_t invalid_parameter = 87;

    explicit CWorkstationRemoteAccessService(
        std::shared_ptr<workstation_remote_access_service> service);

    // S_OK when the configuration was taken, E_FAIL when it is refused, 87 when
    // the call fails.
    std::int32_t ApplyConfiguration(const std::string &config_xml);
    std::int32_t IsDeviceEnabled(const std::string &device_uid, bool &enabled);

private:
    std::shared_ptr<workstation_remote_access_service> service_;
};
