/*
 * Delivers events to one advised client as asynchronous bus calls, with a bound on the calls in
 * flight and on those queued behind them. An event method packs its arguments and error logging
 * into a delivery; post sends, queues or drops it, and each reply, arriving on the channel's
 * thread, lets the next queued one out. This bookkeeping lives in a state object shared with the
 * replies, so the client itself may be destroyed while calls are still out. A client that does not
 * answer or lets its queue fill up is given up and reported once.
 */
#include "rpc_client.h"

#include "MeshkeeperBus.h"
#include "account/vexid_manager_rpc.h"
#include "device_objects.h"
#include "meshkeeper_object.h"
#include "peer_manager/dnstxtmap.h"
#include "peer_manager/peer_device.h"
#include "program_globals.h"

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <deque>
#include <mutex>

namespace mb = meshkeeper_bus;

namespace {

constexpr const char *kClientInterface = "com.vantor.Meshkeeper.IMeshkeeperClient";

// Version 1 is the bare name without a digit; version 4 gives
// "com.vantor.Meshkeeper.IMeshkeeperClient4".
std::string client_interface(int version)
{
    return version == 1 ? std::string(kClientInterface)
                        : std::string(kClientInterface) + std::to_string(version);
}

// The client's object lacks the interface (or the method): it does not take
// this kind of callback.
bool is_missing_interface(const std::string &error)
{
    // These errors come from a client that is alive and answering, so on_reply does not give it up
    // for them; the event is logged as failed and later ones are still sent.
    return error == "org.freedesktop.DBus.Error.UnknownInterface" ||
           error == "org.freedesktop.DBus.Error.UnknownMethod" ||
           error == "org.freedesktop.DBus.Error.UnknownObject";
}

// The call never reached a client that reads its messages: no answer in
// time, the client gone, or the bus holding too much for it already.
bool is_not_reading(const std::string &error)
{
    return error == "org.freedesktop.DBus.Error.NoReply" ||
           error == "org.freedesktop.DBus.Error.Timeout" ||
           error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           error == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           error == "org.freedesktop.DBus.Error.LimitsExceeded";
}

std::string hresult_text(const std::string &error)
{
    // Eight hex digits of a 32-bit value and the terminating zero fill the buffer exactly. There
    // is no "0x" and no padding, so callers write the prefix themselves where they want one.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(mb::hresultOf(error)));
    return digits;
}

std::string device_path(const std::shared_ptr<peer_device> &device)
{
    // A null device is encoded as an empty pin, so the call still carries a path argument.
    return std::string(mb::kPeerDevicePathPrefix) +
           mb::pathElement(device ? device->get_pin() : std::string());
}

} // namespace

// ---- the callback connection ----

std::shared_ptr<callback_channel> callback_channel::open()
{
    try {
        return std::shared_ptr<callback_channel>(
            new callback_channel(sdbus::createSessionBusConnection()));
    } catch (const sdbus::Error &error) {
        MK_LOG(logging::global_logger(), logging::error)
            << "No connection for the clients' callbacks: " << error.getMessage();
        // Null is a value the client's constructor accepts: such a client starts out stopped and
        // sends nothing.
        return nullptr;
    }
}

callback_channel::callback_channel(std::unique_ptr<sdbus::IConnection> connection)
    : connection_(std::move(connection))
{
    loop_.start(*connection_, [](const sdbus::Error &error) {
        MK_LOG(logging::global_logger(), logging::error)
            << "The clients' callback connection was lost: " << error.getMessage();
    });
}

callback_channel::~callback_channel()
{
    stop();
}

void callback_channel::stop()
{
    loop_.stop();
}

// ---- one client ----

// What the client shares with the replies to its calls, which come on the
// channel's thread and may outlive the client object.
struct peer_manager_rpc_client_dbus::state
{
    // Declared before proxy so that it is destroyed after it: the proxy works on the channel's
    // connection.
    std::shared_ptr<callback_channel> channel;
    // Makes the calls only (never waits for one), so it may go at any time.
    std::unique_ptr<sdbus::IProxy> proxy;
    std::int32_t cookie = 0;
    limits bounds;
    unresponsive_function unresponsive;
    logging::logger_type log;

    // Guards the queue, the count and the three flags below. It is released before a call is sent
    // or the unresponsive callback runs.
    std::mutex lock;
    std::deque<delivery> queue;
    std::size_t out = 0; // calls sent and not yet answered
    // False makes post log each later event before dropping it, while stopping alone drops events
    // silently.
    bool valid = true;
    bool stopping = false;
    // Set at most once, so that several calls timing out together report the client a single time.
    bool given_up = false;

    // Queues work, or sends it when fewer calls than the bound are out.
    static void post(const std::shared_ptr<state> &self, delivery work);
    // Sends work and, whenever a call cannot even go out, the next queued one.
    static void send(const std::shared_ptr<state> &self, delivery work);
    // After a call: the next queued one goes out in its place, if any.
    static bool take_next(state &self, delivery &next);
    // The client stopped reading; under lock. True when that is news.
    bool give_up(const char *why);
    // A reply (or the bus's error for the call) on the channel's thread.
    static int on_reply(sd_bus_message *reply, void *context, sd_bus_error *);
};

namespace {

// One call out, held by the bus until its reply comes.
struct call_context
{
    // Weak, so that a call still waiting for its reply does not keep the state alive; a reply that
    // finds it gone only frees this context.
    std::weak_ptr<peer_manager_rpc_client_dbus::state> client;
    peer_manager_rpc_client_dbus::delivery work;
};

} // namespace

// Reports nothing itself beyond the log line: the caller runs the unresponsive callback after
// releasing the lock when this returns true. Calls already out are left alone, and their replies
// still lower the count.
bool peer_manager_rpc_client_dbus::state::give_up(const char *why)
{
    // A client already stopped or invalidated is nobody's news.
    const bool news = !stopping && !given_up;
    stopping = true;
    queue.clear();
    if (!news)
        return false;
    given_up = true;
    MK_LOG(log, logging::error) << "RPC client stopped reading (" << why
                                << "); no more events for it.  Cookie: " << cookie;
    return true;
}

bool peer_manager_rpc_client_dbus::state::take_next(state &self, delivery &next)
{
    std::lock_guard<std::mutex> hold(self.lock);
    // The finished call's slot is either given up here or handed to the next delivery with the
    // count unchanged. With two calls out and one queued, the first reply sends the queued one and
    // leaves out at 2; the second reply lowers it to 1.
    if (self.stopping || self.queue.empty()) {
        --self.out;
        return false;
    }
    next = std::move(self.queue.front());
    self.queue.pop_front();
    return true;
}

// The caller must already have counted this call in out. A call that cannot go out gets no reply
// to pass its slot on, so the loop does that itself: it reports the failure and tries the next
// queued delivery, until one goes out or none is left.
void peer_manager_rpc_client_dbus::state::send(const std::shared_ptr<state> &self, delivery work)
{
    for (;;) {
        auto context = std::make_unique<call_context>();
        context->client = self;
        try {
            sdbus::MethodCall call =
                self->proxy->createMethodCall(client_interface(work.version), work.method);
            // The arguments are written before work is moved into the context, which from then on
            // holds the failure handler for the reply.
            work.arguments(call);
            context->work = std::move(work);
            // The bus takes the timeout in microseconds, so a limit of 2 s is passed as 2000000.
            const auto timeout =
                std::chrono::duration_cast<std::chrono::microseconds>(self->bounds.call_timeout);
            // With a floating slot the bus connection, not this code, holds the pending call, so
            // there is no handle to keep. If send throws, context still owns its memory and frees
            // it.
            call.send(reinterpret_cast<void *>(&state::on_reply), context.get(),
                      static_cast<uint64_t>(timeout.count()), sdbus::floating_slot);
            // The reply may already have run on the channel's thread and freed the context;
            // release only forgets the pointer and does not touch what it points to.
            context.release(); // the reply's now
            return;
        } catch (const sdbus::Error &error) {
            // Which object holds the handler depends on how far the try block got: if making the
            // call or writing its arguments threw, it is still in work; if send threw, it has
            // moved to context->work.
            const delivery &failed = context->work.failed ? context->work : work;
            if (failed.failed)
                failed.failed(error.getName(), error.getMessage());
        }
        if (!take_next(*self, work))
            return;
    }
}

int peer_manager_rpc_client_dbus::state::on_reply(sd_bus_message *reply, void *context,
                                                  sd_bus_error *)
{
    // Takes back the ownership that send released, so the context is freed on every way out.
    const std::unique_ptr<call_context> call(static_cast<call_context *>(context));
    const std::shared_ptr<state> self = call->client.lock();
    if (!self)
        return 0;
    if (const sd_bus_error *error = sd_bus_message_get_error(reply)) {
        const std::string name = error->name ? error->name : "";
        const std::string message = error->message ? error->message : "";
        if (call->work.failed)
            call->work.failed(name, message);
        // Only errors that show nobody is reading end the delivery. Any other error costs the
        // client this one event.
        if (is_not_reading(name)) {
            bool news = false;
            {
                std::lock_guard<std::mutex> hold(self->lock);
                news = self->give_up(name.c_str());
            }
            // Called without the lock, since the handler may end up in stop or invalidate, which
            // take it.
            if (news && self->unresponsive)
                self->unresponsive(self->cookie);
        }
    }
    delivery next;
    // Runs after failures too, as the slot must be passed on or given back either way. For a
    // client just given up, take_next sees stopping and only lowers the count.
    if (take_next(*self, next))
        send(self, std::move(next));
    return 0;
}

peer_manager_rpc_client_dbus::peer_manager_rpc_client_dbus(
    std::shared_ptr<callback_channel> channel, std::string owner, std::string path,
    std::int32_t cookie, limits bounds, unresponsive_function unresponsive)
    : owner_(std::move(owner)), cookie_(cookie), state_(std::make_shared<state>()),
      log_(logging::make_logger("rpc_client"))
{
    state_->channel = std::move(channel);
    // Without a channel there is no proxy, and stopping keeps post from ever reaching send, which
    // uses the proxy unchecked.
    if (state_->channel)
        state_->proxy = sdbus::createProxy(state_->channel->connection(), owner_, std::move(path));
    else
        state_->stopping = true;
    state_->cookie = cookie_;
    state_->bounds = bounds;
    state_->unresponsive = std::move(unresponsive);
    state_->log = log_;
}

peer_manager_rpc_client_dbus::~peer_manager_rpc_client_dbus()
{
    stop();
}

// Drops what is queued and refuses new events without a log line. Calls already sent are not
// cancelled; their replies find stopping set and send nothing more.
void peer_manager_rpc_client_dbus::stop()
{
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->stopping = true;
    state_->queue.clear();
}

void peer_manager_rpc_client_dbus::invalidate()
{
    std::lock_guard<std::mutex> hold(state_->lock);
    MK_LOG(log_, logging::error) << "Invalidate RPC client.  Cookie: " << cookie_;
    // Whoever still holds the client (the peer manager, for one that was
    // browsing) gets the line below for every later event.
    state_->valid = false;
    state_->stopping = true;
    state_->queue.clear();
}

void peer_manager_rpc_client_dbus::post(delivery work)
{
    state::post(state_, std::move(work));
}

// Decides under the lock and acts after it. With calls_out at 1 and queue_length at 2, a first
// event is sent, the next two wait, and a fourth arriving before any reply makes the client be
// given up.
void peer_manager_rpc_client_dbus::state::post(const std::shared_ptr<state> &self, delivery work)
{
    bool news = false;
    {
        std::lock_guard<std::mutex> hold(self->lock);
        if (!self->valid) {
            MK_LOG(self->log, logging::error)
                << work.name << " - RPC client no longer valid.  Cookie: " << self->cookie;
            return;
        }
        if (self->stopping)
            return;
        if (self->out >= self->bounds.calls_out) {
            if (self->queue.size() < self->bounds.queue_length) {
                self->queue.push_back(std::move(work));
                return;
            }
            // The event that did not fit is lost together with the whole queue, and their failure
            // handlers are not called.
            news = self->give_up("its queue is full");
        } else {
            // The slot is taken while the lock is held, so two threads posting at once cannot both
            // use the last one.
            ++self->out;
        }
    }
    if (news) {
        if (self->unresponsive)
            self->unresponsive(self->cookie);
        return;
    }
    send(self, std::move(work));
}

void peer_manager_rpc_client_dbus::fire_meshkeeper_update(std::int32_t event)
{
    // The failure handler captures a copy of the logger instead of this, because the reply may
    // come after the client object is gone.
    post({"do_fire_meshkeeper_update", "HandleMeshkeeperUpdate", 1,
          [event](sdbus::MethodCall &call) { call << event; },
          [event, log = log_](const std::string &error, const std::string &) mutable {
              MK_LOG(log, logging::error) << "HandleMeshkeeperUpdate(" << event << ") failed E:0x"
                                          << hresult_text(error) << " (" << error << ")";
          }});
}

void peer_manager_rpc_client_dbus::fire_vexid_login_event(const std::string &ecoid_hash)
{
    post({"do_fire_vexidlogin_event", "HandleVexidLoginEvent", 4,
          [ecoid_hash](sdbus::MethodCall &call) { call << ecoid_hash; },
          [ecoid_hash, log = log_](const std::string &error, const std::string &) mutable {
              if (is_missing_interface(error))
                  MK_LOG(log, logging::error) << "QueryInterface for IMeshkeeperClient4 failed";
              else
                  MK_LOG(log, logging::error) << "HandleVexidLoginEvent(" << ecoid_hash
                                              << ") failed E:0x" << hresult_text(error);
          }});
}

void peer_manager_rpc_client_dbus::fire_vexid_logout_event(const std::string &ecoid_hash,
                                                           int internal_reason)
{
    // Translated before the delivery is built, so clients receive the component's reason code and
    // not the internal one.
    const std::int32_t reason = zel::vexidex::component_logout_reason(internal_reason);
    post({"do_fire_vexidlogout_event", "HandleVexidLogoutEvent", 4,
          [ecoid_hash, reason](sdbus::MethodCall &call) { call << ecoid_hash << reason; },
          [ecoid_hash, log = log_](const std::string &error, const std::string &) mutable {
              if (is_missing_interface(error))
                  MK_LOG(log, logging::error) << "QueryInterface for IMeshkeeperClient4 failed";
              else
                  MK_LOG(log, logging::error) << "HandleVexidLogoutEvent(" << ecoid_hash
                                              << ") failed E:0x" << hresult_text(error);
          }});
}

void peer_manager_rpc_client_dbus::fire_connection_progress_event(
    const std::shared_ptr<peer_device> &device, std::int32_t type, std::int32_t status,
    std::int32_t error, std::int32_t error_detailed)
{
    post({"do_fire_connection_progress_event", "HandleConnectionStatusEvent", 5,
          [path = device_path(device), type, status, error,
           error_detailed](sdbus::MethodCall &call) {
              call << sdbus::ObjectPath(path) << type << status << error << error_detailed;
          },
          [log = log_](const std::string &failure, const std::string &) mutable {
              if (is_missing_interface(failure))
                  MK_LOG(log, logging::error) << "QueryInterface for IMeshkeeperClient5 failed";
              else
                  MK_LOG(log, logging::error)
                      << "HandleConnectionStatusEvent failed E:0x" << hresult_text(failure);
          }});
}

void peer_manager_rpc_client_dbus::handle_service_update(const std::shared_ptr<peer_device> &device,
                                                         const p2p_service_info &service,
                                                         std::uint32_t flags)
{
    std::vector<std::uint8_t> txt;
    // A TXT map that cannot be converted drops the whole event here, before it reaches the queue
    // or the events' thread.
    if (!dnstxtmap_to_buffer(service.txt, txt)) {
        MK_LOG(log_, logging::debug) << "dnstxtmap_to_buffer failed";
        return;
    }
    // The port travels as a signed 16-bit number, so 50000 arrives as -15536 and the receiver must
    // read it as unsigned. Only the two lowest flag bits are passed on: 7 becomes 3 and 4 becomes
    // 0.
    delivery work{"do_handle_service_update", "HandleServiceAvailable", 3,
                  [name = service.name, protocol = service.protocol,
                   port = static_cast<std::int16_t>(service.port), txt = std::move(txt),
                   path = device_path(device),
                   flags = static_cast<std::int32_t>(flags & 3)](sdbus::MethodCall &call) {
                      call << name << protocol << port << txt << sdbus::ObjectPath(path) << flags;
                  },
                  [log = log_](const std::string &error, const std::string &) mutable {
                      if (is_missing_interface(error))
                          MK_LOG(log, logging::error)
                              << "QueryInterface for IMeshkeeperClient3 failed";
                      else
                          MK_LOG(log, logging::error)
                              << "HandleServiceAvailable failed.  Result: " << hresult_text(error);
                  }};
    const auto instance = meshkeeper_program::get_meshkeeper_instance();
    if (!instance) {
        post(std::move(work));
        return;
    }
    // Called under the peer manager's locks: the object is made, and the call
    // sent, on the events' thread, in the order of the client's other events.
    meshkeeper_object *const object = instance.get();
    // The job captures the shared state and not this client, which may be destroyed before the job
    // runs; its destructor has then set stopping, and the post inside drops the event.
    object->raise([object, device, self = state_, work = std::move(work)]() mutable {
        // The device's object must exist before the client can read it.
        if (device)
            object->devices().publish(device);
        state::post(self, std::move(work));
    });
}

// Unlike the events, this waits for the client's answer, blocking the calling thread for up to
// call_timeout. It goes around the queue and the count of calls out, and a timeout here does not
// give the client up. True means that the client answered with a window other than zero.
bool peer_manager_rpc_client_dbus::handle_hwnd_request(std::int32_t &hwnd)
{
    if (!state_->proxy)
        return false;
    try {
        state_->proxy->callMethod("HandleHwndRequest")
            .onInterface(client_interface(2))
            .withTimeout(state_->bounds.call_timeout)
            .storeResultsTo(hwnd);
    } catch (const sdbus::Error &error) {
        if (is_missing_interface(error.getName()))
            MK_LOG(log_, logging::error) << "QueryInterface for IMeshkeeperClient2 failed";
        else
            MK_LOG(log_, logging::info)
                << "HandleHwndRequest failed.  Error: " << hresult_text(error.getName());
        return false;
    }
    return hwnd != 0;
}
