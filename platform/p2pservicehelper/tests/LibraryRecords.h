// What the library hands to its callbacks, kept in arrival order, and the
// fields of its records read at their byte offsets.
#pragma once

#include "zel_p2p.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Received
{
    int type;
    // Own copy of the payload, so it outlives the callback; empty for a null pointer or an event
    // type that onEvent has no size for.
    std::vector<unsigned char> data;
    std::thread::id thread;
};

struct Sighting
{
    std::string name;
    void *context;
    int flags;
    uint16_t port;
    zel_p2p_peer_device device;
    int found;
};

// Guards both containers below; hold it while reading them or waiting on g_changed, since
// callbacks may append from another thread.
inline std::mutex g_mutex;
inline std::condition_variable g_changed;
inline std::deque<Received> g_events;
inline std::vector<Sighting> g_sightings;

inline void onEvent(int type, const void *data)
{
    // Stays 0 for other event types, which are still recorded but without their bytes.
    size_t size = 0;
    if (type == ZEL_P2P_EVENT_VEXID_LOGIN || type == ZEL_P2P_EVENT_VEXID_LOGOUT)
        size = sizeof(zel_p2p_vexid_event);
    else if (type == ZEL_P2P_EVENT_CONNECTION_STATUS)
        size = sizeof(zel_p2p_connection_status);
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back({type, std::vector<unsigned char>(bytes, bytes + (data ? size : 0)),
                        std::this_thread::get_id()});
    g_changed.notify_all();
}

inline void onBrowse(const char *name, void *context, int flags, uint16_t port, int,
                     const zel_p2p_peer_device *device, int found)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copies the name and the device record, so both pointers must be non-null.
    g_sightings.push_back({name, context, flags, port, *device, found});
    g_changed.notify_all();
}

// Reads up to the first zero byte, so the text at the offset must be terminated.
inline std::string field(const void *record, size_t offset)
{
    return std::string(static_cast<const char *>(record) + offset);
}

template <typename T> T at(const void *record, size_t offset)
{
    T value;
    // Copying bytes avoids alignment and aliasing trouble; T must be trivially copyable. With a
    // uint16_t at offset 6, bytes 6 and 7 are read.
    std::memcpy(&value, static_cast<const char *>(record) + offset, sizeof value);
    return value;
}
