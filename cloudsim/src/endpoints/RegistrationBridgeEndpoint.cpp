/*
 * Serves a per-account store of XML resources over HTTP behind digest sign-in, with extra rules
 * for device paths, and a JSON control route that scripts it. A request passes the body and header
 * checks, then authenticate, which yields the account's login; handleDevice gets the first chance
 * to answer, and what it declines is treated as a plain GET, PUT, POST or DELETE on the path below
 * the prefix. A client first has to be refused with a 401, because a digest is accepted only over
 * a nonce issued here. Issued nonces are shared between requests under m_mutex, while resources,
 * devices and tokens live in the AccountStore.
 */
#include "RegistrationBridgeEndpoint.h"

#include "Crypto.h"
#include "Exchange.h"

#include "JsonTree.h"

#include <cctype>
#include <vector>

namespace cloudsim {

namespace http = phonesim::http;
using phonesim::Exchange;

namespace {

constexpr std::size_t kBodyLimit = 1024 * 1024;
// Oldest nonces are dropped beyond this count; a client still using a dropped one is challenged
// again and has to sign with the new nonce.
constexpr std::size_t kNoncesKept = 4096;

// The decoded segments of the target's path below the prefix.
std::vector<std::string> pathSegments(const Exchange &exchange, const std::string &prefix)
{
    // Works on the raw target, so the query has to be cut off here before splitting.
    std::string target(exchange.head().target());
    target = target.substr(0, target.find('?'));
    std::vector<std::string> segments;
    // An empty list matches none of the device routes, so a target outside the prefix falls
    // through handleDevice.
    if (target.compare(0, prefix.size(), prefix) != 0)
        return segments;
    std::size_t at = prefix.size();
    // Splitting comes before decoding, so an encoded slash stays inside its segment: below the
    // prefix, "/device/A%2FB" gives "device" and "A/B", not three segments. A trailing slash adds
    // an empty last segment, which changes the count the routes compare.
    while (at < target.size() && target[at] == '/') {
        const auto end = target.find('/', at + 1);
        segments.push_back(Exchange::percentDecode(
            target.substr(at + 1, end == std::string::npos ? end : end - at - 1)));
        at = end == std::string::npos ? target.size() : end;
    }
    return segments;
}

// The listing filters of the query ("timeout", "serviceClass", "serviceType");
// false when one is not a number.
bool entryFilter(const Exchange &exchange, EntryFilter &filter)
{
    // Reads one optional number. An absent parameter counts as success and leaves the filter's
    // default untouched; out is generic so that the same code fills each field.
    const auto number = [&](const char *name, auto &out) {
        const auto found = exchange.query().find(name);
        if (found == exchange.query().end())
            return true;
        const std::string &text = found->second;
        // Nine digits at most keeps std::stoi from throwing: 999999999 fits a 32-bit int, while
        // ten digits might not. Signs, spaces and an empty value are refused as well.
        if (text.empty() || text.size() > 9 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::stoi(text);
        return true;
    };
    return number("timeout", filter.timeout) && number("serviceClass", filter.recordClass) &&
           number("serviceType", filter.recordType);
}

// A missing listing becomes 204 with no body; a listing that is present but empty text would still
// be a 200.
void answerListing(Exchange &exchange, const std::optional<std::string> &listing)
{
    if (listing)
        exchange.respond(http::status::ok, *listing, "application/xml");
    else
        exchange.respond(http::status::no_content, "", "");
}

} // namespace

// Splits a Digest header into its parameters, with quotes removed: Digest username="a",
// nc=00000001 gives username -> a and nc -> 00000001. Another scheme, a parameter without "=" or
// an unclosed quote gives an empty map, which then fails the comparisons in authenticate. Names
// keep their case, and a repeated name keeps its last value.
std::map<std::string, std::string> parseDigest(const std::string &authorization)
{
    std::map<std::string, std::string> parameters;
    std::size_t at = authorization.find_first_not_of(' ');
    // Six letters of scheme plus one space have to be there before they can be indexed below.
    if (at == std::string::npos || authorization.size() < at + 7)
        return parameters;
    std::string scheme = authorization.substr(at, 6);
    for (char &c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "digest" || authorization[at + 6] != ' ')
        return parameters;
    at += 7;
    while (at < authorization.size()) {
        at = authorization.find_first_not_of(" ,", at);
        if (at == std::string::npos)
            break;
        const auto equals = authorization.find('=', at);
        if (equals == std::string::npos)
            return {};
        const std::string name = authorization.substr(at, equals - at);
        std::string value;
        at = equals + 1;
        if (at < authorization.size() && authorization[at] == '"') {
            const auto close = authorization.find('"', at + 1);
            if (close == std::string::npos)
                return {};
            value = authorization.substr(at + 1, close - at - 1);
            at = close + 1;
        } else {
            const auto end = authorization.find(',', at);
            value = authorization.substr(at, end == std::string::npos ? end : end - at);
            // Without a further comma this is npos, which is larger than any size and so ends the
            // loop.
            at = end;
        }
        parameters[name] = value;
    }
    return parameters;
}

// Computes the MD5 digest for qop "auth": HA1 covers user, realm and password, HA2 the method and
// uri, and the result joins both with the nonce values. A missing parameter counts as empty text.
// The uri is the one the client sent, so the caller has to compare it with the real target itself.
std::string digestResponse(const std::map<std::string, std::string> &parameters,
                           const std::string &method, const std::string &password)
{
    const auto get = [&](const char *name) {
        const auto found = parameters.find(name);
        return found == parameters.end() ? std::string() : found->second;
    };
    const std::string ha1 = md5Hex(get("username") + ":" + get("realm") + ":" + password);
    const std::string ha2 = md5Hex(method + ":" + get("uri"));
    return md5Hex(ha1 + ":" + get("nonce") + ":" + get("nc") + ":" + get("cnonce") + ":" +
                  get("qop") + ":" + ha2);
}

RegistrationBridgeEndpoint::RegistrationBridgeEndpoint(AccountStore &accounts, std::string prefix)
    : m_accounts(accounts), m_prefix(std::move(prefix))
{
}

// Takes m_mutex itself, so it must not be called with that lock held. A lookup leaves the nonce in
// place, so one nonce serves many requests until newer ones push it out.
bool RegistrationBridgeEndpoint::knownNonce(const std::string &nonce) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nonces.count(nonce) != 0;
}

// Issues a fresh nonce and answers 401 with it. With stale set, the client learns that its
// credentials were right and that it need only repeat the request with the new nonce.
void RegistrationBridgeEndpoint::challenge(Exchange &exchange, bool stale)
{
    const std::string nonce = randomText(32);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The set answers lookups and the queue remembers age; both change under one lock so they
        // hold the same nonces. The 4097th nonce evicts the first.
        m_nonces.insert(nonce);
        m_nonceOrder.push_back(nonce);
        if (m_nonceOrder.size() > kNoncesKept) {
            m_nonces.erase(m_nonceOrder.front());
            m_nonceOrder.pop_front();
        }
    }
    exchange.respond(http::status::unauthorized, "authentication required\n", "text/plain",
                     {{"WWW-Authenticate", std::string("Digest realm=\"") + realm +
                                               "\", qop=\"auth\", algorithm=MD5, nonce=\"" + nonce +
                                               "\"" + (stale ? ", stale=true" : "")}});
}

// Returns the login, or empty text once a 401 has been sent, in which case the caller must not
// answer again.
std::string RegistrationBridgeEndpoint::authenticate(Exchange &exchange)
{
    const std::string authorization = exchange.header("Authorization");
    if (authorization.empty()) {
        exchange.setNote("authorization", "none");
        challenge(exchange);
        return {};
    }
    // The token is looked up before the digest is checked because its secret serves as the digest
    // password. A token issued for a different use is refused like an unknown one.
    const auto token = m_accounts.accessToken(exchange.header("X-VEXID-Token"));
    if (!token || token->appliesTo != appliesTo) {
        exchange.setNote("authorization", "unknown token");
        challenge(exchange);
        return {};
    }
    const auto parameters = parseDigest(authorization);
    const auto get = [&](const char *name) {
        const auto found = parameters.find(name);
        return found == parameters.end() ? std::string() : found->second;
    };
    // The uri is compared with the full target, query included, so a digest computed for one
    // address does not fit another. The method is bound in through digestResponse.
    const bool good =
        get("username") == "devedaz" && get("realm") == realm && get("qop") == "auth" &&
        knownNonce(get("nonce")) && get("uri") == std::string(exchange.head().target()) &&
        sameSecret(get("response"), digestResponse(parameters, exchange.method(), token->secret));
    if (!good) {
        exchange.setNote("authorization", "bad");
        challenge(exchange);
        return {};
    }
    // Uses up one scripted stale answer, and only for a request whose digest was good. With the
    // count at 2, the next two correct requests get a stale challenge and the third passes. A
    // failed exchange reloads left, so concurrent requests cannot claim the same answer or take
    // the count below zero.
    for (unsigned left = m_staleAnswers; left > 0;) {
        if (m_staleAnswers.compare_exchange_weak(left, left - 1)) {
            exchange.setNote("authorization", "stale");
            challenge(exchange, true);
            return {};
        }
    }
    exchange.setNote("authorization", "digest");
    exchange.setNote("account", token->login);
    return token->login;
}

void RegistrationBridgeEndpoint::handle(Exchange &exchange)
{
    std::string body;
    if (!exchange.readBody(body, kBodyLimit)) {
        exchange.respond(http::status::payload_too_large, "body too large\n", "text/plain");
        return;
    }
    // Checked ahead of sign-in, so a request lacking these headers gets a 400 and no nonce is
    // issued for it.
    if (exchange.header("Version") != "KORV-BRIDGE/1.0" || exchange.header("X-Device-ID").empty()) {
        exchange.setNote("error", "missing Version or X-Device-ID");
        exchange.respond(http::status::bad_request, "missing Version or X-Device-ID\n",
                         "text/plain");
        return;
    }
    const std::string login = authenticate(exchange);
    if (login.empty())
        return;
    // True means the response has been sent; false leaves the request to the generic handling
    // below.
    if (handleDevice(exchange, login, body))
        return;
    // Relies on the path starting with the prefix: substr throws if the path is shorter.
    const std::string path = exchange.path().substr(m_prefix.size());
    const std::string method = exchange.method();
    if (method == "GET") {
        // A resource that does not exist reads as 204, whereas deleting one that does not exist
        // gives 404.
        const auto found = m_accounts.getResource(login, path);
        if (found)
            exchange.respond(http::status::ok, *found, "application/xml");
        else
            exchange.respond(http::status::no_content, "", "");
    } else if (method == "PUT") {
        m_accounts.putResource(login, path, body);
        exchange.respond(http::status::no_content, "", "");
    } else if (method == "POST") {
        m_accounts.postResource(login, path, body);
        exchange.respond(http::status::no_content, "", "");
    } else if (method == "DELETE") {
        const bool removed = m_accounts.deleteResource(login, path);
        exchange.respond(removed ? http::status::no_content : http::status::not_found, "", "");
    } else {
        exchange.respond(http::status::method_not_allowed, "method not allowed\n", "text/plain");
    }
}

// Answers the requests that concern subscribers' listings, devices, their p2pservice entries and
// certificates. It returns true once it has responded. On false nothing has been sent, and handle
// goes on to the generic resource methods.
bool RegistrationBridgeEndpoint::handleDevice(Exchange &exchange, const std::string &login,
                                              const std::string &body)
{
    const auto segments = pathSegments(exchange, m_prefix);
    const std::string method = exchange.method();
    const std::string path = exchange.path().substr(m_prefix.size());
    if (segments.size() == 3 && segments[0] == "subscriber" && segments[2] == "device" &&
        method == "GET") {
        const auto listing = m_accounts.deviceListing(login, segments[1]);
        if (listing)
            exchange.respond(http::status::ok, *listing, "application/xml");
        else
            exchange.respond(http::status::no_content, "", "");
        return true;
    }
    if (segments.size() == 3 && segments[0] == "subscriber" && segments[2] == "p2pservice" &&
        method == "GET") {
        EntryFilter filter;
        if (!entryFilter(exchange, filter)) {
            exchange.respond(http::status::bad_request, "bad filter\n", "text/plain");
            return true;
        }
        // The id in the path has to be the signed-in account's own ecoid; another id gets the same
        // 204 as an account without a listing.
        const auto account = m_accounts.account(login);
        answerListing(exchange, account && account->ecoid == segments[1]
                                    ? m_accounts.entryListing(login, "", filter)
                                    : std::nullopt);
        return true;
    }
    if (segments.size() < 2 || segments[0] != "device")
        return false;
    const std::string &id = segments[1];
    // The body is kept twice: as a resource, so that a later GET of this path finds it through the
    // generic branch, and as the device's registration.
    if (segments.size() == 2 && method == "PUT") {
        m_accounts.putResource(login, path, body);
        m_accounts.registerDevice(login, id, body);
        exchange.respond(http::status::no_content, "", "");
        return true;
    }
    if (segments.size() == 2 && method == "DELETE") {
        // Both removals run before the results are combined; joining the calls with || would skip
        // the resources whenever the device existed. Either one succeeding is enough for 204.
        const bool device = m_accounts.removeDevice(login, id);
        const bool resources = m_accounts.deleteResource(login, path);
        exchange.respond(device || resources ? http::status::no_content : http::status::not_found,
                         "", "");
        return true;
    }
    if (segments.size() == 4 && segments[2] == "p2pservice" && method == "DELETE") {
        const bool removed = m_accounts.removeEntry(login, id, segments[3]);
        exchange.respond(removed ? http::status::no_content : http::status::not_found, "", "");
        return true;
    }
    // From here on segments[2] is the last segment. Paths of other depths, including a GET on the
    // device itself, go to the generic handling.
    if (segments.size() != 3)
        return false;
    if (segments[2] == "p2pservice" && method == "POST") {
        std::string error;
        if (!m_accounts.addEntries(login, id, body, error)) {
            exchange.setNote("error", error);
            // The same failure is reported as 404 when the device is unknown and as 400 when it
            // exists, which leaves the body as the cause.
            exchange.respond(m_accounts.hasDevice(login, id) ? http::status::bad_request
                                                             : http::status::not_found,
                             error + "\n", "text/plain");
            return true;
        }
        exchange.respond(http::status::no_content, "", "");
        return true;
    }
    if (segments[2] == "p2pservice" && method == "GET") {
        EntryFilter filter;
        if (!entryFilter(exchange, filter)) {
            exchange.respond(http::status::bad_request, "bad filter\n", "text/plain");
            return true;
        }
        answerListing(exchange, m_accounts.entryListing(login, id, filter));
        return true;
    }
    if (segments[2] == "certificate" && method == "PUT") {
        // Storing the certificate comes first because it can be refused by the device limit; a
        // refused PUT then leaves no resource behind.
        if (!m_accounts.storeCertificate(login, id, body, m_deviceLimit)) {
            exchange.setNote("error", "device limit");
            exchange.respond(http::status::forbidden, "device limit reached\n", "text/plain");
            return true;
        }
        m_accounts.putResource(login, path, body);
        exchange.respond(http::status::no_content, "", "");
        return true;
    }
    if (segments[2] == "certificate" && method == "DELETE") {
        // Returns false on purpose: the generic DELETE still has to remove the stored resource and
        // send the answer, so the status depends on that resource alone.
        m_accounts.forgetCertificate(login, id);
        return false;
    }
    // For a known device this is 204 even when there was nothing to clear. For an unknown one the
    // condition fails and the generic DELETE decides.
    if (segments[2] == "p2pservice" && method == "DELETE" && m_accounts.hasDevice(login, id)) {
        m_accounts.clearEntries(login, id);
        m_accounts.deleteResource(login, path);
        exchange.respond(http::status::no_content, "", "");
        return true;
    }
    return false;
}

// Applies one or more settings from a JSON object. The steps that can fail, removal and seeding,
// come before the counters, so an unknown remove_device sent together with stale_nonces ends in
// 404 with the stale count unchanged.
void BridgeControlEndpoint::handle(Exchange &exchange)
{
    std::string body, error;
    boost::property_tree::ptree tree;
    if (!exchange.readBody(body, 64 * 1024) || !phonesim::readJsonTree(body, tree, error)) {
        exchange.respond(http::status::bad_request, "expected a JSON object\n", "text/plain");
        return;
    }
    // A value that does not convert to its type is treated like an absent one, so a body with
    // nothing else usable ends in the 400 below.
    const auto count = tree.get_optional<unsigned>("stale_nonces");
    const auto limit = tree.get_optional<unsigned>("device_limit");
    const auto advance = tree.get_optional<unsigned>("advance_seconds");
    const auto removal = tree.get_optional<std::string>("remove_device");
    // A login next to remove_device names the account to remove from, so it must not trigger
    // seeding too.
    const bool devices = tree.count("login") != 0 && !removal;
    if (!count && !limit && !advance && !devices && !removal) {
        exchange.respond(http::status::bad_request,
                         "expected {\"stale_nonces\": n}, {\"device_limit\": n}, "
                         "{\"advance_seconds\": n}, {\"login\": ..., \"devices\": [...]} or "
                         "{\"login\": ..., \"remove_device\": ID}\n",
                         "text/plain");
        return;
    }
    if (removal) {
        // One device of the account goes with everything stored below it, as when it
        // deletes itself.
        const std::string login = tree.get("login", "");
        if (!m_accounts.hasDevice(login, *removal)) {
            exchange.respond(http::status::not_found, "no device " + *removal + "\n", "text/plain");
            return;
        }
        m_accounts.removeDevice(login, *removal);
        m_accounts.deleteResource(login, "/device/" + *removal);
    }
    // Receives the raw body text instead of the tree parsed above.
    if (devices && !m_accounts.seedDevices(body, error)) {
        exchange.respond(http::status::bad_request, error + "\n", "text/plain");
        return;
    }
    // These test for presence, not for a nonzero value, so {"stale_nonces": 0} is passed on and
    // cancels stale answers still outstanding.
    if (count)
        m_bridge.staleNonces(*count);
    if (limit)
        m_bridge.deviceLimit(*limit);
    if (advance)
        m_accounts.advanceBridgeClock(*advance);
    exchange.respond(http::status::ok, "{}\n", "application/json");
}

} // namespace cloudsim
