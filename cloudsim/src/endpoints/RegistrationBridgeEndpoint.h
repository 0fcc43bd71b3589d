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
class RegistrationBridgeEndpoint : public phonesim::Endpoint
{
public:
    RegistrationBridgeEndpoint(AccountStore &accounts, std::string prefix);
    void handle(phonesim::Exchange &exchange) override;
    // Answers the next count requests that authenticate well with a stale-nonce
    // challenge (their nonce timed out just then), so that clients send them again.
    void staleNonces(unsigned count) { m_staleAnswers = count; }

    static constexpr const char *realm = "korv-bridge";
    static constexpr const char *appliesTo = "urn:vexid:v1:korvwkm";

private:
    // The account the request authenticates as; empty (with a 401 challenge sent)
    // when it does not.
    std::string authenticate(phonesim::Exchange &exchange);
    void challenge(phonesim::Exchange &exchange, bool stale = false);
    bool knownNonce(const std::string &nonce) const;

    AccountStore &m_accounts;
    std::string m_prefix;
    mutable std::mutex m_mutex;
    std::set<std::string> m_nonces;
    std::deque<std::string> m_nonceOrder;
    std::atomic<unsigned> m_staleAnswers{0};
};

// "/cloudsim/bridge": POST {"stale_nonces": n} makes the bridge answer the next n
// well authenticated requests with a stale-nonce challenge.
class BridgeControlEndpoint : public phonesim::Endpoint
{
public:
    explicit BridgeControlEndpoint(RegistrationBridgeEndpoint &bridge) : m_bridge(bridge) {}
    void handle(phonesim::Exchange &exchange) override;

private:
    RegistrationBridgeEndpoint &m_bridge;
};

// The parameters of an "Authorization: Digest ..." value; empty when it is none.
std::map<std::string, std::string> parseDigest(const std::string &authorization);
// The Digest response a client with this password must send (qop "auth", MD5).
std::string digestResponse(const std::map<std::string, std::string> &parameters,
                           const std::string &method, const std::string &password);

} // namespace cloudsim
