/*
 * Keeps one workstation registered with the korv service, publishes its address and services there
 * as DNS records, and holds a table of peer devices read back from it. start() connects to the
 * principal's state changes and posts the first registration to executor_; later work arrives as
 * posted jobs and timer handlers, with a half-hourly status check that renews or retries what is
 * due. state_ and the peer table are guarded by lock_, the record and service lists by
 * records_lock_. Changes to records only mark their state, and a delayed DNS update sends the
 * marked ones together. stop() must come before request_stop() or force_stop(), which finish an
 * unregistration that the service could not answer.
 */
#include "registration/registration_client.h"

#include "account/vexid_manager_rpc.h"
#include "account/vexid_principal.h"
#include "account/vexid_profile_ex.h"
#include "crossplatform/certificates/x509_certificate.h"
#include "devedaz_utility/clock.h"
#include "logging/scoped_trace.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>

namespace zel {
namespace vexidex {

namespace pt = boost::posix_time;
using client_state = vexid_peer_to_peer_client_state;

namespace {

// The longer periods below are looked at during such a check, so an overrun can go unnoticed for
// up to another 1800 seconds.
const std::chrono::seconds status_check_period(1800);
const std::chrono::seconds unregistration_retry_period(60);
// Seven days for the registration, one day for the login and twelve hours for the peer table. They
// are compared with "greater than", so a login of exactly 86400 seconds ago is not yet due and one
// of 86401 is.
const long login_revalidation_period = 86400;
const long registration_period = 604800;
const long peer_device_update_period = 43200;
// Four status checks fit into these two hours, so a record is picked up for renewal well before
// its expiry_time passes.
const long dns_renewal_threshold = 7200;
const std::uint32_t aaaa_lease_time = 86400;
const std::uint16_t record_class_in = 1;
const std::chrono::seconds dns_update_queue_delay(10);
const long dns_update_backoff_window = 300;
const std::chrono::seconds dns_update_backoff_step(5);
const std::chrono::seconds peer_device_first_delay(1);
const long peer_device_backoff_window = 300;
const std::chrono::seconds peer_device_backoff_step(20);
const std::chrono::seconds peer_device_backoff_cap(600);
const long peer_device_refresh_limit = 10;

// "0x" and the code in hexadecimal, a blank and its name.
std::string result_text(vexid_result code)
{
    return "0x" + vexid_result_hex(code) + " " + vexid_result_name(code);
}

// A time as log lines show it: local time, "2014-Jan-31 17:05:09".
std::string local_time_text(const pt::ptime &time)
{
    // Values such as negative infinity, which stands here for "has not happened yet", have no
    // calendar date to convert, so their text is returned as it is.
    if (time.is_special())
        return pt::to_simple_string(time);
    return pt::to_simple_string(boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(time));
}

// Both times must be real ones: callers test for negative infinity first. The result is negative
// if the clock was set back in between, and the back-off tests then count that as a recent update.
long elapsed_seconds(const pt::ptime &from, const pt::ptime &to)
{
    return static_cast<long>((to - from).total_seconds());
}

} // namespace

// A placeholder until the service's real domain is known.
const char korv_bridge_domain[] = "korv-bridge.vantor.invalid";

std::string certificate_dns_name(const unsigned char *fingerprint, std::size_t length)
{
    // A SHA-1 fingerprint has 20 bytes. Any other length gives an empty name, and
    // request_korv_dns_update() queues nothing while the host name is empty.
    if (length != 20)
        return {};
    static const char digits[] = "0123456789ABCDEF";
    std::string name;
    for (std::size_t at = 0; at < length; ++at) {
        // High half first, then low half: the byte 0x3F becomes "3F.", so 20 bytes give 60
        // characters before "cert." and the domain. Publisher and reader both build the name here,
        // so a change of case or separator would have to reach all devices at once.
        name += digits[fingerprint[at] >> 4];
        name += digits[fingerprint[at] & 0x0f];
        name += '.';
    }
    return name + "cert." + korv_bridge_domain;
}

const char *vexid_peer_to_peer_client_state_name(client_state state)
{
    switch (state) {
    case client_state::stopped:
        return "stopped";
    case client_state::started:
        return "started";
    case client_state::starting:
        return "starting";
    case client_state::stopping:
        return "stopping";
    }
    // Reached by a value outside the enumeration. With no default label in the switch, a compiler
    // that checks enum switches can point out a state added without a name.
    return "unknown";
}

// The principal must not be null, as the logger's name and the service client are taken from it.
// logger_ reads principal_ and not the moved-from parameter, so the class has to declare
// principal_ before logger_.
registration_client::registration_client(const client_information &information,
                                         std::shared_ptr<vexid_principal> principal)
    : principal_(std::move(principal)), client_info_(information),
      logger_(logging::make_logger("vexid_peer_to_peer_client-" + principal_->log_id()))
{
    registration_client_ =
        std::make_shared<korv::korv_client>(principal_->profile(), client_info_.device_id);
    // The three timers use executor_'s io_service, so their handlers run where the posted jobs run
    // and end with them when stop() stops that executor.
    status_check_timer_ = std::make_unique<devedaz_utility::clock_timer>(executor_.io_service());
    dns_update_timer_ = std::make_unique<devedaz_utility::clock_timer>(executor_.io_service());
    peer_device_update_timer_ =
        std::make_unique<devedaz_utility::clock_timer>(executor_.io_service());
    MK_LOG(logger_, logging::debug) << "vexid_peer_to_peer_client created";
}

// Destroying the client does not unregister the device; that is left to stop(). The principal's
// signal is disconnected first so that it brings no new work, then the executors are stopped,
// because their jobs and timer handlers hold a bare pointer to this object.
registration_client::~registration_client()
{
    scoped_trace trace(logger_, logging::info, "~vexid_peer_to_peer_client");
    principal_state_connection_.disconnect();
    if (stop_executor_)
        stop_executor_->stop();
    if (unregistration_retry_timer_)
        unregistration_retry_timer_->cancel();
    executor_.stop();
    status_check_timer_->cancel();
    dns_update_timer_->cancel();
    peer_device_update_timer_->cancel();
}

// A cancelled wait also arrives with an error code, so it counts as failed: the calling handler
// then does no work and does not arm its timer again.
bool registration_client::timer_failed(const char *tag, const boost::system::error_code &error)
{
    if (error)
        MK_LOG(logger_, logging::error)
            << "[" << tag << "] error: " << error.category().name() << ":" << error.value();
    return static_cast<bool>(error);
}

// The first test of a job, since stop() may have changed the state after the job was posted. It
// takes lock_, which is not recursive, so the caller must not hold it. The answer can be outdated
// right after the return; do_peer_device_update() therefore tests state_ again before it stores
// its result.
bool registration_client::when_started(const char *tag)
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    if (state_ == client_state::started)
        return true;
    MK_LOG(logger_, logging::error)
        << "[" << tag << "] invalid state. State: " << vexid_peer_to_peer_client_state_name(state_);
    return false;
}

// Takes lock_ itself, so code that already holds it has to assign state_ directly, as start() and
// stop() do.
void registration_client::set_state(client_state state)
{
    std::unique_lock<std::shared_mutex> hold(lock_);
    state_ = state;
}

client_state registration_client::state()
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    return state_;
}

// A client that is still stopping counts as running, for example while its unregistration is being
// retried.
bool registration_client::is_running()
{
    return state() != client_state::stopped;
}

std::shared_ptr<::vexid_principal> registration_client::get_principal()
{
    return principal_;
}

boost::signals2::connection
registration_client::connect_principal_offline(const signal_type::slot_type &slot)
{
    return principal_offline_.connect(slot);
}

// ---- start, state changes ----

int registration_client::start()
{
    // Declared outside the locked block because the wait below must happen with lock_ released:
    // the registration job calls when_started(), which needs the lock. Returns 1 in a wrong state,
    // 3 without a login, 0 if nothing had to be awaited, and otherwise the registration's own
    // result.
    std::future<int> registration;
    {
        std::unique_lock<std::shared_mutex> hold(lock_);
        if (state_ != client_state::stopped) {
            MK_LOG(logger_, logging::error)
                << "[start] invalid state. State: " << vexid_peer_to_peer_client_state_name(state_);
            return 1;
        }
        if (!principal_->is_logged_in()) {
            MK_LOG(logger_, logging::error) << "[start] no longer in logged in state.";
            return 3;
        }
        // The slot holds a weak pointer so that the signal does not keep the client alive, and
        // locking it keeps the client alive during the call. This works only if the client is
        // owned by a shared_ptr; otherwise the slot would do nothing.
        const std::weak_ptr<registration_client> weak = weak_from_this();
        // Connected before the principal's state is read below, so a change to online that comes
        // after the reading still brings an event. That event waits for lock_ and then finds the
        // state started.
        principal_state_connection_ =
            principal_->connect_state_changed([weak](const vexid_principal::pointer &principal) {
                if (const auto self = weak.lock())
                    self->handle_vexid_principal_state_update(principal);
            });
        state_ = client_state::started;
        if (principal_->state() == principal_online) {
            MK_LOG(logger_, logging::info) << "[start] Submitting registration request.";
            // A packaged_task can only be moved. Holding it by shared_ptr keeps the posted lambda
            // copyable, and the future hands the result, or an exception, back to the waiting
            // start().
            auto task = std::make_shared<std::packaged_task<int()>>(
                [this] { return do_devedaz_registration(); });
            registration = task->get_future();
            boost::asio::post(executor_.io_service(), [task] { (*task)(); });
        }
    }
    // Without a future the principal was not online. Registration then follows from the event that
    // reports it online, by way of do_status_check().
    if (!registration.valid()) {
        MK_LOG(logger_, logging::info) << "[start] Exiting no registration requested.";
        return 0;
    }
    MK_LOG(logger_, logging::info) << "[start] Waiting for registration completion.";
    int result = 0;
    try {
        // Blocks until the job has run, so start() must not be called from one of the executor's
        // own jobs, which could hold the thread that the registration needs.
        result = registration.get();
    } catch (...) {
        // An exception from the job, or a broken promise if the task is destroyed without having
        // run, ends as 0. A 0 is also returned when no registration was requested, so it does not
        // prove that the device is registered.
        result = 0;
    }
    MK_LOG(logger_, logging::info) << "[start] registration request complete.";
    return result;
}

void registration_client::handle_vexid_principal_state_update(
    const std::shared_ptr<vexid_principal> &principal)
{
    // Runs on whichever thread raises the signal, so it only tests the state and posts. See
    // post_when_started() for why the lock is held across the post.
    std::unique_lock<std::shared_mutex> hold(lock_);
    if (state_ != client_state::started) {
        MK_LOG(logger_, logging::error) << "[handle_vexid_principal_state_update] invalid state. "
                                           "State: "
                                        << vexid_peer_to_peer_client_state_name(state_);
        return;
    }
    // The shared pointer keeps the principal alive until the job runs, whatever its owner does
    // meanwhile.
    boost::asio::post(executor_.io_service(),
                      [this, principal] { do_handle_principal_state_update(principal); });
}

void registration_client::do_handle_principal_state_update(
    std::shared_ptr<vexid_principal> principal)
{
    // Read when the job runs, not when the event came. After two quick changes both jobs may see
    // the later state, which is harmless because the status check repeats only what is still due.
    const vexid_principal_state principal_state = principal->state();
    MK_LOG(logger_, logging::error) << "[do_handle_principal_state_update] State: "
                                    << vexid_principal_state_name(principal_state);
    if (!when_started("do_handle_principal_state_update"))
        return;
    if (principal_state == principal_online) {
        MK_LOG(logger_, logging::info) << "[do_handle_principal_state_update] Force status check. ";
        // The full check rather than a bare registration: it registers if needed, looks at the
        // records and the peer table, and arms the timer for the next check.
        do_status_check();
    } else if (principal_state == principal_offline) {
        MK_LOG(logger_, logging::info)
            << "[do_handle_principal_state_update] VEXID principal offline";
        // Raised with lock_ released, so a handler may call methods such as state() that take it.
        if (const pointer self = weak_from_this().lock())
            principal_offline_(self);
    }
}

// ---- registration ----

int registration_client::do_devedaz_registration()
{
    // Entered from start(), the status check and a certificate change. Success clears
    // registration_required_; each earlier return with a failure leaves it set, so a later status
    // check tries again. The first success also sets up the timer, the peer table and the DNS
    // records, while a renewal stops after the registration itself.
    MK_LOG(logger_, logging::info) << "[do_devedaz_registration]";
    if (!when_started("do_devedaz_registration"))
        return registration_failed;
    // Two requests can be queued one after the other. Once the first has succeeded, the second
    // ends here as done without calling the service again.
    if (!registration_required_) {
        MK_LOG(logger_, logging::info)
            << "[do_devedaz_registration] registration no longer required";
        return registration_done;
    }
    const vexid_principal_state principal_state = principal_->state();
    if (principal_state != principal_online) {
        MK_LOG(logger_, logging::info) << "[do_devedaz_registration] profile not online. state:"
                                       << vexid_principal_state_name(principal_state);
        return registration_failed;
    }
    const int result = update_devedaz_korv_registration();
    if (result != registration_done) {
        MK_LOG(logger_, logging::error)
            << "[do_devedaz_registration] update_devedaz_korv_registration failed.  Error: 0x"
            << vexid_result_hex(result);
        return result;
    }
    const bool was_registered = registered_;
    registration_required_ = false;
    if (!was_registered) {
        MK_LOG(logger_, logging::error)
            << "[do_devedaz_registration] initial registration complete";
        // Has to be set before update_devedaz_dns_records() below, whose request for an update is
        // turned away as long as the device is not registered.
        registered_ = true;
        arm_status_check(devedaz_utility::clock_now());
        // Clears what the service still holds for this device before this run's own records are
        // sent. It has to come before the DNS update, or it would wipe the new records. A failure
        // is logged and the setup goes on.
        const vexid_result removed = registration_client_->remove_all_client_services();
        if (removed != vexid_success)
            MK_LOG(logger_, logging::error)
                << "[do_devedaz_registration] remove_all_client_services failed Error: "
                << result_text(removed);
        // Called directly instead of being queued, so the peer table has been requested once by
        // the time a waiting start() returns.
        do_peer_device_update();
        // This only queues the sending. The records go out with the delayed update, together with
        // those of services that were registered before this point.
        update_devedaz_dns_records();
    }
    return registration_done;
}

int registration_client::update_devedaz_korv_registration()
{
    MK_LOG(logger_, logging::info) << "register deviceId:" << client_info_.device_id;
    MK_LOG(logger_, logging::info) << "register type:" << client_info_.device_type;
    MK_LOG(logger_, logging::info) << "register appVersion:" << client_info_.app_version;
    MK_LOG(logger_, logging::info) << "register osVersion:" << client_info_.os_version;
    MK_LOG(logger_, logging::info) << "register pushAddress:" << client_info_.push_address;
    // Both values are tested before the service is called, so an incomplete workstation leaves no
    // half-made registration behind. The address is not sent here, but the AAAA record made after
    // a registration needs it.
    if (client_info_.certificate.empty()) {
        MK_LOG(logger_, logging::error)
            << "[update_devedaz_korv_registration] No root certificate found.";
        return registration_incomplete_information;
    }
    if (devedaz_utility::is_unspecified(client_info_.ipv6_address)) {
        MK_LOG(logger_, logging::error)
            << "[update_devedaz_korv_registration] No ipv6 address found.";
        return registration_incomplete_information;
    }

    MK_LOG(logger_, logging::info) << "Register desktop.";
    korv::device_registration registration;
    registration.device_type = client_info_.device_type;
    registration.os_version = client_info_.os_version;
    registration.app_version = client_info_.app_version;
    registration.push_address = client_info_.push_address;
    vexid_result result = registration_client_->register_client(registration);
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error)
            << "register_client failed.  Error: " << result_text(result);
        // A refusal logs the principal out, since another try with the same login would be refused
        // too. Other errors leave the login alone and the registration to a later check.
        if (result == vexid_not_authorized) {
            MK_LOG(logger_, logging::error)
                << "logging principal out -- client registration denied";
            principal_->system_logout(logout_peer_registration_denied);
        }
        return registration_failed;
    }

    // Done before the certificate is uploaded, because a refused upload is taken to mean too many
    // devices and logs the principal out. Old registrations of this workstation should be gone by
    // then.
    remove_stale_registrations();

    MK_LOG(logger_, logging::info) << "Update certificate.";
    result = registration_client_->update_client_certificate(client_info_.certificate);
    if (result == vexid_success) {
        // Set only when both the registration and the certificate were accepted. The seven days in
        // do_status_check() count from here.
        last_registration_ = devedaz_utility::clock_universal_time();
        return registration_done;
    }
    MK_LOG(logger_, logging::error)
        << "update_client_certificate failed.  Error: " << result_text(result);
    // The same result code as above is read differently by step: at the registration it means
    // denied, at the certificate it means that the number of devices is exceeded.
    if (result == vexid_not_authorized) {
        MK_LOG(logger_, logging::error) << "logging principal out -- number of devices exceeded";
        principal_->system_logout(logout_peer_device_count_exceeded);
    }
    return registration_failed;
}

// An earlier registration of this workstation under another id is a desktop of
// this kind whose certificate is ours byte for byte.
void registration_client::remove_stale_registrations()
{
    const std::string tag = "[update_devedaz_korv_registration] ";
    std::vector<std::shared_ptr<korv::peer_device_information>> devices;
    vexid_result result = registration_client_->get_peer_devices(devices, true);
    // The clean-up is a best effort: no failure in this method reaches the caller, so the
    // registration goes on with or without it.
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error)
            << tag << std::string(3, '\t')
            << "get_peer_devices failed.  Error: " << result_text(result);
        return;
    }
    MK_LOG(logger_, logging::info) << tag << "Found: " << devices.size() << " peer devices.";
    for (const auto &device : devices) {
        // Compares the start of the type without regard to case, so "Devedaz[Windows] x" passes.
        // Testing the type first saves a certificate request for each device of another kind.
        if (!boost::algorithm::istarts_with(device->type, "devedaz[windows]") &&
            !boost::algorithm::istarts_with(device->type, "devedaz[mac]"))
            continue;
        std::string certificate;
        result = registration_client_->get_peer_certificate(device->device_id, certificate);
        if (result != vexid_success) {
            MK_LOG(logger_, logging::error)
                << tag << std::string(14, '\t') << "  "
                << "get_peer_certificate failed.  Error: " << result_text(result);
            continue;
        }
        if (certificate != client_info_.certificate)
            continue;
        MK_LOG(logger_, logging::info) << tag << "found device with matching certificate.";
        // The certificate goes first, then the registration. The second call is made even if the
        // first fails, so one error does not keep the other half in place.
        result = registration_client_->delete_peer_certificate(device->device_id);
        if (result != vexid_success)
            MK_LOG(logger_, logging::error)
                << tag << std::string(16, '\t') << "  "
                << "delete_peer_certificate failed.  Error: " << result_text(result);
        result = registration_client_->unregister_peer(device->device_id);
        if (result != vexid_success)
            MK_LOG(logger_, logging::error)
                << tag << std::string(16, '\t') << "  "
                << "unregister_peer failed.  Error: " << result_text(result);
    }
}

// ---- status check ----

void registration_client::arm_status_check(std::chrono::system_clock::time_point from)
{
    status_check_timer_->expires_at(from + status_check_period);
    // The wait fires once. The checks go on because do_status_check() arms the timer again at its
    // end, so a new early return there would end the chain.
    status_check_timer_->async_wait(
        [this](const boost::system::error_code &error) { do_status_check_timer(error); });
}

void registration_client::do_status_check_timer(const boost::system::error_code &error)
{
    if (!timer_failed("do_status_check_timer", error))
        do_status_check();
}

void registration_client::do_status_check()
{
    // Returning here leaves the timer unarmed, which ends the periodic checks once the client is
    // stopping.
    if (!when_started("do_status_check"))
        return;
    // The next check is due a period after this one began, however long it takes.
    const auto began = devedaz_utility::clock_now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(began);
    const pt::ptime now = pt::from_time_t(seconds);
    MK_LOG(logger_, logging::info) << "[do_status_check] Time: " << local_time_text(now);

    const std::time_t login_time = principal_->last_login_time();
    // A login time of 0 counts as due. The flag is cleared below when a registration or a DNS
    // update is requested, and it is not looked at when a peer update is, so the login is
    // revalidated only by a check that finds nothing else to do.
    bool revalidate = login_time == 0 ||
                      seconds - login_time > static_cast<std::time_t>(login_revalidation_period);

    // Catches a registration that has not succeeded yet, so that elapsed_seconds() in the next
    // branch works on a real time. This part decides what to log and whether to set
    // registration_required_; the attempt follows below.
    if (!registered_ || last_registration_.is_neg_infinity()) {
        MK_LOG(logger_, logging::info) << "[do_status_check] desktop not registered.  Re-attempt";
    } else if (elapsed_seconds(last_registration_, now) > registration_period) {
        registration_required_ = true;
        MK_LOG(logger_, logging::info)
            << "[do_status_check] Devedaz registration period exceeded.  Re-register.";
    }
    if (!registered_ || registration_required_) {
        MK_LOG(logger_, logging::info) << "[do_status_check] Attempting desktop registration";
        revalidate = false;
        do_devedaz_registration();
    }

    bool update_records = false;
    {
        std::lock_guard<std::mutex> hold(records_lock_);
        for (const auto &record : dns_records_) {
            // A record that is not idle already waits to be sent or removed, and the second loop
            // finds it.
            if (record->state != korv_dns_record_state::record_idle)
                continue;
            if (now < record->expiry_time) {
                // With a lease of 86400 seconds, expiry_time lies 69120 seconds after the last
                // sending. The renewal is therefore requested from a little over 61920 seconds on,
                // about 17 hours into the 24.
                if (elapsed_seconds(now, record->expiry_time) < dns_renewal_threshold) {
                    MK_LOG(logger_, logging::info)
                        << "[do_status_check] Request renew DNS record. Expire time: "
                        << local_time_text(record->expiry_time);
                    record->state = korv_dns_record_state::record_update;
                }
            } else {
                MK_LOG(logger_, logging::info)
                    << "[do_status_check] Dns record expired request update. id: " << record->id
                    << " Expire time: " << local_time_text(record->expiry_time);
                record->state = korv_dns_record_state::record_update;
            }
        }
        // Looks at all records and not only those marked just now. Additions, updates and removals
        // that failed earlier kept their state, and this is how they are tried again.
        for (const auto &record : dns_records_)
            update_records = update_records || record->state != korv_dns_record_state::record_idle;
    }
    if (update_records) {
        MK_LOG(logger_, logging::info) << "[do_status_check] requesting korv dns update";
        revalidate = false;
        request_korv_dns_update();
    }

    // last_peer_device_update_ is set only after a successful request, so infinity also covers the
    // case that all attempts so far have failed.
    if (last_peer_device_update_.is_neg_infinity()) {
        MK_LOG(logger_, logging::info)
            << "[do_status_check] Peer devices not yet requested.  Update";
        request_korv_peer_device_update();
    } else {
        MK_LOG(logger_, logging::info) << "[do_status_check] last peer device update: "
                                       << local_time_text(last_peer_device_update_);
        if (elapsed_seconds(last_peer_device_update_, now) > peer_device_update_period) {
            MK_LOG(logger_, logging::info)
                << "[do_status_check] Peer device update period exceeded. Update";
            request_korv_peer_device_update();
        } else if (revalidate) {
            MK_LOG(logger_, logging::info) << "[do_status_check] Revalidating login state";
            principal_->revalidate_login();
        }
    }
    // Counted from the start of the check. This also replaces the time that a first registration
    // made during this check has set.
    arm_status_check(began);
}

// ---- workstation address and certificate ----

void registration_client::update_client_information(client_information information)
{
    MK_LOG(logger_, logging::info) << "[update_client_information]";
    std::unique_lock<std::shared_mutex> hold(lock_);
    if (state_ != client_state::started) {
        MK_LOG(logger_, logging::error) << "[update_client_information] invalid state. State: "
                                        << vexid_peer_to_peer_client_state_name(state_);
        return;
    }
    // The caller returns before anything has changed; the comparison with the current values is
    // left to the job.
    boost::asio::post(executor_.io_service(), [this, information = std::move(information)] {
        do_update_client_information(information);
    });
}

void registration_client::update_client_information(const workstation_information &information)
{
    // Only the certificate and the address of an update are read.
    client_information converted;
    converted.certificate = information.root_certificate;
    converted.ipv6_address = information.ipv6_address;
    update_client_information(std::move(converted));
}

void registration_client::do_update_client_information(client_information information)
{
    // client_info_ is changed here without a lock. The methods that read it, for registration and
    // for the DNS records, run as jobs of the same executor, so this relies on those jobs not
    // overlapping.
    if (!when_started("update_client_information"))
        return;
    bool certificate_changed = false;
    if (information.certificate != client_info_.certificate) {
        MK_LOG(logger_, logging::debug) << "[update_client_information] Updating Certificate.";
        client_info_.certificate = information.certificate;
        certificate_changed = true;
    }
    bool address_changed = false;
    // A new certificate counts as a change of address even if the address is the same, because the
    // AAAA record's name is made from the certificate's fingerprint and has to be published anew.
    if (information.ipv6_address != client_info_.ipv6_address || certificate_changed) {
        MK_LOG(logger_, logging::debug)
            << "[update_client_information] Updating IPV6 Address from "
            << devedaz_utility::ipv6_address_to_string(client_info_.ipv6_address) << " to "
            << devedaz_utility::ipv6_address_to_string(information.ipv6_address);
        client_info_.ipv6_address = information.ipv6_address;
        address_changed = true;
    }
    if (certificate_changed) {
        MK_LOG(logger_, logging::error)
            << "[update_client_information] Registration update required.";
        // Set whether or not the principal is online. If it is offline, the status check that runs
        // when it comes online finds the flag and registers.
        registration_required_ = true;
        if (principal_->state() == principal_online) {
            MK_LOG(logger_, logging::info) << "[update_client_information] do_devedaz_registration";
            do_devedaz_registration();
        }
    }
    if (address_changed)
        update_devedaz_dns_records();
}

// ---- stop and unregistration ----

int registration_client::stop()
{
    {
        // Returns 0 when the client is stopped, and also when it was already stopping. A 1 means
        // that the service could not be reached: the state then stays at stopping, and the caller
        // goes on with request_stop() to retry in the background.
        std::unique_lock<std::shared_mutex> hold(lock_);
        if (state_ == client_state::stopped || state_ == client_state::stopping) {
            MK_LOG(logger_, logging::error) << "vexid_peer_to_peer_client already stopping.";
            return 0;
        }
        MK_LOG(logger_, logging::info) << "vexid_peer_to_peer_client stopping.";
        // Changed before the executor is stopped, so public calls are refused from now on and a
        // job that is still queued gives up at when_started(). do_devedaz_unregistration() also
        // works in this state only.
        state_ = client_state::stopping;
        // A peer update that is still running cannot fill the table again, because it tests state_
        // under the same lock before storing.
        peer_device_table_.clear();
    }
    // Called with lock_ released. Jobs take that lock themselves, so waiting for one while holding
    // it would block both sides.
    executor_.stop();
    // Runs on the caller's thread, which waits for the service's answers, as executor_ no longer
    // takes work.
    if (do_devedaz_unregistration(false) == 1)
        return 1;
    set_state(client_state::stopped);
    return 0;
}

void registration_client::request_stop()
{
    scoped_trace trace(logger_, logging::info, "request_stop");
    std::unique_lock<std::shared_mutex> hold(lock_);
    // Valid only after a stop() that returned 1. A stop_executor_ that exists already means that
    // the retries have been started, so a second request is refused instead of starting a second
    // series.
    if (state_ != client_state::stopping || stop_executor_) {
        MK_LOG(logger_, logging::error)
            << "vexid_peer_to_peer_client::request_stop invalid state. State: "
            << vexid_peer_to_peer_client_state_name(state_);
        return;
    }
    MK_LOG(logger_, logging::info) << "vexid_peer_to_peer_client stop request.";
    // The retries need an executor of their own because stop() has already stopped the other one.
    stop_executor_ = std::make_unique<devedaz_utility::executor>(1);
    unregistration_retry_timer_ =
        std::make_unique<devedaz_utility::clock_timer>(stop_executor_->io_service());
    boost::asio::post(stop_executor_->io_service(), [this] { do_devedaz_unregistration_retry(); });
}

void registration_client::do_devedaz_unregistration_retry()
{
    MK_LOG(logger_, logging::info) << "vexid_peer_to_peer_client::do_devedaz_unregistration_retry.";
    // force_stop() may have set the state to stopped while a retry was waiting. The series then
    // ends here.
    if (state() != client_state::stopping) {
        MK_LOG(logger_, logging::error)
            << "vexid_peer_to_peer_client::do_devedaz_unregistration invalid state. State: "
            << vexid_peer_to_peer_client_state_name(state());
        return;
    }
    // Repeats every 60 seconds, without a limit, as long as the service cannot be reached or
    // cannot answer. Any other outcome, a refusal included, leads to the stopped state.
    if (do_devedaz_unregistration(false) == 1) {
        unregistration_retry_timer_->expires_after(unregistration_retry_period);
        unregistration_retry_timer_->async_wait([this](const boost::system::error_code &error) {
            do_devedaz_unregistration_retry_timer(error);
        });
        MK_LOG(logger_, logging::info) << "Retry desktop unregistration in "
                                       << unregistration_retry_period.count() << " seconds";
        return;
    }
    set_state(client_state::stopped);
}

void registration_client::do_devedaz_unregistration_retry_timer(
    const boost::system::error_code &error)
{
    if (!timer_failed("do_devedaz_unregistration_retry_timer", error))
        do_devedaz_unregistration_retry();
}

void registration_client::force_stop()
{
    {
        std::unique_lock<std::shared_mutex> hold(lock_);
        // Needs the stop_executor_ that request_stop() creates, so the order is stop(),
        // request_stop(), force_stop().
        if (state_ != client_state::stopping || !stop_executor_) {
            MK_LOG(logger_, logging::error) << "[force_stop] invalid state. State: "
                                            << vexid_peer_to_peer_client_state_name(state_);
            return;
        }
    }
    // The lock is released first because a retry in progress reads the state through it. Stopping
    // this executor before the last attempt keeps a waiting retry from starting beside it.
    stop_executor_->stop();
    // One last attempt. With forced set it cannot ask for another try, so the client ends as
    // stopped even if the service still holds the registration.
    do_devedaz_unregistration(true);
    set_state(client_state::stopped);
}

namespace {

// Whether an unregistration that failed so should be tried again later: the
// service could not be reached or could not answer. A refusal (401, 403) or a
// registration that is already gone (404) ends it, as does anything else.
bool retry_unregistration(vexid_result result)
{
    return result == vexid_exception_network || result == vexid_server_error ||
           result == vexid_service_unavailable;
}

} // namespace

int registration_client::do_devedaz_unregistration(bool forced)
{
    MK_LOG(logger_, logging::info)
        << "vexid_peer_to_peer_client::do_devedaz_unregistration. forced: " << (forced ? 1 : 0);
    if (state() != client_state::stopping) {
        MK_LOG(logger_, logging::error)
            << "vexid_peer_to_peer_client::do_devedaz_unregistration invalid state. State: "
            << vexid_peer_to_peer_client_state_name(state());
        return 0;
    }
    // Each try begins with the certificate again. If an earlier try deleted it but failed
    // afterwards, the service's "not found" is no reason to retry, so the code goes on to
    // unregister_client().
    vexid_result result = registration_client_->delete_client_certificate();
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error)
            << "delete_client_certificate failed.  Error: " << result_text(result);
        // On a network error the second step is skipped and 1 asks for a later try. On a refusal,
        // or when forced, the failure is logged and the registration is still removed. A return of
        // 0 thus means finished, not necessarily successful.
        if (!forced && retry_unregistration(result))
            return 1;
    }
    result = registration_client_->unregister_client();
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error)
            << "unregister_client failed.  Error: " << result_text(result);
        if (!forced && retry_unregistration(result))
            return 1;
    }
    return 0;
}

void registration_client::unregister_immediate_all_p2p_services()
{
    // Runs at once on the caller's thread and not through the executor, so on return the service
    // has answered. If it reports a failure, the local lists and the flag stay as they were.
    MK_LOG(logger_, logging::info) << "Unregister all wan p2p services immediately";
    if (!when_started("unregister_immediate_all_p2p_services"))
        return;
    const vexid_result result = registration_client_->remove_all_client_services();
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error) << "[unregister_immediate_all_p2p_services] "
                                           "remove_all_client_services failed Error: "
                                        << result_text(result);
        return;
    }
    std::lock_guard<std::mutex> hold(records_lock_);
    // From here on registering and unregistering services and requesting a DNS update are ignored
    // until clear_all_services_withdrawn(), so nothing that was just withdrawn is published again.
    services_cleared_ = true;
    // This list also holds the workstation's own AAAA record, so that is no longer tracked for
    // renewal either.
    dns_records_.clear();
    wan_services_.clear();
}

void registration_client::clear_all_services_withdrawn()
{
    // Lifts the block but publishes nothing. The service list was emptied, so services have to be
    // registered again by their owners.
    services_cleared_ = false;
}

// ---- WAN services ----

void registration_client::post_when_started(const char *tag, std::function<void()> job)
{
    // The lock is held across the post. stop() changes the state under the same lock before it
    // stops the executor, so a job is either posted before that or not at all. The job itself runs
    // without the lock. A refusal shows only in the log.
    std::unique_lock<std::shared_mutex> hold(lock_);
    if (state_ != client_state::started) {
        MK_LOG(logger_, logging::error)
            << "[" << tag
            << "] invalid state. State: " << vexid_peer_to_peer_client_state_name(state_);
        return;
    }
    boost::asio::post(executor_.io_service(), std::move(job));
}

void registration_client::register_p2p_service(const std::string &instance,
                                               const p2p_service_info &service)
{
    MK_LOG(logger_, logging::info)
        << "Queue register wan p2p service.  Service: " << service.name << " Instance: " << instance
        << " Protocol: " << service.protocol << " Port: " << service.port;
    post_when_started("update_client_information",
                      [this, instance, service] { do_register_p2p_service(instance, service); });
}

void registration_client::unregister_p2p_service(const p2p_service_info &service)
{
    MK_LOG(logger_, logging::info)
        << "Queue unregister wan p2p service.  Name: " << service.name
        << " Protocol: " << service.protocol << " Port: " << service.port;
    post_when_started("update_client_information", [this, service] {
        // do_unregister_p2p_service() expects records_lock_ to be held, because
        // do_register_p2p_service() also calls it from under its own lock, and a std::mutex cannot
        // be taken twice. No update is requested here: the removal goes out with the next one, at
        // the latest when a status check finds the marked records.
        std::lock_guard<std::mutex> records(records_lock_);
        do_unregister_p2p_service(service);
    });
}

namespace {

bool same_service(const p2p_service_info &a, const p2p_service_info &b)
{
    // Port, lease and text are left out on purpose of the comparison: a service with the same name
    // and protocol but another port replaces the published one instead of standing beside it.
    return a.name == b.name && a.protocol == b.protocol;
}

} // namespace

void registration_client::do_register_p2p_service(const std::string &instance,
                                                  const p2p_service_info &service)
{
    MK_LOG(logger_, logging::info)
        << "Register wan p2p service.  Service: " << service.name << " Instance: " << instance
        << " Protocol: " << service.protocol << " Port: " << service.port;
    // Held to the end of the method, so an update running meanwhile cannot see a service with only
    // some of its records. request_korv_dns_update() is called under it and therefore must not
    // take it.
    std::lock_guard<std::mutex> hold(records_lock_);
    if (services_cleared_) {
        MK_LOG(logger_, logging::warning)
            << "Register p2p service ignored; service updates disabled. Service: " << service.name;
        return;
    }
    const bool published =
        std::any_of(wan_services_.begin(), wan_services_.end(),
                    [&](const auto &entry) { return same_service(entry->service, service); });
    // A repeated registration is handled as a removal plus new records with new ids.
    // do_korv_dns_update() sends the removals before the additions.
    if (published) {
        MK_LOG(logger_, logging::info) << "Found previous service registration.";
        do_unregister_p2p_service(service);
    }
    // Negative lease times are raised to 0 before the cast. A value of -1 would otherwise turn
    // into 4294967295 and win against the minimum; this way it ends as minimum_service_lease.
    const std::uint32_t lease =
        std::max(static_cast<std::uint32_t>(std::max<std::int32_t>(service.lease_time, 0)),
                 minimum_service_lease);
    auto entry = std::make_shared<korv_p2p_service>();
    entry->service = service;
    wan_services_.push_back(entry);
    MK_LOG(logger_, logging::info) << "Register wan p2p service. Service:" << service.name;

    const std::string domain = korv_bridge_domain;
    const std::string instance_name = service_instance_name(instance, service.protocol, domain);
    // The data of a PTR record is the name it points to, so both PTR records below share this
    // encoded instance name.
    devedaz_utility::byte_buffer pointer;
    pointer.put_dns_name(instance_name);
    const std::vector<std::uint8_t> instance_data(pointer.data(), pointer.data() + pointer.size());
    // Unusable text values are left out and logged one by one; the service is published with the
    // rest.
    std::vector<std::string> skipped;
    const std::vector<std::uint8_t> txt = txt_record_data(service.txt, skipped);
    for (std::size_t n = 0; n < skipped.size(); ++n)
        MK_LOG(logger_, logging::error)
            << "[do_register_p2p_service] Invalid txt record value.  Service: " << service.name;
    // The four records follow DNS service discovery: two PTR records lead from the type and the
    // subtype to the instance, SRV gives port and host, TXT the attributes. The host name may
    // still be empty at this point; point_services_at() fills it in once the certificate provides
    // one.
    const struct
    {
        std::string name;
        std::uint16_t type;
        std::vector<std::uint8_t> data;
    } records[] = {
        {service_type_name(service.protocol, domain), dns_type_ptr, instance_data},
        {service_subtype_name(service.name, service.protocol, domain), dns_type_ptr, instance_data},
        {instance_name, dns_type_srv, srv_record_data(service.port, wan_host_name_)},
        {instance_name, dns_type_txt, txt},
    };
    // Each record is shared between the service's entry, used to find it again, and dns_records_,
    // which the update works through. The length is passed as 16 bits, so the data must not exceed
    // 65535 bytes.
    for (const auto &record : records)
        entry->records.push_back(register_korv_dns_record(
            record.name, lease, record_class_in, record.type, record.data.data(),
            static_cast<std::uint16_t>(record.data.size())));
    // If the update is turned away because the device is not registered or has no host name yet,
    // the records stay listed and go out with a later one.
    request_korv_dns_update();
}

void registration_client::do_unregister_p2p_service(const p2p_service_info &service)
{
    MK_LOG(logger_, logging::info) << "Unregister p2p service.  Service: " << service.name;
    if (services_cleared_) {
        MK_LOG(logger_, logging::warning)
            << "Unregister p2p service ignored; service updates disabled. Service: "
            << service.name;
        return;
    }
    const auto found =
        std::find_if(wan_services_.begin(), wan_services_.end(),
                     [&](const auto &entry) { return same_service(entry->service, service); });
    if (found == wan_services_.end()) {
        MK_LOG(logger_, logging::error) << "Unable to locate service: " << service.name;
        return;
    }
    // Records that still have to be removed at the service live on in dns_records_ after the entry
    // is erased, until the service confirms the removal.
    for (const auto &record : (*found)->records)
        unregister_korv_dns_record(record);
    wan_services_.erase(found);
}

// ---- the DNS records and their update queue ----

std::shared_ptr<korv_dns_record>
registration_client::register_korv_dns_record(const std::string &name, std::uint32_t lease_time,
                                              std::uint16_t record_class, std::uint16_t record_type,
                                              const unsigned char *data, std::uint16_t length)
{
    MK_LOG(logger_, logging::info)
        << "Register korv dns record.  Name: " << name << " leasetime: " << lease_time
        << " Class: " << record_class << " Type: " << record_type;
    // The caller must hold records_lock_. Nothing is sent from here; the record is only listed for
    // the next update.
    auto record = std::make_shared<korv_dns_record>();
    // The running number gives a replacement its own id, for example "abc-8" after "abc-7", so
    // removing the old record cannot hit the new one even when both are handled in the same
    // update.
    record->id = client_info_.device_id + "-" + std::to_string(next_record_number_++);
    record->name = name;
    record->lease_time = lease_time;
    record->record_class = record_class;
    record->record_type = record_type;
    record->data.assign(data, data + length);
    dns_records_.push_back(record);
    return record;
}

void registration_client::unregister_korv_dns_record(const std::shared_ptr<korv_dns_record> &record)
{
    // The caller must hold records_lock_, as the record may be erased from the shared list here.
    MK_LOG(logger_, logging::info)
        << "Unregister korv dns record.  Name: " << record->name
        << "Class: " << record->record_class << " Type: " << record->record_type;
    if (record->state == korv_dns_record_state::record_add) {
        // Never sent: nothing to delete at the service.
        dns_records_.erase(std::remove(dns_records_.begin(), dns_records_.end(), record),
                           dns_records_.end());
        return;
    }
    // Only marked. do_korv_dns_update() erases it from the list after the service has confirmed
    // the removal.
    record->state = korv_dns_record_state::record_remove;
}

void registration_client::update_devedaz_dns_records()
{
    std::string host_name;
    // If the certificate cannot be read, the host name stays empty. The records are still prepared
    // below, but no update is queued for them.
    if (const auto certificate = certificate::X509Certificate::from_pem(client_info_.certificate)) {
        const auto fingerprint = certificate->sha1_fingerprint();
        host_name = certificate_dns_name(fingerprint.data(), fingerprint.size());
    }
    const bool host_changed = host_name != wan_host_name_;
    if (host_changed) {
        if (!wan_host_name_.empty())
            MK_LOG(logger_, logging::info)
                << "[update_client_information] Update WAN hostname.  Current: " << wan_host_name_
                << " Update: " << host_name;
        else
            MK_LOG(logger_, logging::info)
                << "[update_client_information] Initializing WAN hostname: " << host_name;
        wan_host_name_ = host_name;
    }
    {
        std::lock_guard<std::mutex> hold(records_lock_);
        // The AAAA record is replaced rather than updated, because a new certificate changes its
        // name and not just its data. A previous record that was not sent yet simply disappears.
        if (aaaa_record_) {
            MK_LOG(logger_, logging::info)
                << "[update_client_information] Removing previous AAAA record";
            unregister_korv_dns_record(aaaa_record_);
        }
        MK_LOG(logger_, logging::info) << "[update_client_information] Registering new AAAA record";
        aaaa_record_ = register_korv_dns_record(wan_host_name_, aaaa_lease_time, record_class_in,
                                                dns_type_aaaa, client_info_.ipv6_address.bytes,
                                                sizeof client_info_.ipv6_address.bytes);
        // SRV records carry the host name in their data, so services published under the old name
        // would lead nowhere after a change.
        if (host_changed)
            point_services_at(wan_host_name_);
    }
    request_korv_dns_update();
}

void registration_client::point_services_at(const std::string &host)
{
    // The caller must hold records_lock_. PTR and TXT records do not contain the host name and
    // stay as they are.
    for (const auto &entry : wan_services_) {
        for (const auto &record : entry->records) {
            if (record->record_type != dns_type_srv)
                continue;
            record->data = srv_record_data(entry->service.port, host);
            // An idle record was sent with the old host and has to be sent again. One still
            // waiting as record_add keeps that state, by which unregister_korv_dns_record() knows
            // that the service has not seen it.
            if (record->state == korv_dns_record_state::record_idle)
                record->state = korv_dns_record_state::record_update;
        }
    }
}

void registration_client::request_korv_dns_update()
{
    // The four tests up to the pending flag turn a request away without losing anything: the
    // records keep their state, and a later request or status check takes them along.
    if (services_cleared_) {
        MK_LOG(logger_, logging::warning)
            << "[request_korv_dns_update] korv dns service updates disabled";
        return;
    }
    if (!registered_) {
        MK_LOG(logger_, logging::info) << "[request_korv_dns_update] desktop not yet registered";
        return;
    }
    if (wan_host_name_.empty()) {
        MK_LOG(logger_, logging::info)
            << "[request_korv_dns_update] desktop host name not available";
        return;
    }
    // The queued update reads the record states when it runs, so changes made until then are sent
    // with it and need no timer of their own.
    if (dns_update_pending_) {
        MK_LOG(logger_, logging::info)
            << "[request_korv_dns_update] korv dns update already pending";
        return;
    }
    dns_update_pending_ = true;
    std::chrono::microseconds delay = dns_update_queue_delay;
    if (last_dns_update_.is_neg_infinity()) {
        MK_LOG(logger_, logging::info)
            << "[request_korv_dns_update] queuing initial korv dns update";
    } else {
        MK_LOG(logger_, logging::info) << "[request_korv_dns_update] last korv dns update: "
                                       << local_time_text(last_dns_update_);
        // Slows down frequent changes. The first update waits 10 seconds; a request 60 seconds
        // after it waits 10 + 5 = 15, the next close one 20, and so on. After 300 seconds without
        // an update the delay is back at 10.
        if (elapsed_seconds(last_dns_update_, devedaz_utility::clock_universal_time()) <
            dns_update_backoff_window)
            delay = std::chrono::duration_cast<std::chrono::seconds>(dns_update_delay_) +
                    dns_update_backoff_step;
    }
    dns_update_delay_ = delay;
    MK_LOG(logger_, logging::info)
        << "[request_korv_dns_update] Queuing korv dns update to occur in "
        << std::chrono::duration_cast<std::chrono::seconds>(delay).count() << " seconds.";
    dns_update_timer_->expires_at(devedaz_utility::clock_now() + delay);
    dns_update_timer_->async_wait(
        [this](const boost::system::error_code &error) { do_korv_dns_update_timer(error); });
}

void registration_client::do_korv_dns_update_timer(const boost::system::error_code &error)
{
    if (!timer_failed("do_korv_dns_update_timer", error))
        do_korv_dns_update();
}

void registration_client::do_korv_dns_update()
{
    MK_LOG(logger_, logging::error) << "[do_korv_dns_update]";
    if (!when_started("do_korv_dns_update"))
        return;
    {
        // Held during the service calls too. A record changed between the building of the batch
        // and the marking as idle would otherwise count as sent with its old data. Registering or
        // withdrawing a service waits that long.
        std::lock_guard<std::mutex> hold(records_lock_);
        std::vector<korv::p2p_service_record> batch;
        // Removed records are collected and erased after the loop, since erasing from the vector
        // inside it would invalidate its iterator.
        std::vector<std::shared_ptr<korv_dns_record>> dropped;
        for (const auto &record : dns_records_) {
            switch (record->state) {
            case korv_dns_record_state::record_idle:
                break;
            case korv_dns_record_state::record_add:
            case korv_dns_record_state::record_update:
                batch.push_back(*record);
                break;
            case korv_dns_record_state::record_remove: {
                const vexid_result result = registration_client_->remove_client_service(record->id);
                if (result == vexid_not_found)
                    MK_LOG(logger_, logging::info)
                        << "[do_korv_dns_update] remove_client_service - record not found";
                // A record that the service does not know is as good as removed. After any other
                // error it keeps record_remove and is tried again with the next update.
                if (result == vexid_success || result == vexid_not_found) {
                    record->state = korv_dns_record_state::record_idle;
                    dropped.push_back(record);
                } else {
                    MK_LOG(logger_, logging::error)
                        << "[do_korv_dns_update] remove_client_service failed Error: "
                        << result_text(result);
                }
                break;
            }
            default:
                MK_LOG(logger_, logging::error)
                    << "[do_korv_dns_update] unknown record state: " << std::hex
                    << static_cast<std::int32_t>(record->state) << std::dec;
            }
        }
        for (const auto &record : dropped)
            dns_records_.erase(std::remove(dns_records_.begin(), dns_records_.end(), record),
                               dns_records_.end());
        // One result stands for the whole batch, so on a failure all its records keep their state
        // and are sent again. If the batch is empty, the result goes unused, because the loop
        // below then finds nothing marked add or update.
        const vexid_result added = registration_client_->add_client_services(batch);
        for (const auto &record : dns_records_) {
            const char *word = record->state == korv_dns_record_state::record_add      ? "add"
                               : record->state == korv_dns_record_state::record_update ? "update"
                                                                                       : nullptr;
            if (!word)
                continue;
            MK_LOG(logger_, logging::error)
                << "[do_korv_dns_update]" << word << " record name: " << record->name
                << " id: " << record->id;
            if (added != vexid_success) {
                MK_LOG(logger_, logging::error)
                    << "[do_korv_dns_update]" << word << " client_service " << record->id
                    << "failed Error: " << result_text(added);
                continue;
            }
            record->state = korv_dns_record_state::record_idle;
            // Set to 80 percent of the lease so that renewal comes before the service drops the
            // record: 86400 seconds give 69120. The product is formed in 64 bits because a lease
            // from 536870912 seconds up, times 8, no longer fits 32.
            record->expiry_time = devedaz_utility::clock_universal_time() +
                                  pt::seconds(static_cast<long>(
                                      static_cast<std::uint64_t>(record->lease_time) * 8 / 10));
            MK_LOG(logger_, logging::info) << "[do_korv_dns_update] Register for next update: "
                                           << local_time_text(record->expiry_time);
        }
    }
    dns_update_pending_ = false;
    // Set after a failed update as well, so repeated requests during a disturbance are also spaced
    // out by the growing delay.
    last_dns_update_ = devedaz_utility::clock_universal_time();
}

// ---- the peer device table ----

int registration_client::peer_devices(peer_device_table &out)
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    // A full copy, so the caller can use it without a lock. It does not follow later updates;
    // peer_devices_updated_ tells when to fetch a new one.
    out = peer_device_table_;
    return 0;
}

boost::signals2::connection
registration_client::connect_peer_devices_updated(const signal_type::slot_type &slot)
{
    return peer_devices_updated_.connect(slot);
}

int registration_client::peer_devices(std::map<std::string, korv_device_entry> &devices)
{
    peer_device_table table;
    peer_devices(table);
    devices.clear();
    // The strings and services can be moved out because this table is a local copy; the client's
    // own table stays whole. Entries the caller had in the map are discarded above.
    for (auto &[id, record] : table) {
        korv_device_entry &entry = devices[id];
        entry.pin = id;
        entry.type = std::move(record.device_type);
        entry.certificate = std::move(record.certificate);
        entry.friendly_name = std::move(record.friendly_name);
        entry.os_version = std::move(record.os_version);
        entry.address = record.ipv6_address;
        entry.hardware_id = record.hardware_id;
        entry.services = std::move(record.services);
    }
    return 0;
}

void registration_client::set_event_handlers(event_handler devices_updated,
                                             event_handler drop_requested)
{
    // An unset handler is connected as well, and the wrapper skips it at the call, so either
    // argument may be left empty. Signals are not repeated for late subscribers: to learn of the
    // first peer table, handlers must be set before start().
    const auto relay = [](event_handler handler) {
        return [handler = std::move(handler)](const pointer &self) {
            if (handler)
                handler(self);
        };
    };
    devices_updated_connection_ = peer_devices_updated_.connect(relay(std::move(devices_updated)));
    drop_request_connection_ = principal_offline_.connect(relay(std::move(drop_requested)));
}

pt::ptime registration_client::last_korv_update()
{
    // This copy exists for other threads and has its own small lock. The jobs themselves use
    // last_peer_device_update_, which is not locked.
    std::lock_guard<std::mutex> hold(diagnostics_lock_);
    return last_korv_update_time_;
}

void registration_client::request_peer_device_update()
{
    MK_LOG(logger_, logging::info) << "request_peer_device_update request";
    // Goes through the delayed queue, so frequent requests are merged. refresh_peer_devices() is
    // the way to an immediate answer.
    post_when_started("request_peer_device_update", [this] { request_korv_peer_device_update(); });
}

int registration_client::refresh_peer_devices(std::future<int> &result)
{
    MK_LOG(logger_, logging::info) << "refresh_peer_devices request";
    // The return value tells only whether the job was accepted; the outcome comes through the
    // future. With a return of 1 the caller's future is left untouched, so it must not be waited
    // on.
    std::unique_lock<std::shared_mutex> hold(lock_);
    if (state_ != client_state::started) {
        MK_LOG(logger_, logging::error) << "[refresh_peer_devices] invalid state. State: "
                                        << vexid_peer_to_peer_client_state_name(state_);
        return 1;
    }
    auto task =
        std::make_shared<std::packaged_task<int()>>([this] { return do_peer_device_refresh(); });
    result = task->get_future();
    boost::asio::post(executor_.io_service(), [task] { (*task)(); });
    return 0;
}

void registration_client::request_korv_peer_device_update()
{
    const std::string tag = "[request_korv_peer_device_update] ";
    if (!registered_) {
        MK_LOG(logger_, logging::info) << tag << "desktop not yet registered";
        return;
    }
    // One waiting update serves all requests that arrive before it runs.
    if (peer_device_update_pending_) {
        MK_LOG(logger_, logging::info) << tag << "update already pending";
        return;
    }
    peer_device_update_pending_ = true;
    std::chrono::seconds delay = peer_device_first_delay;
    if (last_peer_device_update_.is_neg_infinity()) {
        MK_LOG(logger_, logging::info) << tag << "queuing peer device update";
    } else {
        MK_LOG(logger_, logging::info)
            << tag << "last peer device update: " << local_time_text(last_peer_device_update_);
        // The delay grows by 20 seconds with each request within 300 seconds of the last
        // successful update: 1, 21, 41 and so on, up to the cap, where 581 + 20 = 601 becomes 600.
        // A request after a longer pause waits 1 second again.
        if (elapsed_seconds(last_peer_device_update_, devedaz_utility::clock_universal_time()) <
            peer_device_backoff_window)
            delay = peer_device_update_delay_ + peer_device_backoff_step;
        delay = std::min(delay, peer_device_backoff_cap);
    }
    peer_device_update_delay_ = delay;
    MK_LOG(logger_, logging::info)
        << tag << "Queuing peer device update to occur in " << delay.count() << " seconds.";
    peer_device_update_timer_->expires_after(delay);
    peer_device_update_timer_->async_wait(
        [this](const boost::system::error_code &error) { do_peer_device_update_timer(error); });
}

void registration_client::do_peer_device_update_timer(const boost::system::error_code &error)
{
    if (!timer_failed("do_peer_device_update_timer", error))
        do_peer_device_update();
}

int registration_client::do_peer_device_refresh()
{
    const std::string tag = "[do_peer_device_refresh] ";
    MK_LOG(logger_, logging::error) << "[do_peer_device_refresh]";
    if (!when_started("do_peer_device_refresh"))
        return 1;
    if (peer_device_update_pending_) {
        MK_LOG(logger_, logging::info) << tag << "cancelling queued peer device update request.";
        // The queued update is dropped because this job answers in its place. Its handler gets an
        // error code and does nothing, so the pending flag has to be cleared here, or later
        // requests would be turned away.
        peer_device_update_timer_->cancel();
        peer_device_update_pending_ = false;
    }
    const char performing[] = "performing peer device update request.";
    MK_LOG(logger_, logging::info) << tag << performing;
    if (last_peer_device_update_.is_neg_infinity()) {
        MK_LOG(logger_, logging::info) << tag << performing;
    } else {
        MK_LOG(logger_, logging::info)
            << tag << "last peer device update: " << local_time_text(last_peer_device_update_);
        // The table was fetched less than 10 seconds ago, so the existing one is accepted as the
        // answer and the service is spared repeated refreshes.
        if (elapsed_seconds(last_peer_device_update_, devedaz_utility::clock_universal_time()) <
            peer_device_refresh_limit) {
            MK_LOG(logger_, logging::info)
                << tag << "Last refresh request within limits. No update required.";
            return 0;
        }
    }
    return do_peer_device_update();
}

int registration_client::do_peer_device_update()
{
    const std::string tag = "[do_peer_device_update] ";
    MK_LOG(logger_, logging::error) << "[do_peer_device_update]";
    if (!when_started("do_peer_device_update"))
        return 1;
    // Cleared before the service is asked, so that an early return after a failure does not block
    // further requests.
    peer_device_update_pending_ = false;
    std::vector<std::shared_ptr<korv::peer_device_information>> devices;
    const vexid_result result = registration_client_->get_peer_devices(devices, false);
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error)
            << tag << "get_peer_devices failed.  Error: " << result_text(result);
        // The previous table and its time stay in place after a failure, so readers keep the last
        // known devices.
        return 1;
    }
    MK_LOG(logger_, logging::info) << tag << "Found: " << devices.size() << " peer devices.";
    // The new table is built without lock_, since each device takes further service calls, and is
    // then exchanged in one step: readers see either the old or the new one. A device that could
    // not be read this time is missing from the new table.
    peer_device_table table;
    for (const auto &device : devices) {
        peer_device_record record;
        if (read_peer_device(*device, record))
            table[record.device_id] = std::move(record);
    }
    {
        std::unique_lock<std::shared_mutex> hold(lock_);
        // stop() may have emptied the table while the service was being asked. Storing now would
        // bring the devices back into a stopping client.
        if (state_ != client_state::started) {
            MK_LOG(logger_, logging::error) << tag << "update_peer_devices. client not started";
            return 1;
        }
        peer_device_table_ = std::move(table);
    }
    last_peer_device_update_ = devedaz_utility::clock_universal_time();
    {
        std::lock_guard<std::mutex> hold(diagnostics_lock_);
        last_korv_update_time_ = last_peer_device_update_;
    }
    // Raised after lock_ is released, because a handler will typically call peer_devices(), which
    // takes it.
    if (const pointer self = weak_from_this().lock())
        peer_devices_updated_(self);
    return 0;
}

bool registration_client::read_peer_device(const korv::peer_device_information &device,
                                           peer_device_record &record)
{
    const std::string tag = "[do_peer_device_update] ";
    const std::string &id = device.device_id;
    // A false result drops the device from the table and is returned only when its certificate is
    // unavailable or empty. All later problems return true and leave the affected fields at their
    // defaults, so a listed device may have no name, services or address.
    vexid_result result = registration_client_->get_peer_certificate(id, record.certificate);
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error) << tag << " get_peer_certificate [peer:" << id
                                        << "] failed.  Error: " << result_text(result);
        return false;
    }
    // A device without a certificate can be neither trusted nor reached.
    if (record.certificate.empty()) {
        MK_LOG(logger_, logging::error) << tag << "Peer: " << id << " has no certificate; skipped";
        return false;
    }
    record.device_id = id;
    record.device_type = device.type;

    std::vector<korv::p2p_service_record> records;
    result = registration_client_->get_peer_services(id, records);
    // "No content" is the normal answer for a device that publishes nothing, so it is kept apart
    // from real errors in the log. The device stays listed in both cases.
    if (result == vexid_no_content) {
        MK_LOG(logger_, logging::info)
            << tag << "Peer: " << id << " get_peer_services - no services found";
        return true;
    }
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error)
            << tag << "get_peer_services failed.  Error: 0x" << vexid_result_hex(result);
        return true;
    }
    const std::size_t found = read_peer_services(records, record.services);
    MK_LOG(logger_, logging::info) << tag << "Peer: " << id << " Services found: " << found;
    for (const p2p_service_info &service : record.services)
        MK_LOG(logger_, logging::info)
            << tag << "Service: " << service.name << " Protocol: " << service.protocol
            << " Port: " << service.port;

    p2p_service_info friendly;
    // The display name, system version and hardware id come from the text values of this one
    // service. Each is optional, and a missing one leaves its field as it was.
    if (find_service(record.services, "friendly", friendly)) {
        MK_LOG(logger_, logging::info) << tag << "Peer: " << id << " friendly name service found.";
        if (txt_text(friendly.txt, "fname", record.friendly_name))
            MK_LOG(logger_, logging::info)
                << tag << "Peer friendly name. Peer: " << id << " Name: " << record.friendly_name;
        if (txt_text(friendly.txt, "os", record.os_version))
            MK_LOG(logger_, logging::info)
                << tag << "Device os version. Peer: " << id << " Version: " << record.os_version;
        std::string hwid;
        if (txt_text(friendly.txt, "hwid", hwid) && !hwid.empty()) {
            // The text is read as hexadecimal, with or without "0x": "1F" gives 31. Text that does
            // not begin with a hexadecimal number gives 0.
            record.hardware_id =
                static_cast<std::uint32_t>(std::strtoul(hwid.c_str(), nullptr, 16));
            MK_LOG(logger_, logging::info) << tag << "Peer hardwareid. Peer: " << id << " Hwid: 0x"
                                           << std::hex << record.hardware_id << std::dec;
        }
    } else {
        MK_LOG(logger_, logging::info)
            << tag << "Peer: " << id << " No friendly name service found";
    }

    // The peer's host name is computed from its certificate in the same way as
    // update_devedaz_dns_records() computes it for publishing, so it need not be transmitted. If
    // the certificate cannot be read, the device is kept without an address.
    const auto certificate = certificate::X509Certificate::from_pem(record.certificate);
    if (!certificate)
        return true;
    const auto fingerprint = certificate->sha1_fingerprint();
    devedaz_utility::ipv6_address address;
    if (!find_host_address(records, certificate_dns_name(fingerprint.data(), fingerprint.size()),
                           address))
        return true;
    // Anyone may publish any address under a name; only the certificate's own
    // tunnel address draws connections meant for this device.
    if (!devedaz_utility::ipv6_matches_certificate_hash(
            address, std::vector<unsigned char>(fingerprint.begin(), fingerprint.end()))) {
        MK_LOG(logger_, logging::error)
            << tag << "Peer ipv6 does not belong to its certificate; ignored. Peer: " << id
            << " Ipv6: " << devedaz_utility::ipv6_address_to_string(address);
        // The device itself stays in the table, with its certificate and services; only the
        // address is withheld.
        return true;
    }
    record.ipv6_address = address;
    MK_LOG(logger_, logging::info) << tag << "Peer ipv6. Peer: " << id
                                   << " Ipv6: " << devedaz_utility::ipv6_address_to_string(address);
    return true;
}

} // namespace vexidex
} // namespace zel
