/*
 * Runs a two-way call protocol over one stream socket. A single I/O thread polls the socket and an
 * eventfd, cuts the input into frames, hands replies to waiting callers and gives each accepted
 * call a thread. Senders append whole frames to out_ and wake the I/O thread, which alone writes
 * to the socket. mutex_ guards the open flag, the output queue, the waiting calls and the call
 * threads; changed_ announces replies, the channel's end and finished work. end() takes mutex_
 * itself, so it must be called without it, and the callbacks also run with it released.
 */
#include "tunnelmgr/channel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace tunnelmgr {

namespace {

// Size of one read. The largest frame, 1048580 bytes with its length field, therefore takes at
// least 17 reads and gathers in in_.
constexpr std::size_t read_chunk = 64 * 1024;

} // namespace

std::shared_ptr<channel> channel::start(int fd, options settings)
{
    std::shared_ptr<channel> inner(new channel(fd, std::move(settings)));
    // Set before the I/O thread starts, since dispatch locks inner_ to keep the channel alive for
    // each call thread.
    inner->inner_ = inner;
    try {
        inner->io_thread_ = std::thread([inner] { inner->run_io(); });
    } catch (const std::system_error &error) {
        // Without its I/O thread the channel is ended from the start: is_open()
        // says so and nothing waits for the thread.
        inner->end(std::string("cannot start the I/O thread: ") + error.what());
        std::lock_guard<std::mutex> hold(inner->mutex_);
        inner->io_stopped_ = true;
        inner->changed_.notify_all();
    }
    // The owners' count: when it runs out the channel ends and no handler runs
    // any more; the threads let go of the inner object as they return.
    channel *raw = inner.get();
    // This pointer has a count separate from that of inner, and its deleter holds inner. The last
    // owner's release thus runs shutdown_and_wait, while the destructor waits until the threads
    // have dropped inner too.
    return std::shared_ptr<channel>(raw, [inner](channel *) mutable {
        inner->shutdown_and_wait();
        inner.reset();
    });
}

channel::channel(int fd, options settings)
    : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), settings_(std::move(settings))
{
    const int flags = fcntl(fd_, F_GETFL);
    // read_available and write_queued loop until EAGAIN, so on a blocking socket they would stall
    // the I/O thread.
    if (flags >= 0)
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    socklen_t length = sizeof peer_;
    // Without credentials the ids become -1, because the zeros peer_ starts with would read as
    // root.
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer_, &length) != 0)
        peer_ = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    if (wake_fd_ < 0) {
        log("cannot make a wake-up descriptor: " + std::string(std::strerror(errno)));
        // No other thread exists yet, so no lock is needed. run_io leaves its loop at the first
        // check and still runs on_closed.
        open_ = false;
    }
}

channel::~channel()
{
    end(std::string());
    if (io_thread_.joinable()) {
        // A thread cannot join itself, which would happen when the I/O thread drops the last count
        // of the inner object.
        if (io_thread_.get_id() == std::this_thread::get_id())
            io_thread_.detach();
        else
            io_thread_.join();
    }
    std::list<call_thread> threads;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        threads.swap(call_threads_);
    }
    // The thread that let go of the inner object last runs this destructor
    // itself and is left to return on its own; every other one has returned.
    for (auto &entry : threads) {
        if (!entry.thread.joinable())
            continue;
        if (entry.thread.get_id() == std::this_thread::get_id())
            entry.thread.detach();
        else
            entry.thread.join();
    }
    // end() only shuts the socket down. Closing waits until here so that the descriptor number
    // cannot be reused while a thread still works with it.
    close(fd_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

bool channel::is_open() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return open_;
}

void channel::log(const std::string &text) const
{
    if (settings_.log)
        settings_.log(settings_.name + ": " + text);
}

void channel::wake()
{
    const std::uint64_t one = 1;
    // An eventfd adds up its writes, so several wakes before the next poll merge into one. A write
    // refused because the counter is full does no harm, as the descriptor is readable already.
    if (wake_fd_ >= 0)
        (void)!write(wake_fd_, &one, sizeof one);
}

void channel::end(const std::string &reason)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Only the first call takes effect, so its reason is the one logged and later calls, such
        // as the destructor's, do nothing.
        if (!open_)
            return;
        open_ = false;
        // Each caller shares its pending_call, so the outcome set here survives the clearing of
        // the map.
        for (auto &entry : pending_) {
            entry.second->done = true;
            entry.second->outcome = result{rpc_e_disconnected, {}};
        }
        pending_.clear();
        changed_.notify_all();
    }
    // Logged after the lock is released, since the callback may use the channel and mutex_ is not
    // recursive.
    if (!reason.empty())
        log(reason);
    ::shutdown(fd_, SHUT_RDWR);
    wake();
}

void channel::shutdown()
{
    end(std::string());
}

void channel::shutdown_and_wait()
{
    end(std::string());
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // A handler that lets go of its own channel must not wait for itself. With three calls
        // running, its own among them, the wait ends when calls_running_ falls to 1; a thread from
        // outside waits for 0.
        bool own_call = false;
        for (const auto &entry : call_threads_)
            own_call = own_call || entry.thread.get_id() == std::this_thread::get_id();
        const unsigned own = own_call ? 1 : 0;
        // The I/O thread stops right after whatever callback of it is running.
        const bool on_io_thread = io_thread_.get_id() == std::this_thread::get_id();
        changed_.wait(hold, [&] { return calls_running_ <= own && (io_stopped_ || on_io_thread); });
    }
}

void channel::run_io()
{
    for (;;) {
        bool want_write;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!open_)
                break;
            // POLLOUT is asked for only with bytes waiting; an idle socket is usually writable,
            // and poll would return at once over and over.
            want_write = out_offset_ < out_.size();
        }
        pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                         {wake_fd_, POLLIN, 0}};
        // There is no timeout, so new output or a change of open_ must be followed by wake() to be
        // noticed.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            end("poll failed: " + std::string(std::strerror(errno)));
            break;
        }
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter to zero; otherwise the next poll would return
            // immediately.
            std::uint64_t count;
            (void)!read(wake_fd_, &count, sizeof count);
        }
        // Hang-ups and errors go through the read path too, so bytes that arrived before them are
        // still handled and recv then reports the cause.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_available())
            break;
        if ((fds[0].revents & POLLOUT) && !write_queued())
            break;
    }
    end(std::string());
    if (settings_.on_closed)
        settings_.on_closed();
    std::lock_guard<std::mutex> hold(mutex_);
    // Set after on_closed has returned, so shutdown_and_wait on another thread cannot return while
    // that callback runs.
    io_stopped_ = true;
    changed_.notify_all();
}

bool channel::read_available()
{
    for (;;) {
        char buffer[read_chunk];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            end("read failed: " + std::string(std::strerror(errno)));
            return false;
        }
        if (got == 0) {
            // Bytes left in in_ mean a frame was cut short. With none left it is an orderly close,
            // and the empty reason logs nothing.
            end(in_.empty() ? std::string() : "the connection ended inside a frame");
            return false;
        }
        in_.append(buffer, static_cast<std::size_t>(got));
        std::size_t offset = 0;
        for (;;) {
            message incoming;
            std::size_t consumed = 0;
            std::string error;
            const parse_result parsed =
                parse_frame(in_.data() + offset, in_.size() - offset, incoming, consumed, error);
            if (parsed == parse_result::incomplete)
                break;
            if (parsed == parse_result::error) {
                end("malformed frame: " + error);
                return false;
            }
            offset += consumed;
            if (!handle(incoming))
                return false;
        }
        // Erases once per read, not once per frame. With frames of 20 and 30 bytes and 7 bytes of
        // a third, offset goes 0, 20, 50, and those 7 bytes stay for the next read.
        in_.erase(0, offset);
    }
}

bool channel::write_queued()
{
    int error = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        while (out_offset_ < out_.size()) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could
            // kill the process.
            const ssize_t sent =
                send(fd_, out_.data() + out_offset_, out_.size() - out_offset_, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return true;
                // Kept until the lock is released, because end() locks mutex_ and other calls may
                // change errno.
                error = errno;
                break;
            }
            // A send may take only part: of 100 bytes with 60 taken, the other 40 wait for the
            // next POLLOUT.
            out_offset_ += static_cast<std::size_t>(sent);
        }
        if (error == 0) {
            out_.clear();
            out_offset_ = 0;
            return true;
        }
    }
    end("write failed: " + std::string(std::strerror(error)));
    return false;
}

bool channel::handle(message &incoming)
{
    if (incoming.type == message::kind::reply) {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto found = pending_.find(incoming.id);
        if (found != pending_.end()) {
            found->second->done = true;
            found->second->outcome = result{incoming.status, std::move(incoming.body)};
            pending_.erase(found);
            changed_.notify_all();
            return true;
        }
        // A reply to a call that stopped waiting is dropped; one to a call that
        // was never made breaks the protocol.
        if (incoming.id != 0 && incoming.id < next_id_)
            return true;
    } else if (settings_.accepts && settings_.accepts(incoming.method)) {
        dispatch(incoming);
        return true;
    }
    end(incoming.type == message::kind::reply
            ? "a reply to a call never made"
            : "a call of an unknown method " + std::to_string(incoming.method));
    return false;
}

void channel::dispatch(message &incoming)
{
    const std::shared_ptr<channel> self = inner_.lock();
    if (!self)
        return; // the channel is going away
    std::list<call_thread> finished;
    bool refused = false;
    std::string no_thread;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto entry = call_threads_.begin(); entry != call_threads_.end();) {
            // Taken before the splice, after which entry belongs to the finished list and no
            // longer leads on through call_threads_.
            const auto next = std::next(entry);
            if (entry->finished)
                finished.splice(finished.end(), call_threads_, entry);
            entry = next;
        }
        // A call read after the channel ended (the rest of a read, say) runs
        // no handler.
        refused = open_ && calls_running_ >= settings_.max_calls_in_flight;
        if (open_ && !refused) {
            // Counted under the same lock as the open_ check, so shutdown_and_wait, which ends the
            // channel first, cannot miss a call that is just starting.
            ++calls_running_;
            call_threads_.emplace_back();
            // List iterators stay valid while other entries come and go, so run_call can keep this
            // one until it finishes.
            const auto entry = std::prev(call_threads_.end());
            // The thread takes the mutex before it touches its entry, so it
            // waits until the entry holds it.
            try {
                entry->thread =
                    std::thread([self, entry, id = incoming.id, method = incoming.method,
                                 arguments = std::move(incoming.body)] {
                        self->run_call(entry, id, method, arguments);
                    });
            } catch (const std::system_error &error) {
                call_threads_.erase(entry);
                --calls_running_;
                no_thread = error.what();
            }
        }
    }
    // Joined without the mutex. These threads marked themselves finished as their last locked
    // step, so each join is short.
    for (auto &entry : finished)
        entry.thread.join();
    // With the default limit of 32, a 33rd call at the same time ends the channel instead of
    // waiting its turn.
    if (refused)
        end("more than " + std::to_string(settings_.max_calls_in_flight) + " calls in flight");
    if (!no_thread.empty())
        end("cannot start a thread for a call: " + no_thread);
}

void channel::run_call(std::list<call_thread>::iterator entry, std::uint32_t id,
                       std::uint16_t method, const values &arguments)
{
    // Without an on_call handler the peer still gets an e_fail reply, so its caller is not left
    // waiting.
    answer outcome = answer::failure();
    if (settings_.on_call)
        outcome = settings_.on_call(method, arguments);
    if (outcome.violation) {
        end(std::string("a malformed call of ") + method_name(method));
    } else {
        message reply;
        reply.type = message::kind::reply;
        reply.id = id;
        reply.status = outcome.status;
        reply.body = std::move(outcome.outputs);
        // enqueue is false only when the reply cannot be encoded. A bare e_fail goes out in its
        // place so that the peer's call still completes.
        if (!enqueue(reply) && is_open()) {
            log(std::string("the answer to ") + method_name(method) + " does not fit in a frame");
            reply.status = e_fail;
            reply.body.clear();
            enqueue(reply);
        }
    }
    // Must stay the last step: once the count drops, shutdown_and_wait may return and what the
    // callbacks use may be gone.
    std::lock_guard<std::mutex> finish(mutex_);
    entry->finished = true;
    --calls_running_;
    changed_.notify_all();
}

bool channel::enqueue(const message &out)
{
    std::string frame;
    if (!encode_frame(out, frame))
        return false;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Counts as success, since a smaller reply would not get through either.
        if (!open_)
            return true;
        // Sent bytes stay at the front of out_ until the queue drains, so they are subtracted.
        // With 1000 bytes in out_, 400 of them sent, and a 100-byte frame, 700 is compared with
        // the limit.
        overflow = out_.size() - out_offset_ + frame.size() > settings_.max_queued_bytes;
        if (!overflow)
            out_ += frame;
    }
    if (overflow)
        end("the other end does not read what is sent");
    else
        wake();
    return true;
}

channel::result channel::call(std::uint16_t method, values arguments,
                              std::chrono::milliseconds deadline)
{
    message out;
    out.type = message::kind::call;
    out.method = method;
    out.body = std::move(arguments);
    auto waiting = std::make_shared<pending_call>();
    std::uint32_t id;
    std::string frame;
    bool overflow = false;
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!open_)
            return result{rpc_e_disconnected, {}};
        // The frame contains the id, so encoding has to follow this step under the lock.
        id = out.id = next_id_++;
        // After 4294967295 the next id is 1. Zero is never given out, and handle ends the channel
        // on a reply that names it.
        if (next_id_ == 0)
            next_id_ = 1;
        if (!encode_frame(out, frame)) {
            hold.unlock();
            log(std::string("the call of ") + method_name(method) + " does not fit in a frame");
            return result{e_fail, {}};
        }
        overflow = out_.size() - out_offset_ + frame.size() > settings_.max_queued_bytes;
        if (!overflow) {
            out_ += frame;
            // Registered under the same lock as the append, so the reply cannot arrive before its
            // entry exists.
            pending_[id] = waiting;
        }
    }
    if (overflow) {
        end("the other end does not read what is sent");
        return result{rpc_e_disconnected, {}};
    }
    wake();
    std::unique_lock<std::mutex> hold(mutex_);
    const auto ready = [&] { return waiting->done; };
    // Waits without a time limit, because adding milliseconds::max() to the current time in
    // wait_for would overflow.
    if (deadline == no_deadline) {
        changed_.wait(hold, ready);
    } else if (!changed_.wait_for(hold, deadline, ready)) {
        // With the entry gone, a late reply is recognised by its id as belonging to an earlier
        // call and is dropped.
        pending_.erase(id);
        return result{rpc_e_timeout, {}};
    }
    return std::move(waiting->outcome);
}

void channel::post(std::uint16_t method, values arguments)
{
    message out;
    out.type = message::kind::call;
    out.method = method;
    out.body = std::move(arguments);
    std::string frame;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!open_)
            return;
        // The id gets no entry in pending_, which is how handle comes to drop the reply.
        out.id = next_id_++;
        if (next_id_ == 0)
            next_id_ = 1;
        if (!encode_frame(out, frame))
            return;
        overflow = out_.size() - out_offset_ + frame.size() > settings_.max_queued_bytes;
        if (!overflow)
            out_ += frame;
    }
    if (overflow)
        end("the other end does not read what is sent");
    else
        wake();
}

} // namespace tunnelmgr
