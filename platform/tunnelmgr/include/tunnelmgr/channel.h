// One connection of the tunnel manager's protocol, from either end: calls go
// out and come in at the same time, and calls nest.
//
// Threads: one I/O thread per channel reads and writes the socket and never
// runs anything else, so a reply can always get through. Each incoming call
// runs on a thread of its own (at most max_calls_in_flight at once) and may
// make calls of its own on the same channel before it answers. A caller waits
// for its reply, the channel's end or its deadline, whichever comes first.
//
// A malformed frame (over the size limit, truncated, of an unknown method, or
// values a handler cannot read) ends the channel. When the channel ends every
// waiting call fails at once with rpc_e_disconnected.
//
// Lifetimes: when the last of the owners' references goes, the channel ends
// and that release waits until no handler runs any more (except the one
// releasing, when a handler lets go of its own channel), so whatever the
// callbacks use may go right after it. The I/O and call threads hold the
// channel's inner object on their own until they return.
#pragma once

#include "tunnelmgr/protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace tunnelmgr {

class channel
{
public:
    // What a handler answers: a status and outputs, or that the call broke the
    // protocol (the channel then ends without answering).
    struct answer
    {
        std::int32_t status = e_fail;
        values outputs;
        bool violation = false;

        static answer ok(values outputs = {}) { return {s_ok, std::move(outputs), false}; }
        static answer failure(std::int32_t status = e_fail) { return {status, {}, false}; }
        static answer malformed() { return {e_fail, {}, true}; }
    };

    struct options
    {
        std::string name; // for log lines
        // The methods this end answers; any other ends the channel.
        std::function<bool(std::uint16_t)> accepts;
        // Runs an incoming call, on a call thread of the channel.
        std::function<answer(std::uint16_t method, const values &arguments)> on_call;
        // Runs once on the I/O thread when the channel has ended, after the
        // waiting calls have failed.
        std::function<void()> on_closed;
        std::function<void(const std::string &)> log;
        unsigned max_calls_in_flight = 32;
        // Replies and calls waiting to be written; a peer that lets more pile
        // up ends the channel.
        std::size_t max_queued_bytes = 8 * max_frame_bytes;
    };

    struct result
    {
        std::int32_t status = rpc_e_disconnected;
        values outputs;
    };

    static constexpr std::chrono::milliseconds no_deadline = std::chrono::milliseconds::max();

    // Takes the connected socket and starts the I/O thread. Releasing the last
    // copy of what it returns ends the channel and waits as shutdown_and_wait().
    static std::shared_ptr<channel> start(int fd, options settings);

    // Runs once the owners, the I/O thread and every call thread have let go:
    // joins the threads (or leaves the one running it) and closes the socket.
    ~channel();
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;

    // Calls and waits: the reply's status and outputs, rpc_e_disconnected when
    // the channel ends first, rpc_e_timeout after the deadline, e_fail when the
    // call does not fit in a frame.
    result call(std::uint16_t method, values arguments,
                std::chrono::milliseconds deadline = no_deadline);
    // Calls without waiting; the reply is dropped.
    void post(std::uint16_t method, values arguments);

    // Ends the channel without waiting: waiting calls fail at once.
    void shutdown();
    // Ends the channel and waits until its I/O thread has stopped and no call
    // thread runs any more, except the caller's own (and, from the I/O thread,
    // without waiting for that one).
    void shutdown_and_wait();
    bool is_open() const;

    // The other end's credentials, taken when the channel started.
    const ucred &peer() const { return peer_; }
    const std::string &name() const { return settings_.name; }

private:
    struct pending_call
    {
        bool done = false;
        result outcome;
    };
    struct call_thread
    {
        std::thread thread;
        bool finished = false;
    };

    channel(int fd, options settings);
    void run_io();
    bool read_available();
    bool write_queued();
    bool handle(message &incoming);
    void dispatch(message &incoming);
    void run_call(std::list<call_thread>::iterator entry, std::uint32_t id, std::uint16_t method,
                  const values &arguments);
    bool enqueue(const message &out);
    void end(const std::string &reason);
    void wake();
    void log(const std::string &text) const;

    // The inner object that the threads hold; the owners hold another count.
    std::weak_ptr<channel> inner_;
    const int fd_;
    const int wake_fd_;
    const options settings_;
    ucred peer_{};
    std::thread io_thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool io_stopped_ = false;
    std::uint32_t next_id_ = 1;
    std::map<std::uint32_t, std::shared_ptr<pending_call>> pending_;
    std::string out_;            // bytes waiting to be written
    std::size_t out_offset_ = 0; // of out_, already written
    std::list<call_thread> call_threads_;
    unsigned calls_running_ = 0;

    std::string in_; // bytes read, not yet a whole frame
};

} // namespace tunnelmgr
