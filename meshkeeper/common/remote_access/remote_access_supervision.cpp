// The remote-access service following its nginx processes: the launchers'
// callbacks, the restart of a master that died (with its limit), the pid file
// and the nginx left over from an earlier run.
#include "remote_access/nginx_process.h"
#include "remote_access/workstation_remote_access_service.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <thread>

namespace fs = boost::filesystem;

namespace {

// The wait before each restart, the gap between two restarts that still counts as close, and the
// number of close restarts allowed; do_restart_timer shows how they work together.
constexpr auto restart_delay = std::chrono::seconds(15);
constexpr auto restart_window = std::chrono::seconds(300);
constexpr std::uint32_t restart_attempts = 5;
// How long a left-over server may take to follow its stop signal.
constexpr auto stale_stop_limit = std::chrono::seconds(5);

} // namespace

void workstation_remote_access_service::OnStarted(ProcessLauncher *launcher)
{
    MK_LOG(log_, logging::debug) << (launcher == &master_launcher_
                                         ? "nginx master process started"
                                         : "nginx signal process started");
}

void workstation_remote_access_service::OnOutput(ProcessLauncher *, const char *text)
{
    MK_LOG(log_, logging::debug) << "[StdOut] " << text;
}

void workstation_remote_access_service::OnError(ProcessLauncher *, const char *text)
{
    MK_LOG(log_, logging::error) << "[StdErr] " << text;
}

// Both launchers report here, told apart by address. For the master the process itself is asked,
// not the exit code: if it still runs as our nginx, running_ stays set and no restart follows.
void workstation_remote_access_service::OnEnded(ProcessLauncher *launcher, std::uint32_t exit_code)
{
    if (launcher != &master_launcher_) {
        MK_LOG(log_, logging::debug) << "nginx signal process ended. Exit code: " << exit_code;
        std::lock_guard<std::mutex> hold(process_lock_);
        signal_running_ = false;
        process_changed_.notify_all();
        return;
    }
    // Also called when the watch is stopped while the master still runs.
    const std::uint32_t master = master_launcher_.ProcessId();
    const bool ended = !is_our_nginx(master, get_nginx_exe_path(), service_folder_);
    bool replaced = false;
    if (ended) {
        // running_ is cleared and replacing_ read under one hold of the lock. replace_master wakes
        // on the first and then resets the second, so a later read could miss the flag and arm a
        // restart for a master that was swapped on purpose.
        std::lock_guard<std::mutex> hold(process_lock_);
        running_ = false;
        replaced = replacing_;
        process_changed_.notify_all();
    }
    MK_LOG(log_, logging::debug) << "nginx master process ended. Exit code: " << exit_code;
    if (!ended)
        return;
    // Workers outlive a master that was killed, keeping its port and its
    // configuration: they go with it.
    end_left_over_processes(master);
    // A stop by do_shutdown has cleared keep_running_ beforehand. Other ends reach the timer,
    // which decides there whether the service is still wanted.
    if (keep_running_ && !replaced)
        post("arm_restart_timer", [this] {
            arm_restart_timer();
            return true;
        });
}

void workstation_remote_access_service::end_left_over_processes(std::uint32_t group)
{
    if (const int ended = end_process_group(group, get_nginx_exe_path(), service_folder_))
        MK_LOG(log_, logging::info) << "Ended " << ended << " left-over nginx processes";
}

// Tests keep_running_ again, since a shutdown may have come between the posting and this job.
// Setting the expiry cancels an earlier wait, so two ends in a row lead to one restart.
void workstation_remote_access_service::arm_restart_timer()
{
    if (!keep_running_)
        return;
    restart_timer_.expires_after(restart_delay);
    restart_timer_.async_wait(
        [this](const boost::system::error_code &error) { do_restart_timer(error); });
    MK_LOG(log_, logging::debug) << "Restart nginx in " << restart_delay.count() << " seconds";
}

// Restarts nginx unless it already runs, is no longer wanted or has died too often. The first
// restart is not counted; each later one less than 300 seconds after the one before is. If nginx
// dies at once every time, the first restart and five counted ones go through, and the next raises
// the count to 6, over 5, and gives up. A gap of 300 seconds or more sets the count back to 0.
void workstation_remote_access_service::do_restart_timer(const boost::system::error_code &error)
{
    if (error) {
        MK_LOG(log_, logging::error)
            << "[do_restart_timer] error: " << error.category().name() << ":" << error.value();
        return;
    }
    if (get_running_nginx_pid() != 0) {
        MK_LOG(log_, logging::error) << "[do_restart_timer] nginx still running";
        return;
    }
    if (!keep_running_) {
        MK_LOG(log_, logging::error) << "[do_restart_timer] service no longer enabled";
        return;
    }
    const auto now = service_clock::now();
    if (last_restart_) {
        MK_LOG(log_, logging::info) << "[do_restart_timer] last restart occured: "
                                    << service_clock::local_time_text(*last_restart_);
        if (now - *last_restart_ < restart_window) {
            if (++restart_count_ > restart_attempts) {
                MK_LOG(log_, logging::error)
                    << "[do_restart_timer] Max restart attempts excceeded in allowed period.  "
                       "Service will not restart.";
                // stop() refuses while running_ is false, yet its other work is needed here:
                // cancelling the log rotation and withdrawing the announcement. So the flag is
                // raised just for the call. The count stays until do_startup_check clears it.
                running_ = true;
                stop();
                running_ = false;
                return;
            }
        } else {
            restart_count_ = 0;
            MK_LOG(log_, logging::error) << "[do_restart_timer] reset restart counter";
        }
    }
    last_restart_ = now;
    if (auto_startup_ && refresh_nginx_conf()) {
        MK_LOG(log_, logging::info) << "[do_restart_timer] restart service";
        if (!start())
            MK_LOG(log_, logging::error) << "[do_restart_timer] restart failed";
    } else {
        MK_LOG(log_, logging::info) << "[do_restart_timer] Service not configured to launch";
    }
}

// Gives 0 when the file cannot be read or holds no positive number. atoi stops at the line end, so
// "4321" with a newline gives 4321.
std::uint32_t workstation_remote_access_service::read_pid_file()
{
    try {
        const std::string text = read_small_file(service_folder_ + "logs/nginx.pid", 64);
        const int pid = std::atoi(text.c_str());
        return pid > 0 ? static_cast<std::uint32_t>(pid) : 0;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::debug) << "Failed to read nginx.pid file";
        return 0;
    }
}

// A pid file can outlive its nginx and the number may by then belong to another program, so the
// process is checked as well. When the check fails the pid file is deleted, so a caller who needs
// the recorded number must read it first, as do_stop_stale_nginx does.
std::uint32_t workstation_remote_access_service::get_running_nginx_pid()
{
    const std::uint32_t pid = read_pid_file();
    if (pid == 0)
        return 0;
    MK_LOG(log_, logging::debug) << "Current nginx PID (from nginx.pid file): " << pid;
    if (is_our_nginx(pid, get_nginx_exe_path(), service_folder_))
        return pid;
    MK_LOG(log_, logging::debug) << "Couldn't find running nginx process with pid: " << pid;
    boost::system::error_code error;
    // remove returns false without an error when the file is already gone; that case is not
    // logged.
    if (!fs::remove(service_folder_ + "logs/nginx.pid", error) && error)
        MK_LOG(log_, logging::debug) << "Attempting to delete the nginx pid file failed";
    return 0;
}

bool workstation_remote_access_service::do_stop_stale_nginx()
{
    // The group of the master named last, whether that master still runs or
    // was killed and left its workers behind.
    const std::uint32_t recorded = read_pid_file();
    if (const std::uint32_t pid = get_running_nginx_pid()) {
        MK_LOG(log_, logging::info) << "There is an nginx.exe running, send it a stop signal.";
        // stop() works only with running_ set, and this nginx was not started by master_launcher_,
        // so no OnEnded will clear the flag: it is set and cleared by hand, and the end is awaited
        // by polling.
        running_ = true;
        stop();
        running_ = false;
        const auto deadline = std::chrono::steady_clock::now() + stale_stop_limit;
        while (process_group_alive(pid, get_nginx_exe_path(), service_folder_) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (recorded)
        end_left_over_processes(recorded);
    return true;
}
