// Starts one child program with its standard input, output and error on pipes,
// watches it from a redirect thread and reports to a ProcessLauncherClient.
// The program gets an argument vector; no shell is involved.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class ProcessLauncher;

class ProcessLauncherClient
{
public:
    virtual ~ProcessLauncherClient() = default;
    virtual void OnStarted(ProcessLauncher *launcher) = 0;
    virtual void OnEnded(ProcessLauncher *launcher, std::uint32_t exit_code) = 0;
    // A piece of the child's output or error, at most 255 bytes.
    virtual void OnOutput(ProcessLauncher *launcher, const char *text) = 0;
    virtual void OnError(ProcessLauncher *launcher, const char *text) = 0;
};

class ProcessLauncher
{
public:
    explicit ProcessLauncher(ProcessLauncherClient *client);
    virtual ~ProcessLauncher();

    ProcessLauncher(const ProcessLauncher &) = delete;
    ProcessLauncher &operator=(const ProcessLauncher &) = delete;

    // program is a path, or a name looked up in PATH; wait_interval_ms -1 waits
    // without time-out.
    bool Launch(const std::string &program, const std::vector<std::string> &arguments,
                const std::string &working_folder, int wait_interval_ms);
    // Ends the watch (not the child). Does nothing on the redirect thread itself.
    void StopRedirectThread(int timeout_ms);
    // The process id of the last child launched, kept after it ended; 0 before.
    std::uint32_t ProcessId() const { return launched_; }

private:
    void stop_redirect_thread_locked(int timeout_ms);
    bool launch_locked(const std::string &program, const std::vector<std::string> &arguments,
                       const std::string &working_folder);
    void redirect();
    void close_handles();
    void report_error(const char *text);

    std::mutex launch_lock_;
    std::atomic<std::uint32_t> launched_{0};
    ProcessLauncherClient *client_;
    int stdin_write_ = -1;
    int stdout_read_ = -1;
    pid_t process_ = -1;
    int process_fd_ = -1; // pidfd of the child, -1 when the kernel has none
    std::recursive_mutex handle_lock_;
    std::thread redirect_thread_;
    int stop_event_ = -1; // an eventfd, readable once the watch is to stop
    std::thread::id redirect_thread_id_;
    int wait_interval_ = -1;

    std::mutex ended_mutex_;
    std::condition_variable ended_;
    bool thread_ended_ = true;
};
