/*
 * Keeps the WAN tunnels between Burrowd and paired phones, from the call the connection manager
 * signals to the UDP path that carries the data. An outgoing call goes from Connect through
 * GetLocalDescription and SetRemoteDescription; an incoming one starts in Invited. Both then wait
 * for OnConnected or OnFailed from the path engine, and once up Burrowd sets a context, sends,
 * receives and closes. The tunnels sit in tunnels_ under lock_, while a single task thread runs
 * posted work such as blocking calls, path closing and callbacks other than data delivery, so that
 * these run without lock_ held.
 */
#include "WanTunnels.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace tetherkit {

using namespace std::chrono_literals;
using tunnelmgr::e_fail;
using tunnelmgr::e_invalidarg;
using tunnelmgr::method;
using tunnelmgr::s_ok;
using tunnelmgr::value;

namespace {

// The manager's invitation leads to a SIP call, which waits for the phone's answer.
constexpr auto kInviteDeadline = 30s;
// ServersFor waits this long twice, for the server names and for the account handle. With the 15 s
// for the token its calls wait up to 5 + 5 + 15 = 25 s, which stays below the 30 s of the
// invitation.
constexpr auto kStunInformationDeadline = 5s;
// The relay's credentials come from the cloud through the connection manager.
constexpr auto kRelayTokenDeadline = 15s;
constexpr const char *kRelayTokenType = "VEXIDAuthN_1";
constexpr const char *kRelayTokenScope = "urn:vexid:v1:turn";
// Counted per tunnel. The first 32 datagrams are kept in order, and the 33rd and later ones are
// dropped with a log line until the queue is drained.
constexpr size_t kMaxHeldDatagrams = 32;

// The buffer starts zeroed, so a failed conversion would give an empty string instead of stray
// bytes.
std::string AddressText(const WanTunnels::Address &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

} // namespace

// One call and its path. Once it is in tunnels_ its fields are read and changed under lock_, and a
// pointer to it is good only while that lock is held, since another thread may erase it.
struct WanTunnels::Tunnel
{
    // An outgoing call moves from Inviting through Checking to Up, while an incoming one begins at
    // Checking. Only a tunnel that was Up becomes Ended; one that fails earlier is erased by
    // EndUnheld.
    enum class State
    {
        Inviting, // outgoing: the manager is signalling, the path not yet checked
        Checking,
        Up,
        Ended // the call is over; Burrowd still holds the handle
    };

    TkWanHandle handle = 0;
    int32_t callId = 0;
    uid_t uid = 0;
    std::string pin; // the phone's
    TkUserContext user = 0;
    Address peer{};
    bool outgoing = true;
    State state = State::Inviting;
    // 0 means no path: before the engine has opened one, and again after Closed has handed it over
    // for closing.
    uint64_t path = 0;
    TkWanCompletion completion = nullptr; // outgoing, until it ran
    void *argument = nullptr;
    // Set together with State::Up. The pending handle Connect returns does not count, so a call
    // that ends before then goes through EndUnheld and leaves nothing for Burrowd to close.
    bool held = false; // Burrowd has the handle
    // Kept apart from the pointer, so a null context still counts as set.
    bool hasContext = false;
    void *context = nullptr;
    std::deque<wan::Bytes> heldBack; // data that came before the context
    // Stops a close request from going back to the manager for a call it has already ended or
    // refused.
    bool managerClosed = false;      // the call ended on the manager's side
};

WanTunnels::WanTunnels(Host host, wan::PathEngine::Settings settings) : host_(std::move(host))
{
    // The thread may start before engine_ exists: no tunnel is in the table yet, so no task that
    // needs the engine can be queued.
    taskThread_ = std::thread([this] { RunTasks(); });
    wan::PathEngine::Events events;
    events.connected = [this](uint64_t path, const wan::Endpoint &, bool) { OnConnected(path); };
    events.failed = [this](uint64_t path, const std::string &reason) { OnFailed(path, reason); };
    events.data = [this](uint64_t path, const uint8_t *data, size_t length) {
        OnData(path, data, length);
    };
    events.log = [this](const std::string &line) { Log(line); };
    engine_ = std::make_unique<wan::PathEngine>(events, settings);
}

WanTunnels::~WanTunnels()
{
    // The tasks use the paths: they stop first. What the paths post then stays queued.
    {
        std::lock_guard<std::mutex> guard(taskLock_);
        stop_ = true;
    }
    taskReady_.notify_all();
    taskThread_.join();
    // Done here, not left to member destruction, because the engine's events take lock_ and may
    // still post; both the lock and the queue are alive at this point.
    engine_.reset();
}

// Often called with lock_ held, so the host's log function must not call back into a method here
// that takes that lock.
void WanTunnels::Log(const std::string &text) const
{
    if (host_.log)
        host_.log(text);
}

// Takes only taskLock_, so it may be called with lock_ held. That is how code under the lock hands
// over work that must run without it.
void WanTunnels::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> guard(taskLock_);
        tasks_.push_back(std::move(task));
    }
    taskReady_.notify_one();
}

// Tasks run one at a time in the order posted, so a long one, such as an invitation waiting for
// its reply, delays those behind it.
void WanTunnels::RunTasks()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> guard(taskLock_);
            taskReady_.wait(guard, [this] { return stop_ || !tasks_.empty(); });
            // Checked before the queue, so stopping drops the waiting tasks, and completions among
            // them do not run.
            if (stop_)
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with taskLock_ released, since a task may itself post or take lock_.
        task();
    }
}

// The caller must hold lock_. Both values have to match, so one user's manager cannot reach
// another user's call by its number.
WanTunnels::Tunnel *WanTunnels::FindCall(uid_t uid, int32_t callId)
{
    for (auto &entry : tunnels_)
        if (entry.second->callId == callId && entry.second->uid == uid)
            return entry.second.get();
    return nullptr;
}

// Makes blocking calls, so it must run without lock_. Each failure only narrows the result: no
// usable first reply gives empty servers, and a later failure keeps the STUN server but leaves out
// the relay.
WanTunnels::Servers WanTunnels::ServersFor(uid_t uid, const std::string &pin)
{
    Servers servers;
    const auto reply =
        host_.call(uid, method::request_stun_turn_information, {}, kStunInformationDeadline);
    tunnelmgr::value_reader out(reply.outputs);
    std::string turn;
    bool hasStun = false, hasTurn = false;
    if (tunnelmgr::failed(reply.status) || !out.optional_text(servers.stun, hasStun) ||
        !out.optional_text(turn, hasTurn)) {
        Log("no STUN server from the connection manager; host candidate only");
        return Servers();
    }
    wan::Endpoint relay;
    if (turn.empty())
        return servers;
    if (!wan::ResolveServer(turn, relay)) {
        Log("relay \"" + turn + "\" cannot be resolved; no relayed candidate");
        return servers;
    }
    // The relay's short-lived credentials: a token of the phone's account, its secret the
    // password. Neither is logged.
    const auto account = host_.call(uid, method::request_vexid_information, {value::of(pin)},
                                    kStunInformationDeadline);
    tunnelmgr::value_reader handleOut(account.outputs);
    int32_t handle = 0;
    if (tunnelmgr::failed(account.status) || !handleOut.integer(handle)) {
        Log("no account of the phone " + pin + " to ask for the relay's credentials");
        return servers;
    }
    const auto token =
        host_.call(uid, method::vexid_request_token,
                   {value::of(handle), value::of(kRelayTokenType), value::of(kRelayTokenScope)},
                   kRelayTokenDeadline);
    // Posted before the token is examined, so the account handle is released whether or not the
    // request succeeded.
    host_.post(uid, method::vexid_release, {value::of(handle)});
    tunnelmgr::value_reader tokenOut(token.outputs);
    std::string username, password;
    if (tunnelmgr::failed(token.status) || !tokenOut.text(username) || !tokenOut.text(password) ||
        username.empty() || password.empty()) {
        Log("the cloud gave no credentials for the relay " + relay.Text());
        return servers;
    }
    servers.relay = {relay.Text(), username, password};
    return servers;
}

// Ends a call Burrowd does not hold yet; the caller must hold lock_. The tunnel is destroyed here,
// so its values are copied first and callers must not touch it afterwards. Closing and callbacks
// are posted because the engine's own callbacks take lock_, and closing a path waits for a running
// delivery.
void WanTunnels::EndUnheld(Tunnel &tunnel, const std::string &reason)
{
    const TkWanCompletion completion = tunnel.completion;
    void *argument = tunnel.argument;
    const int32_t callId = tunnel.callId;
    const uid_t uid = tunnel.uid;
    const bool tellManager = !tunnel.managerClosed;
    const uint64_t path = tunnel.path;
    tunnels_.erase(tunnel.handle);
    Log("WAN call " + std::to_string(callId) + " ends: " + reason);
    Post([this, completion, argument, callId, uid, tellManager, path, reason] {
        if (path)
            engine_->Close(path);
        // A handle of 0 tells Burrowd that the connection failed. Incoming calls have no
        // completion and end silently for it.
        if (completion)
            completion(0, argument);
        if (tellManager)
            host_.post(uid, method::request_wan_close, {value::of(callId), value::of(reason)});
    });
}

// Returns 1 with no completion to follow when the call cannot begin, otherwise 0 with the pending
// handle. The outcome then comes through the completion, unless Burrowd closes the pending handle
// first.
int WanTunnels::Connect(const uint8_t peer[16], TkUserContext user, TkWanCompletion completion,
                        void *argument, TkWanHandle *pending)
{
    if (pending)
        *pending = 0;
    uid_t uid = 0;
    if (!peer || !completion || !pending || !host_.user_of(user, uid)) {
        Log("ConnectTunnelWan: missing argument or unknown user context");
        return 1;
    }
    auto tunnel = std::make_unique<Tunnel>();
    std::memcpy(tunnel->peer.data(), peer, 16);
    const std::string address = AddressText(tunnel->peer);
    std::string pin;
    if (!host_.pin_for(uid, address, pin)) {
        Log("ConnectTunnelWan: the connection manager named no paired phone at " + address);
        return 1;
    }
    tunnel->uid = uid;
    tunnel->pin = pin;
    tunnel->user = user;
    tunnel->completion = completion;
    tunnel->argument = argument;
    TkWanHandle handle;
    int32_t callId;
    {
        std::lock_guard<std::mutex> guard(lock_);
        handle = tunnel->handle = nextHandle_++;
        callId = tunnel->callId = nextCall_;
        // Wraps from INT32_MAX to 1, since adding one there would overflow a signed integer.
        nextCall_ = nextCall_ == INT32_MAX ? 1 : nextCall_ + 1;
        tunnels_[handle] = std::move(tunnel);
    }
    *pending = handle;
    Log("WAN call " + std::to_string(callId) + " to " + address + ": asking for an invitation");
    // Posted after *pending is written, so the completion cannot run before the caller has its
    // handle.
    Post([this, uid, handle, callId, pin, address] {
        const auto reply =
            host_.call(uid, method::request_wan_invite,
                       {value::of(callId), value::of(pin), value::of(address)}, kInviteDeadline);
        if (!tunnelmgr::failed(reply.status))
            return;
        std::lock_guard<std::mutex> guard(lock_);
        // Looked up again by handle, because the tunnel may have been closed or ended during the
        // blocking call. If the phone's answer has already moved it on to Checking, a failed reply
        // no longer ends it.
        const auto found = tunnels_.find(handle);
        if (found != tunnels_.end() && found->second->state == Tunnel::State::Inviting) {
            // The manager refused: there is no call to close.
            found->second->managerClosed = true;
            EndUnheld(*found->second, "the connection manager did not invite the phone");
        }
    });
    return 0;
}

// Gives the manager the offer for an outgoing call. Servers and path are obtained without lock_,
// so the tunnel is checked before and again after; only its handle and pin are carried across the
// gap.
int32_t WanTunnels::GetLocalDescription(uid_t uid, int32_t callId, std::string &description)
{
    TkWanHandle handle;
    std::string pin;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Tunnel *tunnel = FindCall(uid, callId);
        if (!tunnel || tunnel->state != Tunnel::State::Inviting || tunnel->path) {
            Log("GetLocalWanInformation: no WAN call " + std::to_string(callId) +
                " waiting for its offer");
            return e_invalidarg;
        }
        handle = tunnel->handle;
        pin = tunnel->pin;
    }
    wan::Description local;
    std::string error;
    const Servers servers = ServersFor(uid, pin);
    const uint64_t path = engine_->Open(servers.stun, servers.relay, local, error);
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = tunnels_.find(handle);
    if (found == tunnels_.end() || found->second->path) {
        // The tunnel went away, or another call gave it a path first. The path just opened belongs
        // to nobody, so it is closed, through a task because lock_ is held.
        if (path)
            Post([this, path] { engine_->Close(path); });
        return e_fail;
    }
    if (!path) {
        EndUnheld(*found->second, "no UDP path: " + error);
        return e_fail;
    }
    found->second->path = path;
    description = wan::FormatDescription(local);
    return s_ok;
}

// Takes the phone's answer and starts the checks. An unusable answer ends the whole call: the
// completion gets 0 and the manager is asked to close.
int32_t WanTunnels::SetRemoteDescription(uid_t uid, int32_t callId, const std::string &text)
{
    std::lock_guard<std::mutex> guard(lock_);
    Tunnel *tunnel = FindCall(uid, callId);
    if (!tunnel || tunnel->state != Tunnel::State::Inviting || !tunnel->path) {
        Log("SetRemoteWanInformation: no WAN call " + std::to_string(callId) +
            " waiting for its answer");
        return e_invalidarg;
    }
    wan::Description remote;
    std::string error;
    if (!wan::ParseDescription(text, remote, error)) {
        EndUnheld(*tunnel, "the phone's answer is unusable: " + error);
        return e_invalidarg;
    }
    // Set before Start, because OnConnected and OnFailed ignore a tunnel that is not Checking.
    tunnel->state = Tunnel::State::Checking;
    engine_->Start(tunnel->path, remote);
    return s_ok;
}

// Answers a call from a phone. The checks that need no path come first, so a refused invitation
// leaves nothing to release. Until the tunnel is put into the table only this thread sees it, so
// its fields are filled without the lock.
int32_t WanTunnels::Invited(uid_t uid, const std::string &pin, const std::string &address,
                            const std::string &offer, int32_t &callId, std::string &answer)
{
    auto tunnel = std::make_unique<Tunnel>();
    std::string known;
    wan::Description remote;
    std::string error;
    if (inet_pton(AF_INET6, address.c_str(), tunnel->peer.data()) != 1) {
        Log("NotifyWanInvite: not a tunnel address");
        return e_invalidarg;
    }
    // The address must belong to a paired phone of this user, and to the same pin the invitation
    // names.
    if (!host_.pin_for(uid, address, known) || known != pin) {
        Log("NotifyWanInvite: " + address + " is no paired phone of this user under that pin");
        return e_invalidarg;
    }
    if (!wan::ParseDescription(offer, remote, error)) {
        Log("NotifyWanInvite: the phone's offer is unusable: " + error);
        return e_invalidarg;
    }
    wan::Description local;
    const Servers servers = ServersFor(uid, pin);
    const uint64_t path = engine_->Open(servers.stun, servers.relay, local, error);
    if (!path) {
        Log("NotifyWanInvite: no UDP path: " + error);
        return e_fail;
    }
    tunnel->uid = uid;
    tunnel->pin = pin;
    tunnel->user = host_.context_of(uid);
    tunnel->outgoing = false;
    tunnel->state = Tunnel::State::Checking;
    tunnel->path = path;
    {
        std::lock_guard<std::mutex> guard(lock_);
        tunnel->handle = nextHandle_++;
        callId = tunnel->callId = nextCall_;
        nextCall_ = nextCall_ == INT32_MAX ? 1 : nextCall_ + 1;
        tunnels_[tunnel->handle] = std::move(tunnel);
        // Started only once the tunnel is in the table, otherwise a quick result would find no
        // tunnel for its path and be lost.
        engine_->Start(path, remote);
    }
    answer = wan::FormatDescription(local);
    Log("WAN call " + std::to_string(callId) + " from " + address + ": checking");
    return s_ok;
}

void WanTunnels::OnConnected(uint64_t path)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &entry : tunnels_) {
        Tunnel &tunnel = *entry.second;
        if (tunnel.path != path || tunnel.state != Tunnel::State::Checking)
            continue;
        tunnel.state = Tunnel::State::Up;
        // From here the tunnel counts as Burrowd's, even before the posted callback has run. If
        // the manager ends the call in between, the entry stays as Ended, the callback still
        // delivers the handle, and SetContext then reports the closing.
        tunnel.held = true;
        const TkWanCompletion completion = tunnel.completion;
        // Cleared so that the completion cannot be run a second time.
        tunnel.completion = nullptr;
        Log("WAN call " + std::to_string(tunnel.callId) + ": the path works");
        Post([this, handle = tunnel.handle, completion, argument = tunnel.argument,
              peer = tunnel.peer, user = tunnel.user, uid = tunnel.uid, callId = tunnel.callId] {
            {
                // Burrowd may have let go of the pending handle meanwhile.
                std::lock_guard<std::mutex> guard(lock_);
                // The lock covers only this check. The callbacks below run without it, since
                // Burrowd may call straight back into SetContext or Send, which take it.
                if (!tunnels_.count(handle))
                    return;
            }
            if (completion) {
                completion(handle, argument);
            } else if (const TetherkitCallbacks *callbacks = host_.callbacks()) {
                if (callbacks->incomingWanTunnel)
                    callbacks->incomingWanTunnel(peer.data(), user, handle);
            }
            host_.post(uid, method::notify_wan_connected, {value::of(callId)});
        });
        return;
    }
}

void WanTunnels::OnFailed(uint64_t path, const std::string &reason)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &entry : tunnels_) {
        if (entry.second->path == path && entry.second->state == Tunnel::State::Checking) {
            // Erases the entry the loop is standing on, so the loop must not continue after it.
            EndUnheld(*entry.second, reason);
            return;
        }
    }
}

// New data joins the queue first and the queue is then taken as a whole, which keeps datagrams in
// order across the moment the context is set. A call with length 0 adds nothing and only drains
// what was held back.
void WanTunnels::OnData(uint64_t path, const uint8_t *data, size_t length)
{
    std::deque<wan::Bytes> ready;
    void *context = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Tunnel *tunnel = nullptr;
        for (auto &entry : tunnels_)
            if (entry.second->path == path)
                tunnel = entry.second.get();
        if (!tunnel || tunnel->state != Tunnel::State::Up)
            return;
        if (length > 0) {
            if (tunnel->heldBack.size() < kMaxHeldDatagrams)
                tunnel->heldBack.emplace_back(data, data + length);
            else
                Log("WAN data before Burrowd took the channel: dropped");
        }
        if (!tunnel->hasContext)
            return;
        ready.swap(tunnel->heldBack);
        context = tunnel->context;
    }
    // Without the lock: Burrowd may send from inside. The engine keeps Close waiting
    // until this returns, so the context stays valid.
    const TetherkitCallbacks *callbacks = host_.callbacks();
    if (!callbacks || !callbacks->wanData || !callbacks->allocate)
        return;
    for (const wan::Bytes &datagram : ready) {
        // The buffer is handed to wanData and not freed here. When none can be had, that one
        // datagram is dropped and the rest still go on.
        void *buffer = callbacks->allocate(datagram.size());
        if (!buffer)
            continue;
        std::memcpy(buffer, datagram.data(), datagram.size());
        callbacks->wanData(buffer, static_cast<uint32_t>(datagram.size()), context);
    }
}

void WanTunnels::SetContext(TkWanHandle wan, void *context)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = tunnels_.find(wan);
    if (found == tunnels_.end() || found->second->state == Tunnel::State::Ended) {
        // A handle that ended before Burrowd set it up: its transport closes now.
        Log("WanSetContext: WAN channel already ended");
        // Posted, so that Burrowd is not called back from inside its own call and with lock_ held.
        Post([this, context] {
            const TetherkitCallbacks *callbacks = host_.callbacks();
            if (callbacks && callbacks->wanClosed)
                callbacks->wanClosed(context);
        });
        return;
    }
    found->second->hasContext = true;
    found->second->context = context;
    // Held datagrams are not delivered from here, as lock_ is held; OnData is what drains them.
    if (found->second->path)
        engine_->Nudge(found->second->path);
}

// Returns 0 when the engine took the datagram, -1 for an unknown handle, and -2 when the tunnel is
// not up or the engine refused it.
int WanTunnels::Send(TkWanHandle wan, const void *bytes, uint32_t length)
{
    uint64_t path = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = tunnels_.find(wan);
        if (found == tunnels_.end())
            return -1;
        if (found->second->state == Tunnel::State::Up)
            path = found->second->path;
    }
    return path && engine_->Send(path, static_cast<const uint8_t *>(bytes), length) ? 0 : -2;
}

// Also cancels a pending outgoing call, whose completion then does not run. The entry is removed
// under the lock, so of two calls for one handle only the first returns true.
bool WanTunnels::Close(TkWanHandle wan)
{
    std::unique_ptr<Tunnel> tunnel;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = tunnels_.find(wan);
        if (found == tunnels_.end())
            return false;
        tunnel = std::move(found->second);
        tunnels_.erase(found);
    }
    // After this no data of the channel starts toward Burrowd; a delivery that
    // is still running is waited for, since Burrowd frees its transport next (the
    // engine logs one that runs long).
    if (tunnel->path)
        engine_->Close(tunnel->path);
    Log("WAN call " + std::to_string(tunnel->callId) + ": closed by Burrowd");
    if (!tunnel->managerClosed)
        host_.post(tunnel->uid, method::request_wan_close,
                   {value::of(tunnel->callId), value::of("closed by the tunnel service")});
    return true;
}

// A call Burrowd does not hold is removed at once. A held one stays in the table as Ended, so that
// its handle remains valid until Burrowd closes it.
int32_t WanTunnels::Closed(uid_t uid, int32_t callId, int32_t reason, int32_t status,
                           const std::string &text)
{
    std::lock_guard<std::mutex> guard(lock_);
    Tunnel *tunnel = FindCall(uid, callId);
    if (!tunnel) {
        Log("NotifyWanClosed: no WAN call " + std::to_string(callId));
        return e_invalidarg;
    }
    Log("WAN call " + std::to_string(callId) + " closed by the connection manager (reason " +
        std::to_string(reason) + ", SIP status " + std::to_string(status) + ")");
    (void)text;
    tunnel->managerClosed = true;
    if (!tunnel->held) {
        EndUnheld(*tunnel, "the call ended");
        return s_ok;
    }
    // Burrowd holds the handle: its transport closes, and its WanClose follows.
    tunnel->state = Tunnel::State::Ended;
    const uint64_t path = tunnel->path;
    // Cleared so that a later Close does not close the path again and Send returns -2.
    tunnel->path = 0;
    const bool hasContext = tunnel->hasContext;
    void *context = tunnel->context;
    Post([this, path, hasContext, context] {
        // The path closes first, so no data reaches the context after wanClosed. If no context was
        // set by now, SetContext makes that callback when Burrowd calls it.
        engine_->Close(path);
        const TetherkitCallbacks *callbacks = host_.callbacks();
        if (hasContext && callbacks && callbacks->wanClosed)
            callbacks->wanClosed(context);
    });
    return s_ok;
}

// Takes a comma-separated list and skips what is not an IPv6 address, still returning success. For
// "A,B" the first piece ends at 1 and the second starts at 2 and ends at 3; start then becomes 4,
// past the size of 3, and the loop stops. A trailing comma gives one empty piece, which is logged
// and left out.
int32_t WanTunnels::ResetThrottles(uid_t, const std::string &addresses)
{
    std::vector<Address> peers;
    size_t start = 0;
    while (start <= addresses.size() && !addresses.empty()) {
        size_t end = addresses.find(',', start);
        if (end == std::string::npos)
            end = addresses.size();
        const std::string text = addresses.substr(start, end - start);
        Address peer{};
        if (inet_pton(AF_INET6, text.c_str(), peer.data()) == 1)
            peers.push_back(peer);
        else
            Log("NotifyResetWanThrottles: not an address, left out");
        start = end + 1;
    }
    Post([this, peers] {
        const TetherkitCallbacks *callbacks = host_.callbacks();
        for (const Address &peer : peers)
            if (callbacks && callbacks->wanThrottleReset)
                callbacks->wanThrottleReset(peer.data());
    });
    return s_ok;
}

// Burrowd's throttle only informs: the channels keep no state of it.
void WanTunnels::Throttle(const uint8_t peer[16], uint32_t interval, uint32_t credits, bool active)
{
    if (!peer)
        return;
    Address address;
    std::memcpy(address.data(), peer, 16);
    Log("WAN throttle of " + AddressText(address) + ": " +
        (active ? "interval " + std::to_string(interval) + " s, " + std::to_string(credits) +
                      " credits"
                : std::string("dropped")));
}

} // namespace tetherkit
