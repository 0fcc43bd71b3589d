// The user's proxy settings as Linux desktops give them: the proxy environment
// variables, and libproxy (desktop settings, scripts, detection) when none is set.
#include "devedaz_utility/proxy_discovery.h"

#include <proxy.h>

#include <cstdlib>
#include <cstring>

namespace zel {
namespace devedaz_utility {

namespace {

std::string env(const char *lower_name, const char *upper_name)
{
    if (const char *value = std::getenv(lower_name); value && *value)
        return value;
    if (const char *value = std::getenv(upper_name); value && *value)
        return value;
    return std::string();
}

// "http://user:secret@host:port/" -> "http://host:port"; "host:port/" -> "host:port".
// Credentials never leave this function.
std::string proxy_address(const std::string &value)
{
    std::string scheme;
    std::string rest = value;
    const auto sep = value.find("://");
    if (sep != std::string::npos) {
        scheme = value.substr(0, sep + 3);
        rest = value.substr(sep + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    const auto at = rest.rfind('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    if (rest.empty() || rest.find_first_of(" \t;=") != std::string::npos)
        return std::string();
    return scheme + rest;
}

class environment_proxy_configuration : public proxy_configuration_source
{
public:
    bool read(proxy_configuration &configuration) override
    {
        configuration = proxy_configuration();
        std::string list;
        const struct
        {
            const char *scheme;
            const char *lower_name;
            const char *upper_name;
        } schemes[] = {{"http", "http_proxy", "HTTP_PROXY"},
                       {"https", "https_proxy", "HTTPS_PROXY"},
                       {"ftp", "ftp_proxy", "FTP_PROXY"}};
        for (const auto &s : schemes) {
            const std::string address = proxy_address(env(s.lower_name, s.upper_name));
            if (!address.empty())
                list += std::string(list.empty() ? "" : ";") + s.scheme + "=" + address;
        }
        const std::string all = proxy_address(env("all_proxy", "ALL_PROXY"));
        if (!all.empty())
            list += std::string(list.empty() ? "" : ";") + all;

        if (list.empty()) {
            configuration.auto_detect = true; // ask libproxy
            return true;
        }
        configuration.has_proxy_list = true;
        configuration.proxy_list = list;

        // no_proxy: "example.com" and ".example.com" cover the domain and its hosts.
        const std::string no_proxy = env("no_proxy", "NO_PROXY");
        std::string bypass;
        std::string::size_type start = 0;
        while (start <= no_proxy.size()) {
            auto comma = no_proxy.find(',', start);
            if (comma == std::string::npos)
                comma = no_proxy.size();
            std::string entry = no_proxy.substr(start, comma - start);
            start = comma + 1;
            entry.erase(0, entry.find_first_not_of(" \t"));
            entry.erase(entry.find_last_not_of(" \t") + 1);
            if (entry.empty())
                continue;
            if (entry == "*") {
                bypass += " *";
                continue;
            }
            if (entry.compare(0, 2, "*.") == 0)
                entry.erase(0, 2);
            else if (entry[0] == '.')
                entry.erase(0, 1);
            if (!entry.empty())
                bypass += " " + entry + " *." + entry;
        }
        if (!bypass.empty()) {
            configuration.has_bypass_list = true;
            configuration.bypass_list = bypass.substr(1);
        }
        return true;
    }
};

class libproxy_evaluator : public autoproxy_evaluator
{
public:
    result evaluate(const autoproxy_options &, const std::string &url,
                    autoproxy_answer &answer) override
    {
        pxProxyFactory *factory = px_proxy_factory_new();
        if (!factory)
            return failure;
        char **proxies = px_proxy_factory_get_proxies(factory, url.c_str());
        result status = failure;
        if (proxies && proxies[0]) {
            if (std::strcmp(proxies[0], "direct://") == 0) {
                answer.access = autoproxy_answer::no_proxy;
            } else {
                answer.access = autoproxy_answer::named_proxy;
                for (int i = 0; proxies[i]; ++i) {
                    if (std::strcmp(proxies[i], "direct://") == 0)
                        continue;
                    answer.proxy_list +=
                        (answer.proxy_list.empty() ? "" : ";") + proxy_address(proxies[i]);
                }
            }
            status = ok;
        }
        if (proxies) {
            for (int i = 0; proxies[i]; ++i)
                std::free(proxies[i]);
            std::free(proxies);
        }
        px_proxy_factory_free(factory);
        return status;
    }
};

} // namespace

std::shared_ptr<proxy_configuration_source> create_proxy_configuration_source()
{
    return std::make_shared<environment_proxy_configuration>();
}

std::shared_ptr<autoproxy_evaluator> create_autoproxy_evaluator()
{
    return std::make_shared<libproxy_evaluator>();
}

} // namespace devedaz_utility
} // namespace zel
