/*
 * Serves the account service's form posts: a browser sign-in, then signed requests that trade an
 * app token for a successor, account claims or an access token. handle() parses the body, sends
 * the two sign-in paths to their own methods and passes the rest through admit(), which fills the
 * Caller the later methods work from. The Caller holds the grant and the request's nonce, so
 * answerSigned() signs a reply with the same seed and key the request was checked with. Grants,
 * pending logins and access tokens live in the AccountStore; the endpoint itself keeps only
 * references and settings.
 */
#include "OAuthEndpoint.h"

#include "Crypto.h"
#include "Exchange.h"
#include "Log.h"
#include "Relay.h"

namespace cloudsim {

namespace http = phonesim::http;
using phonesim::Exchange;

namespace {

// The token type whose tokens are the relay's credentials.
const char kRelayScope[] = "urn:vexid:v1:turn";

constexpr std::size_t kBodyLimit = 64 * 1024;
const char kFormType[] = "application/x-www-form-urlencoded";

// A missing field and an empty one both come back as an empty string, so callers cannot tell them
// apart.
std::string value(const Form &form, const char *name)
{
    const auto found = form.find(name);
    return found == form.end() ? std::string() : found->second;
}

// Joins the names only, so that the note made from them shows no password or token.
std::string fieldNames(const Form &form)
{
    std::string names;
    for (const auto &field : form)
        names += (names.empty() ? "" : ",") + field.first;
    return names;
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// admit() depends on this when it counts the parts of the header.
std::vector<std::string> split(const std::string &text, char delimiter)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(delimiter, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

} // namespace

// What admit() has established about a signed request: the grant, the app token that named it, and
// the nonce, which both the rotation and the reply's signature need.
struct OAuthEndpoint::Caller
{
    Grant grant;
    std::string refresh;
    std::string nonce;
};

OAuthEndpoint::OAuthEndpoint(AccountStore &accounts, Record &record, Settings settings)
    : m_accounts(accounts), m_record(record), m_settings(std::move(settings))
{
}

// Refusals go out unsigned, since some are sent before a grant, and with it a key, is known.
void OAuthEndpoint::refuse(Exchange &exchange, unsigned status, int error,
                           const std::string &description)
{
    exchange.setNote("error", std::to_string(error));
    exchange.respond(static_cast<http::status>(status),
                     "error=" + std::to_string(error) +
                         "&error_description=" + Exchange::percentEncode(description),
                     kFormType);
}

void OAuthEndpoint::handle(Exchange &exchange)
{
    std::string body;
    if (!exchange.readBody(body, kBodyLimit)) {
        exchange.respond(http::status::payload_too_large, "body too large\n", "text/plain");
        return;
    }
    Form form;
    if (!parseForm(body, form)) {
        refuse(exchange, 400, 70034, "malformed form");
        return;
    }
    exchange.setNote("fields", fieldNames(form));
    exchange.setNote("grant_type", value(form, "grant_type"));
    const std::string path = exchange.path();
    // The sign-in posts come from a browser that has no grant to sign with yet, so they branch off
    // before admit().
    if (path == "/authorize") {
        beginSignIn(exchange, form);
        return;
    }
    if (path == "/authorize/login") {
        finishSignIn(exchange, form);
        return;
    }
    Caller caller;
    // "/token" carries the app token as an authorization code, the other paths as refresh_token.
    // An unknown path goes through admit() as well and gets its 404 only once it is correctly
    // signed.
    const std::string refresh = value(form, path == "/token" ? "code" : "refresh_token");
    if (!admit(exchange, body, refresh, caller))
        return;
    if (path == "/refreshToken")
        refreshToken(exchange, form, caller);
    else if (path == "/userInfo")
        userInfo(exchange, form, caller);
    else if (path == "/token")
        token(exchange, form, caller);
    else
        exchange.respond(http::status::not_found, "not found\n", "text/plain");
}

// Both arguments go into the HTML as they are, so message has to be fixed text and session an id
// the store knows. The hidden field is what links the posted form to its pending login.
std::string OAuthEndpoint::loginPage(const std::string &session, const std::string &message) const
{
    return "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>\n"
           "<p class=\"message\">" +
           message +
           "</p>\n"
           "<form method=\"post\" action=\"/authorize/login\">\n"
           "<input type=\"hidden\" name=\"session\" value=\"" +
           session +
           "\">\n"
           "<input type=\"text\" name=\"login\">\n"
           "<input type=\"password\" name=\"password\">\n"
           "<button type=\"submit\" name=\"action\" value=\"login\">Sign in</button>\n"
           "<button type=\"submit\" name=\"action\" value=\"cancel\">Cancel</button>\n"
           "</form>\n</body></html>\n";
}

void OAuthEndpoint::beginSignIn(Exchange &exchange, const Form &form)
{
    const std::string secret = value(form, "client_secret");
    // The split is at the last colon, so the first part may contain colons itself: "a:b:c" gives
    // "a:b" and "c". The condition below refuses an empty part on either side.
    const auto colon = secret.rfind(':');
    const std::string redirect = value(form, "redirect_uri");
    // rfind() with position 0 is a prefix test: the redirect has to begin with "ids".
    if (value(form, "client_id") != m_settings.credential ||
        value(form, "response_type") != "code" || colon == std::string::npos || colon == 0 ||
        colon + 1 == secret.size() || redirect.rfind("ids", 0) != 0) {
        exchange.setNote("error", "bad sign-in form");
        exchange.respond(http::status::bad_request, "bad sign-in form\n", "text/plain");
        return;
    }
    const std::string session =
        m_accounts.beginLogin({secret.substr(0, colon), secret.substr(colon + 1), redirect});
    exchange.respond(http::status::ok, loginPage(session, "Sign in with your account."),
                     "text/html; charset=utf-8", {{"Cache-Control", "no-store"}});
}

// A wrong password shows the page again and keeps the session for another try; cancelling, a
// locked account and success each end the session and redirect to the stored URI.
void OAuthEndpoint::finishSignIn(Exchange &exchange, const Form &form)
{
    const std::string session = value(form, "session");
    const auto pending = m_accounts.pendingLogin(session);
    if (!pending) {
        exchange.setNote("error", "unknown session");
        exchange.respond(http::status::bad_request, "unknown sign-in session\n", "text/plain");
        return;
    }
    const std::string join = pending->redirectUri.find('?') == std::string::npos ? "?" : "&";
    if (value(form, "action") == "cancel") {
        m_accounts.endLogin(session);
        exchange.setNote("result", "cancelled");
        exchange.respond(http::status::found, "", "text/plain",
                         {{"Location", pending->redirectUri + join +
                                           "error=70023&error_description=user%20cancelled"}});
        return;
    }
    const std::string login = value(form, "login");
    if (!m_accounts.checkPassword(login, value(form, "password"))) {
        exchange.setNote("result", "wrong password");
        exchange.respond(http::status::ok,
                         loginPage(session, "The user name or the password is wrong."),
                         "text/html; charset=utf-8", {{"Cache-Control", "no-store"}});
        return;
    }
    m_accounts.endLogin(session);
    // The lock is looked at only after the password has matched, so a wrong password gets the same
    // answer whether or not the account is locked.
    if (const auto account = m_accounts.account(login); account && account->locked) {
        exchange.setNote("result", "locked");
        exchange.respond(http::status::found, "", "text/plain",
                         {{"Location", pending->redirectUri + join +
                                           "error=30602&error_description=account%20locked"}});
        return;
    }
    // The code is a grant bound to the guid and seed from the start of the sign-in. The client
    // sends it to "/token" as its app token.
    const std::string code = m_accounts.issueGrant(login, pending->guid, pending->seed, true);
    exchange.setNote("result", "signed in");
    exchange.respond(
        http::status::found, "", "text/plain",
        {{"Location", pending->redirectUri + join + "code=" + Exchange::percentEncode(code)}});
}

// The token is looked up first because the signature can only be computed with the seed and key of
// its grant; an unknown token is therefore refused with the signature noted as unchecked. On false
// the refusal has already been sent and caller is untouched.
bool OAuthEndpoint::admit(Exchange &exchange, const std::string &body, const std::string &refresh,
                          Caller &caller)
{
    const auto grant = m_accounts.grant(refresh);
    if (!grant) {
        exchange.setNote("signature", "unchecked");
        refuse(exchange, 400, 70030, "unknown or retired app token");
        return false;
    }
    const std::vector<std::string> parts = split(exchange.header("Authorization"), ':');
    // The header reads credential:guid:nonce:signature. An empty one splits into a single empty
    // piece and is refused here too.
    if (parts.size() != 4) {
        exchange.setNote("signature", "missing");
        m_record.countBadSignature();
        refuse(exchange, 401, 70038, "request not signed");
        return false;
    }
    const std::string &credential = parts[0];
    const std::string &guid = parts[1];
    const std::string &nonce = parts[2];
    // The signature covers the first three header parts and the raw body, so it needs the bytes as
    // received; a form parsed and encoded again could differ from them.
    const std::string expected = requestSignature(
        credential + ":" + guid + ":" + nonce + ":" + body, grant->seed, grant->key);
    // The guid has to be the one the grant was issued for, so an app token does not work under
    // another guid even with a matching signature.
    if (credential != m_settings.credential || guid != grant->guid || nonce.size() != 34 ||
        !sameSecret(parts[3], expected)) {
        exchange.setNote("signature", "bad");
        m_record.countBadSignature();
        refuse(exchange, 401, 70038, "request signature mismatch");
        return false;
    }
    exchange.setNote("signature", "good");
    caller = {*grant, refresh, nonce};
    return true;
}

// Signs the same way as the request, with the reply's body in place of the request's. The nonce is
// not sent back: the client puts in its own, which ties the reply to that one request.
void OAuthEndpoint::answerSigned(Exchange &exchange, const Caller &caller, const std::string &body)
{
    const std::string signature = requestSignature(m_settings.credential + ":" + caller.grant.guid +
                                                       ":" + caller.nonce + ":" + body,
                                                   caller.grant.seed, caller.grant.key);
    exchange.respond(http::status::ok, body, kFormType,
                     {{"X-authzservice-sig", signature}, {"Cache-Control", "no-store"}});
}

void OAuthEndpoint::refreshToken(Exchange &exchange, const Form &form, const Caller &caller)
{
    if (value(form, "grant_type") != "refresh_token") {
        refuse(exchange, 400, 70034, "grant_type must be refresh_token");
        return;
    }
    // admit() found the grant a moment ago, but the store can still decline to rotate it; the
    // empty result is then reported like an unknown token.
    const std::string successor = m_accounts.rotateGrant(caller.refresh, caller.nonce);
    if (successor.empty()) {
        refuse(exchange, 400, 70030, "unknown or retired app token");
        return;
    }
    answerSigned(exchange, caller, "refresh_token=" + Exchange::percentEncode(successor));
}

// Does not rotate the grant, so the client goes on using the same app token afterwards.
void OAuthEndpoint::userInfo(Exchange &exchange, const Form &form, const Caller &caller)
{
    if (value(form, "grant_type") != "id_token") {
        refuse(exchange, 400, 70034, "grant_type must be id_token");
        return;
    }
    const auto account = m_accounts.account(caller.grant.login);
    if (!account) {
        refuse(exchange, 400, 70039, "no such account");
        return;
    }
    // The right-hand side points into account, which has to outlive the table.
    const std::pair<const char *, const std::string *> claims[] = {
        {"urn:vexid:uid", &account->ecoid},           {"urn:vexid:email", &account->email},
        {"urn:vexid:firstname", &account->firstname}, {"urn:vexid:lastname", &account->lastname},
        {"urn:vexid:username", &account->username},   {"urn:vexid:nickname", &account->nickname},
    };
    std::string body;
    // The reply follows the order of the request; a name the table lacks is skipped and a repeated
    // one is answered again. Each claim ends in "&", which joins it to the next or to expires_in.
    for (const std::string &wanted : split(value(form, "claims"), ';'))
        for (const auto &claim : claims)
            if (wanted == claim.first)
                body += std::string(claim.first) + "=" + base64url(*claim.second) + "&";
    body += "expires_in=" + std::to_string(m_settings.userInfoLifetime.count());
    answerSigned(exchange, caller, body);
}

void OAuthEndpoint::token(Exchange &exchange, const Form &form, const Caller &caller)
{
    const std::string scope = value(form, "scope");
    const auto comma = scope.find(',');
    // Only the part after the first comma is examined, and it has to start with the 10 characters
    // "urn:vexid:". The npos test comes first because npos + 1 wraps to 0, and a scope without a
    // comma would be compared from its start.
    if (value(form, "grant_type") != "authorization_code" || comma == std::string::npos ||
        scope.compare(comma + 1, 10, "urn:vexid:") != 0) {
        refuse(exchange, 400, 70034, "bad grant_type or scope");
        return;
    }
    const std::string appliesTo = scope.substr(comma + 1);
    // Checked before the rotation, so that asking for a relay where there is none does not cost
    // the client its app token.
    if (appliesTo == kRelayScope && !m_settings.relay) {
        refuse(exchange, 400, 70034, "no relay here");
        return;
    }
    // Once this has succeeded the old token is retired, so both replies below have to carry the
    // successor.
    const std::string successor = m_accounts.rotateGrant(caller.refresh, caller.nonce);
    if (successor.empty()) {
        refuse(exchange, 400, 70030, "unknown or retired app token");
        return;
    }
    exchange.setNote("scope", scope);
    if (appliesTo == kRelayScope) {
        // The relay's credentials in their TURN REST form: the user name is the token,
        // the password its secret, each escaped so that the form gives them back as
        // they are.
        const Relay::Credentials relay =
            m_settings.relay->issue(caller.grant.login, m_settings.relayLifetime);
        answerSigned(exchange, caller,
                     "access_token=" + Exchange::percentEncode(relay.username) + "," +
                         Exchange::percentEncode(relay.password) +
                         "&expires_in=" + std::to_string(relay.lifetime.count()) +
                         "&refresh_token=" + Exchange::percentEncode(successor));
        return;
    }
    // The access token goes out unescaped: its secret's "+" reaches the client as a
    // blank, as the service's replies do.
    const std::string access = m_accounts.issueAccessToken(
        caller.grant.login, scope.substr(comma + 1), m_settings.accessLifetime);
    // An account may bring its own text for expires_in, and an empty text leaves the field out.
    // This changes only what the client is told; the token was issued with accessLifetime either
    // way.
    std::string expiresIn = std::to_string(m_settings.accessLifetime.count());
    if (const auto account = m_accounts.account(caller.grant.login);
        account && account->tokenExpiresIn)
        expiresIn = *account->tokenExpiresIn;
    answerSigned(
        exchange, caller,
        "access_token=" + access +
            (expiresIn.empty() ? "" : "&expires_in=" + Exchange::percentEncode(expiresIn)) +
            "&refresh_token=" + Exchange::percentEncode(successor));
}

} // namespace cloudsim
