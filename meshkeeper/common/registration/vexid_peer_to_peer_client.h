// One account's peer-to-peer link with the registration service: registers the
// workstation as a desktop device of the principal's account (device
// registration, removal of stale registrations of the same workstation,
// certificate upload), keeps the registration alive with a status check every
// 1800 s, follows the principal's state, logs the principal out when the service
// refuses the workstation, and unregisters the workstation when the link is
// disabled, retrying every 60 s while the service cannot be reached.
//
// Every job and timer runs on the client's own one-thread executor; timers read
// Meshkeeper's clock, so tests move time by hand. Lock rules: `lock_` guards the
// state and is never held across a registration-service call, a wait for a job or
// the stopping of an executor; `records_lock_` guards the DNS record table; the
// two are never held together.
#pragma once

#include "devedaz_utility/clock_timer.h"
#include "devedaz_utility/devedaz_utility.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "registration/korv_client.h"
#include "vexid/vexid_peer_to_peer_client.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zel {
namespace vexidex {

class vexid_principal;

enum class vexid_peer_to_peer_client_state : std::int32_t
{
    stopped = 0,
    started = 1,
    starting = 2,
    stopping = 3,
};

// "stopped", "started", "starting", "stopping"; "unknown" for any other value.
const char *vexid_peer_to_peer_client_state_name(vexid_peer_to_peer_client_state state);

// What the workstation tells the registration service about itself.
struct client_information
{
    std::string device_id;
    // The workstation's own certificate, PEM; empty when there is none.
    std::string certificate;
    std::string device_type;
    std::string os_version;
    std::string app_version;
    std::string push_address;
    // All sixteen bytes zero: the workstation has no address.
    devedaz_utility::ipv6_address ipv6_address;
};

enum class korv_dns_record_state : std::int32_t
{
    record_idle = 0,
    record_add = 1,
    record_update = 2,
    record_remove = 3,
};

// One of the workstation's DNS records at the service, with what the next update
// run must do with it.
struct korv_dns_record : korv::p2p_service_record
{
    // When the record must be renewed: registration time plus 80 % of its lease.
    boost::posix_time::ptime expiry_time{boost::posix_time::neg_infin};
    korv_dns_record_state state = korv_dns_record_state::record_add;
};

// The DNS domain of the registration service bridge under which every
// workstation publishes its records.
extern const char korv_bridge_domain[];

// The WAN host name of a certificate from its 20-byte SHA-1 fingerprint: each byte
// as two upper-case hexadecimal digits and ".", then "cert." and the bridge
// domain; empty for any other length.
std::string certificate_dns_name(const unsigned char *fingerprint, std::size_t length);

class vexid_peer_to_peer_client : public ::vexid_peer_to_peer_client,
                                  public std::enable_shared_from_this<vexid_peer_to_peer_client>
{
public:
    using pointer = std::shared_ptr<vexid_peer_to_peer_client>;
    using signal_type = boost::signals2::signal<void(const pointer &)>;

    // Registration results.
    enum : int
    {
        registration_done = 0,
        registration_failed = 1,
        registration_incomplete_information = 2,
    };

    vexid_peer_to_peer_client(const client_information &information,
                              std::shared_ptr<vexid_principal> principal);
    ~vexid_peer_to_peer_client() override;
    vexid_peer_to_peer_client(const vexid_peer_to_peer_client &) = delete;
    vexid_peer_to_peer_client &operator=(const vexid_peer_to_peer_client &) = delete;

    // 1 not stopped, 3 principal not logged in, 0 started (registered when the
    // principal was online), else the failing registration result.
    int start() override;
    // 0 stopped; 1 the unregistration must be retried (the client stays stopping
    // and request_stop starts the retry).
    int stop() override;
    void request_stop() override;
    void force_stop() override;
    bool is_running() override;
    vexid_peer_to_peer_client_state state();

    void update_client_information(client_information information);
    void handle_vexid_principal_state_update(const std::shared_ptr<vexid_principal> &principal);

    // The peer manager's view.
    void unregister_immediate_all_p2p_services() override;
    void clear_all_services_withdrawn() override;
    std::shared_ptr<::vexid_principal> get_principal() override;
    void update_client_information(const workstation_information &information) override;
    void register_p2p_service(const std::string &instance_key,
                              const p2p_service_info &service) override;
    void unregister_p2p_service(const p2p_service_info &service) override;

    boost::signals2::connection connect_principal_offline(const signal_type::slot_type &slot);

    // The peer manager's view of the device table.
    int peer_devices(std::map<std::string, korv_device_entry> &devices) override;
    int refresh_peer_devices(std::future<std::int32_t> &result) override;
    void request_peer_device_update() override;
    void set_event_handlers(event_handler devices_updated, event_handler drop_requested) override;

    // The peer device table comes with its own work; until then its entry points
    // only count how often the registration asks for them.
    struct pending_work_counts
    {
        unsigned peer_device_updates = 0;
        unsigned peer_device_update_requests = 0;
    };
    pending_work_counts pending_work() const;

private:
    // Takes lock_; logs "[tag] invalid state. State: NAME" unless started.
    bool when_started(const char *tag);
    void set_state(vexid_peer_to_peer_client_state state);

    void do_handle_principal_state_update(std::shared_ptr<vexid_principal> principal);
    int do_devedaz_registration();
    int update_devedaz_korv_registration();
    void remove_stale_registrations();
    void do_status_check();
    void do_status_check_timer(const boost::system::error_code &error);
    // Arms the next status check a period after from.
    void arm_status_check(std::chrono::system_clock::time_point from);
    void do_update_client_information(client_information information);

    int do_devedaz_unregistration(bool forced);
    void do_devedaz_unregistration_retry();
    void do_devedaz_unregistration_retry_timer(const boost::system::error_code &error);

    // The DNS record table and its update queue. All run on the executor.
    std::shared_ptr<korv_dns_record>
    register_korv_dns_record(const std::string &name, std::uint32_t lease_time,
                             std::uint16_t record_class, std::uint16_t record_type,
                             const unsigned char *data, std::uint16_t length);
    // The caller holds records_lock_.
    void unregister_korv_dns_record(const std::shared_ptr<korv_dns_record> &record);
    void update_devedaz_dns_records();
    void request_korv_dns_update();
    void do_korv_dns_update_timer(const boost::system::error_code &error);
    void do_korv_dns_update();

    // Entry points of the peer device table.
    int do_peer_device_update();
    void request_korv_peer_device_update();

    std::shared_ptr<vexid_principal> principal_;
    std::shared_ptr<korv::korv_client> registration_client_;
    client_information client_info_;
    logging::logger_type logger_;

    std::mutex records_lock_;
    std::vector<std::shared_ptr<korv_dns_record>> dns_records_;
    std::atomic<bool> services_cleared_{false};
    // The update queue and the AAAA record: executor only.
    std::int32_t next_record_number_ = 0;
    std::shared_ptr<korv_dns_record> aaaa_record_;
    boost::posix_time::ptime last_dns_update_{boost::posix_time::neg_infin};
    std::chrono::microseconds dns_update_delay_{std::chrono::seconds(10)};
    std::string wan_host_name_;
    bool dns_update_pending_ = false;

    boost::signals2::scoped_connection principal_state_connection_;
    boost::posix_time::ptime last_peer_device_update_{boost::posix_time::neg_infin};

    std::shared_mutex lock_;
    vexid_peer_to_peer_client_state state_ = vexid_peer_to_peer_client_state::stopped;

    bool registration_required_ = true;
    bool registered_ = false;
    boost::posix_time::ptime last_registration_{boost::posix_time::neg_infin};

    signal_type principal_offline_;
    // Told after every refresh of the device table (the peer manager's handler).
    event_handler devices_updated_;
    boost::signals2::scoped_connection drop_request_connection_;

    struct work_counters
    {
        std::atomic<unsigned> peer_device_updates{0};
        std::atomic<unsigned> peer_device_update_requests{0};
    } pending_work_;

    // Declared last: their threads end, and the timers with them, before any
    // member they use goes.
    devedaz_utility::executor executor_{1};
    std::unique_ptr<devedaz_utility::clock_timer> status_check_timer_;
    std::unique_ptr<devedaz_utility::clock_timer> dns_update_timer_;
    std::unique_ptr<devedaz_utility::executor> stop_executor_;
    std::unique_ptr<devedaz_utility::clock_timer> unregistration_retry_timer_;
};

} // namespace vexidex
} // namespace zel
