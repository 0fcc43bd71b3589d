// The tunnel manager's server, run inside the tunnel service by tetherkit: it
// answers Meshkeeper's calls at interface level 3 and tells every advised
// client when the tunnel service's local API is ready.
//
// Each connection acts for the user its peer runs as (SO_PEERCRED), and only
// in that user's trust and its WAN connections. The WAN methods go to the
// backend; the library calls a user's client back through call_user and
// post_user.
#pragma once

#include "tunnelmgr/channel.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tunnelmgr {

// What the server asks of the library it runs in.
class server_backend
{
public:
    virtual ~server_backend() = default;

    // The tunnel's root certificate (PEM) and the workstation's tunnel address
    // (text form; "::" while unknown).
    virtual std::string root_certificate_pem() = 0;
    virtual std::string tunnel_address_text() = 0;
    // Makes these certificates (DER, each already parsed) the whole trust of
    // that user; false when the user's trust cannot be written.
    virtual bool
    replace_trusted_certificates(uid_t uid,
                                 const std::vector<std::vector<unsigned char>> &ders) = 0;
    virtual void log(const std::string &text) = 0;

    // The WAN methods, for a client of that user; a failure status is answered
    // as it stands. Without WAN support they answer e_notimpl.
    virtual std::int32_t get_local_wan_information(uid_t, std::int32_t /*call_id*/,
                                                   std::string & /*description*/)
    {
        return e_notimpl;
    }
    virtual std::int32_t set_remote_wan_information(uid_t, std::int32_t /*call_id*/,
                                                    const std::string & /*description*/)
    {
        return e_notimpl;
    }
    virtual std::int32_t notify_wan_invite(uid_t, const std::string & /*pin*/,
                                           const std::string & /*address*/,
                                           const std::string & /*offer*/,
                                           std::int32_t & /*call_id*/, std::string & /*answer*/)
    {
        return e_notimpl;
    }
    virtual std::int32_t notify_wan_closed(uid_t, std::int32_t /*call_id*/, std::int32_t /*reason*/,
                                           std::int32_t /*sip_status*/,
                                           const std::string & /*text*/)
    {
        return e_notimpl;
    }
    virtual std::int32_t reset_wan_throttles(uid_t, const std::string & /*addresses*/)
    {
        return e_notimpl;
    }
};

class server
{
public:
    static constexpr int interface_level = 3;
    // Connections at once, in all and of one user.
    static constexpr std::size_t max_connections = 64;
    static constexpr std::size_t max_connections_per_user = 8;

    explicit server(server_backend &backend);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Listens in folder and starts accepting; false (logged) when it cannot.
    bool start(const std::string &folder);
    // Closes the listener and every connection, and waits for their threads.
    void stop();
    bool running() const;

    // Sends NotifyVTTunReady to every advised client, without waiting.
    void notify_vttun_ready();

    // The pin of the peer with that tunnel address (any text form) in the
    // latest peer list of a client of uid; false when no client named it.
    bool pin_for(uid_t uid, const std::string &address, std::string &pin) const;
    // A call to the most recently advised client of uid, and one without
    // waiting; rpc_e_disconnected (false) when that user has none.
    channel::result call_user(uid_t uid, method which, values arguments,
                              std::chrono::milliseconds deadline);
    bool post_user(uid_t uid, method which, values arguments);

private:
    struct session;

    void accept_loop();
    void accept_one(int fd);
    void reap_closed();
    channel::answer on_call(session &client, std::uint16_t method, const values &arguments);
    channel::answer update_peer_information(session &client, const values &arguments);
    void wake();
    std::shared_ptr<channel> advised_link(uid_t uid) const;

    server_backend &backend_;
    int listener_ = -1;
    int wake_fd_ = -1;
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::list<std::shared_ptr<session>> sessions_;
    std::int32_t next_cookie_ = 1;
};

} // namespace tunnelmgr
