// A tunnel manager of the test's own, spoken to over the real protocol: it
// advises at its interface level, answers the probe, records every other call
// and answers it through a handler the test sets.
#pragma once

#include "tunnelmgr/test_host_process.h"

#include <tunnelmgr/channel.h>
#include <tunnelmgr/protocol.h>
#include <tunnelmgr/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tunnelmgr_test {

using namespace tunnelmgr;

inline std::uint16_t number(method which)
{
    return static_cast<std::uint16_t>(which);
}

// A tunnel manager of the test's own in a folder of its own. It advises at its
// interface level, answers the probe, records every other call and answers it
// through handler. A connection handed to raw instead is the test's to break.
class scripted_server
{
public:
    std::atomic<int> level{3};
    std::function<channel::answer(std::uint16_t, const values &)> handler;
    std::function<void(int fd)> raw;

    explicit scripted_server(std::string folder = make_folder("tunnelmgr"))
        : folder_(std::move(folder))
    {
    }
    ~scripted_server() { stop(); }

    // Listens with the credentials of uid (this process's own by default).
    bool start(uid_t uid = geteuid())
    {
        std::string error;
        listener_ = listen_socket(folder_, error);
        if (listener_ < 0)
            return false;
        if (uid != geteuid()) {
            // The kernel takes the listener's credentials at listen().
            const int fd = listener_;
            std::thread([fd, uid] {
                if (syscall(SYS_setresuid, -1, uid, -1) == 0) {
                    listen(fd, 16);
                    syscall(SYS_setresuid, -1, 0, -1);
                }
            }).join();
        }
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }

    // Takes no more connections; nothing listens at the socket any more.
    void stop_listening()
    {
        if (listener_ >= 0)
            ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }

    void stop()
    {
        stop_listening();
        std::vector<std::shared_ptr<channel>> links;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            links.swap(links_);
        }
        for (const auto &link : links)
            link->shutdown_and_wait();
    }

    // Ends every connection, as a server that dies would.
    void drop_connections()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto &link : links_)
            link->shutdown();
    }

    std::shared_ptr<channel> latest()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return links_.empty() ? nullptr : links_.back();
    }
    int accepted()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return accepted_;
    }
    // The calls of method received so far, their arguments in order.
    std::vector<values> calls(method which)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<values> out;
        for (const auto &call : calls_)
            if (call.first == number(which))
                out.push_back(call.second);
        return out;
    }
    const std::string &folder() const { return folder_; }

private:
    void accept_loop()
    {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::function<void(int)> take_raw;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                ++accepted_;
                take_raw.swap(raw);
            }
            if (take_raw) {
                take_raw(fd);
                close(fd);
                continue;
            }
            channel::options settings;
            settings.name = "scripted tunnel manager";
            settings.accepts = is_server_method;
            settings.on_call = [this](std::uint16_t which, const values &arguments) {
                return answer(which, arguments);
            };
            const auto link = channel::start(fd, std::move(settings));
            std::lock_guard<std::mutex> hold(mutex_);
            links_.push_back(link);
        }
    }

    channel::answer answer(std::uint16_t which, const values &arguments)
    {
        if (which == number(method::advise))
            return channel::answer::ok({value::of(41), value::of(level.load())});
        if (which == number(method::verify_status))
            return channel::answer::ok();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            calls_.emplace_back(which, arguments);
        }
        return handler ? handler(which, arguments) : channel::answer::ok();
    }

    const std::string folder_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    int accepted_ = 0;
    std::vector<std::shared_ptr<channel>> links_;
    std::vector<std::pair<std::uint16_t, values>> calls_;
};

} // namespace tunnelmgr_test
