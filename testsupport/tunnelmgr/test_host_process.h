// The test host (test_host.cpp) as a child of the test: started in a runtime and
// a data folder of the test's own, its lines collected as they come, killed
// and started again at will.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace tunnelmgr_test {

// A fresh folder of mode 0755 under the test's temporary folder.
inline std::string make_folder(const std::string &name)
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
    if (!mkdtemp(pattern.data()))
        return std::string();
    chmod(pattern.c_str(), 0755);
    return pattern;
}

class test_host
{
public:
    // The host program and tetherkit come from the build (TUNNELMGR_TEST_HOST and
    // TETHERKIT_LIBRARY); run_folder and data_folder become $VANTOR_RUNDIR and
    // $VANTOR_PROGRAMDATA of the host.
    test_host(std::string run_folder, std::string data_folder, std::string address)
        : run_folder_(std::move(run_folder)), data_folder_(std::move(data_folder)),
          address_(std::move(address))
    {
    }
    ~test_host() { kill(); }
    test_host(const test_host &) = delete;
    test_host &operator=(const test_host &) = delete;

    // Starts the host and waits until it says "ready".
    bool start()
    {
        kill();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            lines_.clear();
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> environment = {"VANTOR_RUNDIR=" + run_folder_,
                                                "VANTOR_PROGRAMDATA=" + data_folder_};
        for (char **entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (text.rfind("VANTOR_RUNDIR=", 0) != 0 && text.rfind("VANTOR_PROGRAMDATA=", 0) != 0)
                environment.push_back(text);
        }
        std::vector<char *> env;
        for (auto &text : environment)
            env.push_back(text.data());
        env.push_back(nullptr);
        std::string program = TUNNELMGR_TEST_HOST, library = TETHERKIT_LIBRARY;
        char *args[] = {program.data(), library.data(), address_.data(), nullptr};
        const int spawned =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, args, env.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (spawned != 0) {
            pid_ = -1;
            close(in[1]);
            close(out[0]);
            return false;
        }
        input_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
        return wait_for_line("ready");
    }

    // Kills the host (no chance to clean up) and waits for it.
    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
        if (reader_.joinable())
            reader_.join();
    }

    void send(const std::string &line)
    {
        const std::string text = line + "\n";
        (void)!write(input_, text.data(), text.size());
    }

    bool wait_for_line(const std::string &line,
                       std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, limit, [&] {
            for (const auto &seen : lines_)
                if (seen == line)
                    return true;
            return false;
        });
    }

    // The lines that begin with prefix, in order.
    std::vector<std::string> lines(const std::string &prefix = std::string())
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::string> out;
        for (const auto &line : lines_)
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }

    // The value after "<key> " in the first such line; empty when none came.
    std::string value_of(const std::string &key)
    {
        for (const auto &line : lines(key + " "))
            return line.substr(key.size() + 1);
        return std::string();
    }

    pid_t pid() const { return pid_; }
    const std::string &run_folder() const { return run_folder_; }
    const std::string &data_folder() const { return data_folder_; }
    std::string tetherkit_folder() const
    {
        return data_folder_ + "/Zelwerk/Tunnel Manager/tetherkit";
    }
    std::string trusted_folder(uid_t uid) const
    {
        return tetherkit_folder() + "/users/" + std::to_string(uid) + "/trusted";
    }

private:
    void read_lines(int fd)
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> hold(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
        close(fd);
    }

    const std::string run_folder_;
    const std::string data_folder_;
    std::string address_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

} // namespace tunnelmgr_test
