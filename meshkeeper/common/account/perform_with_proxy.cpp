#include "account/perform_with_proxy.h"

#include "devedaz_utility/proxy_discovery.h"
#include "logging/logging.h"

#include <atomic>
#include <mutex>

namespace {

// Set while the next transfer must look the proxy up.
std::atomic<bool> detect_proxy{true};
std::mutex proxy_lock;
std::string remembered_proxy;

// The URL as it may be logged: its query can carry sign-in data.
std::string loggable_url(const std::string &url)
{
    return url.substr(0, url.find('?'));
}

} // namespace

CURLcode perform_with_proxy(CURL *handle, const std::string &url)
{
    CURLcode code = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (code != CURLE_OK)
        return code;

    std::string proxy;
    {
        std::lock_guard<std::mutex> hold(proxy_lock);
        if (detect_proxy.exchange(false)) {
            std::string found;
            if (zel::devedaz_utility::get_proxy_for_url(url, found)) {
                MK_LOG(logging::global_logger(), logging::info)
                    << "Found proxy: " << found << " for url: " << loggable_url(url);
            } else {
                MK_LOG(logging::global_logger(), logging::info)
                    << "Error determining proxy for url: " << loggable_url(url);
                found.clear();
            }
            remembered_proxy = found;
        }
        proxy = remembered_proxy;
    }

    // An empty proxy text switches every proxy off, the environment's included.
    code = curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    if (code != CURLE_OK)
        return code;
    code = curl_easy_perform(handle);
    if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST ||
        code == CURLE_COULDNT_CONNECT)
        detect_proxy = true;
    return code;
}

void request_proxy_redetection()
{
    std::lock_guard<std::mutex> hold(proxy_lock);
    detect_proxy = true;
}

bool proxy_redetection_requested()
{
    return detect_proxy;
}
