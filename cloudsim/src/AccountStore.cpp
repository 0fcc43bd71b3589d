/*
 * Keeps the simulated cloud's accounts and what hangs on them in maps behind one mutex. A sign-in
 * runs from beginLogin through pendingLogin and checkPassword to endLogin; issueGrant then makes a
 * long-lived grant that rotateGrant replaces, and service tokens with an expiry are issued beside
 * it. Grants and tokens point to their account by login, the key of the account map. The public
 * methods here take the lock themselves and hand out copies, so none may be called while the lock
 * is held, and a copy does not follow later changes.
 */
#include "AccountStore.h"

#include "Crypto.h"
#include "Json.h"
#include "JsonTree.h"

#include <algorithm>
#include <cctype>

namespace cloudsim {

namespace {

using phonesim::jsonQuote;

// True only for paths strictly under parent: "a/1" is below "a", but "a" itself and "ab" are not.
// The size test comes first so that the index of the "/" is inside the string.
bool below(const std::string &path, const std::string &parent)
{
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

} // namespace

// Builds the new accounts in a local map and swaps them in at the end, so a bad entry halfway
// through leaves the old ones as they were. Success replaces the whole set rather than adding to
// it; sign-ins, grants and tokens are not touched.
bool AccountStore::loadSeed(const std::string &json, std::string &error)
{
    namespace pt = boost::property_tree;
    pt::ptree tree;
    if (!phonesim::readJsonTree(json, tree, error))
        return false;
    const auto list = tree.get_child_optional("accounts");
    if (!list) {
        error = "no \"accounts\" list";
        return false;
    }
    std::map<std::string, Account> accounts;
    for (const auto &entry : *list) {
        Account account;
        const pt::ptree &item = entry.second;
        account.email = item.get("email", "");
        // The e-mail address steps in only when the "login" key is missing. A key that is present
        // but empty stays empty and is refused below.
        account.login = item.get("login", account.email);
        account.password = item.get("password", "");
        account.ecoid = item.get("ecoid", "");
        account.firstname = item.get("firstname", "");
        account.lastname = item.get("lastname", "");
        account.nickname = item.get("nickname", "");
        account.username = item.get("username", "");
        if (account.login.empty() || account.password.empty() || account.ecoid.empty()) {
            error = "an account needs an email (or login), a password and an ecoid";
            return false;
        }
        // emplace keeps the first entry and reports the second, so a repeated login is an error
        // rather than a silent overwrite. Two accounts may still share an e-mail address.
        if (!accounts.emplace(account.login, account).second) {
            error = "two accounts named " + account.login;
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts = std::move(accounts);
    return true;
}

// The random session name is the only handle to the sign-in, which stays in the map until endLogin
// is called with it.
std::string AccountStore::beginLogin(const PendingLogin &login)
{
    const std::string session = randomText(32);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending[session] = login;
    return session;
}

// Reading does not use the session up, so a form can be tried again after a wrong password.
std::optional<PendingLogin> AccountStore::pendingLogin(const std::string &session) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_pending.find(session);
    if (found == m_pending.end())
        return std::nullopt;
    return found->second;
}

void AccountStore::endLogin(const std::string &session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.erase(session);
}

// An unknown login and a wrong password give the same answer. The locked flag plays no part here;
// account() carries it.
bool AccountStore::checkPassword(const std::string &login, const std::string &password) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_accounts.find(login);
    return found != m_accounts.end() && sameSecret(found->second.password, password);
}

std::optional<Account> AccountStore::account(const std::string &login) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_accounts.find(login);
    if (found == m_accounts.end())
        return std::nullopt;
    return found->second;
}

// The text is parsed and the account found before anything is changed, so a false answer means no
// change. The login itself is the map's key and cannot be changed here.
bool AccountStore::changeAccount(const std::string &json, std::string &error)
{
    namespace pt = boost::property_tree;
    pt::ptree tree;
    if (!phonesim::readJsonTree(json, tree, error))
        return false;
    const std::string login = tree.get("login", "");
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_accounts.find(login);
    if (found == m_accounts.end()) {
        error = "no account " + login;
        return false;
    }
    Account &account = found->second;
    const std::pair<const char *, std::string *> fields[] = {
        {"ecoid", &account.ecoid},         {"email", &account.email},
        {"firstname", &account.firstname}, {"lastname", &account.lastname},
        {"nickname", &account.nickname},   {"username", &account.username},
    };
    // A missing key leaves the field alone, while an empty string is a value and clears it.
    for (const auto &field : fields)
        if (const auto value = tree.get_optional<std::string>(field.first))
            *field.second = *value;
    // Kept as text, not as a number, so a test can have any value told, even an empty one.
    if (const auto value = tree.get_optional<std::string>("token_expires_in"))
        account.tokenExpiresIn = *value;
    // A value that does not read as a bool gives no result and leaves the flag as it is.
    if (const auto value = tree.get_optional<bool>("locked"))
        account.locked = *value;
    if (tree.get("revoke_tokens", false)) {
        // erase answers the next iterator, which keeps the loop valid while it removes entries.
        // Both maps are keyed by token text, so the account's entries can only be found by going
        // through them all.
        for (auto grant = m_grants.begin(); grant != m_grants.end();)
            grant = grant->second.login == login ? m_grants.erase(grant) : std::next(grant);
        for (auto token = m_tokens.begin(); token != m_tokens.end();)
            token = token->second.login == login ? m_tokens.erase(token) : std::next(token);
    }
    return true;
}

std::string AccountStore::issueGrant(const std::string &login, const std::string &guid,
                                     const std::string &seed, bool signIn)
{
    // The initializer follows the order of Grant's fields: login, key, seed, guid. The seed and
    // guid parameters come the other way round, and as all are strings a mix-up would compile.
    Grant grant{login, base64url(randomBytes(32)), seed, guid};
    const std::string refresh = randomText(40);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a real sign-in counts; rotateGrant passes false, so renewing a token leaves the counter
    // alone.
    if (signIn)
        ++m_accounts[login].signIns;
    m_grants[refresh] = grant;
    // base64url has no ":" in its alphabet, so the first colon always ends the key.
    return grant.key + ":" + refresh;
}

std::optional<Grant> AccountStore::grant(const std::string &refresh) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_grants.find(refresh);
    if (found == m_grants.end())
        return std::nullopt;
    return found->second;
}

// The successor keeps the login and guid, but gets a new key, a new refresh part and the caller's
// seed.
std::string AccountStore::rotateGrant(const std::string &refresh, const std::string &newSeed)
{
    Grant successor;
    {
        // Finding and erasing happen under one lock, so of two calls with the same refresh part
        // only one gets a successor. The block ends before issueGrant, which takes the same
        // non-recursive mutex; calling it inside would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_grants.find(refresh);
        if (found == m_grants.end())
            return {};
        successor = found->second;
        m_grants.erase(found);
    }
    return issueGrant(successor.login, successor.guid, newSeed, false);
}

std::string AccountStore::issueAccessToken(const std::string &login, const std::string &appliesTo,
                                           std::chrono::seconds lifetime)
{
    const std::string token = randomText(32);
    // Secrets are standard Base64, so they hold "+" and "/" as the service's do;
    // one "+" is always there, since a form turns it into a blank on the way.
    const std::string secret = "s+" + base64(randomBytes(18));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokens[token] = {login, secret, appliesTo, std::chrono::steady_clock::now() + lifetime};
    return token + "," + secret;
}

std::string AccountStore::issueAccessTokenWithSecret(const std::string &login,
                                                     const std::string &appliesTo,
                                                     std::chrono::seconds lifetime,
                                                     const std::string &secret)
{
    const std::string token = randomText(32);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The expiry is on the steady clock, so setting the system time neither lengthens nor shortens
    // a token's life.
    m_tokens[token] = {login, secret, appliesTo, std::chrono::steady_clock::now() + lifetime};
    return token;
}

std::optional<AccessToken> AccountStore::accessToken(const std::string &token) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_tokens.find(token);
    // A token still counts at the very instant of its expiry, as in liveSecrets. An expired one is
    // only hidden from the caller, not erased.
    if (found == m_tokens.end() || found->second.expiry < std::chrono::steady_clock::now())
        return std::nullopt;
    return found->second;
}

std::vector<std::string> AccountStore::liveSecrets(const std::string &email,
                                                   const std::string &appliesTo) const
{
    const auto sameText = [](const std::string &a, const std::string &b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // tolower takes the value of an unsigned char; a plain char may be negative for
                   // bytes above 127, which is undefined there.
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    std::vector<std::string> secrets;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The search goes on after a match because several accounts may have the same address. The
    // case is ignored for the address only; login and appliesTo have to match exactly.
    for (const auto &account : m_accounts) {
        if (!sameText(account.second.email, email))
            continue;
        for (const auto &token : m_tokens)
            if (token.second.login == account.first && token.second.appliesTo == appliesTo &&
                token.second.expiry >= now)
                secrets.push_back(token.second.secret);
    }
    return secrets;
}

void AccountStore::putResource(const std::string &login, const std::string &path,
                               const std::string &body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces a body already stored at the path, unlike postResource, which files each body under
    // a numbered path.
    m_accounts[login].resources[path] = body;
}

void AccountStore::postResource(const std::string &login, const std::string &path,
                                const std::string &body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Account &account = m_accounts[login];
    // The counter belongs to the account, not to the path: a first post to "a" becomes "a/1" and a
    // following one to "b" becomes "b/2". Deleting an entry does not free its number.
    account.resources[path + "/" + std::to_string(account.nextEntry++)] = body;
}

std::optional<std::string> AccountStore::getResource(const std::string &login,
                                                     const std::string &path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto account = m_accounts.find(login);
    if (account == m_accounts.end())
        return std::nullopt;
    const auto &resources = account->second.resources;
    // A body stored at the path itself wins, and entries below it are then not looked at.
    const auto exact = resources.find(path);
    if (exact != resources.end())
        return exact->second;
    // Stays without a value until a first body is added, so the caller can tell "nothing there"
    // from a body that is empty.
    std::optional<std::string> collected;
    for (auto it = resources.upper_bound(path); it != resources.end() && below(it->first, path);
         ++it)
        collected = collected.value_or("") + it->second;
    return collected;
}

bool AccountStore::deleteResource(const std::string &login, const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto account = m_accounts.find(login);
    if (account == m_accounts.end())
        return false;
    auto &resources = account->second.resources;
    // True when the path itself or an entry below it was removed, so a path that only has entries
    // below still counts as found.
    bool erased = resources.erase(path) > 0;
    for (auto it = resources.upper_bound(path); it != resources.end() && below(it->first, path);) {
        it = resources.erase(it);
        erased = true;
    }
    return erased;
}

std::string AccountStore::accountsJson() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string json = "[";
    bool first = true;
    for (const auto &entry : m_accounts) {
        const Account &account = entry.second;
        unsigned grants = 0;
        // Each match adds 1. Rotation erases one grant and adds one, so it leaves this count
        // unchanged.
        for (const auto &grant : m_grants)
            grants += grant.second.login == account.login;
        json += std::string(first ? "" : ", ") + "{\"login\": " + jsonQuote(account.login) +
                ", \"ecoid\": " + jsonQuote(account.ecoid) +
                ", \"sign_ins\": " + std::to_string(account.signIns) +
                ", \"live_app_tokens\": " + std::to_string(grants) + ", \"resources\": [";
        bool firstResource = true;
        for (const auto &resource : account.resources) {
            // Only the size of a body is told, not its text.
            json += std::string(firstResource ? "" : ", ") +
                    "{\"path\": " + jsonQuote(resource.first) +
                    ", \"size\": " + std::to_string(resource.second.size()) + "}";
            firstResource = false;
        }
        // devicesJson relies on the lock taken at the top and must not take it again.
        json += "], \"devices\": " + devicesJson(account) + "}";
        first = false;
    }
    return json + "]";
}

} // namespace cloudsim
