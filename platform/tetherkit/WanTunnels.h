#pragma once

// The WAN channels of the tunnel support library. A channel is one call of the
// connection manager: outgoing when Burrowd asks for it (the manager is asked to
// invite the phone, takes our description as its offer and hands back the phone's
// answer), incoming when the manager reports the phone's invitation. Either way the
// descriptions start the checks of a UDP path; a working path becomes Burrowd's WAN
// handle and the manager hears that the connection is up, a failed one or a closed
// handle makes the manager close the call.
//
// The paths have the manager's STUN server and, where the manager names a relay and
// the phone's account gives credentials for it (a "urn:vexid:v1:turn" token), a relayed
// candidate too.
//
// Burrowd's callbacks and the manager's calls run on a thread of the channels'
// own, never under their lock; WAN data comes on the paths' thread.

#include "PathEngine.h"
#include "tetherkit/tetherkit.h"
#include "tunnelmgr/channel.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace tetherkit {

class WanTunnels
{
public:
    using Address = std::array<uint8_t, 16>;

    // What the channels need of the library they run in.
    struct Host
    {
        std::function<const TetherkitCallbacks *()> callbacks;
        // A user's context and back; false for an unknown context.
        std::function<TkUserContext(uid_t)> context_of;
        std::function<bool(TkUserContext, uid_t &)> user_of;
        // The tunnel manager's server: the peers' pins and the calls to a user's client.
        std::function<bool(uid_t, const std::string &, std::string &)> pin_for;
        std::function<tunnelmgr::channel::result(uid_t, tunnelmgr::method, tunnelmgr::values,
                                                 std::chrono::milliseconds)>
            call;
        std::function<bool(uid_t, tunnelmgr::method, tunnelmgr::values)> post;
        std::function<void(const std::string &)> log;
    };

    explicit WanTunnels(Host host,
                        wan::PathEngine::Settings settings = wan::PathEngine::Settings());
    ~WanTunnels();
    WanTunnels(const WanTunnels &) = delete;
    WanTunnels &operator=(const WanTunnels &) = delete;

    // Burrowd's entry points.
    int Connect(const uint8_t peer[16], TkUserContext user, TkWanCompletion completion,
                void *argument, TkWanHandle *pending);
    void SetContext(TkWanHandle wan, void *context);
    // 0 when sent; -1 for an unknown handle, -2 when the channel cannot send.
    int Send(TkWanHandle wan, const void *bytes, uint32_t length);
    // False for an unknown handle.
    bool Close(TkWanHandle wan);
    void Throttle(const uint8_t peer[16], uint32_t interval, uint32_t credits, bool active);

    // The connection manager's calls, for a client of that user.
    int32_t GetLocalDescription(uid_t uid, int32_t callId, std::string &description);
    int32_t SetRemoteDescription(uid_t uid, int32_t callId, const std::string &description);
    int32_t Invited(uid_t uid, const std::string &pin, const std::string &address,
                    const std::string &offer, int32_t &callId, std::string &answer);
    int32_t Closed(uid_t uid, int32_t callId, int32_t reason, int32_t status,
                   const std::string &text);
    int32_t ResetThrottles(uid_t uid, const std::string &addresses);

private:
    struct Tunnel;

    void Post(std::function<void()> task);
    void RunTasks();
    Tunnel *FindCall(uid_t uid, int32_t callId);
    // The STUN server and the relay of a call to or from the phone of that pin, with the
    // relay's credentials, asked of the user's connection manager (none that it cannot
    // give).
    struct Servers
    {
        std::string stun;
        wan::RelayServer relay;
    };
    Servers ServersFor(uid_t uid, const std::string &pin);
    void OnConnected(uint64_t path);
    void OnFailed(uint64_t path, const std::string &reason);
    void OnData(uint64_t path, const uint8_t *data, size_t length);
    // Ends a channel that Burrowd does not hold yet: its completion runs without a
    // handle and the manager is asked to close the call. Lock held; runs nothing.
    void EndUnheld(Tunnel &tunnel, const std::string &reason);
    void Log(const std::string &text) const;

    Host host_;
    mutable std::mutex lock_;
    std::map<TkWanHandle, std::unique_ptr<Tunnel>> tunnels_;
    TkWanHandle nextHandle_ = 0x1000;
    int32_t nextCall_ = 1;

    std::mutex taskLock_;
    std::condition_variable taskReady_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread taskThread_;

    // Last: its thread calls into the members above until it is gone; the task
    // thread is stopped before it.
    std::unique_ptr<wan::PathEngine> engine_;
};

} // namespace tetherkit
