// One account's peer-to-peer link with the registration service: registers the
// workstation as a desktop device of the principal's account (device
// registration, removal of stale registrations of the same workstation,
// certificate upload), keeps the registration alive with a status check every
// 1800 s, follows the principal's state, logs the principal out when the service
// refuses the workstation, and unregisters the workstation when the link is
// disabled, retrying every 60 s while the service cannot be reached. It keeps
// the workstation's DNS records at the service (its address and its WAN
// services) and a table of the account's other devices.
//
// Every job and timer runs on the client's own one-thread executor; timers read
// Meshkeeper's clock, so tests move time by hand. Lock rules: `lock_` guards the
// state and is never held across a registration-service call, a wait for a job or
// the stopping of an executor; `records_lock_` guards the DNS record table and the
// WAN services; `lock_` also guards the peer device table; the two are never held
// together.
#pragma once

#include "devedaz_utility/clock_timer.h"
#include "devedaz_utility/devedaz_utility.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "registration/korv_client.h"
#include "registration/peer_service_records.h"
#include "vexid/vexid_peer_to_peer_client.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// One WAN service the workstation publishes: its four records (type PTR,
// subtype PTR, SRV, TXT), which are also in the record table, and the service
// as it was registered.
struct korv_p2p_service
{
    std::vector<std::shared_ptr<korv_dns_record>> records;
    p2p_service_info service;
};

// One other device of the account as the registration service knows it: the
// device, its certificate, the services it publishes and what its "friendly"
// service tells (TXT "fname", "os", "hwid"). The address is the AAAA record under
// the certificate's DNS name, taken only when it is the certificate's own tunnel
// address; all zero otherwise.
struct peer_device_record
{
    std::string device_id;
    std::string device_type;
    std::string certificate;
    std::string friendly_name;
    std::string os_version;
    devedaz_utility::ipv6_address ipv6_address;
    std::uint32_t hardware_id = 0;
    std::vector<p2p_service_info> services;
};

// The account's other devices by id (byte-wise order).
using peer_device_table = std::map<std::string, peer_device_record>;

// The WAN host name of a certificate from its 20-byte SHA-1 fingerprint: each byte
// as two upper-case hexadecimal digits and ".", then "cert." and the bridge
// domain; empty for any other length.
std::string certificate_dns_name(const unsigned char *fingerprint, std::size_t length);

class registration_client : public ::vexid_peer_to_peer_client,
                            public std::enable_shared_from_this<registration_client>
{
public:
    using pointer = std::shared_ptr<registration_client>;
    using signal_type = boost::signals2::signal<void(const pointer &)>;

    // Registration results.
    enum : int
    {
        registration_done = 0,
        registration_failed = 1,
        registration_incomplete_information = 2,
    };

    registration_client(const client_information &information,
                        std::shared_ptr<vexid_principal> principal);
    ~registration_client() override;
    registration_client(const registration_client &) = delete;
    registration_client &operator=(const registration_client &) = delete;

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
    // When the device list was last taken from the service (minus infinity before).
    boost::posix_time::ptime last_korv_update() override;

    boost::signals2::connection connect_principal_offline(const signal_type::slot_type &slot);

    // The account's other devices (not desktops): the table is rebuilt whole by
    // each completed update, after which peer_devices_updated fires once on the
    // client's executor (a slot may call peer_devices). Always 0.
    int peer_devices(peer_device_table &out);
    // The same table for the peer manager: each record under its device id as
    // the pin.
    int peer_devices(std::map<std::string, korv_device_entry> &devices) override;
    boost::signals2::connection connect_peer_devices_updated(const signal_type::slot_type &slot);
    // Updates the table now unless it is less than 10 s old; result receives 0
    // when the table is current, 1 on failure. 0 submitted, 1 not started. Wait
    // on result from any thread but the client's executor.
    int refresh_peer_devices(std::future<std::int32_t> &result) override;
    // Queues an update after the back-off delay: 1 s, or, within 300 s of the
    // last update, 20 s more than the last delay, at most 600 s.
    void request_peer_device_update() override;
    // The peer manager's handlers: devices_updated joins peer_devices_updated,
    // drop_requested principal_offline.
    void set_event_handlers(event_handler devices_updated, event_handler drop_requested) override;

private:
    // Takes lock_; logs "[tag] invalid state. State: NAME" unless started.
    bool when_started(const char *tag);
    void set_state(vexid_peer_to_peer_client_state state);
    // Logs "[tag] error: CATEGORY:VALUE" when a timer's wait ended with an error.
    bool timer_failed(const char *tag, const boost::system::error_code &error);
    // Posts job to the executor when started; else logs as when_started does.
    void post_when_started(const char *tag, std::function<void()> job);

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
    // Rewrites the SRV records of the WAN services for a new host name; the
    // caller holds records_lock_.
    void point_services_at(const std::string &host);
    void request_korv_dns_update();
    void do_korv_dns_update_timer(const boost::system::error_code &error);
    void do_korv_dns_update();

    // WAN services: jobs on the executor.
    void do_register_p2p_service(const std::string &instance, const p2p_service_info &service);
    // The caller holds records_lock_.
    void do_unregister_p2p_service(const p2p_service_info &service);

    // The peer device table: executor only.
    void request_korv_peer_device_update();
    void do_peer_device_update_timer(const boost::system::error_code &error);
    int do_peer_device_refresh();
    int do_peer_device_update();
    // One device's record; false when it has no usable certificate.
    bool read_peer_device(const korv::peer_device_information &device, peer_device_record &record);

    std::shared_ptr<vexid_principal> principal_;
    std::shared_ptr<korv::korv_client> registration_client_;
    client_information client_info_;
    logging::logger_type logger_;

    std::mutex records_lock_;
    std::vector<std::shared_ptr<korv_dns_record>> dns_records_;
    std::vector<std::shared_ptr<korv_p2p_service>> wan_services_;
    std::atomic<bool> services_cleared_{false};
    // The update queue and the AAAA record: executor only.
    std::int32_t next_record_number_ = 0;
    std::shared_ptr<korv_dns_record> aaaa_record_;
    boost::posix_time::ptime last_dns_update_{boost::posix_time::neg_infin};
    std::chrono::microseconds dns_update_delay_{std::chrono::seconds(10)};
    std::string wan_host_name_;
    bool dns_update_pending_ = false;

    boost::signals2::scoped_connection principal_state_connection_;
    // Guarded by lock_.
    peer_device_table peer_device_table_;
    // Executor only.
    boost::posix_time::ptime last_peer_device_update_{boost::posix_time::neg_infin};
    std::chrono::seconds peer_device_update_delay_{20};
    bool peer_device_update_pending_ = false;
    std::mutex diagnostics_lock_;
    boost::posix_time::ptime last_korv_update_time_{boost::posix_time::neg_infin};

    std::shared_mutex lock_;
    vexid_peer_to_peer_client_state state_ = vexid_peer_to_peer_client_state::stopped;

    bool registration_required_ = true;
    bool registered_ = false;
    boost::posix_time::ptime last_registration_{boost::posix_time::neg_infin};

    signal_type principal_offline_;
    signal_type peer_devices_updated_;
    // The peer manager's handlers on the two signals.
    boost::signals2::scoped_connection devices_updated_connection_;
    boost::signals2::scoped_connection drop_request_connection_;

    // Declared last: their threads end, and the timers with them, before any
    // member they use goes.
    devedaz_utility::executor executor_{1};
    std::unique_ptr<devedaz_utility::clock_timer> status_check_timer_;
    std::unique_ptr<devedaz_utility::clock_timer> dns_update_timer_;
    std::unique_ptr<devedaz_utility::clock_timer> peer_device_update_timer_;
    std::unique_ptr<devedaz_utility::executor> stop_executor_;
    std::unique_ptr<devedaz_utility::clock_timer> unregistration_retry_timer_;
};

} // namespace vexidex
} // namespace zel
