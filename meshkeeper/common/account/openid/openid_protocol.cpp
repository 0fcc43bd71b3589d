// The protocol steps of the relying party: discovery into the one-endpoint queue,
// the association, the checkid request and the verification of an assertion.
#include "account/openid/assertion_check.h"
#include "account/openid/dh_session.h"
#include "account/openid/discovery.h"
#include "account/openid/memory_db.h"
#include "account/openid/openid_crypto.h"
#include "account/openid/openid_rp.h"
#include "account/openid/openid_transport.h"
#include "account/openid/rp_exceptions.h"
#include "devedaz_utility/clock.h"

#include <ctime>

namespace vexid {
namespace openid {

namespace {

const char openid2_ns[] = "http://specs.openid.net/auth/2.0";
// How long a nonce is accepted after it was made, and how far its clock may run
// ahead of ours.
constexpr std::int64_t nonce_window = 3600;
// The longest association lifetime taken from a provider.
constexpr std::int64_t max_association_lifetime = 14 * 24 * 3600;

std::int64_t now()
{
    return static_cast<std::int64_t>(zel::devedaz_utility::clock_time());
}

// An absent field and an empty one both come back as an empty string, so callers that must tell
// them apart use count instead.
std::string field(const openid_fields &fields, const char *name)
{
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

// Without a '#', find gives npos and substr then returns the whole URL.
std::string without_fragment(const std::string &url)
{
    return url.substr(0, url.find('#'));
}

// The time of a response nonce ("2005-05-15T17:11:51Z..."); false when it has none.
bool nonce_time(const std::string &nonce, std::int64_t &at)
{
    std::tm parts = {};
    // The length test comes first, so the fixed positions that follow exist. Twenty characters are
    // exactly "2005-05-15T17:11:51Z"; whatever follows the Z is not looked at here.
    if (nonce.size() < 20 || nonce[4] != '-' || nonce[7] != '-' || nonce[10] != 'T' ||
        nonce[13] != ':' || nonce[16] != ':' || nonce[19] != 'Z')
        return false;
    // These are the digit positions between the separators. Checking them beforehand keeps
    // std::stoi from throwing or from accepting signs and blanks.
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (nonce[i] < '0' || nonce[i] > '9')
            return false;
    }
    // std::tm counts years from 1900 and months from 0, so "2005-05" becomes 105 and 4.
    parts.tm_year = std::stoi(nonce.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(nonce.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(nonce.substr(8, 2));
    parts.tm_hour = std::stoi(nonce.substr(11, 2));
    parts.tm_min = std::stoi(nonce.substr(14, 2));
    parts.tm_sec = std::stoi(nonce.substr(17, 2));
    // The Z marks UTC, hence timegm; mktime would shift the result by the local time zone.
    at = static_cast<std::int64_t>(timegm(&parts));
    return true;
}

bool parse_lifetime(const std::string &text, std::int64_t &seconds)
{
    // Nine digits at most keep std::stoll from overflowing, and the digit test refuses signs,
    // blanks and fractions.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // A longer lifetime is cut, not refused: 2592000 (30 days) becomes 1209600 (14 days).
    seconds = std::min<std::int64_t>(std::stoll(text), max_association_lifetime);
    return true;
}

struct association_kind
{
    const char *assoc_type;
    const char *session_type;
};
const association_kind sha256_kind{"HMAC-SHA256", "DH-SHA256"};
const association_kind sha1_kind{"HMAC-SHA1", "DH-SHA1"};

} // namespace

// Runs discovery on the identifier and queues what it finds between begin_queueing and
// end_queueing. checkid_url, id_res and verify_OP later read the queued endpoint through
// get_endpoint, so this has to come before them.
void OpenIDRP::initiate(const std::string &identifier)
{
    begin_queueing();
    const std::vector<openid_endpoint> endpoints = discover_endpoints(identifier);
    for (const openid_endpoint &found : endpoints)
        queue_endpoint({found.uri, found.claimed_id, found.local_id});
    set_normalized_id(normalize_identifier(identifier));
    end_queueing();
}

association_ptr OpenIDRP::associate(const std::string &provider)
{
    // SHA-256 is tried first, and SHA-1 only after an "unsupported-type" answer. Each attempt
    // makes its own Diffie-Hellman key; any other refusal or a malformed reply ends the
    // association by exception.
    for (const association_kind *kind : {&sha256_kind, &sha1_kind}) {
        const std::unique_ptr<dh_session> session = dh_session::create();
        if (!session)
            throw rp::exception_openssl("cannot make a Diffie-Hellman key");
        openid_fields reply;
        openid_direct_request(reply,
                              {{"ns", openid2_ns},
                               {"mode", "associate"},
                               {"assoc_type", kind->assoc_type},
                               {"session_type", kind->session_type},
                               {"dh_consumer_public", base64_encode(session->public_key())}},
                              provider);
        if (field(reply, "mode") == "error" || reply.count("error_code")) {
            // A provider that does not take SHA-256 says so and names what it takes.
            if (kind == &sha256_kind && field(reply, "error_code") == "unsupported-type")
                continue;
            throw rp::exception("association refused: " + field(reply, "error"));
        }
        std::int64_t lifetime = 0;
        std::string server_public, enc_mac_key, secret;
        const std::string handle = field(reply, "assoc_handle");
        // The reply must repeat the very types that were asked for, so a provider cannot switch to
        // another kind. The parse and decode calls in this condition also fill lifetime,
        // server_public and enc_mac_key, which are used only once all of it has passed.
        if (field(reply, "assoc_type") != kind->assoc_type ||
            field(reply, "session_type") != kind->session_type || handle.empty() ||
            handle.size() > 255 || !parse_lifetime(field(reply, "expires_in"), lifetime) ||
            !base64_decode(field(reply, "dh_server_public"), server_public) ||
            !base64_decode(field(reply, "enc_mac_key"), enc_mac_key))
            throw rp::bad_input("malformed association reply");
        if (!session->decrypt_mac_key(kind->session_type, server_public, enc_mac_key, secret))
            throw rp::exception_openssl("cannot decrypt the association's MAC key");
        return store_assoc(provider, handle, kind->assoc_type, secret, lifetime);
    }
    throw rp::exception("association refused: no supported type");
}

// Builds the request URL for the queued endpoint, reusing a stored association for it or
// negotiating one on the spot, so this call may go to the network.
std::string OpenIDRP::checkid_url(bool immediate, const std::string &return_to,
                                  const std::string &realm)
{
    const endpoint_record queued = get_endpoint();
    openid_fields request{{"ns", openid2_ns},
                          {"mode", immediate ? "checkid_immediate" : "checkid_setup"},
                          {"claimed_id", queued.claimed_id},
                          {"identity", queued.local_id},
                          {"return_to", return_to},
                          {"realm", realm}};
    association_ptr current;
    try {
        current = find_assoc(queued.uri);
    } catch (const rp::failed_lookup &) {
        // Network and OpenSSL failures are passed on to the caller. Only the general handler below
        // lets the request go on without an association, for example after a refusal thrown by
        // associate.
        try {
            current = associate(queued.uri);
        } catch (const rp::exception_network &) {
            throw;
        } catch (const rp::exception_openssl &) {
            throw;
        } catch (const rp::exception &) {
            // The provider gives no association: the assertion is then checked
            // with it directly.
        }
    }
    // With no association the handle is left out of the request altogether.
    if (current)
        request["assoc_handle"] = current->handle;
    // The address is taken as it is: one with a query of its own gives a URL that
    // the sign-in refuses to split.
    return queued.uri + "?" + serialize_query(request);
}

// Returns normally only for an accepted assertion; each refusal is an exception. The nonce is
// checked for reuse last, after signature, age and provider, so an assertion refused earlier does
// not use it up.
void OpenIDRP::id_res(const openid_fields &response)
{
    const std::string mode = field(response, "mode");
    if (mode == "cancel")
        throw rp::id_res_cancel("the user cancelled");
    if (mode == "setup_needed")
        throw rp::id_res_setup("setup needed", field(response, "user_setup_url"));
    if (mode != "id_res")
        throw rp::bad_input("not a positive assertion: mode \"" + mode + "\"");
    if (field(response, "ns") != openid2_ns)
        throw rp::bad_input("not an OpenID 2.0 assertion");
    if (!return_to_matches(field(response, "return_to"), get_this_url()))
        throw rp::id_res_error("return_to does not match this request");
    if (!signed_list_complete(response))
        throw rp::id_res_mismatch("the assertion leaves required fields unsigned");

    // A signature under our association is checked first, without the network,
    // so that a forged assertion leads nowhere.
    const std::string provider = field(response, "op_endpoint");
    // Stays null when no association is found under the handle in the response. That choice
    // decides below between checking the signature here and asking the provider.
    association_ptr key;
    try {
        key = retrieve_assoc(provider, field(response, "assoc_handle"));
    } catch (const rp::failed_lookup &) {
    }
    if (key && !signature_valid(response, *key))
        throw rp::id_res_mismatch("signature mismatch");

    const std::string nonce = field(response, "response_nonce");
    std::int64_t made = 0;
    if (!nonce_time(nonce, made) || nonce.size() > 255)
        throw rp::bad_input("malformed response nonce");
    const std::int64_t at = now();
    // Both ends are accepted: with at = 10000, a nonce made from 6400 to 13600 passes.
    if (made < at - nonce_window || made > at + nonce_window)
        throw rp::id_res_expired_on_delivery("the assertion's nonce is out of date");

    // An assertion without a claimed identifier names no identity to discover, so it is accepted
    // only from the endpoint that was queued.
    if (response.count("claimed_id")) {
        verify_OP(provider, field(response, "claimed_id"), field(response, "identity"));
    } else if (provider != get_endpoint().uri) {
        throw rp::id_res_unauthorized("the assertion comes from another provider");
    }
    // Without our association only the provider, now known to speak for the
    // identity, can confirm the assertion.
    if (!key)
        check_authentication(provider, response);

    // Looked up after check_authentication, because that call may just have invalidated an
    // association. This lookup goes by provider alone, so it can succeed even though the
    // response's handle found no key.
    bool associated = true;
    try {
        find_assoc(provider);
    } catch (const rp::failed_lookup &) {
        associated = false;
    }
    // Without any association and with none invalidated by the provider, the
    // nonce is kept for its own window; otherwise for the association's lifetime,
    // and an invalidated association ends here with failed_lookup.
    if (!associated && !response.count("invalidate_handle") && !key)
        check_stateless_nonce(nonce);
    else
        check_nonce(provider, nonce);
}

// Sends the provider its own assertion back with only the mode changed, since its signature covers
// the other fields as they were received. Anything but the exact answer "true", including a
// missing field, is a refusal.
void OpenIDRP::check_authentication(const std::string &provider, const openid_fields &response)
{
    openid_fields request(response);
    request["mode"] = "check_authentication";
    openid_fields reply;
    openid_direct_request(reply, request, provider);
    if (field(reply, "is_valid") != "true")
        throw rp::failed_check_authentication("the provider did not confirm the assertion");
    const std::string invalidated = field(reply, "invalidate_handle");
    if (!invalidated.empty())
        invalidate_assoc(provider, invalidated);
}

void OpenIDRP::check_stateless_nonce(const std::string &nonce)
{
    memoryDB &db = store();
    const std::int64_t at = now();
    // Expired entries go first, so the lookup below meets only nonces still being remembered.
    db.purge(at);
    if (db.seen_nonces.count(nonce))
        throw rp::id_res_bad_nonce("old nonce used again - possible replay attack");
    // Twice the window covers a nonce from a fast clock. At 10000 one made at 13600 is accepted,
    // and it stays within the window until 17200, which is 10000 + 7200.
    db.seen_nonces[nonce] = at + 2 * nonce_window;
}

// Accepts the provider if one endpoint matches address, claimed identifier and local identifier
// together. The queued endpoint is compared first, which spares a network discovery; otherwise the
// claimed identifier is discovered afresh, as when the user chose the identity at the provider.
// The fragment is dropped before either comparison.
void OpenIDRP::verify_OP(const std::string &provider, const std::string &claimed_id,
                         const std::string &identity)
{
    const std::string claimed = without_fragment(claimed_id);
    if (session_exists()) {
        const endpoint_record &queued = get_endpoint();
        if (queued.uri == provider && queued.claimed_id == claimed && queued.local_id == identity)
            return;
    }
    for (const openid_endpoint &found : discover_endpoints(claimed)) {
        if (found.uri == provider && found.claimed_id == claimed && found.local_id == identity)
            return;
    }
    throw rp::id_res_unauthorized("the provider may not assert this identity");
}

} // namespace openid
} // namespace vexid
