/*
 * Serves the peer manager over D-Bus: a call comes in as a bus method, its arguments are checked,
 * and it is passed to the peer manager's request interface, where a non-zero status becomes a
 * D-Bus error. Calls that may wait are run as jobs, with the answer sent later through the
 * sdbus::Result, while short ones are answered in the handler itself. Devices go back as object
 * paths, published on the way out. Clients that want events are kept in cookies_ and their browses
 * in browses_, both under cookies_lock_. Who is calling can be told only inside the handler, so
 * ownership of a cookie is settled before a job is queued.
 */
#include "meshkeeper_object.h"

#include "MeshkeeperBus.h"
#include "argument_checks.h"
#include "com.vantor.WorkstationService_adaptor.h"
#include "configuration/store_names.h"
#include "crossplatform/certificates/x509_certificate.h"
#include "devedaz_utility/dns_record_data.h"
#include "device_objects.h"
#include "peer_manager/dnstxtmap.h"
#include "peer_manager/peer_device.h"
#include "program_globals.h"
#include "registry/reg_key.h"
#include "workstation/workstation_service.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace mb = meshkeeper_bus;
namespace ac = argument_checks;
using meshkeeper_program::get_peer_manager_rpc_server;
using meshkeeper_program::get_peer_manager_rpc_server_notify;

namespace {

// The error's D-Bus name is made from hresult, while name is only its message text, so the two
// have to be passed as a matching pair. Being noreturn, it lets callers end a branch here without
// a return value.
[[noreturn]] void fail(uint32_t hresult = mb::kEFail, const char *name = "E_FAIL")
{
    throw sdbus::Error(mb::errorName(hresult), name);
}

// Gives the digits without a prefix, so the log lines write 0x themselves. A negative value comes
// out as its 32-bit pattern: 26 gives 1a and -1 gives ffffffff.
std::string hex(int32_t value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Outside input is checked against the store's rules before it reaches the
// peer manager: a pin is 1 to 8 hexadecimal digits, an account hash 40 (or
// empty where the request means every account).
void require(bool valid, const char *method, logging::logger_type &log)
{
    // The rejected value is not logged, only the method's name, and the caller gets the general
    // E_FAIL without learning which argument was wrong.
    if (!valid) {
        MK_LOG(log, logging::info) << method << ": Invalid input";
        fail();
    }
}

// For the refresh requests, where an empty hash stands for every account. Methods that need one
// particular account call is_valid_ecoid_hash directly and so refuse an empty one.
bool is_hash_or_empty(const std::string &hash)
{
    return hash.empty() || is_valid_ecoid_hash(hash);
}

// Answers result once the settings written under deferral are on the disk.
void answer_when_written(sdbus::Result<> &&result, const registry_deferral &deferral)
{
    // A Result can be moved but not copied, so a lambda holding it directly could not be copied
    // either. The shared pointer makes the callback copyable and keeps the reply open until the
    // write is reported, after the handler has returned.
    auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
    // The ticket is taken while the caller's deferral is still in scope. From here on the callback
    // owes the caller its one reply, either the empty result or the "not stored" error.
    registry_when_written(deferral.ticket(), [reply](bool written) {
        if (written)
            reply->returnResults();
        else
            reply->returnError(sdbus::Error(mb::errorName(mb::kEFail), "not stored"));
    });
}

// Refuses a text that does not fit where it goes.
void require_text(const std::string &text, std::size_t longest, const char *method,
                  logging::logger_type &log)
{
    require(ac::fits(text, longest), method, log);
}

// The peer manager's request interface; set before the object is served.
peer_manager_rpc_server_notify &notify()
{
    // Read afresh on each call and not kept. A job that calls notify() therefore uses the
    // interface as it is when the job runs, not as it was when the request arrived, and fails with
    // E_FAIL if there is none.
    peer_manager_rpc_server_notify *const target = get_peer_manager_rpc_server_notify();
    if (!target)
        fail();
    return *target;
}

// Puts one workstation service on the bus under its own path. WorkstationService creates these on
// demand and service_objects owns them; the shared pointer inside keeps the service itself alive
// for as long as its bus object exists.
class workstation_service_object
    : public sdbus::AdaptorInterfaces<com::vantor::Meshkeeper::IWorkstationService_adaptor>
{
public:
    workstation_service_object(sdbus::IConnection &connection, const std::string &path,
                               std::shared_ptr<workstation_service> service)
        : AdaptorInterfaces(connection, path), service_(std::move(service))
    {
        // Registration belongs in the most derived class: calls can come in from this moment, and
        // they need service_ set and the overrides in place. The destructor unregisters first for
        // the same reason.
        registerAdaptor();
    }
    ~workstation_service_object() { unregisterAdaptor(); }

private:
    std::string Name() override { return service_->name(); }
    void ApplyConfiguration(const std::string &configuration) override
    {
        // The size is tested first, so an oversized text never reaches the service. Both cases
        // give the caller the same E_FAIL.
        if (configuration.size() > argument_checks::kConfiguration ||
            !service_->apply_configuration(configuration))
            fail();
    }
    int16_t IsDeviceEnabled(const std::string &pin) override
    {
        if (!argument_checks::fits(pin, argument_checks::kShortText))
            fail();
        return service_->is_device_enabled(pin, true) ? mb::kVariantTrue : mb::kVariantFalse;
    }

    const std::shared_ptr<workstation_service> service_;
};

// Guards service_objects, which lives outside meshkeeper_object. Take it for the look-up and the
// insertion together, or two requests could both find a path missing.
std::mutex service_objects_lock;
// Keyed by object path, so there is one bus object for each service. Entries are added by
// WorkstationService and stay until the meshkeeper_object is destroyed.
std::map<std::string, std::unique_ptr<workstation_service_object>> service_objects;

} // namespace

meshkeeper_object::meshkeeper_object(sdbus::IConnection &connection, device_objects &devices,
                                     std::shared_ptr<callback_channel> channel,
                                     request_workers &workers,
                                     peer_manager_rpc_client_dbus::limits client_limits)
    : AdaptorInterfaces(connection, mb::kMeshkeeperPath), devices_(devices),
      channel_(std::move(channel)), workers_(workers), client_limits_(client_limits),
      log_(logging::make_logger("meshkeeper")),
      monitor_(
          [](std::uint32_t cookie) {
              // The result is not looked at: the service may be gone already.
              if (peer_manager_rpc_server_notify *const target =
                      get_peer_manager_rpc_server_notify())
                  target->unregister_p2p_service(cookie);
          },
          log_)
{
    // Comes last because requests may arrive as soon as the object is registered, and they use the
    // members initialised above.
    registerAdaptor();
}

meshkeeper_object::~meshkeeper_object()
{
    // Taken off the bus first, so that no new request starts while the clients and service objects
    // below are being torn down.
    unregisterAdaptor();
    // The peer manager may still hold browsing clients: they deliver no more.
    stop_clients();
    // These objects were registered on this object's connection and unregister themselves when
    // destroyed, so they have to go while that connection still exists.
    std::lock_guard<std::mutex> hold(service_objects_lock);
    service_objects.clear();
}

// Stops the event loop and then the clients, but leaves the clients in cookies_. Jobs posted by
// raise() use this object, so the loop has to be stopped before the object goes away.
void meshkeeper_object::stop_clients()
{
    events_.stop();
    std::lock_guard<std::mutex> hold(cookies_lock_);
    for (auto &entry : cookies_)
        entry.second->stop();
}

// Queues job on the event loop, so the caller neither waits for the delivery nor sees it fail. An
// exception is caught and logged here, since it would otherwise leave the handler and escape from
// the loop that runs it.
void meshkeeper_object::raise(std::function<void()> job)
{
    boost::asio::post(events_.io_service(), [this, job = std::move(job)] {
        try {
            job();
        } catch (const std::exception &error) {
            MK_LOG(log_, logging::error) << "An event was not delivered: " << error.what();
        }
    });
}

// Gives the sender's bus name, and works only while a D-Bus call is being handled. Inside a
// worker's job there is no current message and the result is empty, which Advise and caller_owns
// treat as a refusal.
std::string meshkeeper_object::caller() const
{
    const sdbus::Message *message = getObject().getCurrentlyProcessedMessage();
    return message ? message->getSender() : std::string();
}

// Tells whether the current caller may use this client. The same bus name is enough; otherwise the
// two connections must belong to one process. For example, sender :1.42 and owner :1.40 match if
// the bus reports process 3100 for both. An empty sender, a process id of 0 or a failed query
// gives false.
bool meshkeeper_object::caller_owns(const peer_manager_rpc_client_dbus &client)
{
    const std::string sender = caller();
    if (sender.empty())
        return false;
    if (client.owner() == sender)
        return true;
    // Another connection of the advising process: the bus daemon knows both.
    try {
        // Only reached when the names differ, so the usual case costs no extra round trip to the
        // bus daemon.
        auto bus = sdbus::createProxy(getObject().getConnection(), "org.freedesktop.DBus",
                                      "/org/freedesktop/DBus");
        const auto pid_of = [&bus](const std::string &name) {
            uint32_t pid = 0;
            bus->callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(pid);
            return pid;
        };
        const uint32_t pid = pid_of(sender);
        return pid != 0 && pid == pid_of(client.owner());
    } catch (const sdbus::Error &error) {
        // The daemon answers with an error when a name is no longer on the bus, for instance
        // because the advising connection has closed. That counts as not owning the client.
        MK_LOG(log_, logging::error)
            << "Cannot tell the process of " << sender << ": " << error.getName();
        return false;
    }
}

// Runs visit with cookies_lock_ held. The mutex is not recursive, so visit must not call anything
// that takes it again, such as drop, Advise or Unadvise.
void meshkeeper_object::for_each_client(
    const std::function<void(peer_manager_rpc_client_dbus &)> &visit)
{
    std::lock_guard<std::mutex> hold(cookies_lock_);
    for (auto &entry : cookies_)
        visit(*entry.second);
}

// Removes the clients that match gone, together with their browses. Both lists are trimmed under
// the lock, and the calls to the peer manager and the clients are made after it is released. The
// why text is used only in the log.
void meshkeeper_object::drop(const std::function<bool(const peer_manager_rpc_client_dbus &)> &gone,
                             const std::string &why)
{
    std::vector<client_ptr> dropped;
    std::vector<browse> browsing;
    {
        // The two lists are searched separately, so a browse is also found when Unadvise has
        // already taken its client out of cookies_; the entry holds its own pointer to the client.
        std::lock_guard<std::mutex> hold(cookies_lock_);
        for (auto it = cookies_.begin(); it != cookies_.end();) {
            if (gone(*it->second)) {
                dropped.push_back(it->second);
                it = cookies_.erase(it);
            } else {
                ++it;
            }
        }
        // Moves the browses to keep to the front in their old order and the others behind them.
        // With browses A1, B1, A2, C1 and client A gone, the list becomes B1, C1, A1, A2, and
        // split points at A1.
        const auto split =
            std::stable_partition(browses_.begin(), browses_.end(),
                                  [&gone](const browse &entry) { return !gone(*entry.client); });
        browsing.assign(split, browses_.end());
        browses_.erase(split, browses_.end());
    }
    // Off the browse lists first, so that no sighting reaches it once it is invalid.
    if (peer_manager_rpc_server_notify *const target = get_peer_manager_rpc_server_notify()) {
        for (const browse &entry : browsing) {
            MK_LOG(log_, logging::error)
                << "Client " << entry.client->owner() << " " << why << "; stopping its browse for "
                << entry.service << ".  Cookie: 0x" << hex(entry.client->cookie());
            target->handle_stop_service_browse(entry.client, entry.service);
        }
    }
    // Runs even when there is no request interface. That is why the pointer is tested above
    // instead of calling notify(), whose exception would skip these invalidations.
    for (const client_ptr &client : dropped) {
        MK_LOG(log_, logging::error) << "Client " << client->owner() << " " << why
                                     << "; dropping cookie: 0x" << hex(client->cookie());
        client->invalidate();
    }
}

void meshkeeper_object::drop_owner(const std::string &owner)
{
    drop([&owner](const peer_manager_rpc_client_dbus &client) { return client.owner() == owner; },
         "left the bus");
}

void meshkeeper_object::drop_cookie(std::int32_t cookie)
{
    drop([cookie](const peer_manager_rpc_client_dbus &client) { return client.cookie() == cookie; },
         "stopped reading");
}

// Registers the caller's callback object and returns the cookie that names it in later calls. The
// sender is stored as the owner, against which Unadvise and the browse methods check their
// callers.
int32_t meshkeeper_object::Advise(const sdbus::ObjectPath &client)
{
    const std::string owner = caller();
    if (owner.empty() || client.empty())
        fail();
    // Held from the count to the insertion, so that two calls at the same time cannot both take
    // the last free place.
    std::lock_guard<std::mutex> hold(cookies_lock_);
    const auto own = static_cast<std::size_t>(
        std::count_if(cookies_.begin(), cookies_.end(),
                      [&owner](const auto &entry) { return entry.second->owner() == owner; }));
    // The limits are the highest counts allowed: with a limit of 8, the eighth client is accepted
    // and the ninth refused. If both limits are reached, the message names the one for the
    // connection.
    if (own >= kAdvisesPerConnection || cookies_.size() >= kAdvisesInTotal) {
        std::ostringstream why;
        if (own >= kAdvisesPerConnection)
            why << "this connection has advised " << kAdvisesPerConnection << " clients already";
        else
            why << kAdvisesInTotal << " clients are advised already";
        MK_LOG(log_, logging::error) << "Advise refused for " << owner << ": " << why.str();
        throw sdbus::Error("org.freedesktop.DBus.Error.LimitsExceeded", why.str());
    }
    const int32_t cookie = next_cookie_++;
    // Told on the callback connection's thread; the dropping, which stops
    // browses at the tunnel service, runs on a worker.
    const std::weak_ptr<meshkeeper_object> self = weak_from_this();
    // A local reference lets the lambda capture the workers themselves instead of this, which may
    // be gone by the time a client reports. The workers must therefore outlive the clients. The
    // object is reached only through the weak pointer, which needs it to be owned by a shared_ptr.
    request_workers &workers = workers_;
    cookies_[cookie] = std::make_shared<peer_manager_rpc_client_dbus>(
        channel_, owner, client, cookie, client_limits_, [self, &workers](std::int32_t stopped) {
            workers.post([self, stopped] {
                if (const auto object = self.lock())
                    object->drop_cookie(stopped);
            });
        });
    MK_LOG(log_, logging::error) << "Advise peer manager client with cookie: 0x" << hex(cookie);
    return cookie;
}

// An unknown cookie is logged and still answered as success, so a repeated Unadvise does no harm.
// A cookie that belongs to someone else gives E_FAIL and leaves the client in place.
void meshkeeper_object::Unadvise(const int32_t &cookie)
{
    MK_LOG(log_, logging::error) << "Unadvise peer manager client with cookie: 0x" << hex(cookie);
    client_ptr client;
    {
        std::lock_guard<std::mutex> hold(cookies_lock_);
        auto found = cookies_.find(cookie);
        if (found == cookies_.end()) {
            MK_LOG(log_, logging::error)
                << "Unable to locate peer manager client with cookie: 0x" << hex(cookie);
            return;
        }
        if (!caller_owns(*found->second)) {
            MK_LOG(log_, logging::error)
                << "Unadvise refused: cookie 0x" << hex(cookie) << " belongs to another client";
            fail();
        }
        // Copied before the erase, which would otherwise drop the map's reference; the client is
        // then invalidated with the lock released.
        client = found->second;
        cookies_.erase(found);
    }
    client->invalidate();
}

// Looks up a cookie for the browse methods. An unknown cookie and one owned by another process
// give the same log line and error. Call it in the handler, since caller_owns needs the current
// message. The returned pointer keeps the client alive for the job even if its cookie is dropped
// meanwhile.
meshkeeper_object::client_ptr meshkeeper_object::browsing_client(const char *method, int32_t cookie)
{
    std::lock_guard<std::mutex> hold(cookies_lock_);
    auto found = cookies_.find(cookie);
    if (found == cookies_.end() || !caller_owns(*found->second)) {
        MK_LOG(log_, logging::error)
            << method << " - Unable to locate peer manager client with cookie: 0x" << hex(cookie);
        fail();
    }
    return found->second;
}

// Turns devices into the object paths sent to the caller, in the order found. Null entries are
// skipped, so the result can be shorter than the list: three entries with one null give two paths.
template <typename list>
std::vector<sdbus::ObjectPath> meshkeeper_object::publish(const list &found)
{
    std::vector<sdbus::ObjectPath> paths;
    paths.reserve(found.size());
    for (const auto &device : found)
        if (device)
            paths.push_back(devices_.publish(device));
    return paths;
}

void meshkeeper_object::WorkstationRootCertificate(sdbus::Result<std::string> &&result)
{
    MK_LOG(log_, logging::info) << "GetWorkstationRootCertificate request";
    // The job returns a tuple with one element for each output value of the Result, here the PEM
    // text. Methods without output return an empty tuple.
    workers_.answer(std::move(result), "WorkstationRootCertificate", [this] {
        peer_manager_rpc_server_notify::certificate_ptr certificate;
        if (notify().handle_workstation_root_certificate_request(certificate) != 0 ||
            !certificate) {
            MK_LOG(log_, logging::error) << "handle_workstation_root_certificate_request failed";
            fail();
        }
        return std::make_tuple(certificate->to_pem());
    });
}

std::string meshkeeper_object::WorkstationEcoID()
{
    MK_LOG(log_, logging::info) << "GetWorkstationEcoid request";
    std::string ecoid;
    if (notify().handle_workstation_ecoid_request(ecoid) != 0) {
        MK_LOG(log_, logging::error) << "handle_workstation_ecoid_request failed";
        fail();
    }
    return ecoid;
}

// The pin, type and certificate size are checked before the PEM text is parsed, and parsing comes
// before any setting is touched. A failure throws while result is still unused; once it is moved
// into answer_when_written, the reply depends on the disk write.
void meshkeeper_object::AddManualPairing(sdbus::Result<> &&result, std::string pin,
                                         std::string type, std::string pemCertificate)
{
    MK_LOG(log_, logging::info) << "AddManualPairing request.  Pin: " << ac::for_log(pin);
    require(is_valid_pin(pin), "AddManualPairing", log_);
    require_text(type, ac::kShortText, "AddManualPairing", log_);
    require(pemCertificate.size() <= ac::kCertificatePem, "AddManualPairing", log_);
    auto certificate = zel::certificate::X509Certificate::from_pem(pemCertificate);
    if (!certificate) {
        MK_LOG(log_, logging::error) << "readPemFromMemory failed";
        fail();
    }
    // Has to exist before the request is handled, since it covers the settings written while it is
    // in scope. The same order applies in RemoveManualPairing and BlacklistDevice.
    registry_deferral stored;
    if (notify().handle_add_manual_pairing_request(pin, type, certificate) != 0) {
        MK_LOG(log_, logging::error) << "handle_add_manual_pairing_request failed";
        fail();
    }
    answer_when_written(std::move(result), stored);
}

void meshkeeper_object::RemoveManualPairing(sdbus::Result<> &&result, std::string pin)
{
    MK_LOG(log_, logging::info) << "RemoveManualPairing request.  Pin: " << ac::for_log(pin);
    require(is_valid_pin(pin), "RemoveManualPairing", log_);
    registry_deferral stored;
    if (notify().handle_remove_manual_pairing_request(pin) != 0) {
        MK_LOG(log_, logging::error) << "handle_remove_manual_pairing_request failed";
        fail();
    }
    answer_when_written(std::move(result), stored);
}

void meshkeeper_object::PeerDevices(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result)
{
    MK_LOG(log_, logging::info) << "PeerDevices request.";
    answer_in_order(std::move(result), [this] {
        peer_manager_rpc_server_notify::device_list found;
        if (notify().handle_peer_devices_request(found) != 0) {
            MK_LOG(log_, logging::error) << "handle_peer_devices_request failed";
            fail();
        }
        return std::make_tuple(publish(found));
    });
}

// Lists the devices of one account. The hash is checked before the job is queued and must not be
// empty; PeerDevices is the request that takes no account.
void meshkeeper_object::VEXIDPrincipalPeerDevices(
    sdbus::Result<std::vector<sdbus::ObjectPath>> &&result, std::string hash)
{
    MK_LOG(log_, logging::info) << "VEXID Principal PeerDevice request.";
    require(is_valid_ecoid_hash(hash), "VEXIDPrincipalPeerDevices", log_);
    answer_in_order(std::move(result), [this, hash = std::move(hash)] {
        peer_manager_rpc_server_notify::device_list found;
        if (notify().handle_peer_devices_by_vexid_request(hash, found) != 0) {
            MK_LOG(log_, logging::error) << "handle_peer_devices_by_vexid_request failed";
            fail();
        }
        return std::make_tuple(publish(found));
    });
}

void meshkeeper_object::WorkstationIpV6Address(sdbus::Result<std::string> &&result)
{
    MK_LOG(log_, logging::info) << "Workstation ipv6 address request.";
    workers_.answer(std::move(result), "WorkstationIpV6Address", [this] {
        peer_manager_rpc_server_notify::address address;
        if (notify().handle_workstation_ipv6_address_request(address) != 0) {
            MK_LOG(log_, logging::error) << "handle_workstation_ipv6_address_request failed";
            fail();
        }
        // A zero status is not enough: the unspecified address, written ::, is turned into an
        // empty text, which then fails like an error status. The caller so gets either a usable
        // address text or E_FAIL.
        const std::string text = zel::devedaz_utility::is_unspecified(address)
                                     ? std::string()
                                     : zel::devedaz_utility::ipv6_address_to_string(address);
        if (text.empty()) {
            MK_LOG(log_, logging::error) << "Invalid ipv6 address returned";
            fail();
        }
        return std::make_tuple(text);
    });
}

// Returns the path of a service's bus object, creating the object on the first request. A name
// that is too long or unknown gives E_INVALIDARG, while a service that exists but is not the
// remote access one gives E_FAIL.
sdbus::ObjectPath meshkeeper_object::WorkstationService(const std::string &serviceUid)
{
    MK_LOG(log_, logging::info) << "Workstation service request: " << ac::for_log(serviceUid);
    // No service has a name that long.
    if (!ac::fits(serviceUid, ac::kShortText))
        fail(mb::kEInvalidArg, "E_INVALIDARG");
    const auto manager = workstation_service_manager::instance();
    const auto service = manager ? manager->get_service(serviceUid) : nullptr;
    if (!service)
        fail(mb::kEInvalidArg, "E_INVALIDARG");
    if (!boost::algorithm::iequals(std::string(service->name()),
                                   std::string(remote_access_service_uid)))
        fail();
    // Built from the service's own name and not from serviceUid, so that different spellings
    // accepted by the manager still lead to one path and one object.
    const std::string path =
        std::string(mb::kWorkstationServicePathPrefix) + mb::pathElement(service->name());
    std::lock_guard<std::mutex> hold(service_objects_lock);
    // Later requests reuse the object made first, along with the service pointer it was given
    // then.
    if (!service_objects.count(path))
        service_objects.emplace(path, std::make_unique<workstation_service_object>(
                                          getObject().getConnection(), path, service));
    return sdbus::ObjectPath(path);
}

void meshkeeper_object::GetPeerDeviceByPin(sdbus::Result<sdbus::ObjectPath> &&result,
                                           std::string deviceUid)
{
    MK_LOG(log_, logging::info) << "GetPeerDeviceByPin request.";
    // is_valid_pin would refuse an empty pin as well; the separate test only gives that case its
    // own log line.
    if (deviceUid.empty()) {
        MK_LOG(log_, logging::error) << "[GetPeerDeviceByPin] deviceUid is NULL.";
        fail();
    }
    require(is_valid_pin(deviceUid), "GetPeerDeviceByPin", log_);
    answer_in_order(std::move(result), [this, pin = std::move(deviceUid)] {
        std::shared_ptr<peer_device> device;
        if (notify().handle_peer_device_request_by_pin(pin, device) != 0 || !device) {
            MK_LOG(log_, logging::error) << "handle_peer_device_request_by_pin failed.";
            fail();
        }
        return std::make_tuple(devices_.publish(device));
    });
}

void meshkeeper_object::GetPeerDeviceByIpV6(sdbus::Result<> &&result, std::vector<uint8_t> ipv6Addr)
{
    // The result has no direction in the interface and never reaches the caller;
    // the look-up still runs and its failure is still reported.
    MK_LOG(log_, logging::info) << "PeerDevice request.";
    peer_manager_rpc_server_notify::address address;
    // The size must match exactly: memcpy below copies the full width of the address, so a shorter
    // vector would be read past its end and a longer one silently cut.
    if (ipv6Addr.size() != sizeof address.bytes)
        fail(mb::kEInvalidArg, "E_INVALIDARG");
    std::memcpy(address.bytes, ipv6Addr.data(), sizeof address.bytes);
    // The look-up first waits for the tunnel service to connect.
    workers_.answer(std::move(result), "GetPeerDeviceByIpV6", [this, address] {
        std::shared_ptr<peer_device> device;
        if (notify().handle_peer_device_request_by_ipv6(&address, device) != 0 || !device) {
            MK_LOG(log_, logging::error) << "handle_peer_device_request_by_ipv6 failed.";
            fail();
        }
        return std::tuple<>();
    });
}

// Only the value kVariantTrue switches the link on; any other number is passed on as off. The flag
// is worked out when the job is made, so the job holds a plain bool.
void meshkeeper_object::EnableVEXIDPeerToPeerLink(sdbus::Result<> &&result, std::string hash,
                                                  int16_t enable)
{
    MK_LOG(log_, logging::info) << "EnableVEXIDPeerToPeerLink request.";
    if (hash.empty()) {
        MK_LOG(log_, logging::error) << "[EnableVEXIDPeerToPeerLink] vexidEcoidHash is NULL.";
        fail();
    }
    require(is_valid_ecoid_hash(hash), "EnableVEXIDPeerToPeerLink", log_);
    // Enabling first waits for the tunnel service to connect.
    workers_.answer(std::move(result), "EnableVEXIDPeerToPeerLink",
                    [this, hash = std::move(hash), on = enable == mb::kVariantTrue] {
                        if (notify().handle_enable_vexid_p2p_link(hash, on) != 0) {
                            MK_LOG(log_, logging::error) << "handle_enable_vexid_p2p_link failed.";
                            fail();
                        }
                        return std::tuple<>();
                    });
}

// Answered in the handler without a worker, so the caller has the list, which may be empty, as the
// direct return value.
std::vector<std::string> meshkeeper_object::EnabledPeerToPeerLinkVEXIDs()
{
    MK_LOG(log_, logging::info) << "EnabledPeerToPeerLinkVEXIDs request.";
    std::vector<std::string> hashes;
    if (notify().handle_enabled_p2p_link_vexids(hashes) != 0) {
        MK_LOG(log_, logging::error) << "[EnabledPeerToPeerLinkVEXIDs] failed.";
        fail();
    }
    return hashes;
}

void meshkeeper_object::SetWorkstationFriendlyName(sdbus::Result<> &&result, std::string Name)
{
    MK_LOG(log_, logging::info) << "SetWorkstationFriendlyName request.";
    if (Name.empty()) {
        MK_LOG(log_, logging::error) << "[SetWorkstationFriendlyName] name is NULL.";
        fail();
    }
    // The name is the desktop's DNS-SD label and its "fname" TXT entry.
    require_text(Name, ac::kDnsLabel, "SetWorkstationFriendlyName", log_);
    // A name is typed in bursts: it reaches the disk with the next round of
    // the store's writes, without the caller waiting for it.
    registry_deferral stored;
    if (notify().handle_set_workstation_friendly_name(Name) != 0) {
        MK_LOG(log_, logging::error)
            << "[SetWorkstationFriendlyName] handle_set_workstation_friendly_name failed.";
        fail();
    }
    // Sent directly and not through answer_when_written: success means that the peer manager took
    // the name, and a write that fails later does not show in this reply.
    result.returnResults();
}

std::string meshkeeper_object::GetWorkstationFriendlyName()
{
    MK_LOG(log_, logging::info) << "GetWorkstationFriendlyName request.";
    std::string name;
    if (notify().handle_get_workstation_friendly_name(name) != 0) {
        MK_LOG(log_, logging::error)
            << "[GetWorkstationFriendlyName] handle_get_workstation_friendly_name failed.";
        fail();
    }
    return name;
}

// Refuses every call with E_FAIL and looks at none of its arguments. Registration beyond the local
// network is requested through RegisterP2PService with the eSF_WanRegister flag.
void meshkeeper_object::RegisterWanP2PService(const std::string &, const std::string &,
                                              const std::string &, const int16_t &,
                                              const std::vector<uint8_t> &, const std::string &)
{
    fail();
}

void meshkeeper_object::RefreshPeerDevices(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result,
                                           std::string hash)
{
    require(is_hash_or_empty(hash), "RefreshPeerDevices", log_);
    // Tested in the handler, so that a request without a server fails at once instead of first
    // taking up a worker. The request interface is a separate pointer, which notify() tests inside
    // the job.
    if (!get_peer_manager_rpc_server()) {
        MK_LOG(log_, logging::info) << "No meshkeeper server instance available";
        fail();
    }
    // The refresh waits for the registration service's answer.
    workers_.answer(std::move(result), "RefreshPeerDevices", [this, hash = std::move(hash)] {
        peer_manager_rpc_server_notify::device_list found;
        if (notify().handle_refresh_peer_devices(hash, found) != 0) {
            MK_LOG(log_, logging::error) << "handle_refresh_peer_devices failed";
            fail();
        }
        return std::make_tuple(publish(found));
    });
}

// Like EnableVEXIDPeerToPeerLink, takes only kVariantTrue as true. The caller hears of success
// once the changed setting has been written, and gets an error if the write fails.
void meshkeeper_object::BlacklistDevice(sdbus::Result<> &&result, std::string deviceid,
                                        int16_t blacklist)
{
    require(is_valid_pin(deviceid), "BlacklistDevice", log_);
    registry_deferral stored;
    if (notify().handle_blacklist_device(deviceid, blacklist == mb::kVariantTrue) != 0) {
        MK_LOG(log_, logging::error) << "handle_blacklist_device failed";
        fail();
    }
    answer_when_written(std::move(result), stored);
}

void meshkeeper_object::RegisterP2PService(sdbus::Result<> &&result, std::string Name,
                                           std::string protocol, int16_t port,
                                           std::vector<uint8_t> txtdata, int32_t flags,
                                           std::string monitor)
{
    MK_LOG(log_, logging::info) << "RegisterP2PService request.";
    // The cast lets one comparison cover both ends: 0 to 3 pass, while -1 becomes 4294967295 and
    // is refused. With 0 neither kind of registration is asked for.
    if (static_cast<uint32_t>(flags) >= 4) {
        MK_LOG(log_, logging::info) << "Unsupported flag.";
        fail();
    }
    const std::string prefix = meshkeeper_program::kClientMutexPrefix;
    // A monitor shorter than the prefix compares as different and is refused here. The substr
    // calls below rely on this, as they would throw if the text were shorter than the prefix. With
    // a prefix of 7 characters, a monitor of 10 leaves its last 3 as the lock's name.
    if (monitor.compare(0, prefix.size(), prefix) != 0) {
        MK_LOG(log_, logging::info) << "Unknown monitor.";
        fail();
    }
    // The name and protocol become DNS-SD labels, the TXT data one DNS-SD
    // record, the monitor's rest names a file.
    require_text(Name, ac::kDnsLabel, "RegisterP2PService", log_);
    require_text(protocol, ac::kDnsLabel, "RegisterP2PService", log_);
    require(txtdata.size() <= ac::kTxtData, "RegisterP2PService", log_);
    require_text(monitor.substr(prefix.size()), ac::kPath, "RegisterP2PService", log_);
    p2p_service_info service;
    service.name = Name;
    service.protocol = protocol;
    // The interface carries the port as a signed 16-bit number, so ports above 32767 arrive
    // negative. The cast restores them: -15536 becomes 50000.
    service.port = static_cast<std::uint16_t>(port);
    // The raw bytes are checked for form first, and only a well-formed record is unpacked into
    // service.txt.
    if (!zel::devedaz_utility::dns_txt_record_is_well_formed(txtdata.data(), txtdata.size()) ||
        !buffer_to_dnstxtmap(txtdata.data(), txtdata.size(), service.txt)) {
        MK_LOG(log_, logging::error) << "[handle_register_p2p_service] Invalid txt data.";
        fail();
    }
    for (const auto &entry : service.txt)
        MK_LOG(log_, logging::debug)
            << "[handle_register_p2p_service] found txt value:" << ac::for_log(entry.first);
    // The registration goes to the tunnel service (and the registration service).
    workers_.answer(
        std::move(result), "RegisterP2PService",
        [this, service = std::move(service), flags, lock = monitor.substr(prefix.size())] {
            // Filled in by the registration, which therefore has to come before the watch: this
            // cookie is what the monitor's callback, set up in the constructor, hands to
            // unregister_p2p_service.
            std::uint32_t cookie = 0;
            if (notify().register_p2p_service(service, (flags & mb::eSF_LanRegister) != 0,
                                              (flags & mb::eSF_WanRegister) != 0, cookie) != 0) {
                MK_LOG(log_, logging::error)
                    << "[handle_register_p2p_service] handle_register_p2p_service failed.";
                fail();
            }
            // A lock file that cannot be watched leaves the service registered.
            monitor_.watch(service_monitor::lock_folder(), lock, cookie,
                           service.name + ":" + service.protocol + ":" +
                               std::to_string(service.port));
            return std::tuple<>();
        });
}

void meshkeeper_object::StartBrowseP2PService(sdbus::Result<> &&result, std::string Name,
                                              int32_t adviseCookie)
{
    MK_LOG(log_, logging::error) << "StartBrowseP2PService - Client: " << adviseCookie
                                 << " Service: " << ac::for_log(Name);
    require_text(Name, ac::kDnsLabel, "StartBrowseP2PService", log_);
    // Resolved here and not in the job, because the ownership check needs the message being
    // handled.
    const client_ptr client = browsing_client("StartBrowseP2PService", adviseCookie);
    workers_.answer(std::move(result), "StartBrowseP2PService",
                    [this, client, name = std::move(Name)] {
                        if (notify().handle_start_service_browse(client, name) != 0)
                            fail();
                        // The browse is noted only after the peer manager has accepted it, so that
                        // drop knows what to stop if the client goes away. The lock is taken after
                        // that call and not held during it.
                        std::lock_guard<std::mutex> hold(cookies_lock_);
                        const bool known =
                            std::any_of(browses_.begin(), browses_.end(), [&](const browse &entry) {
                                return entry.client == client && entry.service == name;
                            });
                        // A repeated start is still passed to the peer manager but noted once, so
                        // drop stops each pair of client and service a single time.
                        if (!known)
                            browses_.push_back({client, name});
                        return std::tuple<>();
                    });
}

void meshkeeper_object::StopBrowseP2PService(sdbus::Result<> &&result, std::string Name,
                                             int32_t adviseCookie)
{
    MK_LOG(log_, logging::error) << "StopBrowseP2PService - Client: " << adviseCookie
                                 << " Service: " << ac::for_log(Name);
    require_text(Name, ac::kDnsLabel, "StopBrowseP2PService", log_);
    const client_ptr client = browsing_client("StopBrowseP2PService", adviseCookie);
    {
        // The peer manager lets go of the client for this service whatever it answers.
        std::lock_guard<std::mutex> hold(cookies_lock_);
        // Has to run before Name is moved into the job below. If no such browse was noted, nothing
        // is removed and the peer manager is still asked to stop.
        browses_.erase(std::remove_if(browses_.begin(), browses_.end(),
                                      [&](const browse &entry) {
                                          return entry.client == client && entry.service == Name;
                                      }),
                       browses_.end());
    }
    workers_.answer(std::move(result), "StopBrowseP2PService", [client, name = std::move(Name)] {
        if (notify().handle_stop_service_browse(client, name) != 0)
            fail();
        return std::tuple<>();
    });
}

void meshkeeper_object::GenerateP2PCertificate(sdbus::Result<std::string, std::string> &&result,
                                               std::string commonName)
{
    // A certificate's common name holds 64 characters at most.
    require_text(commonName, ac::kCommonName, "GenerateP2PCertificate", log_);
    workers_.answer(
        std::move(result), "GenerateP2PCertificate", [this, name = std::move(commonName)] {
            std::string key, certificate;
            if (notify().generate_p2p_certificate(name, key, certificate) != 0) {
                MK_LOG(log_, logging::error) << "handle_generate_p2p_certificate - failed";
                fail();
            }
            // The key comes first and the certificate second, in the order of the outputs. Both
            // are strings, so the compiler would not notice if they were swapped.
            return std::make_tuple(key, certificate);
        });
}

void meshkeeper_object::GetP2pDiagnosticInfo(sdbus::Result<std::string> &&result)
{
    workers_.answer(std::move(result), "GetP2pDiagnosticInfo", [this] {
        std::string document;
        if (notify().handle_get_p2p_diagnostic_info(document) != 0) {
            MK_LOG(log_, logging::error) << "handle_get_p2p_diagnostic_info - failed";
            fail();
        }
        return std::make_tuple(document);
    });
}

// Asks for a refresh without returning devices, which is what RefreshPeerDevices does. It runs in
// the handler and reports only whether the request was accepted; an empty hash covers every
// account.
void meshkeeper_object::RequestPeerDeviceRefresh(const std::string &hash)
{
    require(is_hash_or_empty(hash), "RequestPeerDeviceRefresh", log_);
    if (!get_peer_manager_rpc_server()) {
        MK_LOG(log_, logging::info) << "No meshkeeper server instance available";
        fail();
    }
    if (notify().handle_request_peer_device_refresh(hash) != 0) {
        MK_LOG(log_, logging::info)
            << "handle_request_peer_device_refresh failed.  Principal: " << hash;
        fail();
    }
}

// Does nothing, so a reply tells the caller only that the object is on the bus and answering.
void meshkeeper_object::VerifyStatus() {}

void meshkeeper_object::GetTunnelTransport(
    sdbus::Result<int16_t, int32_t, int32_t, int32_t> &&result, std::string uid)
{
    require(is_valid_pin(uid), "GetTunnelTransport", log_);
    // The transport is the tunnel service's answer.
    workers_.answer(std::move(result), "GetTunnelTransport", [this, uid = std::move(uid)] {
        // A tunnel that is not connected is a normal answer and not a failure; only a non-zero
        // status gives an error.
        bool connected = false;
        int32_t connection_type = 0, transport = 0, flags = 0;
        if (notify().handle_get_tunnel_transport(uid, connected, connection_type, transport,
                                                 flags) != 0) {
            MK_LOG(log_, logging::info) << "handle_get_tunnel_transport failed.  Device: " << uid;
            fail();
        }
        // The last three values have the same type, so their order here must be kept in step with
        // the interface by hand.
        return std::make_tuple(connected ? mb::kVariantTrue : mb::kVariantFalse, connection_type,
                               transport, flags);
    });
}
