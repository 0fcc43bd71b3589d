/*
 * Runs a child program with its standard streams on pipes and watches it from a separate thread.
 * Launch ends an earlier watch, spawns the child and starts redirect, which passes start, output
 * and end to the client's callbacks on that thread. Stopping sets an event that redirect polls and
 * then joins the thread; it ends the watch and sends the child no signal. One lock keeps launches
 * and stops apart, a second covers the descriptors while they are set up and closed, and a third
 * guards the flag that tells a waiting stop that the watch is over.
 */
#include "process/process_launcher.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Resets the variable to -1, so closing the same one twice is harmless; the cleanup paths below
// rely on that.
void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Called through syscall so that no C library wrapper is needed. On a kernel without the call
    // this gives -1, just like the branch below, and redirect then checks for the child's end by
    // polling.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

ProcessLauncher::ProcessLauncher(ProcessLauncherClient *client) : client_(client) {}

ProcessLauncher::~ProcessLauncher()
{
    // On any other thread this joins the watch, so no callback can follow once the members are
    // gone. On the redirect thread itself it returns without joining, which leaves the case below.
    StopRedirectThread(-1);
    // Destroyed from its own redirect thread (a client callback): that thread
    // touches nothing of this object after its last callback.
    if (redirect_thread_.joinable())
        redirect_thread_.detach();
    if (stop_event_ >= 0)
        ::close(stop_event_);
}

void ProcessLauncher::report_error(const char *text)
{
    if (client_)
        client_->OnError(this, text);
}

bool ProcessLauncher::Launch(const std::string &program, const std::vector<std::string> &arguments,
                             const std::string &working_folder, int wait_interval_ms)
{
    std::lock_guard<std::mutex> lock(launch_lock_);
    wait_interval_ = wait_interval_ms;
    if (redirect_thread_.joinable() && std::this_thread::get_id() == redirect_thread_.get_id()) {
        // From the watch's own callback: the old watch cannot be stopped here.
        char text[41];
        std::snprintf(text, sizeof text, "Redirect console error: %x\r\n",
                      static_cast<unsigned>(EDEADLK));
        report_error(text);
        // Set after the callback, which may change errno itself.
        errno = EDEADLK;
        return false;
    }
    stop_redirect_thread_locked(-1);
    return launch_locked(program, arguments, working_folder);
}

void ProcessLauncher::StopRedirectThread(int timeout_ms)
{
    std::lock_guard<std::mutex> lock(launch_lock_);
    stop_redirect_thread_locked(timeout_ms);
}

void ProcessLauncher::stop_redirect_thread_locked(int timeout_ms)
{
    if (!redirect_thread_.joinable())
        return;
    // A thread that joins itself would deadlock, so a stop from a callback does nothing.
    if (std::this_thread::get_id() == redirect_thread_.get_id())
        return;
    {
        std::lock_guard<std::recursive_mutex> handles(handle_lock_);
        if (stop_event_ >= 0)
            ::eventfd_write(stop_event_, 1);
    }
    std::unique_lock<std::mutex> ended(ended_mutex_);
    // The timeout decides only whether the message is reported; the join below waits for the
    // thread in either case. A negative timeout skips the timed wait. The mutex must be released
    // before joining, because redirect takes it to set thread_ended_.
    if (timeout_ms >= 0 && !ended_.wait_for(ended, std::chrono::milliseconds(timeout_ms),
                                            [&] { return thread_ended_; })) {
        ended.unlock();
        // A thread cannot be ended from outside safely; it ends at its next step,
        // which is only held up by a client callback.
        report_error("Terminate the redirect thread\r\n");
    } else {
        ended.unlock();
    }
    redirect_thread_.join();
    // Not before the join, since the thread polls this descriptor until it ends.
    close_fd(stop_event_);
}

bool ProcessLauncher::launch_locked(const std::string &program,
                                    const std::vector<std::string> &arguments,
                                    const std::string &working_folder)
{
    std::lock_guard<std::recursive_mutex> handles(handle_lock_);
    int out_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    int stop_event = -1;
    int error = 0;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false, attributes_ready = false;

    // If one of these calls fails, the later ones are skipped and their descriptors stay -1, which
    // close_fd passes over.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0 ||
        (stop_event = ::eventfd(0, EFD_CLOEXEC)) < 0) {
        error = errno;
    }
    if (!error) {
        error = posix_spawn_file_actions_init(&actions);
        actions_ready = error == 0;
    }
    if (!error) {
        error = posix_spawnattr_init(&attributes);
        attributes_ready = error == 0;
    }
    if (!error) {
        // Standard error goes to the output pipe too.
        error = posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        if (!error)
            error = posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        if (!error)
            error = posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
        // Nothing else of ours: whatever a library opened without close-on-exec
        // (sockets among them) stays here.
        if (!error)
            error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        if (!error && !working_folder.empty())
            error = posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
        // Its own session, as a program with a console of its own.
        if (!error)
            error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    pid_t pid = -1;
    if (!error) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        // These functions return the error number and do not report it through errno. A name
        // without a slash is searched for in PATH; a relative path with one is resolved after the
        // change to the working folder.
        error =
            program.find('/') == std::string::npos
                ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    }
    if (actions_ready)
        posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready)
        posix_spawnattr_destroy(&attributes);

    // The child's ends are not kept here.
    close_fd(out_pipe[1]);
    close_fd(in_pipe[0]);

    if (!error) {
        // From here the members own the descriptors. handle_lock_ stays held until this method
        // returns, so a watch that ends at once waits in close_handles and cannot clear
        // redirect_thread_id_ before it is set below.
        stdout_read_ = out_pipe[0];
        stdin_write_ = in_pipe[1];
        stop_event_ = stop_event;
        process_ = pid;
        launched_ = static_cast<std::uint32_t>(pid);
        process_fd_ = open_pidfd(pid);
        {
            std::lock_guard<std::mutex> ended(ended_mutex_);
            thread_ended_ = false;
        }
        try {
            redirect_thread_ = std::thread(&ProcessLauncher::redirect, this);
            redirect_thread_id_ = redirect_thread_.get_id();
            return true;
        } catch (const std::system_error &e) {
            error = e.code().value() ? e.code().value() : EAGAIN;
            std::lock_guard<std::mutex> ended(ended_mutex_);
            thread_ended_ = true;
        }
        // The members hold these descriptors now, so the local copies are dropped to keep the
        // cleanup below from closing the same numbers twice.
        out_pipe[0] = in_pipe[1] = stop_event = -1;
    }

    char text[41];
    std::snprintf(text, sizeof text, "Redirect console error: %x\r\n",
                  static_cast<unsigned>(error));
    report_error(text);
    close_fd(out_pipe[0]);
    close_fd(in_pipe[1]);
    close_fd(stop_event);
    close_handles();
    close_fd(stop_event_);
    // Set last, since the callback and the closing calls may overwrite errno.
    errno = error;
    return false;
}

void ProcessLauncher::close_handles()
{
    std::lock_guard<std::recursive_mutex> handles(handle_lock_);
    close_fd(process_fd_);
    close_fd(stdin_write_);
    close_fd(stdout_read_);
    process_ = -1;
    redirect_thread_id_ = std::thread::id();
}

void ProcessLauncher::redirect()
{
    if (client_)
        client_->OnStarted(this);

    // -1: the watch ends because of a read error; otherwise it ends when the child
    // ends or the stop event is set. Output is passed on as it comes.
    bool child_ended = false;
    bool output_open = true;
    bool stopped = false;
    bool failed = false;
    char buffer[256];

    // With block set it makes a single read and returns, so the loop looks at the stop event
    // between two pieces of output. Without it, it reads what is ready and leaves when the pipe is
    // empty; waiting for the end of file could hang if a grandchild still holds the writing end.
    const auto drain = [&](bool block) {
        while (output_open) {
            if (!block) {
                pollfd p{stdout_read_, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0)
                    return;
            }
            // One byte less than the buffer, for the terminating zero added below.
            const ssize_t n = ::read(stdout_read_, buffer, 255);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0) {
                output_open = false;
                return;
            }
            if (n < 0) {
                report_error("Read stdout pipe error\r\n");
                failed = true;
                output_open = false;
                return;
            }
            buffer[n] = '\0';
            if (client_)
                client_->OnOutput(this, buffer);
            if (block)
                return;
        }
    };

    int status = 0;
    while (!child_ended && !stopped && !failed) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {stop_event_, POLLIN, 0};
        // 99 marks a descriptor that is not polled; real slots are 0 to 2. Once the output has
        // ended its slot is left out, because a closed pipe would make poll return at once every
        // time.
        const nfds_t process_slot = process_fd_ >= 0 ? count : 99;
        if (process_fd_ >= 0)
            fds[count++] = {process_fd_, POLLIN, 0};
        const nfds_t output_slot = output_open ? count : 99;
        if (output_open)
            fds[count++] = {stdout_read_, POLLIN, 0};
        // Without a pidfd the child's end is checked now and then.
        const int timeout = process_fd_ >= 0 ? -1 : 50;
        const int n = ::poll(fds, count, timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && fds[0].revents)
            stopped = true;
        if (!stopped && output_slot != 99 && fds[output_slot].revents)
            drain(true);
        // With a pidfd the event only announces the end, and the child is reaped after the loop.
        // Without one, waitpid reaps it right here and fills status, which is why the later
        // waitpid is tied to process_fd_.
        if (process_slot != 99 ? (n > 0 && fds[process_slot].revents)
                               : ::waitpid(process_, &status, WNOHANG) == process_) {
            child_ended = true;
            drain(false);
        }
    }

    std::uint32_t exit_code = 0;
    if (child_ended) {
        if (process_fd_ >= 0 && ::waitpid(process_, &status, 0) != process_)
            status = 0;
        // An exit with 3 gives 3, and death by signal 9 gives 128 + 9 = 137, as shells report it.
        // When the watch ends by a stop or an error, the code stays 0.
        if (WIFEXITED(status))
            exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }

    // Comes after the last waitpid, as it clears process_ and closes the pidfd.
    close_handles();
    {
        std::lock_guard<std::mutex> ended(ended_mutex_);
        thread_ended_ = true;
    }
    ended_.notify_all();
    // Must remain the last step, as the client may destroy this object in the callback. A stop
    // that waits has already been woken, but its join still lasts until the callback returns.
    if (client_)
        client_->OnEnded(this, exit_code);
}
