#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cloudsim {

// One "p2pService" entry of a device: a DNS record with a lease, kept until the
// bridge's clock passes its expiry.
struct BridgeEntry
{
    std::string id;
    std::string name;
    std::uint32_t leaseTime = 0;
    std::uint16_t recordClass = 0;
    std::uint16_t recordType = 0;
    std::string data;        // base64url text as received
    std::int64_t expiry = 0; // on the bridge's clock, seconds
};

// Which entries a listing shows: at least timeout seconds of lease left, and the
// class and type when given.
struct EntryFilter
{
    std::optional<std::int64_t> timeout;
    std::optional<unsigned> recordClass;
    std::optional<unsigned> recordType;
};

// A device of an account at the registration bridge: registered by a workstation
// (the deviceRegistration body it sent) or seeded by a test.
struct BridgeDevice
{
    std::string type;
    std::string osVersion;
    std::string appVersion;
    std::string pushAddress;
    std::string registration; // the body as received; empty for a seeded device
    std::string certificate;  // the certificate text of its certificate body
    bool hasCertificate = false;
    std::vector<BridgeEntry> entries; // in the order they were first added
};

// One account of the seed, with what the cloud keeps for it.
struct Account
{
    std::string login; // what the sign-in form takes; the e-mail address unless given
    std::string password;
    std::string ecoid;
    std::string email;
    std::string firstname;
    std::string lastname;
    std::string nickname;
    std::string username;
    unsigned signIns = 0;
    // A locked account's sign-in is refused with the service's error 30602.
    bool locked = false;
    // What /token tells as expires_in when set ("" leaves the field out); the
    // token itself lasts the service's access lifetime all the same.
    std::optional<std::string> tokenExpiresIn;
    // The registration bridge's resources: path below the bridge -> body.
    std::map<std::string, std::string> resources;
    std::uint64_t nextEntry = 1;
    // The bridge's devices by id.
    std::map<std::string, BridgeDevice> devices;
};

// A live app token as the account service sees it: its key, the seed the client
// holds with it, and the workstation it was issued to.
struct Grant
{
    std::string login;
    std::string key; // base64url
    std::string seed;
    std::string guid;
};

// A token for another service, with its Digest secret.
struct AccessToken
{
    std::string login;
    std::string secret;
    std::string appliesTo;
    std::chrono::steady_clock::time_point expiry;
};

// A sign-in form handed out and not yet used.
struct PendingLogin
{
    std::string guid;
    std::string seed;
    std::string redirectUri;
};

// Everything the simulated cloud knows: accounts, sign-ins in progress, live app
// tokens (by their refresh part) and service tokens. Shared by all connections.
class AccountStore
{
public:
    // {"accounts": [{"email", "password", "ecoid", "login", "firstname", "lastname",
    // "nickname", "username"}, ...]}; false with a reason, nothing loaded.
    bool loadSeed(const std::string &json, std::string &error);

    std::string beginLogin(const PendingLogin &login);
    std::optional<PendingLogin> pendingLogin(const std::string &session) const;
    void endLogin(const std::string &session);
    bool checkPassword(const std::string &login, const std::string &password) const;
    std::optional<Account> account(const std::string &login) const;
    // Changes what the account's user information tells: {"login": ..., and any of
    // "ecoid", "email", "firstname", "lastname", "nickname", "username",
    // "token_expires_in", "locked" (true or false), "revoke_tokens" (true: every
    // app token and service token of the account stops working)}. False
    // with a reason when the text is no such change or names no account.
    bool changeAccount(const std::string &json, std::string &error);

    // Issues a new key and refresh part; answers the service value "key:refresh".
    std::string issueGrant(const std::string &login, const std::string &guid,
                           const std::string &seed, bool signIn);
    std::optional<Grant> grant(const std::string &refresh) const;
    // Retires refresh and issues its successor, which the client will hold with
    // newSeed; the new service value, or empty when refresh is not live.
    std::string rotateGrant(const std::string &refresh, const std::string &newSeed);

    // Issues a service token; answers "token,secret".
    std::string issueAccessToken(const std::string &login, const std::string &appliesTo,
                                 std::chrono::seconds lifetime);
    std::optional<AccessToken> accessToken(const std::string &token) const;
    // The secrets of the live service tokens for appliesTo of the account whose
    // e-mail address this is (any letter case).
    std::vector<std::string> liveSecrets(const std::string &email,
                                         const std::string &appliesTo) const;
    // Issues a service token with the given secret (the OpenID sign-in hands the
    // registration token's password out beside it); answers the token.
    std::string issueAccessTokenWithSecret(const std::string &login, const std::string &appliesTo,
                                           std::chrono::seconds lifetime,
                                           const std::string &secret);

    // The bridge's resources of an account.
    void putResource(const std::string &login, const std::string &path, const std::string &body);
    void postResource(const std::string &login, const std::string &path, const std::string &body);
    // The body at path, or the bodies below path in order; nullopt when none.
    std::optional<std::string> getResource(const std::string &login, const std::string &path) const;
    bool deleteResource(const std::string &login, const std::string &path);

    // The bridge's devices. A registration body ("deviceRegistration") makes or
    // updates a device; removing it tells whether there was one.
    void registerDevice(const std::string &login, const std::string &id, const std::string &body);
    bool removeDevice(const std::string &login, const std::string &id);
    bool hasDevice(const std::string &login, const std::string &id) const;
    // Keeps the certificate of a known device from its certificate body; false when
    // the account already has limit other devices with a certificate (0: no limit).
    bool storeCertificate(const std::string &login, const std::string &id, const std::string &body,
                          unsigned limit);
    void forgetCertificate(const std::string &login, const std::string &id);
    // The subscriber listing ("device" elements with "deviceID" and "type"); nullopt
    // when ecoid is not the account's or it has no devices.
    std::optional<std::string> deviceListing(const std::string &login,
                                             const std::string &ecoid) const;
    // {"login": ..., "devices": [{"id", "type", "certificate", "os_version",
    // "app_version", "push_address", "services": [{"id", "name", "lease", "class",
    // "type", "data" (base64url)}]}, ...]} adds devices as if they had registered,
    // stored their certificates and posted their entries; {"login": ...,
    // "clear_devices": true} forgets every device and resource of the account.
    // False with a reason.
    bool seedDevices(const std::string &json, std::string &error);

    // The devices' "p2pService" entries. A services body adds its entries to a
    // known device, an entry of the same id replacing the old one; false with a
    // reason when the device is unknown or an entry has no id or a bad number.
    bool addEntries(const std::string &login, const std::string &id, const std::string &body,
                    std::string &error);
    bool removeEntry(const std::string &login, const std::string &id, const std::string &entry);
    void clearEntries(const std::string &login, const std::string &id);
    // The live entries of one device (or, with an empty id, of every device of the
    // account) as a services body; nullopt when none passes the filter.
    std::optional<std::string> entryListing(const std::string &login, const std::string &id,
                                            const EntryFilter &filter) const;
    // The bridge's clock: seconds since the store was made plus what a test
    // advanced it by. Leases run out on it.
    std::int64_t bridgeNow() const;
    void advanceBridgeClock(std::int64_t seconds);

    // The accounts as JSON for the state page (no password, no token).
    std::string accountsJson() const;

private:
    // The devices of an account for the state page (the caller holds the lock).
    std::string devicesJson(const Account &account) const;

    mutable std::mutex m_mutex;
    std::map<std::string, Account> m_accounts; // by login
    std::map<std::string, PendingLogin> m_pending;
    std::map<std::string, Grant> m_grants;       // by refresh part
    std::map<std::string, AccessToken> m_tokens; // by token
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> m_clockAdvance{0};
};

} // namespace cloudsim
