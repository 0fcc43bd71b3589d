// The peer manager: Meshkeeper's central object. It keeps the paired devices,
// the USB devices, the service sightings and browsers, the client-registered
// services, the account links and the workstation's identity, and it answers
// the component server, the tunnel manager link, the system events and the C
// callbacks of the tunnel service's library and of libcordlink.
//
// Threads: an executor of 5 workers runs every posted job; a strand on it runs
// only the tunnel library's initialisation and uninitialisation, one at a
// time. Lock order: services_lock, then p2p_clients_lock, then devices_lock
// (all recursive), then a peer_device's own lock; workstation_state_lock is a
// leaf.
//
// One instance per process. Its destructor shuts down in order before any
// member goes: the C callbacks stop finding it (those in flight finish first),
// the libcordlink advice is withdrawn, the tunnel library uninitialised, the
// SIP manager's signals and NAT traversal agent taken back, the tunnel manager
// link stopped, the timers cancelled and the executor joined.
// The component server and the system event provider must be stopped by their
// owner before the peer manager is released.
#pragma once

#include "devedaz_utility/devedaz_utility.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "peer_manager/cordlink_api.h"
#include "peer_manager/endpoint_discovery.h"
#include "peer_manager/p2p_diagnostic.h"
#include "peer_manager/p2p_service.h"
#include "peer_manager/peer_manager_rpc.h"
#include "peer_manager/system_event.h"
#include "peer_manager/vttun_api.h"
#include "peer_manager/workstation_information.h"
#include "tunnel_manager/tunnel_manager_plugin.h"
#include "vexid/vexid_peer_to_peer_client.h"

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

class peer_device;
class peer_manager_configuration;
class sip_manager;
class vexid_manager;
class vexid_principal;

// What the peer manager reaches outside the process or outside this subsystem.
// The host fills it with this platform's implementations; tests give doubles.
// An empty factory leaves that link out.
struct peer_manager_links
{
    // The tunnel service's client library; empty: the library is never initialised.
    std::shared_ptr<vttun_api> vttun;
    // The USB multiplexer library; empty: no USB devices.
    std::shared_ptr<cordlink_api> cordlink;
    std::function<std::shared_ptr<peer_manager_configuration>()> create_configuration;
    std::function<std::shared_ptr<peer_manager_rpc_server>(peer_manager_rpc_server_notify &)>
        create_rpc_server;
    std::function<std::shared_ptr<tunnel_manager_plugin>(const std::string &ecoid,
                                                         tunnel_manager_plugin_notify &)>
        create_tunnel_manager_plugin;
    std::function<std::shared_ptr<system_event_provider>(const std::string &host,
                                                         system_event_notify &)>
        create_system_event_provider;
    // One account's peer-to-peer link; empty: links cannot be enabled. The
    // result may be empty when the principal is not the account manager's.
    std::function<std::shared_ptr<vexid_peer_to_peer_client>(
        const std::shared_ptr<vexid_principal> &principal, const workstation_information &)>
        create_p2p_client;
    // The checks of the machine's network set-up for the diagnostics; empty:
    // they do not run.
    std::shared_ptr<p2p_diagnostic::system_checks> system_checks;
    // The SIP manager's registrations and calls for the diagnostics; empty:
    // no SIP manager.
    std::shared_ptr<p2p_diagnostic::sip_diagnostics> sip_diagnostics;
};

// The links of this platform that exist so far: the tunnel service's library,
// the tunnel manager link and the accounts' peer-to-peer links (in
// meshkeeper_tunnel_manager). The host adds the component server and the system
// events; the store is the default one.
peer_manager_links create_platform_peer_manager_links();

// The SIP manager's registrations and calls for the diagnostics; empty without
// a SIP manager.
std::shared_ptr<p2p_diagnostic::sip_diagnostics>
create_sip_diagnostics(std::shared_ptr<sip_manager> sip);

// "<name>value</name>", the value as escaped text (see p2p_diagnostic::escape_text).
std::string xml_element(const std::string &name, const std::string &value);

// Releases a libcordlink property list, or one property, when it goes out of
// scope; an empty holder releases nothing.
template <typename handle, void (cordlink_api::*release)(handle *)> class scoped_cordlink_handle
{
public:
    scoped_cordlink_handle(cordlink_api &cordlink, handle *held) : cordlink_(cordlink), held_(held)
    {
    }
    ~scoped_cordlink_handle()
    {
        if (held_)
            (cordlink_.*release)(held_);
    }
    scoped_cordlink_handle(const scoped_cordlink_handle &) = delete;
    scoped_cordlink_handle &operator=(const scoped_cordlink_handle &) = delete;
    handle *get() const { return held_; }

private:
    cordlink_api &cordlink_;
    handle *held_;
};
using scoped_mux_device_properties =
    scoped_cordlink_handle<ZelDeviceProperties, &cordlink_api::ZelDevicePropertiesDeconstruct>;
using scoped_mux_device_property =
    scoped_cordlink_handle<ZelDeviceProperty, &cordlink_api::ZelDevicePropertyDeconstruct>;

class peer_manager final : public tunnel_manager_plugin_notify,
                           public peer_manager_rpc_server_notify,
                           public system_event_notify
{
public:
    using address = zel::devedaz_utility::ipv6_address;
    using device_ptr = std::shared_ptr<peer_device>;
    using sighting_ptr = std::shared_ptr<discovered_p2p_service>;

    // One USB device seen since start, the most recent first.
    struct mux_device_entry
    {
        std::string pin;
        std::string guid;
        address mux_address;
        address overridden_wan_address;
        bool connected = false;
        ZelDevice *device = nullptr;
        // The phone's USB IPv4 address ("ipv4address"), dotted; empty when it
        // gave none. Read on arrival, for the diagnostics.
        std::string usb_ipv4;
    };

    // One service registered by clients. Identical registrations share the
    // record; it is withdrawn when the last of their cookies goes.
    struct registered_p2p_service
    {
        std::string instance_key;
        std::vector<std::uint32_t> cookies;
        p2p_service_info info;
        bool wan_enabled = false;
        bool lan_enabled = false;
        bool lan_registered = false;
    };

    // The search for one device's tunnel endpoint.
    struct peer_endpoint_discovery_info
    {
        // New endpoints were seen while the tunnel was up: search once it goes down.
        bool discovery_deferred = false;
        std::shared_ptr<tunnel_endpoint_discovery> discovery;
    };

    // Starts the executor and the timers' service; publishes the process-wide
    // pointer. Nothing else starts before start().
    peer_manager(const std::string &workstation_ecoid, std::shared_ptr<vexid_manager> accounts,
                 std::shared_ptr<sip_manager> sip, peer_manager_links links);
    ~peer_manager() override;

    peer_manager(const peer_manager &) = delete;
    peer_manager &operator=(const peer_manager &) = delete;

    // Opens the store, takes in the USB devices, fills the workstation record
    // and the desktop's name, loads the saved devices, makes the links and
    // arms the status check. Called once.
    bool start();

    // ---- tunnel_manager_plugin_notify ----
    std::int32_t handle_wan_invite_request(std::int32_t call_id, const std::string &pin,
                                           const std::string &address) override;
    std::int32_t handle_burrowd_wan_closed_request(std::int32_t call_id,
                                                   const std::string &reason) override;
    std::int32_t handle_burrowd_wan_connected_notice(std::int32_t call_id) override;
    std::int32_t handle_burrowd_stun_turn_information(std::string &stun,
                                                      std::string &turn) override;
    std::int32_t
    handle_vexid_information_request(const std::string &device,
                                     std::shared_ptr<vexid_principal> &principal) override;
    void handle_burrowd_connection_update(bool connected) override;
    void handle_burrowd_vttun_ready() override;

    // ---- the SIP manager's signals; they only post ----
    // A call to the device was declined (603, 606): its account's device list
    // is fetched again.
    void handle_sip_manager_ipv6_declined(const std::string &pin);
    // An account registered: the tunnel manager's WAN throttles are reset.
    void handle_sip_registered();

    // ---- peer_manager_rpc_server_notify ----
    std::int32_t handle_workstation_ecoid_request(std::string &ecoid) override;
    std::int32_t handle_workstation_root_certificate_request(certificate_ptr &certificate) override;
    std::int32_t handle_workstation_ipv6_address_request(address &ipv6) override;
    std::int32_t handle_add_manual_pairing_request(std::string pin, std::string type,
                                                   certificate_ptr certificate) override;
    std::int32_t handle_remove_manual_pairing_request(std::string pin) override;
    std::int32_t handle_peer_devices_by_vexid_request(std::string ecoid_hash,
                                                      device_list &devices) override;
    std::int32_t handle_peer_devices_request(device_list &devices) override;
    std::int32_t handle_enable_workstation_service(std::string pin, std::string uid,
                                                   bool enable) override;
    std::int32_t handle_peer_device_request_by_pin(std::string pin, device_ptr &device) override;
    std::int32_t handle_peer_device_request_by_ipv6(const address *ipv6,
                                                    device_ptr &device) override;
    std::int32_t handle_enable_vexid_p2p_link(std::string ecoid_hash, bool enable) override;
    std::int32_t handle_enabled_p2p_link_vexids(std::vector<std::string> &ecoid_hashes) override;
    std::int32_t handle_set_workstation_friendly_name(std::string name) override;
    std::int32_t handle_get_workstation_friendly_name(std::string &name) override;
    std::int32_t register_p2p_service(const p2p_service_info &service, bool lan_enabled,
                                      bool wan_enabled, std::uint32_t &cookie) override;
    std::int32_t unregister_p2p_service(std::uint32_t cookie) override;
    std::int32_t handle_refresh_peer_devices(std::string ecoid_hash, device_list &devices) override;
    std::int32_t handle_request_peer_device_refresh(std::string ecoid_hash) override;
    std::int32_t handle_workstation_service_update(std::string uid,
                                                   std::string configuration) override;
    std::int32_t handle_blacklist_device(std::string pin, bool blacklist) override;
    std::int32_t handle_start_service_browse(const std::shared_ptr<peer_manager_rpc_client> &client,
                                             const std::string &service) override;
    std::int32_t handle_stop_service_browse(const std::shared_ptr<peer_manager_rpc_client> &client,
                                            const std::string &service) override;
    std::int32_t generate_p2p_certificate(std::string common_name, std::string &key,
                                          std::string &certificate) override;
    std::int32_t handle_get_p2p_diagnostic_info(std::string &document) override;
    std::int32_t handle_get_tunnel_transport(std::string pin, bool &connected,
                                             std::int32_t &connection_type, std::int32_t &transport,
                                             std::int32_t &flags) override;

    // ---- system_event_notify ----
    std::int32_t handle_sysevent_workstation_user_logout() override;
    std::int32_t handle_sysevent_workstation_suspend() override;
    std::int32_t handle_sysevent_workstation_resume() override;
    void handle_sysevent_network_change() override;

    // ---- look-ups shared by the requests ----
    // Exact, case-sensitive; blacklisted devices included.
    device_ptr find_device_by_pin(const std::string &pin);
    // The first device in pin order, not blacklisted, one of whose certificates
    // derives the address.
    device_ptr find_device_by_address(const address &ipv6);
    std::shared_ptr<vexid_peer_to_peer_client> find_p2p_client(const std::string &ecoid_hash);
    // The USB entry of that pin, compared without regard to case; the caller
    // holds devices_lock.
    mux_device_entry *find_usb_device(const std::string &pin);
    // The principal a device is paired through; empty for an unknown,
    // blacklisted or manually paired device and when its link is disabled.
    std::shared_ptr<vexid_principal> get_device_principal(const std::string &pin);
    // Waits until the tunnel service has connected once: 0, or -3 after timeout.
    std::int32_t wait_for_burrowd_connected(std::chrono::milliseconds timeout);

    // ---- service sightings ----
    // A phone's service seen (kind 1 LAN, 2 WAN) or lost (kind bits) at address.
    void on_service_available(const address &where, const p2p_service_info &info,
                              std::uint32_t kind);
    void on_service_unavailable(const address &where, const std::string &service,
                                std::uint32_t kind);
    // A LAN sighting reported by the tunnel library: its port, protocol and TXT
    // attributes are read from the library.
    std::int32_t on_lan_service_available(const address &where, const std::string &service);
    // Tells every browser of the service; the caller holds devices_lock.
    void fire_peer_service_update(const device_ptr &device, const p2p_service_info &info,
                                  std::uint32_t flags);
    // Appends the sightings of kinds in mask whose address the device's
    // certificates derive, by service name, then in list order.
    void collect_device_sightings(const peer_device &device, const device_ptr &owner,
                                  std::uint32_t mask, std::vector<sighting_ptr> &out);

    // ---- the tunnel service and USB ----
    void on_peer_transport_changed(const address &where);
    // A step of a tunnel being built, logged and told to every client.
    void on_connection_progress(const address &where, std::int32_t type, std::int32_t state,
                                std::int32_t error, std::int32_t error_code);
    int mux_device_connect(ZelDevice *device);
    int mux_device_disconnect(ZelDevice *device);
    // Reads "VTPin", "GUID" and "P2PAddress"; true only when all three were read
    // and the pin and the address passed their checks.
    bool get_mux_device_properties(ZelDevice *device, std::string &pin, std::string &guid,
                                   address &mux_address);

    // ---- endpoint discovery and device removal; callers hold devices_lock ----
    std::shared_ptr<peer_endpoint_discovery_info>
    get_endpoint_discovery_info(const device_ptr &device);
    // Attaches the known sightings to a new device and, without a tunnel address,
    // gives it the first candidate and searches among the others.
    void setup_new_device(const device_ptr &device);
    // Withdraws the device's services, stops its search and forgets it.
    void remove_peer_device(const device_ptr &device);

    // ---- the accounts' device tables ----
    // Merges the account's device table into the device table: devices the
    // account no longer lists lose their account pairing, new ones are paired,
    // known ones take the account's names, versions, ids, certificates and
    // addresses, and the devices' registered services become WAN sightings.
    void handle_vexid_peer_device_update(const std::shared_ptr<vexid_peer_to_peer_client> &client);
    // How long a waiting refresh waits for the account's device table.
    void set_refresh_wait_limit(std::chrono::milliseconds limit);
    // The longest a request waits for the tunnel service to connect, whatever
    // its own wait (a caller that must answer within a time limit).
    void set_burrowd_wait_limit(std::chrono::milliseconds limit);

    // ---- the client services on the WAN at once (resume; log-off and suspend) ----
    // Registers again every service registered for the WAN; 0.
    std::int32_t register_immediate_all_wan_p2p_services();
    // Has every account link withdraw all of them; 0.
    std::int32_t unregister_immediate_all_wan_p2p_services();

    // ---- libcordlink property helpers ----
    // The first property named name (without regard to case); the caller owns
    // it and releases it with ZelDevicePropertyDeconstruct.
    static bool find_mux_device_property(cordlink_api &cordlink, const std::string &name,
                                         ZelDeviceProperties *properties,
                                         ZelDeviceProperty *&property);

    // The process's peer manager for one C callback; empty once the manager has
    // begun to shut down. The manager is not destroyed while one is held.
    class active_instance
    {
    public:
        active_instance();
        ~active_instance();
        active_instance(const active_instance &) = delete;
        active_instance &operator=(const active_instance &) = delete;

        explicit operator bool() const { return manager_ != nullptr; }
        peer_manager *operator->() const { return manager_; }

    private:
        peer_manager *manager_ = nullptr;
    };

private:
    friend class peer_manager_test_access;

    std::shared_ptr<peer_manager_configuration> configuration() const;
    std::shared_ptr<peer_manager_rpc_server> rpc_server() const;
    std::shared_ptr<tunnel_manager_plugin> tunnel_manager() const;
    bool is_blacklisted(const std::string &pin);
    bool vttun_initialized() const;
    // The link's answer, or 1 without a link.
    std::int32_t read_tunnel_manager_configuration(address &where, certificate_ptr &root);
    // Jobs run on the executor's workers, or on the strand one at a time. A job
    // that throws is logged.
    void post(std::function<void()> job);
    void post_to_strand(std::function<void()> job);
    void run_job(const std::function<void()> &job) noexcept;

    void start_usb_devices();
    // The signed-in principals with an enabled link; forgets the enabled
    // principals that are neither signed in nor saved, and gives in kept_hashes
    // those whose devices keep their account pairing.
    std::vector<std::shared_ptr<vexid_principal>>
    restore_enabled_principals(std::set<std::string> &kept_hashes);
    void load_saved_devices(const std::set<std::string> &kept_hashes);
    // A new link for the principal, its events routed here; empty when none can
    // be made.
    std::shared_ptr<vexid_peer_to_peer_client>
    make_p2p_client(const std::shared_ptr<vexid_principal> &principal);
    std::int32_t enable_p2p_link(const std::string &ecoid_hash);
    std::int32_t disable_p2p_link(const std::string &ecoid_hash);
    // The table's update for one known device (R) or one new device; the
    // caller holds devices_lock. A new device's sightings to announce are
    // appended to found.
    bool merge_known_device(const device_ptr &device, const korv_device_entry &entry,
                            const std::string &ecoid_hash, const certificate_ptr &certificate,
                            const std::set<std::string> &uids);
    bool merge_new_device(const korv_device_entry &entry, const std::string &ecoid_hash,
                          const certificate_ptr &certificate, const std::set<std::string> &uids,
                          std::vector<std::pair<device_ptr, sighting_ptr>> &found);
    void arm_status_check();
    void shutdown();

    void do_update_tunnel_manager_peers();
    // The jobs of the link coming (posted) or going (the tunnel library let go).
    void act_on_burrowd_connection_update(bool connected);
    void do_handle_burrowd_connection_event();
    void do_handle_sip_registered();
    // With a SIP manager: its signals connected and the NAT traversal agent
    // over the tunnel manager link installed; undone before the link stops.
    void start_wan_signalling();
    void stop_wan_signalling();
    // The SIP accounts register with the workstation's tunnel address (none
    // while it is all zero).
    void tell_sip_workstation_address(const address &where);
    void do_start_workstation_services();
    void do_request_korv_peer_refresh(const std::string &pin);
    bool initalize_vttun_api();
    bool uninitialize_vttun_api();
    // Registers every LAN service that the tunnel library does not hold yet.
    void check_lan_service_registration();
    // Registers one record with the tunnel library; the caller holds
    // services_lock. prefix starts the log lines, trace names the trace scope.
    void register_lan_service(registered_p2p_service &record, const char *prefix,
                              const char *trace);
    // Withdraws a record with all its cookies, on the WAN and the LAN; the
    // caller holds services_lock.
    void withdraw_service(std::list<std::shared_ptr<registered_p2p_service>>::iterator record);
    void do_update_friendly_name_lan();
    void do_update_friendly_name_lan_timer(const boost::system::error_code &error);
    void do_update_friendly_name_wan();
    void do_status_check();
    void do_status_check_timer(const boost::system::error_code &error);
    void on_peer_transport_changed(const address &where, const device_ptr &device, bool connected,
                                   std::int32_t transport, bool lan);
    static void on_vttun_connection_progress(const vttun_address *where, std::int32_t type,
                                             std::int32_t state, std::int32_t error,
                                             std::int32_t error_code);
    void note_new_endpoint(const device_ptr &device, const address &where, std::uint32_t kind);
    void adopt_mux_address(const device_ptr &device, mux_device_entry &entry);
    // Withdraws the services at the device's address, moves it and announces
    // those at the new address; the caller holds devices_lock.
    void move_device_address(const device_ptr &device, const address &where);
    void stop_endpoint_discoveries();
    // The parts of the diagnostics document, each under its own lock.
    void collect_diagnostic_principals(p2p_diagnostic::report &report);
    void collect_diagnostic_devices(p2p_diagnostic::report &report);
    // The phone's USB IPv4 address ("ipv4address"), dotted; empty when unknown.
    // Calls libcordlink: never under devices_lock.
    std::string mux_device_ipv4(ZelDevice *device);

    logging::logger_type log_;
    const peer_manager_links links_;
    std::shared_ptr<tunnel_manager_plugin> tunnel_manager_;
    // While start() makes the link, the link may already report its first
    // connection; the jobs that need the link wait until start() holds it.
    std::mutex link_making_lock_;
    bool making_link_ = false;
    std::optional<bool> update_while_making_link_;
    std::shared_ptr<peer_manager_rpc_server> rpc_server_;
    std::shared_ptr<system_event_provider> system_event_provider_;
    std::shared_ptr<peer_manager_configuration> configuration_;

    std::recursive_mutex devices_lock_;
    std::list<mux_device_entry> usb_devices_;
    std::map<std::string, std::list<sighting_ptr>> service_sightings_;
    std::map<std::string, std::list<std::shared_ptr<peer_manager_rpc_client>>> service_browsers_;
    // Whether the library's browses follow service_browsers_: set once the
    // initialisation made them, cleared when the library goes. Until then a new
    // browser is left to the initialisation, which would browse it a second time.
    bool lan_browses_live_ = false;
    const std::string workstation_ecoid_;
    std::map<std::string, device_ptr> devices_;
    std::map<std::string, std::shared_ptr<peer_endpoint_discovery_info>> endpoint_discovery_;

    const std::shared_ptr<vexid_manager> vexid_manager_;
    const std::shared_ptr<sip_manager> sip_manager_;
    std::vector<boost::signals2::scoped_connection> sip_connections_;

    // Taken by the job that sends the paired devices to the tunnel manager, before
    // devices_lock; held while the list is sent.
    std::mutex peer_list_lock_;
    mutable std::shared_mutex workstation_state_lock_;
    std::recursive_mutex services_lock_;
    std::list<std::shared_ptr<registered_p2p_service>> registered_services_;
    std::uint32_t next_service_cookie_ = 0;
    std::recursive_mutex p2p_clients_lock_;
    std::map<std::string, std::shared_ptr<vexid_peer_to_peer_client>> p2p_clients_;
    std::map<std::string, std::shared_ptr<vexid_peer_to_peer_client>> stopping_p2p_clients_;
    std::atomic<std::chrono::milliseconds::rep> refresh_wait_limit_ms_{60000};
    std::atomic<std::chrono::milliseconds::rep> burrowd_wait_limit_ms_{60000};
    workstation_information workstation_info_;
    std::string friendly_name_;
    struct
    {
        bool lan = false;
        bool wan = false;
    } pending_name_updates_;
    std::uint32_t wan_friendly_name_cookie_ = 0;
    address workstation_address_;

    struct
    {
        std::mutex mutex;
        std::condition_variable condition;
        bool connected = false;
    } burrowd_connected_;

    // Handed to the tunnel library, which may keep it: it lives as long as the
    // process.
    static const vttun_callback_table vttun_callbacks_;
    ZelDeviceManager *mux_device_manager_ = nullptr;
    std::uint32_t mux_advise_cookie_ = 0;
    bool mux_advised_ = false;

    // Shutdown and the strand's jobs agree here that the tunnel library stays
    // uninitialised once the manager ends.
    std::mutex vttun_lifecycle_lock_;
    bool vttun_stopped_ = false;
    // The library was initialised here and not uninitialised since, whether or
    // not its link to the tunnel service still holds.
    bool vttun_started_ = false;

    // The threads and what runs on them go first when the manager ends.
    zel::devedaz_utility::executor executor_;
    boost::asio::io_context::strand strand_;
    std::mutex timers_lock_;
    bool timers_stopped_ = false;
    boost::asio::steady_timer lan_name_timer_;
    boost::asio::steady_timer status_check_timer_;
};
