// The link to the tunnel manager that runs inside the tunnel service, over its
// Unix socket in the service's runtime folder.
//
// A keeper thread connects, advises the callback interface, probes the link
// every 10 s and reconnects every 5 s while it is down, or as soon as the
// tunnel manager's socket appears, telling the peer manager each time the
// link comes and goes. Operations probe first and fail
// at once while the link is down. The tunnel manager's calls back (WAN
// requests, the account of a device, the ready notice) run on the link's call
// threads and go straight to the peer manager.
//
// Only a tunnel manager served by root or by this user, from a folder no one
// else can write, is advised: account tokens never reach an impostor.
#pragma once

#include "logging/logging.h"
#include "tunnel_manager/tunnel_manager_plugin.h"

#include <tunnelmgr/channel.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class vexid_principal;

class tunnel_manager_plugin_posix final : public tunnel_manager_plugin
{
public:
    static constexpr std::chrono::seconds probe_period{10};
    static constexpr std::chrono::seconds reconnect_period{5};
    static constexpr std::chrono::milliseconds quick_reconnect_period{200};
    // How long the probe, the advice and every other call wait for a reply.
    static constexpr std::chrono::seconds probe_deadline{10};
    static constexpr std::chrono::seconds call_deadline{60};
    // Account objects the tunnel manager may hold at once on one link.
    static constexpr std::size_t max_account_handles = 256;

    // folder: where the tunnel manager's socket is; retry: the period of the
    // reconnection attempts.
    tunnel_manager_plugin_posix(std::string ecoid, tunnel_manager_plugin_notify &notify,
                                std::string folder,
                                std::chrono::milliseconds retry = reconnect_period);
    ~tunnel_manager_plugin_posix() override;

    // Starts the keeper and returns once its first connection attempt has
    // ended; 0.
    std::int32_t initialize();

    std::int32_t get_tunnel_manager_configuration(zel::devedaz_utility::ipv6_address &address,
                                                  certificate_ptr &certificate) override;
    std::int32_t
    update_peer_information(const std::vector<std::shared_ptr<peer_device>> &devices) override;
    bool get_local_wan_info(std::int32_t call_id, std::string &info) override;
    bool set_remote_wan_info(std::int32_t call_id, const std::string &info) override;
    bool notify_wan_session_closed(std::int32_t call_id, std::int32_t reason,
                                   std::int32_t sip_status, const std::string &text) override;
    bool notify_incoming_wan_invite(const std::string &pin, const std::string &address,
                                    const std::string &offer, std::int32_t &call_id,
                                    std::string &answer) override;
    bool generate_p2p_certificate(const std::string &common_name, std::string &key,
                                  std::string &certificate) override;
    bool reset_wan_throttles(const std::vector<std::string> &addresses) override;
    void stop() override;

private:
    // One connection to the tunnel manager and what its advice told.
    struct connection
    {
        std::shared_ptr<tunnelmgr::channel> link;
        std::int32_t cookie = 0;
        int level = 1; // interface level, 1 to 3
        std::mutex handles_lock;
        std::map<std::int32_t, std::shared_ptr<vexid_principal>> account_handles;
        std::int32_t next_handle = 1;
    };
    using connection_ptr = std::shared_ptr<connection>;

    bool connect(int attempt);
    connection_ptr verify_status();
    void connection_keeper();
    bool comm_error_display_enabled();
    void show_comm_error();
    // Rests for period unless the client stops or the link ends first; false
    // when the client stops.
    bool rest(std::chrono::milliseconds period, const connection_ptr &watched);
    // Rests for period unless the tunnel manager's socket appears in the
    // folder (a tunnel service that started again: appeared is set) or the
    // client stops; false when the client stops.
    bool rest_until_socket(std::chrono::milliseconds period, bool &appeared);
    bool stopping();
    // Waits for the threads of links that ended.
    void reap_retired();

    tunnelmgr::channel::result call(const connection_ptr &to, tunnelmgr::method which,
                                    tunnelmgr::values arguments);
    bool log_failure(const char *what, std::int32_t status);

    // The tunnel manager's calls back.
    tunnelmgr::channel::answer on_call(connection &from, std::uint16_t method,
                                       const tunnelmgr::values &arguments);
    tunnelmgr::channel::answer request_vexid_information(connection &from,
                                                         const tunnelmgr::values &arguments);
    tunnelmgr::channel::answer account_call(connection &from, std::uint16_t method,
                                            const tunnelmgr::values &arguments);

    logging::logger_type log_;
    tunnel_manager_plugin_notify &notify_;
    const std::string workstation_ecoid_;
    const std::string folder_;
    const std::chrono::milliseconds retry_;

    // Guards server_: read on the shared side, set and emptied exclusively.
    std::shared_mutex state_lock_;
    connection_ptr server_;

    std::thread keeper_thread_;
    std::mutex start_mutex_;
    std::condition_variable start_condition_;
    bool keeper_started_ = false;

    // The keeper's rest, cut short by stop() and by a link that ends.
    std::mutex rest_mutex_;
    std::condition_variable rest_condition_;
    bool stopped_ = false;
    // An inotify descriptor on the folder (-1 while it cannot be watched) and
    // an eventfd that stop() signals.
    int watch_fd_ = -1;
    int stop_fd_ = -1;
    // The link being connected, so that stop() can end it.
    std::shared_ptr<tunnelmgr::channel> connecting_;
    // Links that ended, their threads not yet waited for.
    std::vector<std::shared_ptr<tunnelmgr::channel>> retired_;
};
