// Which HTTP proxy, if any, the user's proxy settings choose for one URL: an
// automatic-configuration script, then automatic detection, then the fixed proxy
// list with its bypass list. An empty answer means a direct connection.
#pragma once

#include <memory>
#include <string>

namespace zel {
namespace devedaz_utility {

struct proxy_url_parts
{
    std::string scheme; // lower case, fewer than 32 characters
    std::string host;   // lower case, fewer than 256 characters
};

// The user's proxy settings as the platform gives them.
struct proxy_configuration
{
    std::string auto_config_url; // empty: none
    bool auto_detect = false;
    bool has_proxy_list = false;
    std::string proxy_list; // "scheme=host:port;..." or "host:port"
    bool has_bypass_list = false;
    std::string bypass_list; // tokens separated by ";" or blanks; "*" wildcards, "<local>"
};

class proxy_configuration_source
{
public:
    virtual ~proxy_configuration_source() = default;
    virtual bool read(proxy_configuration &configuration) = 0;
};

struct autoproxy_options
{
    enum flag
    {
        auto_detect = 1,
        config_url = 2
    };
    unsigned flags = 0;
    std::string auto_config_url;
    bool auto_logon = false;
};

struct autoproxy_answer
{
    enum access_type
    {
        no_proxy,
        named_proxy,
        other
    };
    access_type access = other;
    std::string proxy_list;
    std::string bypass_list;
};

// One automatic evaluation (script or detection) for a URL.
class autoproxy_evaluator
{
public:
    enum result
    {
        ok,
        login_failure,
        failure
    };
    virtual ~autoproxy_evaluator() = default;
    virtual result evaluate(const autoproxy_options &options, const std::string &url,
                            autoproxy_answer &answer) = 0;
};

// This platform's settings (environment variables) and evaluator (libproxy).
std::shared_ptr<proxy_configuration_source> create_proxy_configuration_source();
std::shared_ptr<autoproxy_evaluator> create_autoproxy_evaluator();

// True only when a look-up succeeded and chose a proxy.
bool get_proxy_for_url(const std::string &url, std::string &proxy);
bool get_proxy_for_url_wide(const std::wstring &url, std::string &proxy);
bool get_proxy_for_url_wide(const std::wstring &url, std::string &proxy,
                            proxy_configuration_source &source,
                            const std::shared_ptr<autoproxy_evaluator> &evaluator);

// One evaluation, given at most timeout_ms (10 seconds by default).
bool run_autoproxy(const autoproxy_options &options, std::string &proxy, const std::string &url,
                   const std::shared_ptr<autoproxy_evaluator> &evaluator,
                   unsigned timeout_ms = 10000);

bool split_proxy_url(const std::string &url, proxy_url_parts &parts);
bool matches_bypass_list(const std::string &bypass_list, const std::string &url);
bool find_proxy_for_scheme(const std::string &proxy_list, std::string &proxy,
                           const std::string &url);
bool select_proxy(const std::string *bypass_list, const std::string *proxy_list,
                  const std::string &url, std::string &proxy);

} // namespace devedaz_utility
} // namespace zel
