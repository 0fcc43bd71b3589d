/*
 * Runs a libcurl transfer through the remembered proxy, or directly when there is none. The proxy
 * is looked up once and kept in a process-wide state together with its credentials, whose sealed
 * password is opened just long enough to hand libcurl the joined text. When the proxy refuses a
 * CONNECT for want of credentials, a loop takes them from the store or the prompt and performs
 * again; a prompted answer is stored only after a transfer has succeeded with it. A resolve or
 * connect failure with a request pending empties the state, so that the next transfer looks the
 * proxy up anew.
 */
#include "account/perform_with_proxy.h"

#include "account/credential_prompt.h"
#include "account/proxy_credential_store.h"
#include "devedaz_utility/devedaz_utility.h"
#include "devedaz_utility/proxy_discovery.h"
#include "logging/logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace du = zel::devedaz_utility;

namespace {

// The prompt's caption and message ("%1" is the proxy).
const char *const kPromptCaption = "Vantor Device Connections";
const char *const kPromptMessage = "The proxy server %1 requires a username and password.";
// Stored entries are found by this prefix plus the proxy text, so a new prefix would leave the
// existing ones unreachable.
const char *const kTargetPrefix = "Vantor_p2p_";
// The password buffer of the credential loop, and the joined "user:password".
constexpr std::size_t kPasswordBuffer = 256;
constexpr std::size_t kJoinedBuffer = 1024;

// The remembered proxy and the credentials that go with it; the password is
// kept only sealed.
struct proxy_state
{
    std::string proxy;
    std::string user;
    du::aes_context_pair *password_key = nullptr;
    // Holds ciphertext. Null means that no password is held, which is how the loop decides whether
    // there is something to decrypt.
    unsigned char *password = nullptr;
    int password_length = 0;

    void clear_credentials()
    {
        user.clear();
        du::aes_context_free(password_key);
        std::free(password);
        password_key = nullptr;
        password = nullptr;
        password_length = 0;
    }
    // Credentials belong to one proxy, so they go together with its text.
    void clear()
    {
        proxy.clear();
        clear_credentials();
    }
};

std::mutex redetection_lock;        // taken before proxy_lock where both are held
bool redetection_requested = false; // guarded by redetection_lock
std::mutex proxy_lock;
// False with an empty state.proxy means that the last look-up gave no proxy: transfers then go
// direct without asking again.
bool detect_proxy = true; // guarded by proxy_lock
proxy_state state;        // guarded by proxy_lock

logging::logger_type &log()
{
    return logging::global_logger();
}

// The URL as it may be logged: its query can carry sign-in data.
std::string loggable_url(const std::string &url)
{
    // Without a query find gives npos and the whole text stays; "host/a?x=1" becomes "host/a".
    return url.substr(0, url.find('?'));
}

std::string target_of(const std::string &proxy)
{
    return kTargetPrefix + proxy;
}

void persist_proxy_credentials(const std::string &proxy, bool confirm,
                               const proxy_credential_store::credential *collected)
{
    MK_LOG(log(), logging::info) << "persist_proxy_credentials";
    const std::string target = target_of(proxy);
    if (!confirm) {
        if (!proxy_credential_store::remove(target))
            MK_LOG(log(), logging::debug) << "No stored credentials to delete for " << proxy;
        return;
    }
    // Only what the prompt collected is stored; stored credentials stay as they are.
    if (collected && (!collected->user.empty() || !collected->password.empty()) &&
        !proxy_credential_store::write(target, *collected))
        MK_LOG(log(), logging::error) << "Unable to store the proxy credentials for " << proxy;
}

// Credentials for the proxy: the stored ones when allowed and valid, otherwise
// the user's answer to the prompt. save tells whether they are to be stored
// (or, for stored ones, deleted) once the proxy has answered; collected holds
// what the prompt gave when the user asked to remember it.
bool proxy_credentials_required(const std::string &proxy, bool may_use_cache, bool &save,
                                std::string &user, char (&password)[kPasswordBuffer],
                                proxy_credential_store::credential &collected)
{
    MK_LOG(log(), logging::info) << "proxy_credentials_required.  Server: " << proxy;
    const std::string target = target_of(proxy);
    if (may_use_cache) {
        // For stored credentials this arranges their deletion if the proxy refuses them. If it
        // accepts them, collected is still empty and nothing is rewritten. When the prompt is
        // reached instead, its remember answer replaces this value.
        save = true;
        proxy_credential_store::credential stored;
        if (proxy_credential_store::read(target, stored)) {
            // The buffer holds 255 characters and the terminator. A longer stored password cannot
            // be used, so its entry is deleted and the prompt takes over.
            if (stored.password.size() < kPasswordBuffer) {
                user = stored.user;
                // copy adds no terminator, so the next line does.
                stored.password.copy(password, stored.password.size());
                password[stored.password.size()] = '\0';
                MK_LOG(log(), logging::info)
                    << "proxy_credentials_required.  using cached credentials.";
                return true;
            }
            MK_LOG(log(), logging::info)
                << "proxy_credentials_required.  Deleting invalid cached credentials";
            proxy_credential_store::remove(target);
        }
    }
    // Asked again after the proxy refused what this process held: the prompt
    // is shown whatever is stored, with the stored user name filled in.
    std::string stored_user;
    // An entry can still exist here when the refused credentials were carried over in the state
    // from an earlier transfer, since save was false then and nothing was deleted.
    if (!may_use_cache) {
        proxy_credential_store::credential stored;
        if (proxy_credential_store::read(target, stored))
            stored_user = stored.user;
    }
    std::string message = kPromptMessage;
    // The message must contain "%1": otherwise find gives npos and replace throws
    // std::out_of_range.
    message.replace(message.find("%1"), 2, proxy);
    proxy_credential_store::credential answer;
    bool remember = false;
    if (!credential_prompt::ask(kPromptCaption, message, stored_user, answer, remember))
        return false;
    user = answer.user;
    // A password too long for the buffer is left empty.
    if (answer.password.size() < kPasswordBuffer) {
        answer.password.copy(password, answer.password.size());
        password[answer.password.size()] = '\0';
    }
    save = remember;
    collected.wipe();
    if (remember) {
        collected.user = answer.user;
        collected.password.reserve(answer.password.size());
        collected.password.assign(answer.password);
    }
    return true;
}

// Must be called with proxy_lock held, because current is the shared state. With nothing
// remembered, the first round goes out without credentials and draws a 407, the second tries the
// stored ones, and if those are refused too their entry is deleted and the third prompts. Each
// further refusal prompts again, until a transfer succeeds, fails for another reason or the user
// gives up.
CURLcode perform_with_proxy_credentials(CURL *handle, proxy_state &current, const std::string &url)
{
    CURLcode code = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (code != CURLE_OK)
        return code;
    bool need_credentials = false;
    bool may_use_cache = true;
    bool save = false;
    // What the prompt collected for storing once the proxy accepts it.
    proxy_credential_store::credential collected;
    while (true) {
        // Keeps the request's own headers, among them the account token, out of the CONNECT that
        // the proxy reads.
        curl_easy_setopt(handle, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
        curl_easy_setopt(handle, CURLOPT_PROXY, current.proxy.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYAUTH,
                         static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
        if (need_credentials) {
            char password[kPasswordBuffer] = {};
            std::string user;
            const bool got = proxy_credentials_required(current.proxy, may_use_cache, save, user,
                                                        password, collected);
            if (!got) {
                du::secure_zero_memory(password, sizeof password);
                MK_LOG(log(), logging::error) << "Proxy credential callback aborted";
                return CURLE_ABORTED_BY_CALLBACK;
            }
            current.user = user;
            // The terminator is sealed with the text, so "abc" is encrypted as 4 bytes; the check
            // after decryption relies on it. An empty password is not sealed and leaves
            // current.password null.
            if (password[0] != '\0')
                du::aes_encrypt(&current.password_key,
                                reinterpret_cast<const unsigned char *>(password),
                                static_cast<int>(std::strlen(password) + 1), &current.password,
                                &current.password_length);
            du::secure_zero_memory(password, sizeof password);
        }
        // Remembered for the refusal below: a 407 to a round that carried nothing says nothing
        // against the stored credentials, so the store may still be tried.
        const bool carried_credentials = !current.user.empty() || current.password != nullptr;
        if (carried_credentials) {
            unsigned char *plain = nullptr;
            int plain_length = 0;
            if (current.password)
                du::aes_decrypt(current.password_key, current.password, current.password_length,
                                &plain, &plain_length);
            // Without a decrypted text that ends in its terminator an empty password is sent, so
            // that snprintf cannot read past the buffer.
            const char *password_text = plain && plain_length > 0 && plain[plain_length - 1] == '\0'
                                            ? reinterpret_cast<const char *>(plain)
                                            : "";
            char joined[kJoinedBuffer];
            // With a password of 255 characters a user name of up to 767 fits: 767 + 1 + 255 + 1 =
            // 1024.
            std::snprintf(joined, sizeof joined, "%s:%s", current.user.c_str(), password_text);
            curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, joined);
            // libcurl has copied the text by now, so the local one can go before the transfer.
            du::secure_zero_memory(joined, sizeof joined);
            if (plain) {
                du::secure_zero_memory(plain, static_cast<std::size_t>(plain_length));
                std::free(plain);
            }
        }
        code = curl_easy_perform(handle);
        if (code == CURLE_OK) {
            if (save)
                persist_proxy_credentials(current.proxy, true, &collected);
            return CURLE_OK;
        }
        long response = 0;
        long connect = 0;
        // Another round is made only for a refused CONNECT: nothing came from the target itself
        // (response 0) and the proxy answered 407 or 401. A connection that was never made leaves
        // both at 0 and returns its code.
        if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response) != CURLE_OK ||
            curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connect) != CURLE_OK ||
            response != 0 || (connect != 407 && connect != 401))
            return code;
        if (carried_credentials)
            may_use_cache = false;
        if (save)
            persist_proxy_credentials(current.proxy, false, nullptr);
        save = false;
        collected.wipe();
        need_credentials = true;
        // Drops the refused credentials but keeps the proxy; the next round starts with a null key
        // and buffer.
        current.clear_credentials();
        long offered = 0;
        // A proxy that offers none of the three schemes, for instance only Negotiate, could not
        // use an answer, so the user is not asked.
        if (curl_easy_getinfo(handle, CURLINFO_PROXYAUTH_AVAIL, &offered) != CURLE_OK ||
            (offered & (CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM)) == 0)
            return code;
    }
}

} // namespace

CURLcode perform_with_proxy(CURL *handle, const std::string &url)
{
    CURLcode code = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (code != CURLE_OK)
        return code;

    std::unique_lock<std::mutex> hold(proxy_lock);
    if (detect_proxy) {
        std::string found;
        if (zel::devedaz_utility::get_proxy_for_url(url, found)) {
            MK_LOG(log(), logging::info)
                << "Found proxy: " << found << " for url: " << loggable_url(url);
            state.clear();
            state.proxy = found;
        } else {
            MK_LOG(log(), logging::error)
                << "Error determining proxy for url: " << loggable_url(url);
            state.clear();
        }
        // Cleared after a failed look-up as well. The result also serves later URLs, not just the
        // one it was made for.
        detect_proxy = false;
    }
    // The loop works on the shared state, so the lock stays held through the transfer and any
    // prompt, and proxied transfers run one at a time. Direct ones release it first and can
    // overlap.
    if (!state.proxy.empty()) {
        code = perform_with_proxy_credentials(handle, state, url);
        hold.unlock();
    } else {
        hold.unlock();
        // An empty proxy text switches every proxy off, the environment's included.
        code = curl_easy_setopt(handle, CURLOPT_PROXY, "");
        if (code == CURLE_OK)
            code = curl_easy_perform(handle);
    }

    if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST ||
        code == CURLE_COULDNT_CONNECT) {
        std::lock_guard<std::mutex> requested(redetection_lock);
        // Without a request the failure leaves the remembered proxy in place. With one, this
        // transfer still returns its error; the look-up is made by the next call.
        if (redetection_requested) {
            // Both branches above have released proxy_lock. Taking it again while still held would
            // deadlock, as std::mutex is not recursive.
            std::lock_guard<std::mutex> again(proxy_lock);
            detect_proxy = true;
            redetection_requested = false;
            state.clear();
        }
    }
    return code;
}

// Several requests before the next failing transfer count as one.
void request_proxy_redetection()
{
    std::lock_guard<std::mutex> hold(redetection_lock);
    redetection_requested = true;
}

// Turns false once a failed transfer has taken up the request, which is before the next transfer
// makes the look-up itself.
bool proxy_redetection_requested()
{
    std::lock_guard<std::mutex> hold(redetection_lock);
    return redetection_requested;
}
