/*
 * Probes candidate addresses over TCP, one session per address, all on the discovery's single
 * worker. A session loops by itself: start_connect arms a connect and a deadline, handle_connect
 * records the outcome and sets a timer, and the timer calls start_connect again. Sessions need no
 * lock for their own fields because their handlers share that worker; sessions_lock_ guards only
 * the list and stopped_, which callers reach from other threads. The handlers hold a plain this,
 * so the worker has to be stopped before a session is destroyed.
 */
#include "peer_manager/endpoint_discovery.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace du = zel::devedaz_utility;

namespace {

// The scope id goes along with the bytes because a link-local address does not say by itself which
// interface to use.
boost::asio::ip::tcp::endpoint probe_endpoint(const du::ipv6_address &where)
{
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), where.bytes, bytes.size());
    return {boost::asio::ip::address_v6(bytes, where.scope_id), 80};
}

} // namespace

constexpr std::chrono::seconds discovery_session::connect_timeout;

discovery_session::discovery_session(boost::asio::io_context &io_service, const std::string &name,
                                     const address &where)
    : log_(logging::make_logger("discovery_session::" + name +
                                "::" + du::ipv6_address_to_string(where))),
      address_(where), socket_(io_service), timer_(io_service), deadline_(io_service)
{
}

discovery_session::~discovery_session()
{
    close();
}

std::uint32_t discovery_session::next_delay(std::uint32_t attempt, bool connected)
{
    // Integer division makes the steps of three: attempt 7 after a successful connect gives 15 *
    // (2 + 1) + 10 = 55. The sum is 64-bit so that very large attempt counts do not wrap before
    // the cap, which is first reached at attempt 141.
    const std::uint64_t delay = 15ull * (attempt / 3 + 1) + (connected ? 10 : 0);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, 720));
}

void discovery_session::start_connect()
{
    boost::system::error_code ignored;
    if (socket_.is_open())
        socket_.close(ignored);
    timed_out_ = false;
    // async_connect opens a closed socket itself, so no separate open is needed after the close
    // above.
    socket_.async_connect(probe_endpoint(address_), [this](const boost::system::error_code &error) {
        handle_connect(error);
    });
    deadline_.expires_after(connect_timeout);
    deadline_.async_wait([this](const boost::system::error_code &error) {
        // An error here means that handle_connect cancelled the deadline. A deadline that had
        // already expired when it was cancelled still arrives without an error, and then the
        // closed socket shows that the attempt is over.
        if (error || !socket_.is_open())
            return;
        timed_out_ = true;
        boost::system::error_code ignore;
        socket_.close(ignore);
    });
    // Logged once the deadline is armed, so that a reader of the log who then
    // moves the clock moves it past this deadline.
    MK_LOG(log_, logging::trace) << "discovery_session-start_connect";
}

void discovery_session::handle_connect(boost::system::error_code error)
{
    deadline_.cancel();
    // Attempts count from 1, so a counter that wraps to 0 moves on to 1.
    if (++attempt_ == 0)
        attempt_ = 1;
    // The deadline ends a connect by closing the socket, which would otherwise be reported as an
    // aborted operation; the flag turns that into a time-out.
    if (timed_out_)
        error = boost::asio::error::timed_out;
    if (error) {
        MK_LOG(log_, logging::debug) << "discovery_session-handle_connect. Error:" << error.value()
                                     << " STR: " << error.message();
    } else {
        MK_LOG(log_, logging::info) << "discovery_session-handle_connect connected.";
        if (!socket_.is_open())
            MK_LOG(log_, logging::warning)
                << "discovery_session-handle_connect connected signaled but socket not open.";
        else
            connected_ = true;
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    // connected_ is not reset by later failures, so a connect at attempt 1 still adds its 10
    // seconds after a failed attempt 3: 30 + 10 = 40.
    const std::uint32_t delay = next_delay(attempt_, connected_);
    timer_.expires_after(std::chrono::seconds(delay));
    timer_.async_wait([this](const boost::system::error_code &) { start_connect(); });
    MK_LOG(log_, logging::info) << "discovery_session Attempt: " << attempt_
                                << " Next attempt secs: " << delay;
}

void discovery_session::close()
{
    boost::system::error_code error;
    socket_.close(error);
    if (error)
        MK_LOG(log_, logging::warning) << "Error closing socket";
}

tunnel_endpoint_discovery::tunnel_endpoint_discovery(const std::string &name)
    : log_(logging::make_logger("endpoint_discovery::" + name)), name_(name), executor_(1)
{
    MK_LOG(log_, logging::info) << "discovery_session- Created";
}

tunnel_endpoint_discovery::~tunnel_endpoint_discovery()
{
    // Members are destroyed in reverse order, sessions_ before executor_, so without this stop a
    // handler could run on a session that is already gone.
    executor_.stop();
}

void tunnel_endpoint_discovery::add_endpoint(const address &where)
{
    MK_LOG(log_, logging::info) << "discovery_session- Add Endpoint: "
                                << du::ipv6_address_to_string(where);
    auto session = std::make_shared<discovery_session>(executor_.io_service(), name_, where);
    {
        std::lock_guard<std::mutex> hold(sessions_lock_);
        // Checked under the same lock that stop() sets it under, so the list gains no session
        // after stop() has begun closing.
        if (stopped_)
            return;
        sessions_.push_back(session);
    }
    // The first connect is posted so that it runs on the worker like the later ones; the captured
    // pointer keeps the session alive until then.
    boost::asio::post(executor_.io_service(), [session] { session->start_connect(); });
}

bool tunnel_endpoint_discovery::has_endpoint(const address &where) const
{
    std::lock_guard<std::mutex> hold(sessions_lock_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const std::shared_ptr<discovery_session> &session) {
                           return session->endpoint_address() == where;
                       });
}

std::size_t tunnel_endpoint_discovery::endpoint_count() const
{
    std::lock_guard<std::mutex> hold(sessions_lock_);
    return sessions_.size();
}

void tunnel_endpoint_discovery::stop()
{
    MK_LOG(log_, logging::info) << "discovery_session- Stop";
    {
        std::lock_guard<std::mutex> hold(sessions_lock_);
        stopped_ = true;
    }
    // Once the worker is joined no handler runs, so the sockets close here alone.
    executor_.stop();
    std::lock_guard<std::mutex> hold(sessions_lock_);
    for (const auto &session : sessions_)
        session->close();
}
