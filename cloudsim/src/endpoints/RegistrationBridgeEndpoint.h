#pragma once

#include "AccountStore.h"
#include "Router.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace cloudsim {

// The registration service bridge below one prefix ("/korv-bridge"). A request
// must carry "Version: KORV-BRIDGE/1.0", an "X-Device-ID" and the "X-VEXID-Token"
// of a registration token, and authenticate with HTTP Digest as the user
// "devedaz" with that token's secret. Resources are opaque bodies kept per
// account: PUT stores one, POST adds an entry below the path, GET answers a body
// (or the entries below the path; 204 when there is nothing), DELETE removes a
// path with what lies below it (404 when there was nothing).
//
// The device resources have their meaning besides: a registration PUT to
// /device/ID makes or updates the account's device from its deviceRegistration
// body, its certificate PUT stores the device's certificate (403 once the account
// has as many other devices with a certificate as the device limit allows), DELETE
// /device/ID removes the device and all below it, DELETE /device/ID/p2pservice
// of a known device succeeds also when it has no entries, and GET
// /subscriber/ECOID/device lists the account's devices.
//
// A device's "p2pService" entries: POST /device/ID/p2pservice adds the entries
// of a services body (an entry id already there is replaced, its lease starting
// again), DELETE /device/ID/p2pservice/ENTRY removes one (404 when there is no
// such entry), GET /device/ID/p2pservice lists a device's live entries, any
// device of the account, and GET /subscriber/ECOID/p2pservice those of every
// device. Listings take the filters "timeout" (at least that many seconds of
// lease left), "serviceClass" and "serviceType". Leases run on the bridge's
// clock, which the control endpoint advances.
class RegistrationBridgeEndpoint : public phonesim::Endpoint
{
public:
    RegistrationBridgeEndpoint(AccountStore &accounts, std::string prefix);
    void handle(phonesim::Exchange &exchange) override;
    // Answers the next count requests that authenticate well with a stale-nonce
    // challenge (their nonce timed out just then), so that clients send them again.
    void staleNonces(unsigned count) { m_staleAnswers = count; }
    // How many devices of an account may hold a certificate; 0: any number.
    void deviceLimit(unsigned limit) { m_deviceLimit = limit; }

    static constexpr const char *realm = "korv-bridge";
    static constexpr const char *appliesTo = "urn:vexid:v1:korvwkm";

private:
    // The account the request authenticates as; empty (with a 401 challenge sent)
    // when it does not.
    std::string authenticate(phonesim::Exchange &exchange);
    void challenge(phonesim::Exchange &exchange, bool stale = false);
    bool knownNonce(const std::string &nonce) const;
    // Answers a request on a device resource; false when it is none of them.
    bool handleDevice(phonesim::Exchange &exchange, const std::string &login,
                      const std::string &body);

    AccountStore &m_accounts;
    std::string m_prefix;
    mutable std::mutex m_mutex;
    std::set<std::string> m_nonces;
    std::deque<std::string> m_nonceOrder;
    std::atomic<unsigned> m_staleAnswers{0};
    std::atomic<unsigned> m_deviceLimit{0};
};

// "/cloudsim/bridge": POST {"stale_nonces": n} makes the bridge answer the next n
// well authenticated requests with a stale-nonce challenge; {"device_limit": n}
// sets the device limit; {"advance_seconds": n} moves the bridge's clock on;
// {"login": ..., "devices": [...]} or "clear_devices"
// seeds an account's devices (AccountStore::seedDevices).
class BridgeControlEndpoint : public phonesim::Endpoint
{
public:
    BridgeControlEndpoint(RegistrationBridgeEndpoint &bridge, AccountStore &accounts)
        : m_bridge(bridge), m_accounts(accounts)
    {
    }
    void handle(phonesim::Exchange &exchange) override;

private:
    RegistrationBridgeEndpoint &m_bridge;
    AccountStore &m_accounts;
};

// The parameters of an "Authorization: Digest ..." value; empty when it is none.
std::map<std::string, std::string> parseDigest(const std::string &authorization);
// The Digest response a client with this password must send (qop "auth", MD5).
std::string digestResponse(const std::map<std::string, std::string> &parameters,
                           const std::string &method, const std::string &password);

} // namespace cloudsim
