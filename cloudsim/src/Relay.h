#pragma once

// The relay of the simulated cloud: Debian's coturn (/usr/bin/turnserver), run by
// cloudsim on the address phones reach, with a shared secret made at start
// ("use-auth-secret"), and the short-lived credentials cloudsim hands out for it in the
// TURN REST form: the user name "EXPIRY:NAME" (EXPIRY in seconds since 1970) and the
// password base64(HMAC-SHA1(secret, user name)), which the relay checks with the same
// secret. The relay's folder (its configuration, mode 0600, with the secret; its log)
// is private and removed at the end; the relay ends with cloudsim.

#include "Router.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace cloudsim {

class Relay
{
public:
    struct Credentials
    {
        std::string username;
        std::string password;
        std::chrono::seconds lifetime{0};
    };

    Relay() = default;
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // Starts the relay on address and port (0: a free one) with that realm; true once it
    // answers a Binding. Call before any other thread of the process runs.
    bool start(const std::string &address, uint16_t port, const std::string &realm,
               std::string &error);
    // Ends the relay and removes its folder.
    void stop();

    uint16_t port() const { return m_port; }
    // "ADDRESS:PORT" as clients name it.
    std::string server() const;
    // Credentials for name, valid for that long from now.
    Credentials issue(const std::string &name, std::chrono::seconds lifetime) const;
    // The relay's log so far.
    std::string log() const;

private:
    bool answersBinding(std::chrono::milliseconds limit) const;

    std::string m_address;
    uint16_t m_port = 0;
    std::string m_secret;
    std::string m_folder;
    pid_t m_pid = -1;
};

// /cloudsim/relay: POST {"name": N, "lifetime": S} (both optional: "phone", the default
// lifetime) -> {"server": "ADDRESS:PORT", "username": U, "password": P, "ttl": S}, the
// relay's credentials for one who has no account (a simulated phone); 404 without a
// relay.
class RelayControlEndpoint : public phonesim::Endpoint
{
public:
    RelayControlEndpoint(const Relay *relay, std::chrono::seconds lifetime)
        : m_relay(relay), m_lifetime(lifetime)
    {
    }
    void handle(phonesim::Exchange &exchange) override;

private:
    const Relay *m_relay;
    const std::chrono::seconds m_lifetime;
};

} // namespace cloudsim
