#pragma once

#include "Certificates.h"
#include "Faults.h"
#include "Router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace phonesim {

// Opens, binds and listens on address and port ("::" takes IPv4 too); false
// with a reason.
bool openAcceptor(boost::asio::ip::tcp::acceptor &acceptor, const std::string &address,
                  unsigned short port, std::string &error);

// The phone's HTTPS server: accepts connections on one address and port and
// serves each on its own thread, request after request, through the router.
class Server
{
public:
    struct Config
    {
        std::string address = "::";
        unsigned short port = 2708;
        KeyPair identity;
        std::string desktopCertificatePem; // empty: any client
        bool plain = false;                // plain HTTP (the discovery page over USB)
    };

    // Told of every request once it is answered (or dropped), on the thread of
    // its connection; set before run().
    using Observer = std::function<void(const Exchange &)>;

    Server(const Router &router, FaultPlan &faults);
    void setObserver(Observer observer) { m_observer = std::move(observer); }

    bool listen(const Config &config, std::string &error);
    unsigned short port() const;
    std::string address() const;
    // Accepts until the process ends.
    void run();

private:
    const Router &m_router;
    FaultPlan &m_faults;
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls;
    boost::asio::ip::tcp::acceptor m_acceptor;
    bool m_plain = false;
    Observer m_observer;
    std::atomic<std::uint64_t> m_connections{0};
};

} // namespace phonesim
