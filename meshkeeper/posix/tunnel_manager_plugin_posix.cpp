/*
 * Keeps one connection to the tunnel manager alive over a local socket and carries calls in both
 * directions. A keeper thread makes the first connection, probes it at intervals and reconnects
 * after a loss. Requests from Meshkeeper get a freshly probed connection from verify_status() and
 * go out through call(); requests from the tunnel manager arrive in on_call(), which passes them
 * to the notify object. state_lock_ guards server_, while rest_mutex_ guards the stop flag, the
 * link being set up and the retired links. A failed link is shut down at once but waited for
 * later, by the keeper or stop().
 */
#include "tunnel_manager_plugin_posix.h"

#include "peer_manager/peer_device.h"
#include "registry/reg_key.h"
#include "vexid/vexid_manager.h"

#include <tunnelmgr/protocol.h>
#include <tunnelmgr/socket.h>

#include <sdbus-c++/sdbus-c++.h>

#include <openssl/crypto.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace du = zel::devedaz_utility;
using tunnelmgr::channel;
using tunnelmgr::method;
using tunnelmgr::value;
using tunnelmgr::value_reader;
using tunnelmgr::values;

namespace {

// Shows the status as its 32-bit pattern without a 0x prefix; -1 becomes ffffffff.
std::string hex(std::int32_t status)
{
    std::ostringstream out;
    out << std::hex << static_cast<std::uint32_t>(status);
    return out.str();
}

std::uint16_t number(method which)
{
    return static_cast<std::uint16_t>(which);
}

} // namespace

// The object is returned whether or not a connection exists; its requests report failure until the
// keeper has made one.
std::shared_ptr<tunnel_manager_plugin>
create_tunnel_manager_plugin(const std::string &ecoid, tunnel_manager_plugin_notify &notify)
{
    auto made =
        std::make_shared<tunnel_manager_plugin_posix>(ecoid, notify, tunnelmgr::runtime_folder());
    if (made->initialize() != 0) {
        auto log = logging::make_logger("tunnel_manager_plugin_win32");
        MK_LOG(log, logging::error) << "tunnel_manager initialize failed.";
    }
    return made;
}

// Both descriptors are non-blocking, and either may be -1 here. rest_until_socket() checks for
// that and falls back to a plain timed rest.
tunnel_manager_plugin_posix::tunnel_manager_plugin_posix(std::string ecoid,
                                                         tunnel_manager_plugin_notify &notify,
                                                         std::string folder,
                                                         std::chrono::milliseconds retry)
    : log_(logging::make_logger("tunnel_manager_plugin_win32")), notify_(notify),
      workstation_ecoid_(std::move(ecoid)), folder_(std::move(folder)), retry_(retry),
      watch_fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      stop_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

tunnel_manager_plugin_posix::~tunnel_manager_plugin_posix()
{
    // The keeper polls both descriptors, so it has to be joined before they are closed.
    stop();
    for (const int fd : {watch_fd_, stop_fd_})
        if (fd >= 0)
            close(fd);
}

// Starts the keeper and returns once it has taken state_lock_, not once it is connected. A request
// made right afterwards therefore waits in verify_status() for the outcome of the first attempt
// instead of failing early. A second call while the keeper is joinable does nothing.
std::int32_t tunnel_manager_plugin_posix::initialize()
{
    std::unique_lock<std::mutex> hold(start_mutex_);
    if (keeper_thread_.joinable())
        return 0;
    keeper_thread_ = std::thread([this] { connection_keeper(); });
    start_condition_.wait(hold, [this] { return keeper_started_; });
    return 0;
}

// The order matters: set the flag, wake the keeper from each kind of rest, join it, and only then
// collect the links. Before the join the keeper could still store a new server_ or work on
// retired_.
void tunnel_manager_plugin_posix::stop()
{
    {
        std::lock_guard<std::mutex> hold(rest_mutex_);
        stopped_ = true;
        // connecting_ is set while connect() waits for the advise answer; ending that link spares
        // the join a wait for probe_deadline. This must not wait for the link to close, because
        // on_closed takes the rest_mutex_ held here.
        if (connecting_)
            connecting_->shutdown();
    }
    rest_condition_.notify_all();
    // A thread inside poll() does not notice the condition variable, so it gets its own signal.
    // The counter is not read back, which keeps the descriptor readable for every later poll.
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(stop_fd_, &one, sizeof one);
    }
    // A thread cannot join itself; the comparison covers a stop() that comes from a notification
    // on the keeper's thread.
    if (keeper_thread_.joinable() && keeper_thread_.get_id() != std::this_thread::get_id())
        keeper_thread_.join();
    connection_ptr last;
    {
        // The connection is only moved out under the lock and is closed after it is released.
        // Closing waits for the link's threads, and one of them may be waiting for state_lock_ in
        // verify_status().
        std::unique_lock<std::shared_mutex> hold(state_lock_);
        last.swap(server_);
    }
    std::vector<std::shared_ptr<channel>> ending;
    {
        std::lock_guard<std::mutex> hold(rest_mutex_);
        ending.swap(retired_);
    }
    if (last)
        ending.push_back(last->link);
    for (const auto &link : ending)
        link->shutdown_and_wait();
}

bool tunnel_manager_plugin_posix::stopping()
{
    std::lock_guard<std::mutex> hold(rest_mutex_);
    return stopped_;
}

// False means that the plugin is stopping. True covers both the end of the period and the closing
// of the watched link, so the caller has to probe to tell them apart; with no watched link only
// time and stop() end the rest.
bool tunnel_manager_plugin_posix::rest(std::chrono::milliseconds period,
                                       const connection_ptr &watched)
{
    std::unique_lock<std::mutex> hold(rest_mutex_);
    rest_condition_.wait_for(hold, period,
                             [&] { return stopped_ || (watched && !watched->link->is_open()); });
    return !stopped_;
}

// Rests like rest(), but also ends when the socket's name turns up in the folder, which appeared
// reports. False again means stopping; true with appeared false means that the period ran out.
bool tunnel_manager_plugin_posix::rest_until_socket(std::chrono::milliseconds period,
                                                    bool &appeared)
{
    appeared = false;
    // Watched anew on each rest: the folder may be made after Meshkeeper started.
    if (watch_fd_ < 0 || stop_fd_ < 0 ||
        inotify_add_watch(watch_fd_, folder_.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        return rest(period, nullptr);
    // The bytes read are used in place as inotify_event, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char events[4096];
    // What came while the link was up is not news.
    while (read(watch_fd_, events, sizeof events) > 0) {
    }
    // A fixed end time keeps other files created in the folder from stretching the rest, since
    // each of them wakes the poll.
    const auto deadline = std::chrono::steady_clock::now() + period;
    while (!stopping()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        pollfd fds[2] = {{watch_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // After a signal revents is still zero, so the loop goes round and works out the time
        // left. Any other error leaves the rest of the period to the condition variable.
        if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR)
            return rest(left, nullptr);
        if (fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        for (ssize_t got; (got = read(watch_fd_, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
                // Records vary in length: a 16-byte header and then len bytes of padded name. With
                // len 16 the next record starts 32 bytes further on.
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                // Events about the folder itself carry no name, so len is checked before name is
                // read. Once set, appeared stays set for the remaining records.
                appeared = appeared || (event->len > 0 &&
                                        std::strcmp(event->name, tunnelmgr::socket_name) == 0);
                at += ssize_t(sizeof(inotify_event)) + event->len;
            }
        if (appeared) {
            MK_LOG(log_, logging::info) << "Tunnel manager socket appeared";
            return true;
        }
    }
    return false;
}

// Takes the list under the lock but waits without it, because a closing link runs on_closed, which
// needs rest_mutex_. It is called on the keeper's thread, which is not one of the link's own and
// can wait for them.
void tunnel_manager_plugin_posix::reap_retired()
{
    std::vector<std::shared_ptr<channel>> ending;
    {
        std::lock_guard<std::mutex> hold(rest_mutex_);
        ending.swap(retired_);
    }
    for (const auto &link : ending)
        link->shutdown_and_wait();
}

// ---- the link ----

bool tunnel_manager_plugin_posix::connect(int attempt)
{
    // The caller must hold state_lock_ exclusively, since server_ is set further down without
    // locking. Requests that arrive during the attempt wait for its result.
    int fd = -1;
    ucred peer{};
    std::string error;
    switch (tunnelmgr::connect_socket(folder_, fd, peer, error)) {
    // No log line here: this is the normal result of each retry while the tunnel manager is not
    // running. A refusal is logged, as something did answer.
    case tunnelmgr::connect_outcome::unreachable:
        return false;
    case tunnelmgr::connect_outcome::refused:
        MK_LOG(log_, logging::error) << "Tunnel manager refused: " << error;
        return false;
    case tunnelmgr::connect_outcome::connected:
        break;
    }
    // Attempt 0 is the one made at start; only later ones are worth a line.
    if (attempt > 0)
        MK_LOG(log_, logging::info)
            << "Tunnel manager found. Attempt:" << attempt << " Pid: " << std::hex << peer.pid;

    auto made = std::make_shared<connection>();
    // The connection owns the link and the link owns on_call. A shared pointer in the handler
    // would close that circle and neither would be freed; with the weak one, a call that comes
    // after the connection is gone is answered with failure.
    const std::weak_ptr<connection> weak = made;
    channel::options settings;
    settings.name = "tunnel manager";
    settings.accepts = tunnelmgr::is_client_method;
    settings.on_call = [this, weak](std::uint16_t which, const values &arguments) {
        const auto held = weak.lock();
        return held ? on_call(*held, which, arguments) : channel::answer::failure();
    };
    settings.on_closed = [this] {
        {
            // Empty on purpose. A thread in rest() may have found the link open and not be waiting
            // yet; taking the mutex lets it reach the wait first, so that the notification below
            // is not lost.
            std::lock_guard<std::mutex> hold(rest_mutex_);
        }
        rest_condition_.notify_all();
    };
    settings.log = [this](const std::string &text) { MK_LOG(log_, logging::error) << text; };
    made->link = channel::start(fd, std::move(settings));
    bool stopped;
    {
        // The flag is read and connecting_ is set under one lock. So either stop() finds the link
        // and shuts it down, or this thread sees stopped_ and ends the link itself.
        std::lock_guard<std::mutex> hold(rest_mutex_);
        stopped = stopped_;
        if (!stopped)
            connecting_ = made->link;
    }
    // Waited for without rest_mutex_: the link's closing takes it.
    if (stopped) {
        made->link->shutdown_and_wait();
        return false;
    }
    // The first call on a new link. It has the probe's deadline because state_lock_ is held
    // meanwhile and other requests are waiting behind it.
    const auto reply = made->link->call(number(method::advise), {}, probe_deadline);
    {
        std::lock_guard<std::mutex> hold(rest_mutex_);
        // From here on stop() reaches the link through server_, after it has joined this thread.
        connecting_.reset();
    }
    value_reader out(reply.outputs);
    std::int32_t cookie = 0, level = 0;
    std::int32_t status = reply.status;
    // A successful status is not enough: the answer must be exactly two integers with a level from
    // 1 to 3. Anything else is treated as a failed advise, so the later comparisons with level
    // work on a value in that range.
    if (!tunnelmgr::failed(status) &&
        (!out.integer(cookie) || !out.integer(level) || !out.done() || level < 1 || level > 3))
        status = tunnelmgr::e_fail;
    if (tunnelmgr::failed(status)) {
        MK_LOG(log_, logging::error)
            << "Advise tunnel manager plugin failed.  Error: " << hex(status);
        made->link->shutdown_and_wait();
        return false;
    }
    made->cookie = cookie;
    made->level = level;
    server_ = made;
    // Reported with state_lock_ still held exclusively. The handler must not make a request
    // through this object on the same thread, as verify_status() would wait for that lock.
    notify_.handle_burrowd_connection_update(true);
    return true;
}

// Gives a connection that has just answered a probe, or nullptr after taking a dead one out of
// use. Each request starts here and so costs one extra round trip. The probe runs under the shared
// lock: several requests can probe at once, but none while connect() is at work. The returned
// pointer keeps the connection alive after the lock is gone.
tunnel_manager_plugin_posix::connection_ptr tunnel_manager_plugin_posix::verify_status()
{
    connection_ptr held;
    {
        std::shared_lock<std::shared_mutex> hold(state_lock_);
        held = server_;
        if (!held)
            return nullptr;
        // A link known to be closed is not called; it gets the disconnected status and takes the
        // same path as a failed probe.
        const std::int32_t status =
            held->link->is_open()
                ? held->link->call(number(method::verify_status), {}, probe_deadline).status
                : tunnelmgr::rpc_e_disconnected;
        if (!tunnelmgr::failed(status))
            return held;
        MK_LOG(log_, logging::error) << "[VerifyStatus] failed.  E:" << hex(status);
    }
    {
        std::unique_lock<std::shared_mutex> hold(state_lock_);
        // No lock was held for a moment, so another thread may have dropped this connection and
        // the keeper may have stored a new one. Only the connection that failed is removed.
        if (server_ == held)
            server_.reset();
    }
    // The link's threads may be the caller's own: the keeper waits for them.
    held->link->shutdown();
    std::lock_guard<std::mutex> hold(rest_mutex_);
    // Left for reap_retired() or stop(), which do the waiting.
    retired_.push_back(held->link);
    return nullptr;
}

// The keeper's whole life: one attempt at start, then probing while the link answers, and after a
// loss clean-up, a report and attempts until one succeeds. It returns only when the plugin is
// stopping.
void tunnel_manager_plugin_posix::connection_keeper()
{
    MK_LOG(log_, logging::info) << "Initialze tunnel manager plugin";
    {
        // Taken before keeper_started_ is set. The other way round, initialize() could return and
        // a request could find server_ empty before the first attempt had begun.
        std::unique_lock<std::shared_mutex> state(state_lock_);
        {
            std::lock_guard<std::mutex> hold(start_mutex_);
            keeper_started_ = true;
        }
        start_condition_.notify_all();
        if (!stopping())
            connect(0);
    }
    MK_LOG(log_, logging::info) << "monitor tetherkit...";
    while (!stopping()) {
        if (const auto held = verify_status()) {
            // Passing the connection ends the rest as soon as its link closes, so a loss is
            // handled at once and not after probe_period.
            if (!rest(probe_period, held))
                return;
            continue;
        }
        // The old link has to be finished before a new one is made; this is also where links that
        // failed under other threads' requests are waited for.
        reap_retired();
        MK_LOG(log_, logging::error) << "Tunnel manager not available";
        // Sent without state_lock_, unlike the report of a new connection. It also comes when the
        // attempt at start failed, so the first report may be false.
        notify_.handle_burrowd_connection_update(false);
        if (comm_error_display_enabled())
            show_comm_error();
        // Once the socket appeared it may not listen yet: a few quick tries.
        int quick = 0;
        // The first attempt follows the loss without a pause; the later ones rest first, either
        // briefly or until the socket shows up.
        for (int attempt = 1;; ++attempt) {
            if (attempt > 1 && quick > 0) {
                --quick;
                if (!rest(quick_reconnect_period, nullptr))
                    return;
            } else if (attempt > 1) {
                bool appeared = false;
                if (!rest_until_socket(retry_, appeared))
                    return;
                // If the socket appears before attempt 2, that attempt runs at once, attempts 3 to
                // 12 follow at quick_reconnect_period, and attempt 13 goes back to the long rest.
                quick = appeared ? 10 : 0;
            }
            if (stopping())
                return;
            // Locked for the attempt only. During the rests requests get through, find server_
            // empty and fail at once instead of hanging.
            std::unique_lock<std::shared_mutex> state(state_lock_);
            if (connect(attempt))
                break;
        }
    }
}

// Off unless the value exists and is not 0. It is read again at each loss, so a change takes
// effect without a restart.
bool tunnel_manager_plugin_posix::comm_error_display_enabled()
{
    RegKey key(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk\\Meshkeeper", false, KEY_READ);
    DWORD enabled = 0;
    return key.IsOpen() && key.ReadDword("display_burrowd_comm_error", enabled) && enabled != 0;
}

// A desktop notification, sent without waiting for it to be shown; a log line
// when the session has no notification service.
void tunnel_manager_plugin_posix::show_comm_error()
{
    static const char text[] =
        "Meshkeeper is no longer able to communicate with the desktop tunnel manager.";
    // This runs on the keeper's thread, where an exception that got out would end the program; a
    // desktop without a session bus must cost no more than a log line.
    try {
        const auto bus = sdbus::createSessionBusConnection();
        const auto proxy = sdbus::createProxy(*bus, "org.freedesktop.Notifications",
                                              "/org/freedesktop/Notifications");
        proxy->callMethod("Notify")
            .onInterface("org.freedesktop.Notifications")
            .withArguments(
                std::string("Meshkeeper"), std::uint32_t(0), std::string("dialog-error"),
                std::string("Meshkeeper"), std::string(text), std::vector<std::string>(),
                std::map<std::string, sdbus::Variant>{{"urgency", sdbus::Variant(std::uint8_t(2))}},
                std::int32_t(-1))
            .dontExpectReply();
    } catch (const sdbus::Error &failure) {
        MK_LOG(log_, logging::error)
            << text << " (no desktop notification: " << failure.getMessage() << ")";
    }
}

// Runs after verify_status() has released state_lock_, so a slow answer does not keep the keeper
// from replacing the connection. The caller's pointer keeps the link alive until the call returns.
channel::result tunnel_manager_plugin_posix::call(const connection_ptr &to, method which,
                                                  values arguments)
{
    return to->link->call(number(which), std::move(arguments), call_deadline);
}

// Returns false so that a bool method can log and leave in one statement; the methods that return
// a number ignore it.
bool tunnel_manager_plugin_posix::log_failure(const char *what, std::int32_t status)
{
    MK_LOG(log_, logging::error) << what << " failed.  Error: " << hex(status);
    return false;
}

// ---- what Meshkeeper asks ----

std::int32_t
tunnel_manager_plugin_posix::get_tunnel_manager_configuration(du::ipv6_address &address,
                                                              certificate_ptr &certificate)
{
    MK_LOG(log_, logging::info) << "get_tunnel_manager_configuration request";
    // 0 on success and 1 for any failure. address and certificate are assigned only after the
    // whole answer was read, so a failure leaves them as they were.
    const auto held = verify_status();
    if (!held) {
        MK_LOG(log_, logging::error) << "Tunnel manager not available";
        return 1;
    }
    auto reply = call(held, method::get_tunnel_manager_configuration, {});
    if (tunnelmgr::failed(reply.status)) {
        log_failure("GetTunnelManagerConfiguration", reply.status);
        return 1;
    }
    value_reader out(reply.outputs);
    std::string where, pem;
    if (!out.text(where)) {
        log_failure("get_Ipv6Address", tunnelmgr::e_fail);
        return 1;
    }
    // The order is fixed: address first, then the certificate. done() also turns down an answer
    // with something left over.
    if (!out.text(pem) || !out.done()) {
        log_failure("get_EncodedRootCertificate", tunnelmgr::e_fail);
        return 1;
    }
    address = du::ipv6_address_from_string(where);
    certificate = zel::certificate::X509Certificate::from_pem(pem);
    return 0;
}

std::int32_t tunnel_manager_plugin_posix::update_peer_information(
    const std::vector<std::shared_ptr<peer_device>> &devices)
{
    const auto held = verify_status();
    if (!held) {
        MK_LOG(log_, logging::error) << "Tunnel manager not available";
        return 1;
    }
    // A missing certificate is sent as an absent value and not left out, so each peer keeps four
    // fields in the same places.
    const auto pem = [](const certificate_ptr &certificate) {
        return certificate ? value::of(certificate->to_pem()) : value::absent();
    };
    // The list goes out in a single call. Null devices are skipped, and an empty list is sent as
    // well.
    std::vector<value> peers;
    for (const auto &device : devices) {
        if (!device)
            continue;
        peers.push_back(value::of(std::vector<value>{
            value::of(device->get_pin()),
            value::of(du::ipv6_address_to_string(device->get_ipv6_address())),
            pem(device->get_vexid_certificate()), pem(device->get_manual_pairing_certificate())}));
    }
    const auto reply = call(held, method::update_peer_information, {value::of(std::move(peers))});
    if (tunnelmgr::failed(reply.status)) {
        log_failure("UpdatePeerInformation", reply.status);
        return 1;
    }
    return 0;
}

bool tunnel_manager_plugin_posix::get_local_wan_info(std::int32_t call_id, std::string &info)
{
    MK_LOG(log_, logging::info) << "get_local_wan_info request";
    const auto held = verify_status();
    if (!held) {
        MK_LOG(log_, logging::error) << "Tunnel manager not available";
        return false;
    }
    const auto reply = call(held, method::get_local_wan_information, {value::of(call_id)});
    if (tunnelmgr::failed(reply.status))
        return log_failure("GetLocalWanInformation", reply.status);
    value_reader out(reply.outputs);
    std::string text;
    // The answer must be exactly one text. It is read into a local first, so info changes only on
    // success.
    if (!out.text(text) || !out.done())
        return log_failure("GetLocalWanInformation", tunnelmgr::e_fail);
    info = std::move(text);
    return true;
}

bool tunnel_manager_plugin_posix::set_remote_wan_info(std::int32_t call_id, const std::string &info)
{
    MK_LOG(log_, logging::info) << "set_remote_wan_info request";
    const auto held = verify_status();
    if (!held) {
        MK_LOG(log_, logging::error) << "Tunnel manager not available";
        return false;
    }
    const auto reply =
        call(held, method::set_remote_wan_information, {value::of(call_id), value::of(info)});
    if (tunnelmgr::failed(reply.status))
        return log_failure("SetRemoteWanInformation", reply.status);
    return true;
}

bool tunnel_manager_plugin_posix::notify_wan_session_closed(std::int32_t call_id,
                                                            std::int32_t reason,
                                                            std::int32_t sip_status,
                                                            const std::string &text)
{
    MK_LOG(log_, logging::info) << "notify_wan_session_closed request";
    const auto held = verify_status();
    if (!held) {
        MK_LOG(log_, logging::error) << "Tunnel manager not available";
        return false;
    }
    // Level 3 takes the reason and the SIP status as separate fields. Below that the older call
    // has room for the id and the text only, so those two values are not sent.
    if (held->level >= 3) {
        const auto reply =
            call(held, method::notify_wan_closed_ex,
                 {value::of(call_id), value::of(reason), value::of(sip_status), value::of(text)});
        if (tunnelmgr::failed(reply.status))
            return log_failure("NotifyWanClosedEx", reply.status);
        return true;
    }
    const auto reply = call(held, method::notify_wan_closed, {value::of(call_id), value::of(text)});
    if (tunnelmgr::failed(reply.status))
        return log_failure("NotifyWanClosed", reply.status);
    return true;
}

bool tunnel_manager_plugin_posix::notify_incoming_wan_invite(const std::string &pin,
                                                             const std::string &address,
                                                             const std::string &offer,
                                                             std::int32_t &call_id,
                                                             std::string &answer)
{
    MK_LOG(log_, logging::info) << "notify_incoming_wan_invite request";
    const auto held = verify_status();
    if (!held) {
        MK_LOG(log_, logging::error) << "Tunnel manager not available";
        return false;
    }
    const auto reply = call(held, method::notify_wan_invite,
                            {value::of(pin), value::of(address), value::of(offer)});
    if (tunnelmgr::failed(reply.status))
        return log_failure("NotifyWanInvite", reply.status);
    value_reader out(reply.outputs);
    std::int32_t id = 0;
    std::string text;
    // Both values are read into locals before either is handed out, so the caller never gets a new
    // call id with an old answer.
    if (!out.integer(id) || !out.text(text) || !out.done())
        return log_failure("NotifyWanInvite", tunnelmgr::e_fail);
    call_id = id;
    answer = std::move(text);
    return true;
}

bool tunnel_manager_plugin_posix::generate_p2p_certificate(const std::string &common_name,
                                                           std::string &key,
                                                           std::string &certificate)
{
    const auto held = verify_status();
    // This method needs level 2. A missing connection and one with too low a level end in the same
    // log line.
    if (!held || held->level < 2) {
        MK_LOG(log_, logging::error) << "Unable to acquire ITunnelManagerPluginServer2 interface.";
        return false;
    }
    auto reply = call(held, method::generate_p2p_certificate, {value::of(common_name)});
    // The reply holds a private key. Freeing a string leaves its bytes in memory, and
    // OPENSSL_cleanse is a write that the compiler does not drop.
    const auto forget = [&reply] {
        for (auto &output : reply.outputs)
            OPENSSL_cleanse(output.string.data(), output.string.size());
    };
    if (tunnelmgr::failed(reply.status)) {
        MK_LOG(log_, logging::error)
            << "GenerateP2PCertificate failed.  Error: 0x" << hex(reply.status);
        return false;
    }
    value_reader out(reply.outputs);
    std::string key_pem, certificate_pem;
    if (!out.text(key_pem) || !out.text(certificate_pem) || !out.done()) {
        forget();
        // The key may have been read before a later field turned out wrong, so the local copy is
        // wiped too.
        OPENSSL_cleanse(key_pem.data(), key_pem.size());
        MK_LOG(log_, logging::error)
            << "GenerateP2PCertificate failed.  Error: 0x" << hex(tunnelmgr::e_fail);
        return false;
    }
    // The reply is wiped as soon as both texts are out. The key then moves to the caller, whose
    // task it is to wipe it after use.
    forget();
    key = std::move(key_pem);
    certificate = std::move(certificate_pem);
    return true;
}

bool tunnel_manager_plugin_posix::reset_wan_throttles(const std::vector<std::string> &addresses)
{
    MK_LOG(log_, logging::info) << "reset_wan_throttles request";
    const auto held = verify_status();
    // The call exists from level 3 on; with an older tunnel manager the method fails without
    // sending anything.
    if (!held || held->level < 3) {
        MK_LOG(log_, logging::error) << "Tunnelmanager3 not available";
        return false;
    }
    std::string joined;
    // Two addresses a and b become "a,b". An empty list gives an empty text, which is sent all the
    // same.
    for (std::size_t index = 0; index < addresses.size(); ++index)
        joined += (index ? "," : "") + addresses[index];
    const auto reply = call(held, method::notify_reset_wan_throttles, {value::of(joined)});
    if (tunnelmgr::failed(reply.status))
        return log_failure("NotifyResetWanThrottles", reply.status);
    return true;
}

// ---- what the tunnel manager asks ----

channel::answer tunnel_manager_plugin_posix::on_call(connection &from, std::uint16_t which,
                                                     const values &arguments)
{
    // Two kinds of refusal are kept apart: malformed when the arguments do not fit in type or
    // number, failure when they fit but a needed one is absent or zero, or when the handler
    // returned something other than 0.
    value_reader in(arguments);
    std::int32_t call_id = 0;
    std::string first, second;
    bool has_first = false, has_second = false;
    switch (static_cast<method>(which)) {
    case method::request_wan_invite:
        if (!in.integer(call_id) || !in.optional_text(first, has_first) ||
            !in.optional_text(second, has_second) || !in.done())
            return channel::answer::malformed();
        // Only the first text is required; without the second the handler is still called.
        if (!has_first) {
            MK_LOG(log_, logging::error) << "[RequestWanInvite] Invalid parameters";
            return channel::answer::failure();
        }
        if (notify_.handle_wan_invite_request(call_id, first, second) != 0) {
            MK_LOG(log_, logging::error) << "[RequestWanInvite] handle_wan_invite_request failed.";
            return channel::answer::failure();
        }
        return channel::answer::ok();
    case method::request_vexid_information:
        // Passes the arguments on whole; the method reads them from the beginning with a reader of
        // its own.
        return request_vexid_information(from, arguments);
    case method::request_stun_turn_information:
        if (!in.done())
            return channel::answer::malformed();
        MK_LOG(log_, logging::debug) << "[RequestStunTurnInformation]";
        // Here the two strings are outputs that the handler fills in, not arguments as in the
        // other cases.
        if (notify_.handle_burrowd_stun_turn_information(first, second) != 0) {
            MK_LOG(log_, logging::error) << "[RequestStunTurnInformation] "
                                            "handle_burrowd_stun_turn_information failed.";
            return channel::answer::failure();
        }
        return channel::answer::ok({value::of(first), value::of(second)});
    case method::get_ecoid:
        if (!in.done())
            return channel::answer::malformed();
        return channel::answer::ok({value::of(workstation_ecoid_)});
    case method::request_wan_close:
        if (!in.integer(call_id) || !in.optional_text(first, has_first) || !in.done())
            return channel::answer::malformed();
        // 0 is not accepted as a call id here or for notify_wan_connected, whereas
        // request_wan_invite passes it on to its handler.
        if (call_id == 0) {
            MK_LOG(log_, logging::error) << "[RequestWanClose] Invalid parameters";
            return channel::answer::failure();
        }
        if (notify_.handle_burrowd_wan_closed_request(call_id, first) != 0) {
            MK_LOG(log_, logging::error)
                << "[RequestWanClose] handle_burrowd_wan_closed_request failed.";
            return channel::answer::failure();
        }
        return channel::answer::ok();
    case method::notify_wan_connected:
        if (!in.integer(call_id) || !in.done())
            return channel::answer::malformed();
        if (call_id == 0) {
            MK_LOG(log_, logging::error) << "[NotifyWanConnected] Invalid parameters";
            return channel::answer::failure();
        }
        if (notify_.handle_burrowd_wan_connected_notice(call_id) != 0) {
            MK_LOG(log_, logging::error)
                << "[NotifyWanConnected] handle_burrowd_wan_connected_notice failed.";
            return channel::answer::failure();
        }
        return channel::answer::ok();
    case method::notify_incoming_connection_failed:
        if (!in.done())
            return channel::answer::malformed();
        MK_LOG(log_, logging::debug) << "[NotifyIncomingConnectionFailed]";
        // Acknowledged and logged only; the notify object is not told.
        return channel::answer::ok();
    case method::notify_vttun_ready:
        if (!in.done())
            return channel::answer::malformed();
        MK_LOG(log_, logging::debug) << "[NotifyVTTunReady]";
        notify_.handle_burrowd_vttun_ready();
        return channel::answer::ok();
    // These three share a handle as their first argument and are told apart again in
    // account_call().
    case method::vexid_get_email:
    case method::vexid_request_token:
    case method::vexid_release:
        return account_call(from, which, arguments);
    default:
        return channel::answer::malformed();
    }
}

channel::answer tunnel_manager_plugin_posix::request_vexid_information(connection &from,
                                                                       const values &arguments)
{
    // The account object stays in this process; the tunnel manager gets a number for it. The table
    // belongs to the connection, so a handle means nothing on another one and is gone after a
    // reconnect.
    value_reader in(arguments);
    std::string device;
    bool present = false;
    if (!in.optional_text(device, present) || !in.done())
        return channel::answer::malformed();
    if (!present) {
        MK_LOG(log_, logging::error) << "[RequestVEXIDInformation] Invalid parameters";
        return channel::answer::failure();
    }
    std::shared_ptr<vexid_principal> principal;
    if (notify_.handle_vexid_information_request(device, principal) != 0 || !principal) {
        MK_LOG(log_, logging::error) << "[handle_vexid_information_request] failed.";
        return channel::answer::failure();
    }
    // Taken only after the handler has returned, so a slow account lookup does not hold up calls
    // on other handles.
    std::lock_guard<std::mutex> hold(from.handles_lock);
    // Bounds what one connection can keep alive. Room is made by vexid_release.
    if (from.account_handles.size() >= max_account_handles) {
        MK_LOG(log_, logging::error)
            << "[RequestVEXIDInformation] the tunnel manager holds too many account objects";
        return channel::answer::failure();
    }
    std::int32_t handle = from.next_handle;
    // Finds the next positive number not in use. With next_handle 5 and handles 5 and 6 taken, 7
    // is given and next_handle becomes 8, so a released number is not handed out again straight
    // away.
    while (handle <= 0 || from.account_handles.count(handle))
        handle = handle <= 0 ? 1 : handle + 1;
    from.next_handle = handle + 1;
    from.account_handles[handle] = std::move(principal);
    return channel::answer::ok({value::of(handle)});
}

// The account object's methods, on a handle that request_vexid_information gave.
channel::answer tunnel_manager_plugin_posix::account_call(connection &from, std::uint16_t which,
                                                          const values &arguments)
{
    value_reader in(arguments);
    std::int32_t handle = 0;
    std::string type, applies_to;
    bool has_type = false, has_applies_to = false;
    // The two texts are read for vexid_request_token alone. For the other methods done() follows
    // the handle directly, so any extra argument makes the call malformed.
    const bool read =
        in.integer(handle) &&
        (which != number(method::vexid_request_token) ||
         (in.optional_text(type, has_type) && in.optional_text(applies_to, has_applies_to))) &&
        in.done();
    if (!read)
        return channel::answer::malformed();
    std::shared_ptr<vexid_principal> principal;
    {
        std::lock_guard<std::mutex> hold(from.handles_lock);
        const auto found = from.account_handles.find(handle);
        // An unknown handle gets a status of its own, and so does one that was already released: a
        // second release fails.
        if (found == from.account_handles.end())
            return channel::answer::failure(tunnelmgr::e_invalidarg);
        // The copy keeps the account object alive once the lock is released, even if another call
        // releases the handle meanwhile. That lets the calls below run without the lock.
        principal = found->second;
        if (which == number(method::vexid_release)) {
            // Drops the table's reference only; a token request still running on the object holds
            // its own.
            from.account_handles.erase(found);
            return channel::answer::ok();
        }
    }
    if (which == number(method::vexid_get_email))
        return channel::answer::ok({value::of(principal->email())});
    // Only vexid_request_token gets this far. Its texts may be absent as far as the reader is
    // concerned, but both are needed for a token.
    if (!has_type || !has_applies_to) {
        MK_LOG(log_, logging::error) << "[RequestToken] Invalid parameters";
        return channel::answer::failure();
    }
    // No expiry is asked for; the token and its secret are never logged.
    std::string token, secret;
    if (principal->get_token(type, applies_to, token, secret, nullptr) != 0) {
        MK_LOG(log_, logging::error)
            << "[RequestToken] get_token failed for " << principal->log_id();
        return channel::answer::failure();
    }
    return channel::answer::ok({value::of(token), value::of(secret)});
}
