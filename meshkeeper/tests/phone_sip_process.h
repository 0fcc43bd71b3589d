// phonesim with its SIP user agent as a child of a test, registered at the
// simulated cloud under its pin; its control requests over plain HTTP.
#pragma once

#include "Certificates.h"
#include "base/CloudSim.h"
#include "meshkeeper/cloud_environment.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

// Owns the child process and the read end of the pipe that carries its output; start fills in both
// and stop gives them up. The control requests depend on the address that a successful start
// leaves in control_.
class phone_process
{
public:
    ~phone_process() { stop(); }

    // Prepares the secret, starts the child and returns true only after its output shows both the
    // control port and the registration. When it fails after the spawn, the child is left for stop
    // or the destructor to end.
    bool start(const std::string &pin, const std::string &folder)
    {
        const std::string password_file = folder + "/" + pin + ".secret";
        certificate_file_ = folder + "/" + pin + ".pem";
        // The phone reads its secret from the file and the cloud gets the same one for this pin.
        // Both must be in place before the spawn, or the registration could be refused.
        if (!phonesim::writeTextFile(password_file, pin + "-secret\n", true) ||
            !cloud->sipScript("{\"phones\": {\"" + pin + "\": \"" + pin + "-secret\"}}"))
            return false;
        // PHONESIM_PROGRAM must be set, as a string cannot be built from a null pointer. The ports
        // given as 0 let the system pick free ones, so phones can run side by side; the HTTP port
        // is learned from the output.
        std::vector<std::string> args = {std::getenv("PHONESIM_PROGRAM"),
                                         "--port",
                                         "0",
                                         "--address",
                                         "127.0.0.1",
                                         "--http-port",
                                         "0",
                                         "--cert-out",
                                         certificate_file_,
                                         "--sip-registrar",
                                         "127.0.0.1:" + std::to_string(cloud->sipPort()),
                                         "--sip-pin",
                                         pin,
                                         "--sip-password-file",
                                         password_file,
                                         "--sip-ca",
                                         cloud->caFile()};
        // The pointers refer into the strings of args, which must therefore stay unchanged until
        // the spawn. The null pointer marks the end of the array.
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends close on exec, but the copy made as descriptor 1 does not, so the child
        // holds the pipe only as its standard output. With the parent's write end closed after the
        // spawn, reading reports the end once no writer is left.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_fd_ = out[0];
        if (spawned != 0) {
            // Keeps stop from signalling or waiting for a process that was never started.
            pid_ = -1;
            return false;
        }
        // Ready once it serves its control port and is registered.
        const std::regex http("phonesim http on port (\\d+)");
        // One deadline for the whole start: each poll gets only the time left, so steady output
        // cannot extend the 60 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::smatch found;
        // The matches point into output_, and appending may move its text. The search runs again
        // after each append and before the loop ends, so the port used below comes from valid
        // matches.
        while (!std::regex_search(output_, found, http) ||
               output_.find("phonesim sip registered as") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output_fd_, POLLIN, 0};
            char buffer[512];
            // No time left, a timeout and a poll error all count as failure, and so does the end
            // of the output below.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        control_ = "http://127.0.0.1:" + found[1].str() + "/phonesim/sip";
        return true;
    }
    void stop()
    {
        // The check makes a repeated stop harmless; kill with a pid of -1 would signal every
        // process it may reach. The wait is repeated when a signal interrupts it, so the child is
        // reaped.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        // Closed after the child has gone, since writing to a pipe without a reader would raise
        // SIGPIPE in it during its shutdown.
        if (output_fd_ >= 0)
            ::close(output_fd_);
        output_fd_ = -1;
    }

    bool control(const std::string &json) const
    {
        return cloud->request("POST", control_, json).status == 200;
    }
    // Asks the phone anew at each call, so the result is a snapshot. A body that is not JSON makes
    // read_json throw.
    boost::property_tree::ptree state() const
    {
        boost::property_tree::ptree tree;
        std::istringstream text(cloud->request("GET", control_).body);
        boost::property_tree::read_json(text, tree);
        return tree;
    }
    // The phone's calls, oldest first.
    std::vector<boost::property_tree::ptree> calls() const
    {
        std::vector<boost::property_tree::ptree> list;
        // The tree is kept in a variable because get_child returns a reference into it; looping
        // over state().get_child("calls") directly would read a destroyed temporary. A state
        // without "calls" throws.
        const auto all = state();
        for (const auto &call : all.get_child("calls"))
            list.push_back(call.second);
        return list;
    }
    // Empty when the state has no such entry, so a test can ask before the phone has an address.
    std::string address() const { return state().get("myipv6", ""); }
    std::string certificate() const
    {
        std::string text;
        phonesim::readTextFile(certificate_file_, text);
        return text;
    }

private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::string output_;
    std::string control_;
    std::string certificate_file_;
};
