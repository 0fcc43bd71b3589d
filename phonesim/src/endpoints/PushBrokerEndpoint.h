#pragma once

#include "Router.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace phonesim {

// The phone's push broker: what it tells desktops over the websocket at
// "/tesselcore/push/broker/pushi", changed at run time, and what desktops
// told it. Shared by all sessions.
class PushBroker
{
public:
    struct Settings
    {
        int periodMs = 30000; // the heartbeat period
        int lfactor = 4;      // the period's factor while locked
        bool locked = false;
        bool silent = false; // no heartbeats (a phone that stopped answering)
        std::string locale = "en";
        std::string region = "US";
    };

    // A script: {"period": ms, "lfactor": n, "locked": bool, "silent": bool,
    // "locale": text, "region": text, "status": [{"type": "personal-token" or
    // "enterprise-token", "status": text}, ...], "drop": bool}. Every member is
    // optional. A status goes once, to the first session listening to its
    // type; "drop" cuts every open session. Sessions send a device push at
    // once when a setting changed. False and a reason (nothing applied) when
    // the text is not such a script.
    bool apply(const std::string &json, std::string &error);
    // {"sessions": n, "period": ms, ..., "devicePushes": n, "received": [texts
    // in order]}; devicePushes counts the device pushes sent to any session.
    std::string stateJson() const;
    void clearReceived();

    // The session side.
    Settings settings() const;
    unsigned generation() const;
    void record(const std::string &message);
    void countDevicePush();
    // Takes the queued status pushes (JSON frames) of the given types.
    std::vector<std::string> takeStatuses(const std::vector<std::string> &types);
    int addSession(std::function<void()> wake, std::function<void()> drop);
    void removeSession(int id);

    // The device push with the current settings; locale and region only
    // when asked for.
    static std::string devicePush(const Settings &settings, bool withLocale);

private:
    struct Session
    {
        std::function<void()> wake;
        std::function<void()> drop;
    };
    void wakeAll(bool drop);

    mutable std::mutex m_mutex;
    Settings m_settings;
    unsigned m_generation = 0;
    unsigned long m_devicePushes = 0;
    std::vector<std::pair<std::string, std::string>> m_statuses; // type, frame
    std::vector<std::string> m_received;
    std::map<int, Session> m_sessions;
    int m_nextId = 1;
};

// The websocket itself. A session sends a device push (period, factor and
// lock state; locale and region in the first and when they changed) once
// "addListener:device" came and then every period; status pushes go to
// sessions listening to their type.
class PushBrokerEndpoint : public Endpoint
{
public:
    explicit PushBrokerEndpoint(PushBroker &broker) : m_broker(broker) {}
    void handle(Exchange &exchange) override;

private:
    PushBroker &m_broker;
};

// The broker at run time: GET tells its state and what it received, POST or
// PUT applies a script, DELETE forgets what it received.
class PushControlEndpoint : public Endpoint
{
public:
    explicit PushControlEndpoint(PushBroker &broker) : m_broker(broker) {}
    void handle(Exchange &exchange) override;

private:
    PushBroker &m_broker;
};

} // namespace phonesim
