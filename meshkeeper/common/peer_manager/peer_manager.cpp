// The peer manager's life: construction, start, the ordered shutdown, the
// process-wide pointer that the C callbacks reach it through, and the
// look-ups the other requests share.
#include "peer_manager/peer_manager.h"

#include "configuration/configuration_store.h"
#include "configuration/peer_manager_configuration.h"
#include "configuration/vexid_manager_configuration.h"
#include "configuration/vexid_principal_configuration.h"
#include "logging/scoped_trace.h"
#include "peer_manager/peer_device.h"
#include "vexid/vexid_manager.h"
#include "vexid/vexid_peer_to_peer_client.h"
#include "workstation/workstation_service.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>

namespace du = zel::devedaz_utility;

namespace {

// The wait counted from each arm_status_check() call, three minutes.
const auto status_check_period = std::chrono::seconds(180);

// The one peer manager of the process and the C callbacks running in it. Never
// freed, so a library thread that calls late still finds it.
struct instance_slot
{
    // Guards current and in_flight together, so a callback cannot pick up the pointer without also
    // being counted.
    std::mutex mutex;
    // Signalled when in_flight falls to 0; shutdown() waits on it.
    std::condition_variable idle;
    peer_manager *current = nullptr;
    unsigned in_flight = 0;
};

instance_slot &the_instance()
{
    // Initialisation of a local static runs once even if two threads arrive together, so a
    // callback and the constructor may race to the first use.
    static instance_slot *slot = new instance_slot;
    return *slot;
}

void on_vttun_service_found(const vttun_address *where, const char *service)
{
    // The guard is declared first so that it outlives the call made through it; while it exists,
    // shutdown() cannot get past its wait. Null arguments and a missing manager both drop the
    // event quietly. The other callbacks are built the same way.
    peer_manager::active_instance manager;
    if (manager && where && service)
        manager->on_lan_service_available(*where, service);
}

void on_vttun_service_lost(const vttun_address *where, const char *service)
{
    peer_manager::active_instance manager;
    if (manager && where && service)
        manager->on_service_unavailable(*where, service, discovered_p2p_service::lan);
}

void on_vttun_transport_changed(const vttun_address *where)
{
    peer_manager::active_instance manager;
    if (manager && where)
        manager->on_peer_transport_changed(*where);
}

int on_mux_device_arrival(ZelDevice *device)
{
    peer_manager::active_instance manager;
    // Without a manager the library is answered with 0 and the device is not touched.
    return manager ? manager->mux_device_connect(device) : 0;
}

int on_mux_device_removal(ZelDevice *device)
{
    peer_manager::active_instance manager;
    return manager ? manager->mux_device_disconnect(device) : 0;
}

} // namespace

const vttun_callback_table peer_manager::vttun_callbacks_ = {
    1, on_vttun_service_found, on_vttun_service_lost, on_vttun_transport_changed};

// ---- the process-wide pointer ----

peer_manager::active_instance::active_instance()
{
    // Reading the pointer and raising the count happen under one lock. If they were separate
    // steps, shutdown() could see a count of 0 in between and let the manager be destroyed while
    // this callback still used it.
    auto &slot = the_instance();
    std::lock_guard<std::mutex> hold(slot.mutex);
    manager_ = slot.current;
    if (manager_)
        ++slot.in_flight;
}

peer_manager::active_instance::~active_instance()
{
    // An empty guard was never counted, so lowering the count for it would push the number below
    // the true one.
    if (!manager_)
        return;
    auto &slot = the_instance();
    std::lock_guard<std::mutex> hold(slot.mutex);
    if (--slot.in_flight == 0)
        slot.idle.notify_all();
}

void peer_manager::on_vttun_connection_progress(const vttun_address *where, std::int32_t type,
                                                std::int32_t state, std::int32_t error,
                                                std::int32_t error_code)
{
    active_instance manager;
    if (manager && where)
        manager->on_connection_progress(*where, type, state, error, error_code);
}

// ---- construction and shutdown ----

peer_manager::peer_manager(const std::string &workstation_ecoid,
                           std::shared_ptr<vexid_manager> accounts,
                           std::shared_ptr<sip_manager> sip, peer_manager_links links)
    : log_(logging::make_logger("peer_manager")), links_(std::move(links)),
      workstation_ecoid_(workstation_ecoid), vexid_manager_(std::move(accounts)),
      sip_manager_(std::move(sip)), executor_(5), strand_(executor_.io_service()),
      lan_name_timer_(executor_.io_service()), status_check_timer_(executor_.io_service())
{
    // Published last, once the members are initialised, because callbacks can reach the object
    // from here on, even before start(). Look-ups therefore have to cope with a configuration,
    // tunnel link and RPC server that are still null.
    auto &slot = the_instance();
    std::lock_guard<std::mutex> hold(slot.mutex);
    slot.current = this;
}

peer_manager::~peer_manager()
{
    shutdown();
}

void peer_manager::shutdown()
{
    {
        auto &slot = the_instance();
        std::unique_lock<std::mutex> hold(slot.mutex);
        // Cleared only if it still points here, so shutting down one manager does not unhook
        // another constructed after it.
        if (slot.current == this)
            slot.current = nullptr;
        // With the pointer cleared, no new callback can enter, and this waits out those already
        // inside. The wait releases the mutex, which the finishing guards need to lower the count.
        // Calling shutdown() from a thread that holds an active_instance would wait forever for
        // its own count.
        slot.idle.wait(hold, [&] { return slot.in_flight == 0; });
    }
    if (links_.cordlink && mux_device_manager_) {
        // Notifications are ended first, then the cached devices are released, and last the device
        // manager they were obtained through.
        if (mux_advised_)
            links_.cordlink->ZelDeviceManagerUnadvise(mux_device_manager_, mux_advise_cookie_);
        {
            std::lock_guard<std::recursive_mutex> hold(devices_lock_);
            for (auto &entry : usb_devices_) {
                links_.cordlink->ZelDeviceDeconstruct(entry.device);
                entry.device = nullptr;
            }
        }
        links_.cordlink->ZelDeviceManagerDeconstruct(mux_device_manager_);
        // The destructor calls shutdown() again after an explicit one; the null pointer makes that
        // second pass skip the USB teardown.
        mux_device_manager_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(vttun_lifecycle_lock_);
        // The flags change under the same lock as the uninitialize call, so code that takes this
        // lock sees either a running library or a stopped one, not a state in between.
        vttun_stopped_ = true;
        vttun_started_ = false;
        if (links_.vttun)
            links_.vttun->uninitialize();
    }
    stop_wan_signalling();
    if (const auto link = tunnel_manager())
        link->stop();
    {
        std::lock_guard<std::mutex> hold(timers_lock_);
        // Set in the same locked step as the cancels. arm_status_check() tests it under this lock,
        // so a late call cannot start a timer again after it was cancelled here.
        timers_stopped_ = true;
        lan_name_timer_.cancel();
        status_check_timer_.cancel();
    }
    executor_.stop();
    stop_endpoint_discoveries();
}

// ---- start ----

bool peer_manager::start()
{
    scoped_trace trace(log_, logging::info, "peer_manager::start");
    // Stored before the USB start below, whose arrivals may come on a library thread at once and
    // look up the configuration. The pointer is written and read through the atomic functions
    // because other threads use it without a lock; a plain assignment would race with them.
    std::atomic_store(&configuration_, links_.create_configuration
                                           ? links_.create_configuration()
                                           : create_peer_manager_configuration());
    const auto store = configuration();

    start_usb_devices();

    {
        std::unique_lock<std::shared_mutex> hold(workstation_state_lock_);
        workstation_info_.type = "Devedaz[windows]";
        workstation_info_.application_version = get_application_version();
        workstation_info_.os_version = get_os_version();
        workstation_info_.ecoid = workstation_ecoid_;
    }

    std::string name = store->get_friendly_name();
    if (name.empty()) {
        // The default name ends in the last four characters of the ecoid: "12345678" gives
        // "Devedaz-5678", and one of four characters or fewer is used whole. It is saved, so the
        // next start finds it and does not build it again.
        name = "Devedaz-" + (workstation_ecoid_.size() < 5
                                 ? workstation_ecoid_
                                 : workstation_ecoid_.substr(workstation_ecoid_.size() - 4));
        store->set_friendly_name(name);
    }

    // Held until start() returns, so other threads asking for a client wait until the table is
    // filled. The mutex is recursive, which lets calls made from here on this thread lock it
    // again.
    std::lock_guard<std::recursive_mutex> clients(p2p_clients_lock_);
    std::set<std::string> kept_hashes;
    // Must run before the devices are loaded: it fills kept_hashes, and load_saved_devices()
    // strips the account pairing from a device whose hash is not in that set.
    const auto principals = restore_enabled_principals(kept_hashes);
    load_saved_devices(kept_hashes);
    for (const auto &principal : principals) {
        const auto client = make_p2p_client(principal);
        // A principal signed out meanwhile is left without a link.
        if (client && client->start() != 3)
            p2p_clients_[principal->ecoid_hash()] = client;
    }
    handle_set_workstation_friendly_name(name);

    if (links_.create_rpc_server)
        std::atomic_store(&rpc_server_, links_.create_rpc_server(*this));
    if (links_.create_tunnel_manager_plugin) {
        {
            std::lock_guard<std::mutex> hold(link_making_lock_);
            // While the factory runs, the new link may already report its connection although
            // tunnel_manager() still returns null. The flag marks that period; an update left in
            // update_while_making_link_ is taken out below, once the pointer is stored.
            making_link_ = true;
        }
        std::atomic_store(&tunnel_manager_,
                          links_.create_tunnel_manager_plugin(workstation_ecoid_, *this));
        std::optional<bool> early;
        {
            std::lock_guard<std::mutex> hold(link_making_lock_);
            making_link_ = false;
            // The swap takes the waiting update and empties the slot in one step. It is acted on
            // after the lock is released.
            early.swap(update_while_making_link_);
        }
        if (early)
            act_on_burrowd_connection_update(*early);
    }
    if (links_.create_system_event_provider) {
        std::string scheme, host, path;
        du::split_url(create_vexid_manager_configuration()->get_vexid_server().c_str(), scheme,
                      host, path);
        system_event_provider_ = links_.create_system_event_provider(host, *this);
    }
    start_wan_signalling();
    if (vexid_manager_)
        vexid_manager_->set_rpc_server(rpc_server());

    arm_status_check();

    const auto services = workstation_service_manager::instance();
    if (const auto remote_access = services ? services->get_service("zel::remote_access") : nullptr)
        remote_access->startup();
    return true;
}

void peer_manager::start_usb_devices()
{
    cordlink_api *const cordlink = links_.cordlink.get();
    if (!cordlink)
        return;
    // devices_lock is taken only around the cache (in mux_device_connect): the
    // library answers its calls on the thread that delivers its arrivals and
    // removals, which take that lock.
    if (cordlink->ZelInitializeLibCordlink() != 0) {
        MK_LOG(log_, logging::error) << "Error initializing mux";
        return;
    }
    if (cordlink->ZelDeviceManagerConstruct(&mux_device_manager_) != 0) {
        MK_LOG(log_, logging::error) << "Error constructing mux manager";
        mux_device_manager_ = nullptr;
        return;
    }
    // Registered before the list is read, so a device plugged in between the two steps is not
    // missed. The same device may then come in both ways, by arrival and by the list.
    mux_advised_ =
        cordlink->ZelDeviceManagerAdvise(mux_device_manager_, on_mux_device_arrival,
                                         on_mux_device_removal, &mux_advise_cookie_) == 0;
    // Not fatal: devices already attached are still picked up from the list below. mux_advised_
    // stays false, so shutdown() does not unregister something that was never registered.
    if (!mux_advised_) {
        MK_LOG(log_, logging::error) << "ZelDeviceManagerAdvise failed";
        mux_advise_cookie_ = 0;
    }
    ZelDevices *list = nullptr;
    if (cordlink->ZelGetDevices(&list, mux_device_manager_) != 0) {
        MK_LOG(log_, logging::error) << "ZelGetDevices failed";
        return;
    }
    const int count = cordlink->ZelDevicesGetCount(list);
    for (int index = 0; index < count; ++index) {
        ZelDevice *device = nullptr;
        if (cordlink->ZelDevicesGetItem(&device, list, index) != 0) {
            MK_LOG(log_, logging::error) << "ZelDevicesGetItem failed";
            continue;
        }
        mux_device_connect(device);
        // The item is released on this side whatever mux_device_connect() returned, and the list
        // itself after the loop.
        cordlink->ZelDeviceDeconstruct(device);
    }
    cordlink->ZelDevicesDeconstruct(list);
}

std::vector<std::shared_ptr<vexid_principal>>
peer_manager::restore_enabled_principals(std::set<std::string> &kept_hashes)
{
    std::vector<std::shared_ptr<vexid_principal>> signed_in;
    if (vexid_manager_)
        vexid_manager_->get_principals(signed_in);
    MK_LOG(log_, logging::info) << "vexid principals found: " << signed_in.size();
    const std::vector<std::string> enabled = configuration()->load_enabled_principals();
    MK_LOG(log_, logging::info) << "enabled vexid principals found: " << enabled.size();

    std::vector<std::shared_ptr<vexid_principal>> kept;
    for (const auto &principal : signed_in) {
        const std::string hash = principal->ecoid_hash();
        // Only principals both signed in and enabled are returned and get a client in start(). One
        // that is signed in but not enabled is passed over.
        if (std::find(enabled.begin(), enabled.end(), hash) != enabled.end()) {
            kept.push_back(principal);
            kept_hashes.insert(hash);
        }
    }
    // A principal that is not signed in now (its sign-in not restored, the
    // account service out of reach) keeps its enabled link and its devices as
    // long as the account manager keeps its saved sign-in.
    std::set<std::string> saved;
    for (const auto &principal : create_vexid_manager_configuration()->load_principals())
        saved.insert(principal->get_ecoid_hash());
    // Sorts out the enabled hashes with no signed-in principal. With enabled A, B, C, signed in A
    // and saved A, B: A was handled above, B stays in kept_hashes so its devices survive without a
    // client, and C is disabled in the configuration.
    for (const auto &hash : enabled) {
        if (kept_hashes.count(hash) != 0)
            continue;
        if (saved.count(hash) != 0) {
            MK_LOG(log_, logging::info)
                << "Keeping enabled principal that is not signed in. Principal:" << hash;
            kept_hashes.insert(hash);
            continue;
        }
        MK_LOG(log_, logging::info) << "Removing invalid principal information. Principal:" << hash;
        configuration()->set_principal_enabled(hash, false);
    }
    return kept;
}

// The saved devices whose pairing still holds go into the table.
void peer_manager::load_saved_devices(const std::set<std::string> &kept_hashes)
{
    MK_LOG(log_, logging::info) << "Loading paired devices";
    for (const auto &device : configuration()->load_devices()) {
        MK_LOG(log_, logging::info) << "Adding paired device.  Device:" << device->get_id();
        const std::string hash = device->get_vexid_ecoid_hash();
        // An empty hash means the device has no account pairing to lose, so a purely manual one
        // goes straight to the certificate check. Otherwise only the account pairing is dropped,
        // and the device survives if it is also manually paired.
        if (!hash.empty() && kept_hashes.count(hash) == 0) {
            MK_LOG(log_, logging::info)
                << "Unable to locate vexid session for saved device instance for ecoId: " << hash
                << " Removing VEXID pairing";
            device->clear_vexid_pairing();
            if (!device->is_manually_paired()) {
                MK_LOG(log_, logging::error)
                    << "Removing saved device instance.  No valid pairing found.  Device:"
                    << device->get_pin();
                device->invalidate();
                continue;
            }
        }
        // Catches a device whose hash was kept but which has neither certificate, so nothing could
        // identify it. Like the case above, it is invalidated, which deletes its stored form, and
        // never enters the table.
        if (!device->get_manual_pairing_certificate() && !device->get_vexid_certificate()) {
            MK_LOG(log_, logging::error)
                << "Removing saved device instance.  No certificates found.  Device:"
                << device->get_pin();
            device->invalidate();
            continue;
        }
        // Locked for each insertion rather than around the loop, so store access and log output do
        // not hold up other users of the table.
        std::lock_guard<std::recursive_mutex> hold(devices_lock_);
        devices_[device->get_pin()] = device;
    }
}

void peer_manager::arm_status_check()
{
    std::lock_guard<std::mutex> hold(timers_lock_);
    // Checked under the lock that shutdown() holds while cancelling, so the timer is armed either
    // before the cancel, which then ends it, or not at all.
    if (timers_stopped_)
        return;
    status_check_timer_.expires_after(status_check_period);
    status_check_timer_.async_wait(
        [this](const boost::system::error_code &error) { do_status_check_timer(error); });
}

// ---- shared helpers ----

std::shared_ptr<peer_manager_configuration> peer_manager::configuration() const
{
    return std::atomic_load(&configuration_);
}

std::shared_ptr<peer_manager_rpc_server> peer_manager::rpc_server() const
{
    return std::atomic_load(&rpc_server_);
}

std::shared_ptr<tunnel_manager_plugin> peer_manager::tunnel_manager() const
{
    // Null until start() has made a link, or for good when no factory was supplied, so callers
    // test the result. The returned copy keeps the link alive while they use it.
    return std::atomic_load(&tunnel_manager_);
}

bool peer_manager::is_blacklisted(const std::string &pin)
{
    const auto store = configuration();
    // Before start() has stored a configuration the answer is false.
    return store && store->is_blacklisted(pin);
}

bool peer_manager::vttun_initialized() const
{
    return links_.vttun && links_.vttun->is_initialized();
}

std::int32_t peer_manager::read_tunnel_manager_configuration(address &where, certificate_ptr &root)
{
    const auto link = tunnel_manager();
    // Without a link the result is 1 and both output arguments are left untouched; otherwise the
    // link's own result is passed on.
    if (!link) {
        MK_LOG(log_, logging::error) << "Tunnel manager not available";
        return 1;
    }
    return link->get_tunnel_manager_configuration(where, root);
}

void peer_manager::post(std::function<void()> job)
{
    // Jobs posted this way may run at the same time on several executor threads, so they need
    // their own locking.
    boost::asio::post(executor_.io_service(), [this, job = std::move(job)] { run_job(job); });
}

void peer_manager::post_to_strand(std::function<void()> job)
{
    // The strand runs its jobs one after another, never two at once, for work that must not
    // overlap.
    boost::asio::post(strand_, [this, job = std::move(job)] { run_job(job); });
}

void peer_manager::run_job(const std::function<void()> &job) noexcept
{
    try {
        job();
    } catch (const std::exception &error) {
        // Stops a failing job here, so its exception does not leave the executor thread. Jobs
        // should throw only types derived from std::exception: anything else meets noexcept and
        // ends the process.
        MK_LOG(log_, logging::error) << "Job failed: " << error.what();
    }
}

// ---- look-ups ----

peer_manager::device_ptr peer_manager::find_device_by_pin(const std::string &pin)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    const auto found = devices_.find(pin);
    // The shared pointer is copied under the lock, so the device stays usable even if it is taken
    // out of the table afterwards.
    return found == devices_.end() ? nullptr : found->second;
}

peer_manager::device_ptr peer_manager::find_device_by_address(const address &ipv6)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    for (const auto &entry : devices_) {
        // Matches by certificate, not by recorded address, and passes over a blacklisted device so
        // that a later match can still be found. The record's own lock is taken inside the device
        // lock, the order both classes rely on.
        if (entry.second->has_certificate_for_address(ipv6) && !is_blacklisted(entry.first))
            return entry.second;
    }
    return nullptr;
}

std::shared_ptr<vexid_peer_to_peer_client>
peer_manager::find_p2p_client(const std::string &ecoid_hash)
{
    std::lock_guard<std::recursive_mutex> hold(p2p_clients_lock_);
    const auto found = p2p_clients_.find(ecoid_hash);
    return found == p2p_clients_.end() ? nullptr : found->second;
}

// Takes no lock and returns a pointer into the cache itself. The caller has to hold devices_lock_
// for as long as it uses the entry. Pins are compared without regard to case.
peer_manager::mux_device_entry *peer_manager::find_usb_device(const std::string &pin)
{
    for (auto &entry : usb_devices_) {
        if (boost::algorithm::iequals(entry.pin, pin))
            return &entry;
    }
    return nullptr;
}

void peer_manager::do_start_workstation_services()
{
    scoped_trace trace(log_, logging::info, "do_start_workstation_services");
    MK_LOG(log_, logging::info)
        << "do_start_workstation_services - Starting up workstation services.";
    std::lock_guard<std::recursive_mutex> hold(p2p_clients_lock_);
    // With no account client there is nothing to start the services for, so the request ends
    // without an error.
    if (p2p_clients_.empty())
        return;
    if (const auto services = workstation_service_manager::instance())
        services->start_services(true);
}

std::string xml_element(const std::string &name, const std::string &value)
{
    // Only the value is escaped; the name is written as it stands and must already be a legal
    // element name.
    return "<" + name + ">" + p2p_diagnostic::escape_text(value) + "</" + name + ">";
}

// ---- libcordlink properties ----

bool peer_manager::find_mux_device_property(cordlink_api &cordlink, const std::string &name,
                                            ZelDeviceProperties *properties,
                                            ZelDeviceProperty *&property)
{
    const int count = cordlink.ZelDevicePropertiesGetCount(properties);
    for (int index = 0; index < count; ++index) {
        ZelDeviceProperty *item = nullptr;
        if (cordlink.ZelDevicePropertiesGetItem(&item, properties, index) != 0)
            continue;
        char *item_name = nullptr;
        if (cordlink.ZelDevicePropertyGetName(&item_name, item) == 0 && item_name &&
            boost::algorithm::iequals(name, item_name)) {
            // The match is handed over without being released, so the caller must deconstruct it.
            // Items that do not match, or whose name cannot be read, are released in the loop.
            // When false is returned, property is unchanged.
            property = item;
            return true;
        }
        cordlink.ZelDevicePropertyDeconstruct(item);
    }
    return false;
}
