// The search for a phone's tunnel endpoint: every candidate address of the phone
// is probed with TCP connections to its port 80 on a slowly growing schedule,
// until the tunnel service reports the phone connected and the peer manager
// stops the search. The probes exchange no data; their outcome only sets the
// delay before the next one.
//
// Each discovery has one worker thread of its own; every completion of its
// sessions runs there. The schedule and the connect time-out run on
// Meshkeeper's clock (clock.h), so tests drive them by hand.
#pragma once

#include "devedaz_utility/clock_timer.h"
#include "devedaz_utility/devedaz_utility.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

// The probe of one address.
class discovery_session
{
public:
    using address = zel::devedaz_utility::ipv6_address;

    // A connect that has not completed by then counts as a failed attempt.
    static constexpr std::chrono::seconds connect_timeout{20};

    discovery_session(boost::asio::io_context &io_service, const std::string &name,
                      const address &where);
    ~discovery_session();
    discovery_session(const discovery_session &) = delete;
    discovery_session &operator=(const discovery_session &) = delete;

    const address &endpoint_address() const { return address_; }

    // Runs on the discovery's worker thread.
    void start_connect();
    // Closes the socket; errors are logged, never thrown.
    void close();

    // The seconds to wait after attempt (counted from 1): 15 after the 1st and
    // 2nd, 30 after the 3rd to 5th, 45 after the 6th to 8th and so on, 10 more
    // once any attempt connected, never above 720.
    static std::uint32_t next_delay(std::uint32_t attempt, bool connected);

private:
    void handle_connect(boost::system::error_code error);

    logging::logger_type log_;
    const address address_;
    boost::asio::ip::tcp::socket socket_;
    zel::devedaz_utility::clock_timer timer_;
    zel::devedaz_utility::clock_timer deadline_;
    std::uint32_t attempt_ = 0;
    bool connected_ = false;
    bool timed_out_ = false;
};

// The discovery of one device, named by its pin.
class tunnel_endpoint_discovery
{
public:
    using address = zel::devedaz_utility::ipv6_address;

    explicit tunnel_endpoint_discovery(const std::string &name);
    // Stops the worker (if stop() did not) before the sessions go.
    ~tunnel_endpoint_discovery();
    tunnel_endpoint_discovery(const tunnel_endpoint_discovery &) = delete;
    tunnel_endpoint_discovery &operator=(const tunnel_endpoint_discovery &) = delete;

    // A session for the address, probed at once.
    void add_endpoint(const address &where);
    // True when a session for the same bytes and scope id exists.
    bool has_endpoint(const address &where) const;
    std::size_t endpoint_count() const;
    // Ends every probe without waiting for one to complete: the worker is
    // stopped and joined, then the sockets are closed. Not from the worker.
    void stop();

private:
    logging::logger_type log_;
    const std::string name_;
    zel::devedaz_utility::executor executor_;
    mutable std::mutex sessions_lock_;
    std::list<std::shared_ptr<discovery_session>> sessions_;
    bool stopped_ = false;
};
