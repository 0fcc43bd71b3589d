/*
 * Keeps the relying party's association, queued endpoint and seen nonces in a memoryDB that it
 * points to but does not own. Methods reach that data through store(), which throws once detach
 * has dropped the pointer. Association lookups purge by the current time before reading the
 * record, and check_nonce builds on find_assoc. An endpoint goes through begin_queueing,
 * queue_endpoint and get_endpoint, and its session record can outlast this object because it lives
 * in the store.
 */
#include "account/openid/openid_rp.h"

#include "account/openid/memory_db.h"
#include "account/openid/openid_crypto.h"
#include "account/openid/rp_exceptions.h"
#include "devedaz_utility/clock.h"

namespace vexid {
namespace openid {

namespace {

const char no_association[] = "Could not find association.";
constexpr std::int64_t session_lifetime = 3600;

std::int64_t now()
{
    return static_cast<std::int64_t>(zel::devedaz_utility::clock_time());
}

// Rebuilds an association from the one stored record: provider is the caller's argument, and the
// secret is decoded from base64 to raw bytes. A secret that does not decode is reported like a
// missing association, so callers have a single failure to handle.
association_ptr make_association(const std::string &provider, const memoryDB &db)
{
    auto made = std::make_shared<association>();
    made->provider = provider;
    made->handle = db.association.handle;
    made->type = db.association.type;
    if (!base64_decode(db.association.secret, made->secret))
        throw rp::failed_lookup(no_association);
    made->expiry = db.association.expiry;
    return made;
}

} // namespace

OpenIDRP::OpenIDRP(memoryDB *store, const std::string &session_key, const std::string &own_url)
    : store_(store), session_key_(session_key), own_url_(own_url)
{
}

OpenIDRP::~OpenIDRP()
{
    detach();
}

memoryDB &OpenIDRP::store()
{
    if (!store_)
        throw rp::exception("relying party used after detach");
    return *store_;
}

const memoryDB &OpenIDRP::store() const
{
    if (!store_)
        throw rp::exception("relying party used after detach");
    return *store_;
}

association_ptr OpenIDRP::store_assoc(const std::string &provider, const std::string &handle,
                                      const std::string &type, const std::string &secret,
                                      std::int64_t expires_in)
{
    memoryDB &db = store();
    const std::int64_t at = now();
    db.purge(at);
    db.association.handle = handle;
    db.association.type = type;
    db.association.secret = base64_encode(secret);
    // Kept as an absolute time: a lifetime of 600 stored at 1000 gives 1600.
    db.association.expiry = at + expires_in;
    db.association.valid = true;
    auto made = std::make_shared<association>();
    made->provider = provider;
    made->handle = handle;
    made->type = type;
    made->secret = secret;
    made->expiry = db.association.expiry;
    return made;
}

association_ptr OpenIDRP::find_assoc(const std::string &provider)
{
    memoryDB &db = store();
    db.purge(now());
    if (!db.association.valid)
        throw rp::failed_lookup(no_association);
    return make_association(provider, db);
}

association_ptr OpenIDRP::retrieve_assoc(const std::string &provider, const std::string &handle)
{
    memoryDB &db = store();
    db.purge(now());
    // A valid record under another handle counts as not found, since its secret does not belong to
    // the requested handle.
    if (!db.association.valid || db.association.handle != handle)
        throw rp::failed_lookup(no_association);
    return make_association(provider, db);
}

void OpenIDRP::invalidate_assoc(const std::string &, const std::string &handle)
{
    memoryDB &db = store();
    if (db.association.handle == handle)
        db.association.valid = false;
}

void OpenIDRP::check_nonce(const std::string &provider, const std::string &nonce)
{
    memoryDB &db = store();
    // The replay test comes first, so a nonce still on record is refused even when no association
    // is valid. If find_assoc throws below, the new nonce is not recorded.
    if (db.seen_nonces.count(nonce))
        throw rp::id_res_bad_nonce("old nonce used again - possible replay attack");
    const association_ptr current = find_assoc(provider);
    db.seen_nonces[nonce] = current->expiry;
}

void OpenIDRP::begin_queueing()
{
    queued_ = false;
    memoryDB &db = store();
    // A record written under another session key is left as it is.
    if (db.session.key == session_key_)
        db.session.valid = false;
}

void OpenIDRP::queue_endpoint(const endpoint_record &endpoint)
{
    if (queued_)
        return;
    memoryDB &db = store();
    db.session.key = session_key_;
    db.session.endpoint_uri = endpoint.uri;
    db.session.claimed_id = endpoint.claimed_id;
    db.session.local_id = endpoint.local_id;
    db.session.expiry = now() + session_lifetime;
    db.session.valid = true;
    queued_ = true;
}

const endpoint_record &OpenIDRP::get_endpoint()
{
    const memoryDB &db = store();
    if (!db.session.valid)
        throw rp::exception("No more endpoints queued");
    // Copied into a member because a reference is returned; the next call overwrites it.
    endpoint_.uri = db.session.endpoint_uri;
    endpoint_.claimed_id = db.session.claimed_id;
    endpoint_.local_id = db.session.local_id;
    return endpoint_;
}

void OpenIDRP::next_endpoint()
{
    memoryDB &db = store();
    if (db.session.key == session_key_)
        db.session.valid = false;
    queued_ = false;
}

void OpenIDRP::set_normalized_id(const std::string &id)
{
    normalized_id_ = id;
    memoryDB &db = store();
    // Only a valid session record takes the id, so an endpoint must be queued first if a later
    // object on the same store is to find it through get_normalized_id.
    if (db.session.valid)
        db.session.normalized_id = id;
}

std::string OpenIDRP::get_normalized_id()
{
    if (!normalized_id_.empty())
        return normalized_id_;
    const memoryDB &db = store();
    if (!db.session.valid)
        throw rp::exception("cannot get normalized id");
    normalized_id_ = db.session.normalized_id;
    return normalized_id_;
}

bool OpenIDRP::session_exists() const
{
    return store().session.valid;
}

// Unlike next_endpoint, this leaves queued_ alone, so once an endpoint was queued, further ones
// are ignored until begin_queueing or next_endpoint resets the flag.
void OpenIDRP::end_session()
{
    memoryDB &db = store();
    if (db.session.key == session_key_)
        db.session.valid = false;
}

void OpenIDRP::detach()
{
    if (!detached_) {
        detached_ = true;
        store_ = nullptr;
    }
}

} // namespace openid
} // namespace vexid
