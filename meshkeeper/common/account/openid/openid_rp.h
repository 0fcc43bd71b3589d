// The relying party of one operation of an OpenID profile: it keeps its
// association, its one queued endpoint and the nonces it has seen in the profile's
// memoryDB. Built for each operation, detached and dropped at its end.
#pragma once

#include "account/openid/openid_message.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vexid {
namespace openid {

class memoryDB;

// A shared secret with a provider.
struct association
{
    std::string provider;
    std::string handle;
    std::string type;        // "HMAC-SHA1" or "HMAC-SHA256"
    std::string secret;      // the secret bytes
    std::int64_t expiry = 0; // seconds since 1970
    bool stateless = false;

    // Seconds left at now; negative once expired.
    std::int64_t expires_in(std::int64_t now) const { return expiry - now; }
};
using association_ptr = std::shared_ptr<const association>;

struct endpoint_record
{
    std::string uri;
    std::string claimed_id;
    std::string local_id;
};

class OpenIDRP
{
public:
    // store is the profile's and outlives this RP; session_key is the profile's
    // session nonce, own_url the return URL.
    OpenIDRP(memoryDB *store, const std::string &session_key, const std::string &own_url);
    virtual ~OpenIDRP();
    OpenIDRP(const OpenIDRP &) = delete;
    OpenIDRP &operator=(const OpenIDRP &) = delete;

    // Association store. find_assoc and retrieve_assoc throw rp::failed_lookup
    // "Could not find association." when no valid association matches.
    virtual association_ptr store_assoc(const std::string &provider, const std::string &handle,
                                        const std::string &type, const std::string &secret,
                                        std::int64_t expires_in);
    virtual association_ptr find_assoc(const std::string &provider);
    virtual association_ptr retrieve_assoc(const std::string &provider, const std::string &handle);
    virtual void invalidate_assoc(const std::string &provider, const std::string &handle);
    // Throws rp::id_res_bad_nonce for a nonce seen before and rp::failed_lookup when
    // no association is valid; otherwise remembers the nonce as long as the association.
    virtual void check_nonce(const std::string &provider, const std::string &nonce);

    // The one-endpoint queue: only the first endpoint queued after begin_queueing is
    // kept, in the store's session record.
    virtual void begin_queueing();
    virtual void queue_endpoint(const endpoint_record &endpoint);
    virtual void end_queueing() {}
    // Throws rp::exception "No more endpoints queued" when the record is invalid.
    virtual const endpoint_record &get_endpoint();
    virtual void next_endpoint();
    virtual void set_normalized_id(const std::string &id);
    // Throws rp::exception "cannot get normalized id" when none is known.
    virtual std::string get_normalized_id();
    virtual std::string get_this_url() const { return own_url_; }

    // ---- the protocol ----

    // Discovers identifier and queues its first endpoint in the session record.
    // Throws rp::failed_discovery when it names none, rp::exception_network when a
    // fetch fails.
    virtual void initiate(const std::string &identifier);
    // A new association with the provider endpoint: DH-SHA256 first, DH-SHA1 when
    // the provider refuses that type. Throws rp::exception when the provider refuses
    // both or answers nonsense, rp::exception_openssl, rp::exception_network.
    virtual association_ptr associate(const std::string &provider);
    // The checkid request for the queued endpoint (immediate or setup), signed under
    // the current association or a new one, stateless when the provider gives none:
    // the endpoint's address, "?" and the request's fields as a query.
    std::string checkid_url(bool immediate, const std::string &return_to, const std::string &realm);
    // Verifies a positive assertion (fields without "openid."): return_to against
    // get_this_url, the signed list, the provider's authority for the identity, the
    // signature (by the association, else by check_authentication) and the nonce.
    // Throws the rp::id_res_* failures, rp::failed_check_authentication,
    // rp::failed_lookup when the provider invalidated our association.
    void id_res(const openid_fields &response);
    // Whether provider may assert identity for claimed_id: the queued endpoint says
    // so, or a new discovery of claimed_id does. Throws rp::id_res_unauthorized.
    virtual void verify_OP(const std::string &provider, const std::string &claimed_id,
                           const std::string &identity);

    bool session_exists() const;
    void end_session();
    // Drops the store pointer; the RP must not be used afterwards.
    void detach();

protected:
    std::string claimed_id_;
    std::string identity_;

private:
    void check_authentication(const std::string &provider, const openid_fields &response);
    // A nonce of an assertion verified without any association: remembered for the
    // nonce window, refused when seen before.
    void check_stateless_nonce(const std::string &nonce);
    memoryDB &store();
    const memoryDB &store() const;

    memoryDB *store_;
    std::string session_key_;
    std::string own_url_;
    bool detached_ = false;
    bool queued_ = false;
    std::string normalized_id_;
    endpoint_record endpoint_;
};

} // namespace openid
} // namespace vexid
