// The in-memory store of one OpenID profile: one association with the service,
// one login-session record and the response nonces already seen.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vexid {
namespace openid {

class memoryDB
{
public:
    struct association_slot
    {
        std::string handle;
        std::string type;
        std::string secret; // the secret bytes in Base64
        std::int64_t expiry = 0;
        bool valid = false;
    };

    struct session_slot
    {
        std::string key;
        std::string endpoint_uri;
        std::string claimed_id;
        std::string local_id;
        std::string normalized_id;
        std::int64_t expiry = 0;
        bool valid = false;
    };

    virtual ~memoryDB() = default;

    // The expiry sweep at now (seconds since 1970): an association or session past
    // its expiry becomes invalid; a nonce remembered until before now is forgotten.
    void purge(std::int64_t now);

    association_slot association;
    session_slot session;
    // Nonce -> the time (seconds since 1970) until which it is remembered.
    std::map<std::string, std::int64_t> seen_nonces;
};

} // namespace openid
} // namespace vexid
