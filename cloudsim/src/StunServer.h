#pragma once

// The cloud's STUN server: a UDP responder that answers each Binding request with
// the address it came from (XOR-MAPPED-ADDRESS). Anything else is dropped, each kind
// of fault logged once. It runs on a thread of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace cloudsim {

class StunServer
{
public:
    // Called for each answered request with the sender's "address:port".
    using Observer = std::function<void(const std::string &sender)>;

    StunServer() = default;
    ~StunServer();
    StunServer(const StunServer &) = delete;
    StunServer &operator=(const StunServer &) = delete;

    // Binds address:port (0: a free port); false with the reason.
    bool listen(const std::string &address, uint16_t port, std::string &error);
    void setObserver(Observer observer) { m_observer = std::move(observer); }
    void start();
    void stop();
    uint16_t port() const { return m_port; }

private:
    void run();
    void answer(const uint8_t *data, size_t length, const void *from, unsigned fromLength);
    void logOnce(const std::string &reason);

    int m_socket = -1;
    int m_wake = -1;
    uint16_t m_port = 0;
    Observer m_observer;
    std::set<std::string> m_logged;
    std::thread m_thread;
};

} // namespace cloudsim
