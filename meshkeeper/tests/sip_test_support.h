// Small helpers of the SIP tests: a free loopback port, the tests' wait on a
// condition and a log of call events.
#pragma once

#include "base/Wait.h"
#include "sip/sip_stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// A TCP port on loopback that nothing listens on just now.
inline std::uint16_t unused_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The outcomes of registrations, gathered from the stack thread.
struct event_queue
{
    std::mutex lock;
    std::vector<zel::sip::registration_event> events;
    std::condition_variable changed;

    std::function<void(const zel::sip::registration_event &)> sink()
    {
        return [this](const zel::sip::registration_event &event) {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(event);
            changed.notify_all();
        };
    }

    // Waits for the n-th event (from 1), generously.
    bool wait_for(std::size_t n, zel::sip::registration_event &out)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(60), [&] { return events.size() >= n; }))
            return false;
        out = events[n - 1];
        return true;
    }
};

// Events of calls, gathered from the stack thread.
struct call_log
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, zel::sip::call_event>> events;

    void add(int call, const zel::sip::call_event &event)
    {
        std::lock_guard<std::mutex> hold(lock);
        events.emplace_back(call, event);
        changed.notify_all();
    }
    // The first event of that kind for the call, waited for.
    bool wait_for(int call, zel::sip::call_event::kind what, zel::sip::call_event &out)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(60), [&] {
            for (const auto &entry : events)
                if (entry.first == call && entry.second.what == what) {
                    out = entry.second;
                    return true;
                }
            return false;
        });
    }
};
