/*
 * Acts as an OpenID 2.0 provider whose answers can be scripted to go wrong. handle() serves
 * discovery documents on GET and sends posts to the login form or to direct(), which chooses by
 * openid.mode. A sign-in runs from checkidSetup(), which stores the request, through login() to
 * assertion(), which builds and signs the answer; checkidImmediate() gets there without a page,
 * using an app token from an earlier login. script() queues the variants that bend these answers.
 * m_mutex guards the state shared between requests; it is not recursive, so it must be released
 * before calling a method that takes it, such as nextVariant() or sign().
 */
#include "OpenIDEndpoint.h"
#include "Exchange.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace cloudsim {

namespace http = phonesim::http;
using phonesim::Exchange;

namespace {

constexpr std::size_t kBodyLimit = 64 * 1024;
const char kOpenID2[] = "http://specs.openid.net/auth/2.0";
const char kServerType[] = "http://specs.openid.net/auth/2.0/server";
const char kSignonType[] = "http://specs.openid.net/auth/2.0/signon";
// A claimed_id with this value leaves the choice of identity to the provider; assertion() then
// fills in the account's own.
const char kSelect[] = "http://specs.openid.net/auth/2.0/identifier_select";
const char kAx[] = "http://openid.net/srv/ax/1.0";
// Prefix of the attribute types that ask for an access token; what follows it names the service
// the token is for.
const char kTokenType[] = "http://axschema.org/token/vexid/";
const char kFormType[] = "application/x-www-form-urlencoded";
const char kKeyValueType[] = "text/plain; charset=utf-8";

// The prime of the key agreement, 256 hex digits or 1024 bits. It is fixed: associate() reads no
// modulus or generator from the request, so both sides have to use this one with generator 2.
const char kModulusHex[] = "DCF93A0B883972EC0E19989AC5A2CE310E1D37717E8D9571BB7623731866E61E"
                           "F75A2E27898B057F9891C2E27A639C3F29B60814581CD3B2CA3986D268370557"
                           "7D45C2E7E52DC81C7A171876E5CEA74B1448BFDFAF18828EFD2519F14E45E382"
                           "6634AF1949E5B535CC829A483B8A76223E5D490A257F05BDFF16F2FB22C583AB";

// The names script() accepts. The two "http:" ones act in checkidImmediate() and the others in
// assertion(); an "http:" variant that reaches assertion() through login() is used up without
// effect.
const char *const kVariants[] = {
    "error:30602",   "error:40001",    "setup_needed",   "cancel",         "replay",
    "foreign_nonce", "unknown_handle", "unsigned_token", "unsigned_extra", "forged_sig",
    "altered_field", "no_token",       "http:401",       "http:500",
};

std::string value(const Form &form, const std::string &name)
{
    const auto found = form.find(name);
    return found == form.end() ? std::string() : found->second;
}

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, which resize() cuts off
// again. For 20 bytes the buffer has 4 * 7 + 1 = 29 characters and the result 28.
std::string base64Padded(const std::string &bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                       reinterpret_cast<const unsigned char *>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off for each "=" at the end:
// 28 characters decode to 21 bytes, and a single "=" leaves 20. bytes changes only on success.
bool base64PaddedDecode(const std::string &text, std::string &bytes)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::string out(text.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                       reinterpret_cast<const unsigned char *>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0)
        return false;
    std::size_t size = static_cast<std::size_t>(length);
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --size;
    out.resize(size);
    bytes.swap(out);
    return true;
}

// Any type other than "HMAC-SHA1" is computed with SHA-256.
std::string hmac(const std::string &type, const std::string &key, const std::string &data)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(type == "HMAC-SHA1" ? EVP_sha1() : EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, &length);
    return std::string(reinterpret_cast<const char *>(mac), length);
}

// BN_clear_free wipes a number before releasing it, which matters for the private exponent and the
// shared secret.
struct BnFree
{
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The big-endian two's complement form in which OpenID sends integers. A set top bit would read as
// a negative number, so a zero byte goes in front: 0x80 becomes 00 80, while 0x7F stays one byte.
// Zero has no bytes of its own and becomes a single zero byte.
std::string btwoc(const BIGNUM *number)
{
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char *>(&bytes[0]));
    if (bytes.empty() || (static_cast<unsigned char>(bytes[0]) & 0x80))
        bytes.insert(bytes.begin(), '\0');
    return bytes;
}

// The provider's half of a DH session: its public key, and the MAC key encrypted
// under the shared secret. False for a consumer key outside 2..p-2.
bool dhExchange(const std::string &consumerPublic, bool sha256, const std::string &macKey,
                std::string &serverPublic, std::string &encMacKey)
{
    BIGNUM *raw = nullptr;
    if (!BN_hex2bn(&raw, kModulusHex))
        return false;
    // BN_hex2bn allocated the number, and p owns it from here on.
    const Bn p(raw);
    const Bn g(BN_new()), x(BN_new()), y(BN_new()), shared(BN_new()), limit(BN_dup(p.get()));
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bn consumer(BN_bin2bn(reinterpret_cast<const unsigned char *>(consumerPublic.data()),
                                static_cast<int>(consumerPublic.size()), nullptr));
    // The order matters: allocations are checked before use, and limit is p-1 for the range test,
    // then p-2 for the draw. With p = 23 a consumer key may be 2..21, BN_rand_range gives 0..20,
    // and adding one makes x 1..21. A consumer key of 1 or p-1 would give a shared secret of 1 or
    // p-1 whatever x is.
    if (!g || !x || !y || !shared || !limit || !ctx || !consumer || !BN_set_word(g.get(), 2) ||
        !BN_sub_word(limit.get(), 1) || BN_cmp(consumer.get(), BN_value_one()) <= 0 ||
        BN_cmp(consumer.get(), limit.get()) >= 0 || !BN_sub_word(limit.get(), 1) ||
        !BN_rand_range(x.get(), limit.get()) || !BN_add_word(x.get(), 1) ||
        !BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(shared.get(), consumer.get(), x.get(), p.get(), ctx.get()))
        return false;
    // The hash covers the btwoc form, leading zero byte included; without that byte the consumer
    // would derive a different mask whenever the top bit is set.
    const std::string secret = btwoc(shared.get());
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(secret.data(), secret.size(), hash, &length, sha256 ? EVP_sha256() : EVP_sha1(),
               nullptr);
    // The hash serves as an XOR mask, so it has to be exactly as long as the MAC key: 32 bytes for
    // SHA-256, 20 for SHA-1.
    if (length != macKey.size())
        return false;
    encMacKey = macKey;
    for (std::size_t i = 0; i < encMacKey.size(); ++i)
        encMacKey[i] = static_cast<char>(encMacKey[i] ^ hash[i]);
    serverPublic = btwoc(y.get());
    return true;
}

// Writes one "key:value" line for each field, in the order given. Nothing is escaped, so a value
// must not contain a newline.
std::string keyValues(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string body;
    for (const auto &field : fields)
        body += field.first + ":" + field.second + "\n";
    return body;
}

// Leaves out the leading "?" so that the result serves both as a form body and, through
// withQuery(), as part of a URL.
std::string query(const Form &fields)
{
    std::string text;
    for (const auto &field : fields)
        text += (text.empty() ? "" : "&") + Exchange::percentEncode(field.first) + "=" +
                Exchange::percentEncode(field.second);
    return text;
}

std::string withQuery(const std::string &url, const std::string &query)
{
    return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// UTC to the second, 20 characters long. assertion() puts it at the front of the nonce, where
// OpenID 2.0 expects the time.
std::string utcNow()
{
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::tm parts;
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// type tells the client what the URI is for: a server that picks the identity, or the sign-on for
// one identifier.
std::string xrds(const char *type, const std::string &uri)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<xrds:XRDS xmlns:xrds=\"xri://$xrds\" xmlns=\"xri://$xrd*($v*2.0)\">\n"
                       "<XRD><Service priority=\"0\"><Type>") +
           type + "</Type><URI>" + uri + "</URI></Service></XRD>\n</xrds:XRDS>\n";
}

} // namespace

OpenIDEndpoint::OpenIDEndpoint(AccountStore &accounts, Settings settings)
    : m_accounts(accounts), m_settings(std::move(settings))
{
}

// Checks the whole form before it takes the lock and changes anything, so one bad value leaves the
// provider as it was. Switches missing from the form keep their setting; those present are turned
// on by "1" and off by anything else.
bool OpenIDEndpoint::script(const Form &form, std::string &error)
{
    std::vector<std::string> added;
    const std::string next = value(form, "next");
    for (std::size_t start = 0; start < next.size();) {
        // Without a further comma npos is clamped to the size, which ends the last piece there and
        // moves start past the loop's bound. "cancel,replay" gives the pieces 0..6 and 7..13. An
        // empty piece before a comma is no known variant and is refused.
        const std::size_t end = std::min(next.find(',', start), next.size());
        const std::string variant = next.substr(start, end - start);
        bool known = false;
        for (const char *name : kVariants)
            known = known || variant == name;
        if (!known) {
            error = "unknown variant \"" + variant + "\"";
            return false;
        }
        added.push_back(variant);
        start = end + 1;
    }
    // -1 means that the form has no session_lifetime. 0 is a legal value and makes every later
    // login count as expired, since login() compares with >=.
    int lifetime = -1;
    if (form.count("session_lifetime")) {
        const std::string text = value(form, "session_lifetime");
        char *end = nullptr;
        const long seconds = std::strtol(text.c_str(), &end, 10);
        // *end catches trailing text such as "10s". A number too large for long is clamped by
        // strtol and then fails the range test, which allows at most one day.
        if (text.empty() || *end != '\0' || seconds < 0 || seconds > 86400) {
            error = "bad session_lifetime \"" + text + "\"";
            return false;
        }
        lifetime = int(seconds);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (lifetime >= 0)
        m_sessionLifetime = std::chrono::seconds(lifetime);
    if (form.count("refuse_sha256"))
        m_refuseSha256 = value(form, "refuse_sha256") == "1";
    if (form.count("stateless"))
        m_stateless = value(form, "stateless") == "1";
    if (form.count("confirm_again"))
        m_confirmAgain = value(form, "confirm_again") == "1";
    // Clearing comes before appending, so one form can drop the old queue and fill a new one.
    if (value(form, "clear") == "1")
        m_variants.clear();
    m_variants.insert(m_variants.end(), added.begin(), added.end());
    return true;
}

// Takes the front variant off the queue; an empty string means a normal answer.
std::string OpenIDEndpoint::nextVariant()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_variants.empty())
        return {};
    const std::string variant = m_variants.front();
    m_variants.pop_front();
    return variant;
}

void OpenIDEndpoint::handle(Exchange &exchange)
{
    // The provider's URLs are built from the Host header, so they lead back to the name under
    // which the client reached it.
    const std::string base = "https://" + exchange.header("Host");
    if (exchange.method() == "GET") {
        discovery(exchange, base);
        return;
    }
    std::string body;
    Form form;
    if (!exchange.readBody(body, kBodyLimit) || !parseForm(body, form)) {
        exchange.respond(http::status::bad_request, "malformed form\n", "text/plain");
        return;
    }
    exchange.setNote("mode", value(form, "openid.mode"));
    if (exchange.path() == "/openid/login")
        login(exchange, base, form);
    else if (exchange.path() == "/openid/op")
        direct(exchange, base, form);
    else
        exchange.respond(http::status::not_found, "not found\n", "text/plain");
}

// "/openid" advertises a provider that picks the identity, "/openid/id" the sign-on for one
// identifier, and "/openid/page" names the endpoint and local id through HTML link elements. The
// last two need an id in the query, or the answer is 404; its value is not compared with the
// accounts.
void OpenIDEndpoint::discovery(Exchange &exchange, const std::string &base)
{
    const std::string path = exchange.path();
    const auto id = exchange.query().find("id");
    if (path == "/openid") {
        exchange.respond(http::status::ok, xrds(kServerType, base + "/openid/op"),
                         "application/xrds+xml");
    } else if (path == "/openid/id" && id != exchange.query().end()) {
        exchange.respond(http::status::ok, xrds(kSignonType, base + "/openid/op"),
                         "application/xrds+xml");
    } else if (path == "/openid/page" && id != exchange.query().end()) {
        exchange.respond(http::status::ok,
                         "<!DOCTYPE html>\n<html><head><link rel=\"openid2.provider\" href=\"" +
                             base + "/openid/op\"><link rel=\"openid2.local_id\" href=\"" + base +
                             "/openid/id?id=" + Exchange::percentEncode(id->second) +
                             "\"></head><body></body></html>\n",
                         "text/html; charset=utf-8");
    } else {
        exchange.respond(http::status::not_found, "not found\n", "text/plain");
    }
}

void OpenIDEndpoint::direct(Exchange &exchange, const std::string &base, const Form &form)
{
    const std::string mode = value(form, "openid.mode");
    if (mode == "associate")
        associate(exchange, form);
    else if (mode == "check_authentication")
        checkAuthentication(exchange, form);
    else if (mode == "checkid_immediate")
        checkidImmediate(exchange, base, form);
    else if (mode == "checkid_setup")
        checkidSetup(exchange, form);
    else
        exchange.respond(http::status::bad_request,
                         keyValues({{"ns", kOpenID2}, {"mode", "error"}, {"error", "bad mode"}}),
                         kKeyValueType);
}

void OpenIDEndpoint::associate(Exchange &exchange, const Form &form)
{
    const std::string session = value(form, "openid.session_type");
    const std::string type = value(form, "openid.assoc_type");
    // Copied under the lock and used without it, so the key exchange below does not hold up other
    // requests.
    bool refuseSha256, stateless;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        refuseSha256 = m_refuseSha256;
        stateless = m_stateless;
    }
    // Session and association have to use the same hash. Mixed pairs and sessions without
    // Diffie-Hellman match neither line and are refused.
    const bool sha256 = session == "DH-SHA256" && type == "HMAC-SHA256";
    const bool sha1 = session == "DH-SHA1" && type == "HMAC-SHA1";
    if (stateless || (!sha256 && !sha1) || (sha256 && refuseSha256)) {
        std::vector<std::pair<std::string, std::string>> reply = {
            {"ns", kOpenID2},
            {"error", stateless ? "associations are not offered" : "unsupported type"},
            {"error_code", "unsupported-type"}};
        // A refused type comes with the pair the client may try instead. In stateless mode there
        // is none to suggest, and the client has to rely on check_authentication.
        if (!stateless) {
            reply.push_back({"session_type", "DH-SHA1"});
            reply.push_back({"assoc_type", "HMAC-SHA1"});
        }
        exchange.setNote("result", "refused");
        exchange.respond(http::status::bad_request, keyValues(reply), kKeyValueType);
        return;
    }
    std::string consumer, serverPublic, encMacKey;
    // As long as the output of the session's hash, because dhExchange() masks the key with that
    // hash and fails on any other length.
    const std::string macKey = randomBytes(sha256 ? 32 : 20);
    if (!base64PaddedDecode(value(form, "openid.dh_consumer_public"), consumer) ||
        !dhExchange(consumer, sha256, macKey, serverPublic, encMacKey)) {
        exchange.respond(http::status::bad_request,
                         keyValues({{"ns", kOpenID2}, {"error", "bad dh_consumer_public"}}),
                         kKeyValueType);
        return;
    }
    const std::string handle = "{" + type + "}{" + randomText(16) + "}";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The last value marks the key as shared with the client: assertion() may sign with it,
        // but checkAuthentication() will not vouch for it. Two hours are the 7200 seconds
        // announced in the reply, and the steady clock keeps changes of the system time from
        // moving the expiry.
        m_associations[handle] = {type, macKey,
                                  std::chrono::steady_clock::now() + std::chrono::hours(2), true};
    }
    exchange.setNote("result", type);
    exchange.respond(http::status::ok,
                     keyValues({{"ns", kOpenID2},
                                {"assoc_handle", handle},
                                {"session_type", session},
                                {"assoc_type", type},
                                {"expires_in", "7200"},
                                {"dh_server_public", base64Padded(serverPublic)},
                                {"enc_mac_key", base64Padded(encMacKey)}}),
                     kKeyValueType);
}

// Signs the openid.* fields present at this moment, except mode and ns, so whatever is added later
// goes out unsigned. The name list and the text come from one loop and share one order, from which
// the text can be rebuilt: openid.return_to with value u adds "return_to" to the list and the line
// "return_to:u" to the text.
std::string OpenIDEndpoint::sign(Form &fields, const std::string &handle)
{
    std::string names, text;
    for (const auto &field : fields) {
        if (field.first.compare(0, 7, "openid.") != 0 || field.first == "openid.mode" ||
            field.first == "openid.ns")
            continue;
        const std::string name = field.first.substr(7);
        names += (names.empty() ? "" : ",") + name;
        text += name + ":" + field.second + "\n";
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The handle has to be stored already, since operator[] would otherwise create an empty
    // association and sign with that. assertion() finds or adds it before the call.
    const Association &key = m_associations[handle];
    fields["openid.signed"] = names;
    fields["openid.sig"] = base64Padded(hmac(key.type, key.secret, text));
    return names;
}

// Builds a signed id_res answer, or the bare error or refusal a variant asks for. The order is
// essential: identity, nonce and attributes come first, then the handle, then the signature over
// all of them. The variants that tamper with the finished answer act after sign().
Form OpenIDEndpoint::assertion(const std::string &base, const Form &request,
                               const std::string &login, const std::string &appToken)
{
    // Taken before anything else, so each call uses up one queued variant, even if it finds
    // nothing to act on.
    const std::string variant = nextVariant();
    const std::string returnTo = value(request, "openid.return_to");
    if (variant == "error:30602")
        return {{"openid.ns", kOpenID2},
                {"openid.mode", "error"},
                {"openid.error", "account locked"},
                {"openid.error_code", "30602"}};
    if (variant == "error:40001")
        return {{"openid.ns", kOpenID2},
                {"openid.mode", "error"},
                {"openid.error", "session timed out"},
                {"error_code", "40001"}};
    if (variant == "setup_needed")
        return {{"openid.ns", kOpenID2}, {"openid.mode", "setup_needed"}};
    if (variant == "cancel")
        return {{"openid.ns", kOpenID2}, {"openid.mode", "cancel"}};

    const auto account = m_accounts.account(login);
    if (!account)
        return {{"openid.ns", kOpenID2}, {"openid.mode", "setup_needed"}};
    Form fields{{"openid.ns", kOpenID2},
                {"openid.mode", "id_res"},
                {"openid.op_endpoint", base + "/openid/op"},
                {"openid.return_to", returnTo}};
    std::string claimed = value(request, "openid.claimed_id");
    std::string identity = value(request, "openid.identity");
    // With no identifier named by the request, both ids become the account's own URL; otherwise
    // the request's values are echoed.
    if (claimed == kSelect || claimed.empty())
        claimed = identity = base + "/openid/id?id=" + Exchange::percentEncode(account->ecoid);
    fields["openid.claimed_id"] = claimed;
    fields["openid.identity"] = identity;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The counter keeps nonces made within the same second apart.
        const std::string nonce = utcNow() + std::to_string(++m_counter) + randomText(6);
        // A replay needs an earlier nonce and falls back to the new one when there is none. The
        // value sent is remembered, so several replays in a row repeat the same nonce.
        fields["openid.response_nonce"] =
            variant == "replay" && !m_lastNonce.empty() ? m_lastNonce : nonce;
        m_lastNonce = fields["openid.response_nonce"];
    }
    if (variant == "foreign_nonce") {
        // Everything from the mark on is replaced: "?a=1&session.nonce=5&b=2" ends up as
        // "?a=1&session.nonce=other". A return_to without the mark stays as it is.
        const std::size_t mark = returnTo.find("session.nonce=");
        fields["openid.return_to"] =
            mark == std::string::npos ? returnTo : returnTo.substr(0, mark) + "session.nonce=other";
    }

    // The attribute exchange, under the alias the request used.
    std::string alias;
    // The client picks the alias: a field "openid.ns.ax" holding the attribute exchange type makes
    // it "ax". If several fields match, the last one visited wins.
    for (const auto &field : request)
        if (field.first.compare(0, 10, "openid.ns.") == 0 && field.second == kAx)
            alias = field.first.substr(10);
    if (!alias.empty()) {
        const std::string prefix = "openid." + alias + ".";
        fields["openid.ns." + alias] = kAx;
        fields[prefix + "mode"] = "fetch_response";
        for (const auto &field : request) {
            // The 5 is the length of "type.". For the alias "ax" the prefix "openid.ax." has 10
            // characters, so "openid.ax.type.email" gives the name "email" from position 15.
            if (field.first.compare(0, prefix.size() + 5, prefix + "type.") != 0)
                continue;
            const std::string name = field.first.substr(prefix.size() + 5);
            const std::string &type = field.second;
            std::string answer;
            bool known = true;
            if (type == "http://axschema.org/contact/email")
                answer = account->email;
            else if (type == "http://axschema.org/namePerson/first")
                answer = account->firstname;
            else if (type == "http://axschema.org/namePerson/last")
                answer = account->lastname;
            else if (type.compare(0, sizeof(kTokenType) - 1, kTokenType) == 0 &&
                     type.find('/', sizeof(kTokenType) - 1) != std::string::npos) {
                // The rest is split at its last slash, which the condition above has made sure of:
                // "sts/web" becomes "urn:vexid:sts:web".
                const std::string rest = type.substr(sizeof(kTokenType) - 1);
                const std::size_t slash = rest.rfind('/');
                const std::string appliesTo =
                    "urn:vexid:" + rest.substr(0, slash) + ":" + rest.substr(slash + 1);
                // The registration service takes the seconds as the token's password.
                const std::string seconds = std::to_string(m_settings.accessLifetime.count());
                const std::string token = m_accounts.issueAccessTokenWithSecret(
                    login, appliesTo, m_settings.accessLifetime, seconds);
                answer = "rpt=" + token + "&ts=" + seconds;
                // The token has been issued by now; the variant only keeps it out of the answer.
                if (variant == "no_token" && name == "vexidtoken_korvwkm")
                    known = false;
            } else {
                known = false;
            }
            // An attribute of unknown type is left out altogether, so the client finds neither its
            // type nor a value.
            if (known) {
                fields[prefix + "type." + name] = type;
                fields[prefix + "value." + name] = answer;
            }
        }
    }
    fields["openid.vexidapptoken"] = appToken;

    // The association to sign with: the relying party's, else one of our own that
    // only check_authentication can confirm.
    std::string handle = value(request, "openid.assoc_handle");
    bool known;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_associations.find(handle);
        // A private handle that a client quotes counts as unknown, just like an expired one.
        known = found != m_associations.end() && found->second.shared &&
                found->second.expiry > std::chrono::steady_clock::now();
        // Once erased, the handle is also confirmed as invalid by checkAuthentication(), which
        // does so only for handles it no longer has.
        if (variant == "unknown_handle" && found != m_associations.end())
            m_associations.erase(found);
        // invalidate_handle tells the client which of its handles was passed over; a request that
        // named none gets no such field.
        if (!known || variant == "unknown_handle") {
            if (!handle.empty())
                fields["openid.invalidate_handle"] = handle;
            handle = "{private}{" + randomText(16) + "}";
            m_associations[handle] = {"HMAC-SHA256", randomBytes(32),
                                      std::chrono::steady_clock::now() + std::chrono::hours(1),
                                      false};
        }
    }
    // Set before sign(), so that the handle is covered by the signature.
    fields["openid.assoc_handle"] = handle;
    Form unsignedToken;
    // The token values are held back while sign() runs and put in again afterwards. They reach the
    // client but are missing from openid.signed.
    if (variant == "unsigned_token") {
        for (auto field = fields.begin(); field != fields.end();) {
            if (field->first.find(".value.vexidtoken_") != std::string::npos) {
                unsignedToken.insert(*field);
                field = fields.erase(field);
            } else {
                ++field;
            }
        }
    }
    sign(fields, handle);
    fields.insert(unsignedToken.begin(), unsignedToken.end());
    if (variant == "unsigned_extra")
        fields["openid.ext1.value.extra"] = "added on the way";
    // 32 bytes are the length of an HMAC-SHA256 value, so for such a handle only comparing the
    // contents shows the forgery.
    if (variant == "forged_sig")
        fields["openid.sig"] = base64Padded(std::string(32, 'x'));
    // Replaces a signed value if the request asked for an attribute named "email"; otherwise it
    // adds an unsigned field.
    if (variant == "altered_field" && !alias.empty())
        fields["openid." + alias + ".value.email"] = "mallory@example.com";
    return fields;
}

// Rebuilds the signed text from the names in openid.signed and the values the client sent back,
// then compares signatures. Only private handles qualify, so one agreed through associate() is
// answered with is_valid false. Unless m_confirmAgain is set, a nonce is confirmed once.
void OpenIDEndpoint::checkAuthentication(Exchange &exchange, const Form &form)
{
    const std::string handle = value(form, "openid.assoc_handle");
    const std::string nonce = value(form, "openid.response_nonce");
    bool valid = false;
    std::string invalidate;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_associations.find(handle);
        if (found != m_associations.end() && !found->second.shared &&
            (m_confirmAgain || !m_checkedNonces.count(nonce))) {
            std::string text;
            std::size_t start = 0;
            const std::string names = value(form, "openid.signed");
            // The clamp to the size ends the loop: for "a,b" the pieces are 0..1 and 2..3, and
            // start becomes 4. The order of the list has to be kept, as the signature depends on
            // it.
            while (start <= names.size()) {
                const std::size_t end = std::min(names.find(',', start), names.size());
                const std::string name = names.substr(start, end - start);
                text += name + ":" + value(form, "openid." + name) + "\n";
                start = end + 1;
            }
            std::string sig;
            valid = base64PaddedDecode(value(form, "openid.sig"), sig) &&
                    sameSecret(sig, hmac(found->second.type, found->second.secret, text));
            // Only a valid answer uses up its nonce, so a failed check does not block a correct
            // one that follows.
            if (valid)
                m_checkedNonces.insert(nonce);
        }
        // A handle still held here is not confirmed, which keeps the client from dropping a
        // working association because of an altered answer.
        const std::string asked = value(form, "openid.invalidate_handle");
        if (!asked.empty() && !m_associations.count(asked))
            invalidate = asked;
    }
    std::vector<std::pair<std::string, std::string>> reply = {
        {"ns", kOpenID2}, {"is_valid", valid ? "true" : "false"}};
    if (!invalidate.empty())
        reply.push_back({"invalidate_handle", invalidate});
    exchange.setNote("result", valid ? "valid" : "invalid");
    exchange.respond(http::status::ok, keyValues(reply), kKeyValueType);
}

// Signs in without a page: an app token handed out by login() stands for the user, and the
// assertion comes back as a form in a 200 reply, not as a redirect.
void OpenIDEndpoint::checkidImmediate(Exchange &exchange, const std::string &base, const Form &form)
{
    const std::string appToken = value(form, "openid.vexidapptoken");
    std::string login;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_appTokens.find(appToken);
        if (found != m_appTokens.end())
            login = found->second;
    }
    // Comes before any variant is looked at, so a request with wrong credentials does not use one
    // up.
    if (exchange.header("Authorization") != m_settings.appCredentials) {
        exchange.setNote("result", "bad credentials");
        exchange.respond(http::status::unauthorized, "unauthorized\n", "text/plain");
        return;
    }
    // Only looks at the front of the queue, because any other variant has to stay there for
    // assertion(). The lambda releases the lock on return, which nextVariant() needs in order to
    // take it again.
    const std::string variant = [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_variants.empty() ? std::string() : m_variants.front();
    }();
    if (variant == "http:401" || variant == "http:500") {
        nextVariant();
        exchange.setNote("result", variant);
        exchange.respond(static_cast<http::status>(variant == "http:401" ? 401 : 500), "refused\n",
                         "text/plain");
        return;
    }
    // An unknown or missing app token ends here, before assertion(), and leaves the queue as it
    // is.
    if (login.empty()) {
        exchange.setNote("result", "setup_needed");
        exchange.respond(http::status::ok,
                         query({{"openid.ns", kOpenID2}, {"openid.mode", "setup_needed"}}),
                         kFormType);
        return;
    }
    exchange.setNote("result", "asserted");
    exchange.respond(http::status::ok, query(assertion(base, form, login, appToken)), kFormType,
                     {{"Cache-Control", "no-store"}});
}

// Keeps the whole request under a random session id, as login() needs it to build the assertion.
// The page returns the id in its hidden field, and the time stored here is what the session
// lifetime is measured from.
void OpenIDEndpoint::checkidSetup(Exchange &exchange, const Form &form)
{
    const std::string session = randomText(24);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending[session] = {form, std::chrono::steady_clock::now()};
    }
    exchange.respond(
        http::status::ok,
        "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>\n"
        "<form method=\"post\" action=\"/openid/login\">\n"
        "<input type=\"hidden\" name=\"session\" value=\"" +
            session +
            "\">\n"
            "<input type=\"text\" name=\"login\">\n"
            "<input type=\"password\" name=\"password\">\n"
            "<button type=\"submit\" name=\"action\" value=\"login\">Sign in</button>\n"
            "<button type=\"submit\" name=\"action\" value=\"cancel\">Cancel</button>\n"
            "</form>\n</body></html>\n",
        "text/html; charset=utf-8", {{"Cache-Control", "no-store"}});
}

// Completes a sign-in begun by checkidSetup(). Cancelling is handled first and needs no password;
// expiry and a locked account are reported only once the password has matched.
void OpenIDEndpoint::login(Exchange &exchange, const std::string &base, const Form &form)
{
    Form request;
    bool expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_pending.find(value(form, "session"));
        if (found == m_pending.end()) {
            exchange.respond(http::status::bad_request, "unknown sign-in session\n", "text/plain");
            return;
        }
        // Copied out first, because erase() destroys the entry. The session ends whatever the
        // outcome, so after a wrong password the sign-in has to be started anew.
        request = found->second.request;
        expired = std::chrono::steady_clock::now() - found->second.started >= m_sessionLifetime;
        m_pending.erase(found);
    }
    const std::string returnTo = value(request, "openid.return_to");
    if (value(form, "action") == "cancel") {
        exchange.respond(http::status::found, "", "text/plain",
                         {{"Location", withQuery(returnTo, query({{"openid.ns", kOpenID2},
                                                                  {"openid.mode", "cancel"}}))}});
        return;
    }
    const std::string login = value(form, "login");
    if (!m_accounts.checkPassword(login, value(form, "password"))) {
        exchange.setNote("result", "wrong password");
        exchange.respond(http::status::forbidden, "wrong password\n", "text/plain");
        return;
    }
    // Reports a failure to the relying party through its return_to, whereas a wrong password is
    // shown only to the browser.
    const auto refuse = [&](const char *note, const char *code, const char *text) {
        exchange.setNote("result", note);
        exchange.respond(http::status::found, "", "text/plain",
                         {{"Location", withQuery(returnTo, query({{"openid.ns", kOpenID2},
                                                                  {"openid.mode", "error"},
                                                                  {"openid.error", text},
                                                                  {"openid.error_code", code}}))}});
    };
    if (expired) {
        refuse("session timed out", "40001", "session timed out");
        return;
    }
    if (const auto account = m_accounts.account(login); account && account->locked) {
        refuse("locked", "30602", "account locked");
        return;
    }
    // Stored before the redirect goes out, so that a checkid_immediate sent right afterwards
    // already finds the token.
    const std::string appToken = randomText(40);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_appTokens[appToken] = login;
    }
    exchange.setNote("result", "signed in");
    exchange.respond(
        http::status::found, "", "text/plain",
        {{"Location", withQuery(returnTo, query(assertion(base, request, login, appToken)))}});
}

void OpenIDControlEndpoint::handle(Exchange &exchange)
{
    std::string body, error;
    Form form;
    // error is filled only by script(), so an unreadable body or malformed form is answered with
    // an empty line as the reason.
    if (!exchange.readBody(body, kBodyLimit) || !parseForm(body, form) ||
        !m_provider.script(form, error)) {
        exchange.respond(http::status::bad_request, error + "\n", "text/plain");
        return;
    }
    exchange.respond(http::status::no_content, "", "text/plain");
}

} // namespace cloudsim
