// Proxy settings from the environment and the desktop: a proxy list, a
// bypass list and a proxy address, split at the first two zero bytes.
#include "FuzzHarness.h"
#include "devedaz_utility/proxy_discovery.h"

using namespace zel::devedaz_utility;

VANTOR_FUZZ_HARNESS(proxy_settings)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t first = text.find('\0');
    const size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
    const std::string list = text.substr(0, first);
    const std::string bypass =
        first == std::string::npos ? std::string() : text.substr(first + 1, second - first - 1);
    const std::string url = second == std::string::npos ? std::string("https://phone.example/")
                                                        : text.substr(second + 1);
    std::string proxy;
    find_proxy_for_scheme(list, proxy, url);
    matches_bypass_list(bypass, url);
    select_proxy(&bypass, &list, url, proxy);
    proxy_url_parts parts;
    split_proxy_url(list, parts);
    return 0;
}
