/*
 * Answers which proxy a URL should go through by trying up to three sources in order; the first
 * that gives an answer ends the search. An automatic evaluation runs on its own thread under a
 * time limit, and a proxy list it returns goes through the same bypass and scheme matching as the
 * fixed settings. Among the selection steps, true with an empty proxy means a direct connection,
 * while false means no answer, so the next source gets its turn. The outermost call folds both
 * into false.
 */
#include "devedaz_utility/proxy_discovery.h"

#include "devedaz_utility/devedaz_utility.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zel {
namespace devedaz_utility {

namespace {

std::string lower(std::string text)
{
    // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
    // be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Runs of separators yield no empty tokens: "a; b;;c" gives a, b and c.
std::vector<std::string> tokens(const std::string &list)
{
    std::vector<std::string> out;
    std::string current;
    for (char c : list) {
        if (c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ';') {
            if (!current.empty())
                out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        out.push_back(current);
    return out;
}

// "*" matches any run of characters. On a mismatch after a star the walk goes
// back to just after the star and goes on from the current host character.
bool wildcard_match(const std::string &host, const std::string &pattern)
{
    std::size_t h = 0, p = 0;
    // npos until a star is met. From then on it is the index of a character that is not a star,
    // because a star at the pattern's end has already returned true.
    std::size_t after_star = std::string::npos;
    while (h < host.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*')
                ++p;
            after_star = p;
            if (p == pattern.size())
                return true;
            while (h < host.size() && host[h] != pattern[p])
                ++h;
            if (h == host.size())
                return false;
            continue;
        }
        if (p < pattern.size() && host[h] == pattern[p]) {
            ++h;
            ++p;
            continue;
        }
        // Without an earlier star a mismatch is final. This also catches a host longer than its
        // pattern: "ab.c" against "ab" stops at the dot.
        if (after_star == std::string::npos)
            return false;
        p = after_star;
        while (h < host.size() && host[h] != pattern[p])
            ++h;
        if (h == host.size())
            return false;
    }
    // The host is used up, and stars left over match an empty run, so "abc" fits "abc*".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool split_proxy_url(const std::string &url, proxy_url_parts &parts)
{
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon >= 32)
        return false;
    parts.scheme = lower(url.substr(0, colon));
    std::size_t start = colon + 1;
    if (url.compare(colon, 3, "://") == 0)
        start = colon + 3;
    std::size_t end = url.find('/', start);
    if (end == std::string::npos)
        end = url.size();
    std::string authority = url.substr(start, end - start);
    const auto at = authority.find('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    const auto port = authority.find(':');
    if (port != std::string::npos)
        authority = authority.substr(0, port);
    // The scheme is already stored at this point, so parts is half filled after this false.
    if (authority.size() >= 256)
        return false;
    parts.host = lower(authority);
    return true;
}

bool matches_bypass_list(const std::string &bypass_list, const std::string &url)
{
    proxy_url_parts parts;
    if (!split_proxy_url(url, parts))
        return false;
    for (const std::string &raw : tokens(bypass_list)) {
        const std::string token = lower(raw);
        if (token == "<local>") {
            if (parts.host.find('.') == std::string::npos || parts.host == "127.0.0.1")
                return true;
            continue;
        }
        if (wildcard_match(parts.host, token))
            return true;
    }
    return false;
}

bool find_proxy_for_scheme(const std::string &proxy_list, std::string &proxy,
                           const std::string &url)
{
    proxy_url_parts parts;
    if (!split_proxy_url(url, parts))
        return false;
    for (const std::string &token : tokens(proxy_list)) {
        std::string candidate = token;
        const auto eq = token.find('=');
        if (eq != std::string::npos) {
            if (token.substr(0, eq) != parts.scheme)
                continue;
            candidate = token.substr(eq + 1);
        }
        const auto sep = candidate.find("://");
        if (sep != std::string::npos) {
            if (candidate.compare(0, 7, "http://") != 0)
                continue;
            proxy = candidate.substr(sep + 3);
        } else {
            proxy = candidate;
        }
        return true;
    }
    return false;
}

bool select_proxy(const std::string *bypass_list, const std::string *proxy_list,
                  const std::string &url, std::string &proxy)
{
    // The bypass list has to come first: a match there is already the answer, a direct connection,
    // even if the proxy list has a fitting entry. A null pointer means that the list is absent.
    if (bypass_list && matches_bypass_list(*bypass_list, url)) {
        proxy.clear();
        return true;
    }
    if (proxy_list)
        return find_proxy_for_scheme(*proxy_list, proxy, url);
    return false;
}

namespace {

// Held by caller and worker through shared_ptr, because after a timeout the worker outlives the
// call. options and url are set before the thread starts and stay unchanged, so the worker reads
// them without the lock; the mutex guards the outcome fields while the worker runs.
struct autoproxy_request
{
    autoproxy_options options;
    std::string url;
    std::string proxy;
    bool result = false;
    bool finished = false;
    std::mutex mutex;
    std::condition_variable done;
};

void evaluate(const std::shared_ptr<autoproxy_request> &request,
              const std::shared_ptr<autoproxy_evaluator> &evaluator)
{
    autoproxy_answer answer;
    autoproxy_options options = request->options;
    auto status = evaluator->evaluate(options, request->url, answer);
    // A login failure earns one retry with automatic logon. The flag is set on a local copy, so
    // the first attempt goes out as the caller asked.
    if (status == autoproxy_evaluator::login_failure) {
        options.auto_logon = true;
        status = evaluator->evaluate(options, request->url, answer);
    }
    bool result = false;
    std::string proxy;
    if (status == autoproxy_evaluator::ok) {
        if (answer.access == autoproxy_answer::no_proxy) {
            result = true;
        } else if (answer.access == autoproxy_answer::named_proxy) {
            result = select_proxy(&answer.bypass_list, &answer.proxy_list, request->url, proxy);
        }
    }
    // The outcome is stored under one lock, so a waiter that sees finished also sees the answer
    // that belongs to it.
    std::lock_guard<std::mutex> lock(request->mutex);
    request->result = result;
    request->proxy = proxy;
    request->finished = true;
    request->done.notify_all();
}

} // namespace

bool run_autoproxy(const autoproxy_options &options, std::string &proxy, const std::string &url,
                   const std::shared_ptr<autoproxy_evaluator> &evaluator, unsigned timeout_ms)
{
    if (!evaluator)
        return false;
    auto request = std::make_shared<autoproxy_request>();
    request->options = options;
    request->url = url;
    std::thread worker;
    try {
        worker = std::thread(evaluate, request, evaluator);
    } catch (const std::system_error &) {
        return false;
    }
    std::unique_lock<std::mutex> lock(request->mutex);
    // The predicate covers spurious wake-ups and a worker that finishes before the wait begins.
    const bool finished = request->done.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                                 [&] { return request->finished; });
    lock.unlock();
    if (!finished) {
        // An evaluation cannot be cancelled: it runs on alone and its answer is
        // dropped. It holds its own references to everything it touches.
        worker.detach();
        return false;
    }
    // The worker has little left to do once finished is set, so this join is short. After it the
    // fields can be read without the lock.
    worker.join();
    if (request->result)
        proxy = request->proxy;
    return request->result;
}

// True means that the settings could be read, not that a proxy was found. If nothing matches,
// proxy keeps the caller's value, so pass it in empty. With both automatic steps configured, their
// default limits add up to 20 seconds of waiting.
bool get_proxy_for_url_wide(const std::wstring &wide_url, std::string &proxy,
                            proxy_configuration_source &source,
                            const std::shared_ptr<autoproxy_evaluator> &evaluator)
{
    proxy_configuration configuration;
    if (!source.read(configuration))
        return false;
    const std::string url = wide_to_utf8(wide_url);
    if (!configuration.auto_config_url.empty()) {
        autoproxy_options options;
        options.flags = autoproxy_options::config_url;
        options.auto_config_url = configuration.auto_config_url;
        // True may come with an empty proxy: the script chose a direct connection, and that must
        // end the search too.
        if (run_autoproxy(options, proxy, url, evaluator))
            return true;
    }
    if (configuration.auto_detect) {
        autoproxy_options options;
        options.flags = autoproxy_options::auto_detect;
        if (run_autoproxy(options, proxy, url, evaluator))
            return true;
    }
    if (configuration.has_proxy_list) {
        std::string chosen;
        if (select_proxy(configuration.has_bypass_list ? &configuration.bypass_list : nullptr,
                         &configuration.proxy_list, url, chosen))
            proxy = chosen;
    }
    return true;
}

bool get_proxy_for_url_wide(const std::wstring &url, std::string &proxy)
{
    const auto source = create_proxy_configuration_source();
    return get_proxy_for_url_wide(url, proxy, *source, create_autoproxy_evaluator());
}

bool get_proxy_for_url(const std::string &url, std::string &proxy)
{
    std::wstring wide = utf8_to_wide(url);
    if (wide.size() > 5119)
        wide.resize(5119);
    std::string found;
    // found starts empty, so being empty here covers a direct connection and no match alike. The
    // caller's proxy is written on success alone.
    if (!get_proxy_for_url_wide(wide, found) || found.empty())
        return false;
    proxy = found;
    return true;
}

} // namespace devedaz_utility
} // namespace zel
