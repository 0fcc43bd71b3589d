// A stand-in for the login manager on a private bus that plays the system bus:
// its sleep and session signals, the delay locks it hands out (each the write
// end of a pipe whose read end it keeps, so a test sees a lock go when every
// copy of it is closed), its longest wait for them, and the user's display
// session.
#pragma once

#include "base/Wait.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

class StandInLoginManager
{
public:
    static constexpr const char *kManager = "org.freedesktop.login1.Manager";

    // One Inhibit call: its four arguments and the read end of its lock.
    struct Lock
    {
        std::vector<std::string> arguments;
        int readEnd = -1;
    };

    // Serves on connection, whose loop it runs; displaySession is what the
    // user object names as the user's display session.
    StandInLoginManager(sdbus::IConnection &connection, std::string displaySession = "c1")
        : connection_(connection), displaySession_(std::move(displaySession))
    {
        connection.requestName("org.freedesktop.login1");
        manager_ = sdbus::createObject(connection, "/org/freedesktop/login1");
        manager_->registerSignal("PrepareForSleep").onInterface(kManager).withParameters<bool>();
        manager_->registerSignal("SessionRemoved")
            .onInterface(kManager)
            .withParameters<std::string, sdbus::ObjectPath>();
        manager_->registerMethod("Inhibit").onInterface(kManager).implementedAs(
            [this](const std::string &what, const std::string &who, const std::string &why,
                   const std::string &mode) {
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) != 0)
                    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "no pipe");
                std::lock_guard<std::mutex> hold(mutex_);
                locks_.push_back({{what, who, why, mode}, ends[0]});
                return sdbus::UnixFd(ends[1], sdbus::adopt_fd);
            });
        manager_->registerMethod("GetUser").onInterface(kManager).implementedAs(
            [](const std::uint32_t &uid) {
                return sdbus::ObjectPath("/org/freedesktop/login1/user/_" + std::to_string(uid));
            });
        manager_->registerProperty("InhibitDelayMaxUSec").onInterface(kManager).withGetter([this] {
            return delayUsec.load();
        });
        manager_->finishRegistration();
        user_ = sdbus::createObject(connection,
                                    "/org/freedesktop/login1/user/_" + std::to_string(::getuid()));
        user_->registerProperty("Display")
            .onInterface("org.freedesktop.login1.User")
            .withGetter([this] {
                return sdbus::Struct<std::string, sdbus::ObjectPath>(
                    displaySession_,
                    sdbus::ObjectPath("/org/freedesktop/login1/session/" + displaySession_));
            });
        user_->finishRegistration();
        connection.enterEventLoopAsync();
    }
    ~StandInLoginManager()
    {
        connection_.leaveEventLoop();
        for (const Lock &lock : locks())
            ::close(lock.readEnd);
    }

    void prepareForSleep(bool sleeping)
    {
        manager_->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(sleeping);
    }
    void sessionRemoved(const std::string &id)
    {
        manager_->emitSignal("SessionRemoved")
            .onInterface(kManager)
            .withArguments(id, sdbus::ObjectPath("/org/freedesktop/login1/session/" + id));
    }

    std::vector<Lock> locks()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return locks_;
    }
    // Waits until the index-th lock was handed out.
    bool lockTaken(std::size_t index)
    {
        return testsupport::waitUntil([&] { return locks().size() > index; });
    }
    // Whether every copy of the index-th lock is closed.
    bool released(std::size_t index)
    {
        const auto all = locks();
        if (index >= all.size())
            return false;
        pollfd entry{all[index].readEnd, POLLIN, 0};
        if (::poll(&entry, 1, 0) != 1)
            return false;
        char byte;
        return ::read(all[index].readEnd, &byte, 1) == 0;
    }
    bool waitReleased(std::size_t index)
    {
        return testsupport::waitUntil([&] { return released(index); });
    }

    // The longest wait for a delay lock that the login manager tells.
    std::atomic<std::uint64_t> delayUsec{5'000'000};

private:
    sdbus::IConnection &connection_;
    const std::string displaySession_;
    std::unique_ptr<sdbus::IObject> manager_;
    std::unique_ptr<sdbus::IObject> user_;
    std::mutex mutex_;
    std::vector<Lock> locks_;
};
