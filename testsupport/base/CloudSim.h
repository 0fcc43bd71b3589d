// Runs the simulated cloud for a GoogleTest test: starts cloudsim on loopback with
// free ports and a seed, speaks HTTPS to it with its test CA trusted, reads what
// it recorded and scripts its faults. Plays the browser of a sign-in, too.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct HttpReply
{
    bool transferred = false; // false: no HTTP answer at all (error says why)
    std::string error;
    long status = 0;
    std::vector<std::string> headers; // the answer's header lines, without line ends
    std::string body;
    // A header's value (first of that name, any letter case); empty when absent.
    std::string header(const std::string &name) const;
};

// The seed's accounts, for tests to sign in with.
struct SeedAccount
{
    std::string email;
    std::string password;
    std::string ecoid;
    std::string firstname;
    std::string lastname;
};
extern const SeedAccount alice;
extern const SeedAccount bob;

class CloudSim
{
public:
    CloudSim() = default;
    ~CloudSim();
    CloudSim(const CloudSim &) = delete;
    CloudSim &operator=(const CloudSim &) = delete;

    // Starts cloudsim with alice and bob as its accounts and these further
    // arguments; false (with the reason in error()) when it is not listening
    // within 30 s.
    bool start(const std::vector<std::string> &arguments = {});
    void stop();
    const std::string &error() const { return error_; }

    unsigned short oauthPort() const { return oauth_port_; }
    unsigned short bridgePort() const { return bridge_port_; }
    // The SIP registrar's TLS port; 0 unless started with "--sip-port".
    unsigned short sipPort() const { return sip_port_; }
    // The STUN server's UDP port.
    unsigned short stunPort() const { return stun_port_; }
    // The TURN relay's UDP port; 0 unless started with "--relay-port".
    unsigned short relayPort() const { return relay_port_; }
    // Credentials for the relay as it hands them to a phone (POST /cloudsim/relay):
    // {"server", "username", "password", "ttl"}; empty when it has no relay.
    boost::property_tree::ptree relayCredentials(const std::string &name = "phone") const;
    std::string oauthUrl() const;  // https://localhost:PORT
    std::string bridgeUrl() const; // https://localhost:PORT/korv-bridge
    // The test CA's certificate, the one the services' "localhost" certificate chains to.
    const std::string &caFile() const { return ca_file_; }
    // What cloudsim wrote to its standard error so far.
    std::string log() const;

    // One HTTPS request trusting the test CA; redirects are not followed.
    HttpReply request(const std::string &method, const std::string &url,
                      const std::string &body = {},
                      const std::vector<std::string> &headers = {}) const;
    // /cloudsim/state; with forget, the requests recorded so far are dropped after.
    boost::property_tree::ptree state(bool forget = false) const;
    // Adds a fault script ({"faults": [...]}); false when cloudsim refused it.
    bool addFaults(const std::string &json) const;
    void clearFaults() const;
    // Changes what an account's user information tells ({"login": ..., "ecoid": ...}).
    bool changeAccount(const std::string &json) const;
    // Makes the bridge answer the next count well authenticated requests with a
    // stale-nonce challenge.
    bool staleNonces(unsigned count) const;
    // Scripts the SIP registrar ({"answers": [...], "service_routes": [...],
    // "outbound": false}); false when cloudsim refused it.
    bool sipScript(const std::string &json) const;
    void clearSipScript() const;
    // The SIP registrar's bindings: {"bindings": [{"aor", "contact", ...}]}.
    boost::property_tree::ptree sipBindings() const;
    // Posts a change to the bridge ({"device_limit": n}, {"login": ..., "devices":
    // [...]}, ...); false when cloudsim refused it.
    bool controlBridge(const std::string &json) const;

    // The browser's part of a sign-in: posts the form the profile made (url,
    // CRLF-terminated header lines, body), then the login page's form with these
    // credentials (or its cancel button). The Location of the final redirect, or
    // empty when there was none.
    std::string signInAsBrowser(const std::string &url, const std::string &headers,
                                const std::string &body, const std::string &email,
                                const std::string &password, bool cancel = false) const;

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string folder_;
    std::string ca_file_;
    std::string log_file_;
    std::string error_;
    unsigned short oauth_port_ = 0;
    unsigned short bridge_port_ = 0;
    unsigned short sip_port_ = 0;
    unsigned short stun_port_ = 0;
    unsigned short relay_port_ = 0;
};

} // namespace testsupport
