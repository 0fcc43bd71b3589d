// Stand-ins for what the peer manager reaches outside itself: the tunnel
// service's client library, libcordlink, the tunnel manager link, the
// component server (recorders of events), the account manager, account links
// and the workstation services. Each can call back from a thread of its own in
// a tight loop ("storm") to test the peer manager's shutdown.
#pragma once

#include "peer_manager/cordlink_api.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager/peer_manager_rpc.h"
#include "peer_manager/vttun_api.h"
#include "tunnel_manager/tunnel_manager_plugin.h"
#include "vexid/vexid_manager.h"
#include "vexid/vexid_peer_to_peer_client.h"
#include "workstation/workstation_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace doubles {

using address = zel::devedaz_utility::ipv6_address;

// A thread that runs body until stopped; counts its rounds.
class storm
{
public:
    // Joins the thread before running_ and rounds_ go away; destroying a std::thread that is still
    // joinable would end the program.
    ~storm() { stop(); }

    // A second start first joins the earlier thread, because assigning to a joinable std::thread
    // ends the program. rounds_ isn't reset, so the count goes on across restarts. Whatever body
    // refers to must live until stop returns.
    void start(std::function<void()> body)
    {
        stop();
        // Must be set before the thread exists; otherwise the loop could find it false and end
        // without a single round.
        running_ = true;
        thread_ = std::thread([this, body = std::move(body)] {
            while (running_) {
                body();
                // Counted after body returns, so rounds() > 0 proves that at least one whole round
                // has finished.
                ++rounds_;
            }
        });
    }
    // Lets the round in progress finish, then joins. The caller must not hold a lock that body
    // needs, or both wait forever, and body itself can't call this, since a thread can't join
    // itself.
    void stop()
    {
        running_ = false;
        // Without a start, or on a second stop, there is nothing to join and join() would throw.
        if (thread_.joinable())
            thread_.join();
    }
    unsigned long rounds() const { return rounds_; }

private:
    std::atomic<bool> running_{false};
    std::atomic<unsigned long> rounds_{0};
    std::thread thread_;
};

// ---- the tunnel service's client library ----

class fake_vttun : public vttun_api
{
public:
    struct service_record
    {
        // Handed out by get_service_port exactly as stored, so the test swaps the bytes itself. On
        // a little-endian machine port 443 (0x01BB) is stored as 0xBB01, which is 47873.
        std::uint16_t port_network_order = 0;
        std::int32_t protocol = 1;
        std::vector<std::uint8_t> txt;
    };

    // When set, initialising starts a thread that calls every callback with
    // this address until the double is destroyed, also after uninitialising.
    bool storm_on_initialize = false;
    // The storm passes a pointer to this member and reads it without a lock, so set it before
    // initialize and leave it alone afterwards.
    address storm_address;
    // How long the TXT getter takes, so that callbacks are in flight at any moment.
    std::chrono::microseconds slow_answer{0};
    storm callbacks_storm;

    // The storm has to end here, while the whole object still exists. mutex_ is declared after
    // callbacks_storm and so is destroyed before it; a callback that called back into this double
    // would then lock a dead mutex.
    ~fake_vttun() override { callbacks_storm.stop(); }

    bool is_initialized() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return initialized_;
    }
    // A call while already initialised succeeds without counting or starting anything. The lock
    // covers just the change of state and is released before the storm starts.
    std::int32_t initialize(std::uint32_t, const vttun_callback_table *callbacks) override
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (initialized_)
                return 0;
            initialized_ = true;
            ++initializations;
        }
        // The exchange lets the storm start once per object. Initialising again after uninitialize
        // leaves the first storm running instead of joining and replacing it.
        if (storm_on_initialize && !storm_started_.exchange(true)) {
            // The thread keeps the pointer to the table, not a copy, so the table must stay valid
            // until this double is destroyed.
            callbacks_storm.start([this, callbacks] {
                callbacks->service_found(&storm_address, "storm");
                callbacks->service_lost(&storm_address, "storm");
                callbacks->transport_changed(&storm_address);
            });
        }
        return 0;
    }
    // Changes the flag and nothing else: the storm goes on, and the services, transports and
    // recorded calls stay for a later initialize or for the test to read.
    void uninitialize() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        initialized_ = false;
    }
    std::int32_t set_device_info(const std::string &text) override
    {
        return record("info " + text, device_info_result);
    }
    // port is written just when the service is known; on 1 or not_initialized the caller's value
    // is left as it was.
    std::int32_t get_service_port(const address &where, const std::string &service,
                                  std::uint16_t &port) override
    {
        return answer(where, service, [&](const service_record &record) {
            port = record.port_network_order;
            return 0;
        });
    }
    std::int32_t get_service_protocol(const address &where, const std::string &service,
                                      std::int32_t &protocol) override
    {
        return answer(where, service, [&](const service_record &record) {
            protocol = record.protocol;
            return 0;
        });
    }
    // length is the buffer's capacity on entry and the record's size on return. A 10 byte record
    // asked for with length 4 copies nothing, sets length to 10 and returns buffer_too_small; a
    // second call with 10 bytes succeeds. For an unknown service or while down, length is
    // unchanged.
    std::int32_t get_service_txt_record(const address &where, const std::string &service,
                                        std::uint8_t *buffer, std::uint32_t &length) override
    {
        // Sleeps before answer takes the lock, so a slow getter doesn't hold up other threads'
        // calls.
        std::this_thread::sleep_for(slow_answer);
        return answer(where, service, [&](const service_record &record) {
            // Has to be worked out before length is overwritten with the record's size on the next
            // line.
            const bool fits = record.txt.size() <= length;
            length = static_cast<std::uint32_t>(record.txt.size());
            if (!fits)
                return buffer_too_small;
            std::copy(record.txt.begin(), record.txt.end(), buffer);
            return 0;
        });
    }
    // A browse asked for while the library is down is dropped without an error, so a missing entry
    // in browses can mean that the call came too early.
    void browse_for_service(const std::string &service) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (initialized_)
            browses.push_back(service);
    }
    void stop_browse_for_service(const std::string &service) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (initialized_)
            stopped_browses.push_back(service);
    }
    // 1 stands both for a library that is down and for an address without an entry, so the caller
    // can't tell the two apart.
    std::int32_t get_current_transport(const address &where) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!initialized_)
            return 1;
        const auto found = transports.find(where);
        return found == transports.end() ? 1 : found->second;
    }
    // Turns the call into one line of text. Service "ssh" over TCP on port 22 with the TXT bytes
    // 3, 'a', '=', 'b' becomes "register ssh tcp 22 txt=<3>a=b". The port is printed as received,
    // with no change of byte order.
    std::int32_t register_service_passthrough_with_txt(const std::string &instance_key,
                                                       const std::string &service, bool udp,
                                                       std::uint16_t port, const std::uint8_t *txt,
                                                       std::uint16_t txt_length) override
    {
        std::string call =
            "register " + service + (udp ? " udp " : " tcp ") + std::to_string(port) + " txt=";
        // A null txt leaves the part after "txt=" empty, whatever txt_length says.
        for (std::uint16_t i = 0; txt && i < txt_length; ++i)
            call += txt[i] < 0x20 ? "<" + std::to_string(txt[i]) + ">"
                                  : std::string(1, static_cast<char>(txt[i]));
        // The key must start with the service name and an underscore: for "ssh", "ssh_1" passes,
        // while "ssh" and "sshd_1" don't. A mismatch is added to the recorded text, where a
        // comparison of calls shows it; the result code doesn't change.
        if (instance_key.compare(0, service.size() + 1, service + "_") != 0)
            call += " bad-instance-key";
        return record(call, register_result);
    }
    // Succeeds while initialised even for a name that was not registered; a test has to look at
    // the recorded order to see whether the withdrawal made sense.
    std::int32_t unregister_service(const std::string &service) override
    {
        return record("unregister " + service, 0);
    }
    // The VPN state and packet counter, answered only while initialised.
    std::int32_t query_vpn_status(std::int32_t &state) override
    {
        // is_initialized takes and releases the lock itself, so this method must not hold mutex_.
        // The counters are atomic and read without it, which lets a test change them during a run.
        if (!is_initialized())
            return not_initialized;
        state = vpn_state;
        return 0;
    }
    std::int32_t query_packet_counter(std::uint32_t &count) override
    {
        if (!is_initialized())
            return not_initialized;
        count = packet_count;
        return 0;
    }
    // Stored even while the library is down. Nothing in this class calls it; a test does so
    // through progress.
    void register_connection_progress_callback(vttun_progress_callback callback) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        progress = callback;
    }
    std::string text_error(std::int32_t code) override { return "error " + std::to_string(code); }

    // Changes what get_current_transport answers, but calls no callback; a test that wants the
    // peer manager told must call transport_changed itself.
    void set_transport(const address &where, std::int32_t state)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        transports[where] = state;
    }

    // Set before the peer manager runs.
    std::atomic<std::int32_t> vpn_state{0};
    std::atomic<std::uint32_t> packet_count{0};
    std::map<std::pair<address, std::string>, service_record> services;
    std::map<address, std::int32_t> transports;
    // Filled under the lock by other threads. While those may still be calling, read the list
    // through browses_made instead.
    std::vector<std::string> browses;
    std::vector<std::string> stopped_browses;
    vttun_progress_callback progress = nullptr;
    // Counts changes from down to up, not calls: initialize, initialize, uninitialize, initialize
    // gives 2.
    int initializations = 0;
    // What registrations and the desktop's name answer while initialised.
    std::atomic<std::int32_t> register_result{0};
    std::atomic<std::int32_t> device_info_result{0};

    // The registrations, withdrawals and device information calls that reached
    // the library, in order ("register NAME tcp|udp PORT txt=BYTES", control bytes
    // of the TXT data as "<n>",
    // "unregister NAME", "info TEXT").
    std::vector<std::string> take_calls()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Moving out empties the list while the lock is still held, so the next take returns just
        // what came later. calls() copies and leaves the list as it is.
        return std::move(calls_);
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }
    // The browses made so far, read under the library's lock.
    std::vector<std::string> browses_made()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return browses;
    }

private:
    // A call made while down leaves no trace and gets not_initialized. While up it is recorded
    // even when result is an error, so a refused registration still appears in the list.
    std::int32_t record(const std::string &call, std::int32_t result)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!initialized_)
            return not_initialized;
        calls_.push_back(call);
        return result;
    }
    std::vector<std::string> calls_;

    // The record's answer; 1 for an unknown service, not_initialized while down.
    std::int32_t answer(const address &where, const std::string &service,
                        const std::function<std::int32_t(const service_record &)> &read)
    {
        // Held while read runs, so the answer comes from one consistent state. read must not call
        // another method of this class that locks, because the mutex isn't recursive.
        std::lock_guard<std::mutex> hold(mutex_);
        if (!initialized_)
            return not_initialized;
        const auto found = services.find({where, service});
        return found == services.end() ? 1 : read(found->second);
    }

    std::mutex mutex_;
    bool initialized_ = false;
    // Not reset by uninitialize; this is what limits the storm to one start per object.
    std::atomic<bool> storm_started_{false};
};

// ---- libcordlink ----

class fake_cordlink : public cordlink_api
{
public:
    // Property names of the one device that ZelGetDevices lists when set.
    std::vector<std::string> device_properties;
    // When set, advising starts a thread that reports the same device as arrived and removed in
    // turn until unadvised.
    bool storm_on_advise = false;

    // Ends the storm if the test didn't unadvise, while the members that the callbacks may reach
    // through this class still exist.
    ~fake_cordlink() override { callbacks_storm.stop(); }

    int ZelInitializeLibCordlink() override { return 0; }
    // Handles are addresses of private members cast to the library's types: non-null and distinct,
    // but with no such object behind them, so they may be compared and handed back but not read.
    int ZelDeviceManagerConstruct(ZelDeviceManager **manager) override
    {
        *manager = reinterpret_cast<ZelDeviceManager *>(&manager_cell_);
        return 0;
    }
    void ZelDeviceManagerDeconstruct(ZelDeviceManager *) override { ++deconstructed_managers; }
    // The fixed cookie 7 is what the caller must hand to ZelDeviceManagerUnadvise, where
    // unadvised_cookie keeps it for the test to compare.
    int ZelDeviceManagerAdvise(ZelDeviceManager *, ZelDeviceCallback arrived,
                               ZelDeviceCallback removed, std::uint32_t *cookie) override
    {
        *cookie = 7;
        advised = true;
        if (storm_on_advise) {
            ZelDevice *device = reinterpret_cast<ZelDevice *>(&device_cell_);
            // The callbacks and the handle are copied into the thread's function, so nothing
            // refers to this call's parameters after it returns.
            callbacks_storm.start([arrived, removed, device] {
                arrived(device);
                removed(device);
            });
        }
        return 0;
    }
    // Joins the storm first, so none of its callbacks is running or can start once this returns.
    // The caller must not hold a lock that the callbacks need, because the current round has to
    // finish.
    int ZelDeviceManagerUnadvise(ZelDeviceManager *, std::uint32_t cookie) override
    {
        callbacks_storm.stop();
        advised = false;
        unadvised_cookie = cookie;
        return 0;
    }
    int ZelGetDevices(ZelDevices **devices, ZelDeviceManager *) override
    {
        *devices = reinterpret_cast<ZelDevices *>(&devices_cell_);
        return 0;
    }
    // The list counts as empty, so a device reaches the caller through the arrived callback and
    // not by enumeration.
    int ZelDevicesGetCount(ZelDevices *) override { return 0; }
    int ZelDevicesGetItem(ZelDevice **, ZelDevices *, int) override { return 1; }
    // The list and device handles point at members of this object, so there is nothing to free.
    void ZelDevicesDeconstruct(ZelDevices *) override {}
    void ZelDeviceDeconstruct(ZelDevice *) override {}
    // Identity of the handle decides. The storm passes the same pointer to both callbacks, so the
    // removed device equals the one that arrived.
    bool ZelDeviceEquals(ZelDevice *device, ZelDevice *other) override { return device == other; }
    // The device is ignored: whichever handle is passed, the names come from device_properties.
    // Its address serves as the handle.
    int ZelGetDeviceProperties(ZelDeviceProperties **properties, ZelDevice *) override
    {
        *properties = reinterpret_cast<ZelDeviceProperties *>(&device_properties);
        return 0;
    }
    int ZelDevicePropertiesGetCount(ZelDeviceProperties *) override
    {
        return static_cast<int>(device_properties.size());
    }
    // Allocates a copy of the name, which the caller must give back through
    // ZelDevicePropertyDeconstruct. at() throws for an index outside the list; a negative one
    // becomes a huge unsigned number and throws too.
    int ZelDevicePropertiesGetItem(ZelDeviceProperty **property, ZelDeviceProperties *,
                                   int index) override
    {
        auto *item = new std::string(device_properties.at(static_cast<std::size_t>(index)));
        live_properties.insert(item);
        *property = reinterpret_cast<ZelDeviceProperty *>(item);
        return 0;
    }
    void ZelDevicePropertiesDeconstruct(ZelDeviceProperties *) override {}
    // The name points into the property's own string, ends with a zero byte, and is valid until
    // the property is deconstructed. The caller must not free it.
    int ZelDevicePropertyGetName(char **name, ZelDeviceProperty *property) override
    {
        *name = &(*reinterpret_cast<std::string *>(property))[0];
        return 0;
    }
    // Reading a value fails for both types, so a caller can learn a property's name but not what
    // it holds.
    int ZelDevicePropertyGetValueAsString(char **, ZelDeviceProperty *) override { return 1; }
    int ZelDevicePropertyGetValueAsUnsignedInteger(std::uint32_t *, ZelDeviceProperty *) override
    {
        return 1;
    }
    // Takes just what ZelDevicePropertiesGetItem handed out, and once each, since the string is
    // deleted here.
    void ZelDevicePropertyDeconstruct(ZelDeviceProperty *property) override
    {
        auto *item = reinterpret_cast<std::string *>(property);
        live_properties.erase(item);
        delete item;
    }

    std::atomic<bool> advised{false};
    std::uint32_t unadvised_cookie = 0;
    int deconstructed_managers = 0;
    // Properties handed out and not yet given back; anything left at the end of a test is a leak
    // in the caller.
    std::set<std::string *> live_properties;
    storm callbacks_storm;

private:
    // Only the addresses of these cells matter; their contents are not read.
    char manager_cell_ = 0;
    char devices_cell_ = 0;
    char device_cell_ = 0;
};

// ---- the tunnel manager link ----

class fake_tunnel_manager : public tunnel_manager_plugin
{
public:
    // Keeps a reference, so notify must outlive this object, whose storm calls it until stop has
    // joined the thread.
    explicit fake_tunnel_manager(tunnel_manager_plugin_notify &notify) : notify_(notify) {}
    ~fake_tunnel_manager() override { stop(); }

    // What get_tunnel_manager_configuration answers.
    std::int32_t configuration_result = 0;
    address workstation_address;
    std::string root_certificate_pem;
    bool generate_result = true;

    // Calls the connection update and the ready notice in a loop until stopped.
    void start_storm()
    {
        // Each round ends with false, and stop waits for the round to finish, so the last state
        // the storm reports is disconnected.
        callbacks_storm.start([this] {
            notify_.handle_burrowd_connection_update(true);
            notify_.handle_burrowd_vttun_ready();
            notify_.handle_burrowd_connection_update(false);
            // Each call queues jobs; a short pause keeps the queue from growing
            // without bound.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
    }
    void connect() { notify_.handle_burrowd_connection_update(true); }
    void disconnect() { notify_.handle_burrowd_connection_update(false); }

    // Any non-zero configuration_result comes out as 1, as does a call after stop; both outputs
    // are then untouched. The certificate is built from the PEM text on each successful call.
    std::int32_t get_tunnel_manager_configuration(address &where,
                                                  certificate_ptr &certificate) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_ || configuration_result != 0)
            return 1;
        where = workstation_address;
        certificate = zel::certificate::X509Certificate::from_pem(root_certificate_pem);
        return 0;
    }
    // Keeps the pins of each list in the order given; an empty list is recorded as an empty entry.
    // After stop it returns 1 and records nothing.
    std::int32_t
    update_peer_information(const std::vector<std::shared_ptr<peer_device>> &devices) override
    {
        std::vector<std::string> pins;
        // Read before the lock is taken, so no call into a peer_device happens while mutex_ is
        // held.
        for (const auto &device : devices)
            pins.push_back(device->get_pin());
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_)
            return 1;
        peer_lists.push_back(pins);
        return 0;
    }
    // The WAN session calls report failure and leave their output arguments alone, so no test gets
    // a WAN session through this double.
    bool get_local_wan_info(std::int32_t, std::string &) override { return false; }
    bool set_remote_wan_info(std::int32_t, const std::string &) override { return false; }
    bool notify_wan_session_closed(std::int32_t, std::int32_t, std::int32_t,
                                   const std::string &) override
    {
        return false;
    }
    bool notify_incoming_wan_invite(const std::string &, const std::string &, const std::string &,
                                    std::int32_t &, std::string &) override
    {
        return false;
    }
    // Gives plain text that shows which name was asked for, such as "KEY FOR abc" for "abc"; it
    // isn't PEM and won't parse as a key. With generate_result false both outputs stay as they
    // were.
    bool generate_p2p_certificate(const std::string &common_name, std::string &key,
                                  std::string &certificate) override
    {
        if (!generate_result)
            return false;
        key = "KEY FOR " + common_name;
        certificate = "CERTIFICATE FOR " + common_name;
        return true;
    }
    // Reports false although the request was recorded, and records after stop as well; look at
    // resets() and not at the result.
    bool reset_wan_throttles(const std::vector<std::string> &addresses) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        throttle_resets.push_back(addresses);
        return false;
    }
    void stop() override
    {
        // Must come before the lock. A callback of the storm may be waiting for mutex_ in another
        // method, and joining its thread with the mutex held would then never end.
        callbacks_storm.stop();
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = true;
    }

    std::vector<std::vector<std::string>> peer_list_history()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return peer_lists;
    }

    storm callbacks_storm;

    // The address lists of the throttle resets asked for.
    std::vector<std::vector<std::string>> resets()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return throttle_resets;
    }

private:
    tunnel_manager_plugin_notify &notify_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::vector<std::string>> peer_lists;
    std::vector<std::vector<std::string>> throttle_resets;
};

// ---- the component server ----

class recording_rpc_server : public peer_manager_rpc_server
{
public:
    // Atomic, because the peer manager may fire from several threads while a test polls the count.
    void fire_peer_device_update() override { ++device_updates; }
    void fire_devedaz_name_changed() override { ++name_changes; }
    void fire_connection_status_event(const std::shared_ptr<peer_device> &device, std::int32_t type,
                                      std::int32_t state, std::int32_t error,
                                      std::int32_t error_code) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The pin is turned into text at the time of the event, so later changes to the device
        // don't alter the record.
        connection_events_.push_back(device->get_pin() + " " + std::to_string(type) + " " +
                                     std::to_string(state) + " " + std::to_string(error) + " " +
                                     std::to_string(error_code));
    }
    // Each connection status event as "pin type state error error_code".
    std::vector<std::string> take_connection_events()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::move(connection_events_);
    }
    // Principal updates, logins and logouts are accepted but leave no trace.
    void fire_principal_update() override {}
    void fire_vexid_login_event(const std::string &) override {}
    void fire_vexid_logout_event(const std::string &, int) override {}

    std::atomic<int> device_updates{0};
    std::atomic<int> name_changes{0};

private:
    std::mutex mutex_;
    std::vector<std::string> connection_events_;
};

// One browsing client; each update as "pin service address flags".
class recording_rpc_client : public peer_manager_rpc_client
{
public:
    // Records the address the device has at this moment, so a later change of address shows up as
    // a different line. The flags are printed in decimal: 0x10 appears as 16.
    void handle_service_update(const std::shared_ptr<peer_device> &device,
                               const p2p_service_info &service, std::uint32_t flags) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back(device->get_pin() + " " + service.name + " " +
                          zel::devedaz_utility::ipv6_address_to_string(device->get_ipv6_address()) +
                          " " + std::to_string(flags));
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::move(events_);
    }
    // Leaves the events in place, so a test can poll this until enough have arrived and then call
    // take.
    std::size_t size()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// ---- accounts ----

class fake_principal : public vexid_principal
{
public:
    explicit fake_principal(std::string hash) : hash_(std::move(hash)) {}
    std::string ecoid_hash() const override { return hash_; }
    // substr copes with short hashes: "abcdef" gives "abcd", "ab" gives "ab". Hashes that share
    // their first four characters also share log id and email, so use different beginnings where a
    // test tells accounts apart.
    std::string log_id() const override { return hash_.substr(0, 4); }
    std::string email() const override { return hash_.substr(0, 4) + "@example.invalid"; }
    // Gives no tokens.
    int get_token(const std::string &, const std::string &, std::string &, std::string &,
                  std::time_t *) override
    {
        return 1;
    }

private:
    std::string hash_;
};

// Its principals are signed in; set them before the peer manager starts.
class fake_vexid_manager : public vexid_manager
{
public:
    // Appends without clearing out and returns the number it added, not the new size: with one
    // entry already in out and two principals, out ends with three and the result is 2.
    std::size_t get_principals(std::vector<std::shared_ptr<vexid_principal>> &out) override
    {
        out.insert(out.end(), principals.begin(), principals.end());
        return principals.size();
    }
    // The whole hash must match and the first match wins. out is left alone when nothing is found.
    // Entries of principals must not be null.
    bool find_principal(const std::string &hash, std::shared_ptr<vexid_principal> &out) override
    {
        for (const auto &principal : principals) {
            if (principal->ecoid_hash() == hash) {
                out = principal;
                return true;
            }
        }
        return false;
    }
    void set_rpc_server(std::shared_ptr<peer_manager_rpc_server> server) override
    {
        // Shares ownership, so the server lives at least until another is set or this double is
        // destroyed.
        rpc_server = std::move(server);
    }

    std::shared_ptr<peer_manager_rpc_server> rpc_server;
    // Read without a lock by whichever thread asks, hence the need to fill it before the start.
    std::vector<std::shared_ptr<vexid_principal>> principals;
};

// The SIP manager as the diagnostics see it. Set before the peer manager runs.
class fake_sip_diagnostics : public p2p_diagnostic::sip_diagnostics
{
public:
    bool is_account_registered(const std::string &ecoid_hash) override
    {
        return registered.count(ecoid_hash) != 0;
    }
    std::vector<p2p_diagnostic::wan_call_state> call_states() override { return calls; }

    std::set<std::string> registered;
    std::vector<p2p_diagnostic::wan_call_state> calls;
};

// An account's link whose device table the test sets. Its refreshes complete
// at once with refresh_result unless hang_refreshes is set.
class fake_p2p_client : public vexid_peer_to_peer_client
{
public:
    explicit fake_p2p_client(std::shared_ptr<vexid_principal> principal)
        : principal_(std::move(principal))
    {
    }
    std::shared_ptr<vexid_principal> get_principal() override { return principal_; }
    bool is_running() override { return running; }

    // Counts failed starts too. A start_result other than 0 also clears running, even if the link
    // was running before.
    int start() override
    {
        ++starts;
        running = start_result == 0;
        return start_result;
    }
    // Empties the device table even when the link isn't running, then returns 0 in that case.
    // Otherwise it returns stop_result, and the value 1, the default, leaves running set, so that
    // force_stop is needed to end the link; other values end it here.
    int stop() override
    {
        // set_table locks mutex_ itself, so the lock must not be held here.
        set_table({});
        if (!running)
            return 0;
        running = stop_result == 1;
        return stop_result;
    }
    // Counts the request and changes nothing else; running stays as it was.
    void request_stop() override { ++stop_requests; }
    void force_stop() override
    {
        ++forced_stops;
        running = false;
    }
    // Replaces the caller's whole map with a copy of the table, and succeeds even when the link
    // isn't running.
    int peer_devices(std::map<std::string, korv_device_entry> &devices) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        devices = table_;
        return 0;
    }
    // Refused with 1 while the link isn't running, leaving result untouched. Otherwise a new
    // promise is stored and its future handed out.
    int refresh_peer_devices(std::future<std::int32_t> &result) override
    {
        if (!running)
            return 1;
        std::lock_guard<std::mutex> hold(mutex_);
        refreshes.emplace_back();
        result = refreshes.back().get_future();
        // Without hang_refreshes the future is ready before this method returns. With it, the
        // future stays pending until the test sets the value on the promise in refreshes.
        if (!hang_refreshes)
            refreshes.back().set_value(refresh_result);
        return 0;
    }
    void request_peer_device_update() override { ++update_requests; }
    // The handlers are stored without a lock, so set them before another thread calls
    // tell_devices_updated or ask_to_be_dropped.
    void set_event_handlers(event_handler devices_updated, event_handler drop_requested) override
    {
        devices_updated_ = std::move(devices_updated);
        drop_requested_ = std::move(drop_requested);
    }

    // Changes the table without telling anyone; call tell_devices_updated afterwards to have the
    // peer manager's handler run.
    void set_table(std::map<std::string, korv_device_entry> table)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        table_ = std::move(table);
    }
    // What the link's worker does after a refresh, and when its principal went
    // offline.
    void tell_devices_updated(const pointer &self) { devices_updated_(self); }
    // Runs the handler on the calling thread, so its work happens before this returns unless the
    // handler hands it on. set_event_handlers must have been called first.
    void ask_to_be_dropped(const pointer &self) { drop_requested_(self); }

    // Starts as true, so a client put straight into the peer manager's table works without a
    // start.
    std::atomic<bool> running{true};
    int start_result = 0;
    int stop_result = 1;
    std::atomic<int> starts{0};
    std::atomic<int> stop_requests{0};
    std::atomic<int> forced_stops{0};
    std::atomic<int> update_requests{0};
    std::atomic<std::int32_t> refresh_result{0};
    std::atomic<bool> hang_refreshes{false};
    // One promise for each accepted refresh, kept for the life of the client, so the size is also
    // their count. Destroying the client with a value unset makes the waiting future fail with
    // broken_promise.
    std::list<std::promise<std::int32_t>> refreshes;
    void update_client_information(const workstation_information &) override { ++updates; }
    int update_count() const { return updates; }
    // The first argument isn't recorded. A service "ssh" with protocol "tcp" is noted as "register
    // ssh tcp".
    void register_p2p_service(const std::string &, const p2p_service_info &service) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        wan_calls.push_back("register " + service.name + " " + service.protocol);
    }
    void unregister_p2p_service(const p2p_service_info &service) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        wan_calls.push_back("unregister " + service.name + " " + service.protocol);
    }
    // Goes into the same list as the single registrations, so a test can check the order between
    // them.
    void unregister_immediate_all_p2p_services() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        wan_calls.push_back("unregister all");
    }
    void clear_all_services_withdrawn() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        wan_calls.push_back("clear mark");
    }
    std::vector<std::string> take_wan_calls()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::move(wan_calls);
    }
    // Negative infinity, the default, is earlier than every ordinary time, so the link looks as if
    // it was never updated until the test sets korv_update.
    boost::posix_time::ptime last_korv_update() override { return korv_update; }

    std::atomic<int> updates{0};
    // Set before the diagnostics read it.
    boost::posix_time::ptime korv_update{boost::posix_time::neg_infin};

private:
    // Guards wan_calls, table_ and the adding of promises to refreshes; the handlers and
    // korv_update are not covered.
    std::mutex mutex_;
    std::vector<std::string> wan_calls;
    std::shared_ptr<vexid_principal> principal_;
    std::map<std::string, korv_device_entry> table_;
    event_handler devices_updated_;
    event_handler drop_requested_;
};

// ---- workstation services ----

class recording_workstation_service : public workstation_service
{
public:
    const char *name() const override { return "zel::remote_access"; }
    // Stays false even after startup, so judge by the counters whether the service was started.
    bool is_running() override { return false; }
    void startup() override { ++startups; }
    void shutdown() override { ++shutdowns; }
    bool apply_configuration(std::string) override { return true; }
    // Despite its name it records a setting and answers no question: pin "P1" with false adds "P1
    // off". The result is true in both cases.
    bool is_device_enabled(const std::string &pin, bool enabled) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        device_changes.push_back(pin + (enabled ? " on" : " off"));
        return true;
    }

    std::atomic<int> startups{0};
    std::atomic<int> shutdowns{0};
    // Public so that a test can hold it while reading device_changes, which has no accessor of its
    // own.
    std::mutex mutex;
    std::vector<std::string> device_changes;
};

class fake_workstation_services : public workstation_service_manager
{
public:
    // Each call for the known uid returns the same object, so its counters add up over the whole
    // test; another uid gives null.
    std::shared_ptr<workstation_service> get_service(const std::string &uid) override
    {
        return uid == "zel::remote_access" ? remote_access : nullptr;
    }
    std::set<std::string> service_uids() override { return {"zel::remote_access"}; }
    // The condition picks which counter to raise. The service itself isn't touched, so
    // remote_access->startups doesn't change here.
    void start_services(bool start) override { ++(start ? starts : stops); }

    std::shared_ptr<recording_workstation_service> remote_access =
        std::make_shared<recording_workstation_service>();
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

} // namespace doubles

// Reaches the peer manager's tables for the neighbours that later fill them.
class peer_manager_test_access
{
public:
    // Replaces a client already stored under the same hash. It neither starts the client nor sets
    // its event handlers, so a test that needs them must do that itself.
    static void add_p2p_client(peer_manager &manager, const std::string &ecoid_hash,
                               std::shared_ptr<vexid_peer_to_peer_client> client)
    {
        std::lock_guard<std::recursive_mutex> hold(manager.p2p_clients_lock_);
        manager.p2p_clients_[ecoid_hash] = std::move(client);
    }
    static void add_usb_device(peer_manager &manager, const std::string &pin,
                               const zel::devedaz_utility::ipv6_address &mux_address = {})
    {
        std::lock_guard<std::recursive_mutex> hold(manager.devices_lock_);
        peer_manager::mux_device_entry entry;
        entry.pin = pin;
        entry.mux_address = mux_address;
        entry.connected = true;
        // The front holds the most recent entry. Nothing looks for an existing one, so adding a
        // pin twice gives two entries.
        manager.usb_devices_.push_front(entry);
    }
    // The USB cache, most recent first: "PIN ADDRESS connected|disconnected"
    // with " override ADDRESS" when a WAN address was overridden.
    static std::vector<std::string> usb_devices(peer_manager &manager)
    {
        std::lock_guard<std::recursive_mutex> hold(manager.devices_lock_);
        std::vector<std::string> out;
        for (const auto &entry : manager.usb_devices_) {
            // An entry reads as connected just when its flag is set and it has a device.
            // add_usb_device sets the flag but assigns no device, so the flag alone doesn't change
            // the text.
            std::string line = entry.pin + " " +
                               zel::devedaz_utility::ipv6_address_to_string(entry.mux_address) +
                               (entry.connected && entry.device ? " connected" : " disconnected");
            if (!zel::devedaz_utility::is_unspecified(entry.overridden_wan_address))
                line += " override " +
                        zel::devedaz_utility::ipv6_address_to_string(entry.overridden_wan_address);
            out.push_back(line);
        }
        return out;
    }
    // The number of addresses the device's running search probes; -1 without one.
    static int discovery_endpoints(peer_manager &manager, const std::string &pin)
    {
        std::lock_guard<std::recursive_mutex> hold(manager.devices_lock_);
        const auto found = manager.endpoint_discovery_.find(pin);
        // Both a missing entry and an entry without a search give -1, while a running search with
        // no addresses gives 0. has_discovery_info tells the two -1 cases apart.
        if (found == manager.endpoint_discovery_.end() || !found->second->discovery)
            return -1;
        return static_cast<int>(found->second->discovery->endpoint_count());
    }
    static bool has_discovery_info(peer_manager &manager, const std::string &pin)
    {
        std::lock_guard<std::recursive_mutex> hold(manager.devices_lock_);
        return manager.endpoint_discovery_.count(pin) != 0;
    }
    static void set_discovery_deferred(peer_manager &manager, const std::string &pin)
    {
        // Held over lookup and change, so other threads that take this lock can't alter the tables
        // in between. The pin must belong to a device the manager knows, since the lookup's result
        // is passed on unchecked.
        std::lock_guard<std::recursive_mutex> hold(manager.devices_lock_);
        const auto device = manager.find_device_by_pin(pin);
        manager.get_endpoint_discovery_info(device)->discovery_deferred = true;
    }
    // Lets a test hold the lock to keep the manager's threads out of the device tables. It is
    // recursive, so the helpers here that take it still work on the thread that holds it.
    static std::recursive_mutex &devices_lock(peer_manager &manager)
    {
        return manager.devices_lock_;
    }
    static bool burrowd_connected(peer_manager &manager)
    {
        std::lock_guard<std::mutex> hold(manager.burrowd_connected_.mutex);
        return manager.burrowd_connected_.connected;
    }
    static workstation_information workstation(peer_manager &manager)
    {
        // A shared lock is enough for reading; the copy returned is made before it is released.
        std::shared_lock<std::shared_mutex> hold(manager.workstation_state_lock_);
        return manager.workstation_info_;
    }
    static void start_workstation_services(peer_manager &manager)
    {
        // Called directly on the test's thread, with no lock taken here, so a test can trigger the
        // step at a moment of its own choosing.
        manager.do_start_workstation_services();
    }
    static void status_check(peer_manager &manager) { manager.do_status_check(); }
    // "name protocol lan_registered cookies..." of every registration, in order.
    static std::vector<std::string> registrations(peer_manager &manager)
    {
        std::lock_guard<std::recursive_mutex> hold(manager.services_lock_);
        std::vector<std::string> out;
        for (const auto &record : manager.registered_services_) {
            // A service "ssh" with protocol "tcp", not yet registered on the LAN and with cookies
            // 3 and 4, reads "ssh tcp pending 3 4"; without cookies the line ends after the state.
            std::string line = record->info.name + " " + record->info.protocol +
                               (record->lan_registered ? " registered" : " pending");
            for (const auto cookie : record->cookies)
                line += " " + std::to_string(cookie);
            out.push_back(line);
        }
        return out;
    }
};
