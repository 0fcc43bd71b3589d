#include "devedaz_utility/proxy_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace du = zel::devedaz_utility;

TEST(ProxyDiscovery, FindProxyForScheme)
{
    const struct
    {
        const char *list;
        const char *url;
        bool found;
        const char *proxy;
    } cases[] = {
        {"http=a:1;https=b:2", "https://x/y", true, "b:2"},
        {"http=a:1;https=b:2", "http://x/y", true, "a:1"},
        {"https=b:2;c:3", "http://x/y", true, "c:3"},
        {"https://p:443", "http://x/", false, ""},
        {"http://p:80", "http://x/", true, "p:80"},
        {"https://p:443 http://q:80", "https://x/", true, "q:80"},
        {"ftp=f:21", "http://x/", false, ""},
        {"HTTP=a:1", "http://x/", false, ""}, // the scheme part is compared as written
        {"a:1", "no-colon-url", false, ""},
    };
    for (const auto &c : cases) {
        std::string proxy;
        EXPECT_EQ(c.found, du::find_proxy_for_scheme(c.list, proxy, c.url))
            << c.list << " " << c.url;
        EXPECT_EQ(c.proxy, proxy) << c.list << " " << c.url;
    }
}

TEST(ProxyDiscovery, BypassList)
{
    const struct
    {
        const char *list;
        const char *url;
        bool matches;
    } cases[] = {
        {"<local>", "http://intranet/", true},
        {"<local>", "http://127.0.0.1:8080/", true},
        {"<local>", "http://host.example/", false},
        {"*.example", "http://a.example/", true},
        {"*.example", "http://a.b.example/x", true},
        {"*.example", "http://example/", false},
        {"*.EXAMPLE", "http://A.Example/", true},
        {"foo;*.corp bar", "https://svc.corp/", true},
        {"a*c", "http://abbc/", true},
        {"*ab", "http://aab/", true},
        {"**.example**", "http://a.example/", true},
        {"exact.host", "http://exact.host.other/", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.matches, du::matches_bypass_list(c.list, c.url)) << c.list << " " << c.url;
}

TEST(ProxyDiscovery, SplitProxyUrl)
{
    const struct
    {
        std::string url;
        bool ok;
        std::string scheme;
        std::string host;
    } cases[] = {
        {"HTTPS://user:pw@Host.Example:8443/path", true, "https", "host.example"},
        {"https://user@host:1", true, "https", "host"},
        {"http://host", true, "http", "host"},
        {"mailto:someone@example.org", true, "mailto", "example.org"},
        {"no colon", false, "", ""},
        {std::string(32, 's') + "://host/", false, "", ""},
        {std::string(31, 's') + "://host/", true, std::string(31, 's'), "host"},
        {"http://" + std::string(256, 'h') + "/", false, "", ""},
        {"http://" + std::string(255, 'h') + "/", true, "http", std::string(255, 'h')},
    };
    for (const auto &c : cases) {
        du::proxy_url_parts parts;
        EXPECT_EQ(c.ok, du::split_proxy_url(c.url, parts)) << c.url;
        if (c.ok) {
            EXPECT_EQ(c.scheme, parts.scheme);
            EXPECT_EQ(c.host, parts.host);
        }
    }
    // Over-long schemes or hosts are not looked up.
    std::string proxy;
    EXPECT_FALSE(du::find_proxy_for_scheme("p:1", proxy, std::string(32, 's') + "://h/"));
    EXPECT_FALSE(du::matches_bypass_list("*", "http://" + std::string(256, 'h')));
}

namespace {

class fixed_source : public du::proxy_configuration_source
{
public:
    explicit fixed_source(du::proxy_configuration c, bool ok = true) : c_(std::move(c)), ok_(ok) {}
    bool read(du::proxy_configuration &out) override
    {
        out = c_;
        return ok_;
    }

private:
    du::proxy_configuration c_;
    bool ok_;
};

class scripted_evaluator : public du::autoproxy_evaluator
{
public:
    result evaluate(const du::autoproxy_options &options, const std::string &,
                    du::autoproxy_answer &answer) override
    {
        ++calls;
        if (options.auto_logon)
            ++logon_calls;
        if (block) {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return release.load(); });
        }
        if (login_first && !options.auto_logon)
            return login_failure;
        if (fail)
            return failure;
        answer = scripted;
        return ok;
    }

    du::autoproxy_answer scripted;
    bool fail = false;
    bool login_first = false;
    bool block = false;
    std::atomic<int> calls{0};
    std::atomic<int> logon_calls{0};
    std::atomic<bool> release{false};
    std::mutex mutex;
    std::condition_variable released;
};

} // namespace

TEST(ProxyDiscovery, FixedListWithBypass)
{
    du::proxy_configuration c;
    c.has_proxy_list = true;
    c.proxy_list = "http=a:1;https=b:2";
    c.has_bypass_list = true;
    c.bypass_list = "<local>;*.corp";
    fixed_source source(c);
    auto evaluator = std::make_shared<scripted_evaluator>();

    std::string proxy;
    EXPECT_TRUE(du::get_proxy_for_url_wide(L"https://x.example/y", proxy, source, evaluator));
    EXPECT_EQ("b:2", proxy);
    proxy.clear();
    // A bypass match is a successful look-up that chooses a direct connection.
    EXPECT_TRUE(du::get_proxy_for_url_wide(L"https://svc.corp/", proxy, source, evaluator));
    EXPECT_EQ("", proxy);
    EXPECT_EQ(0, evaluator->calls.load());

    fixed_source broken(c, false);
    EXPECT_FALSE(du::get_proxy_for_url_wide(L"https://x/", proxy, broken, evaluator));
}

TEST(ProxyDiscovery, ScriptThenDetectionThenFixedList)
{
    du::proxy_configuration c;
    c.auto_config_url = "http://wpad.corp/proxy.pac";
    c.auto_detect = true;
    c.has_proxy_list = true;
    c.proxy_list = "fixed:1";
    fixed_source source(c);

    auto evaluator = std::make_shared<scripted_evaluator>();
    evaluator->scripted.access = du::autoproxy_answer::named_proxy;
    evaluator->scripted.proxy_list = "http://script:8080";
    std::string proxy;
    EXPECT_TRUE(du::get_proxy_for_url_wide(L"http://x/", proxy, source, evaluator));
    EXPECT_EQ("script:8080", proxy);
    EXPECT_EQ(1, evaluator->calls.load());

    // Both automatic sources fail: the fixed list answers.
    evaluator->fail = true;
    proxy.clear();
    EXPECT_TRUE(du::get_proxy_for_url_wide(L"http://x/", proxy, source, evaluator));
    EXPECT_EQ("fixed:1", proxy);
    EXPECT_EQ(3, evaluator->calls.load());

    // A login failure is retried once with automatic logon.
    auto logon = std::make_shared<scripted_evaluator>();
    logon->login_first = true;
    logon->scripted.access = du::autoproxy_answer::no_proxy;
    proxy = "stale";
    EXPECT_TRUE(du::get_proxy_for_url_wide(L"http://x/", proxy, source, logon));
    EXPECT_EQ("", proxy);
    EXPECT_EQ(2, logon->calls.load());
    EXPECT_EQ(1, logon->logon_calls.load());
}

TEST(ProxyDiscovery, EvaluationTimeLimit)
{
    auto evaluator = std::make_shared<scripted_evaluator>();
    evaluator->block = true;
    evaluator->scripted.access = du::autoproxy_answer::named_proxy;
    evaluator->scripted.proxy_list = "late:1";
    du::autoproxy_options options;
    options.flags = du::autoproxy_options::auto_detect;
    std::string proxy = "unchanged";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(du::run_autoproxy(options, proxy, "http://x/", evaluator, 200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ("unchanged", proxy);
    {
        std::lock_guard<std::mutex> lock(evaluator->mutex);
        evaluator->release = true;
    }
    evaluator->released.notify_all();
}

TEST(ProxyDiscovery, EnvironmentSettings)
{
    ::setenv("http_proxy", "http://user:secret@proxy.corp:3128/", 1);
    ::setenv("https_proxy", "sproxy.corp:3129", 1);
    ::setenv("no_proxy", "localhost, .internal.corp,*.lan", 1);
    ::unsetenv("all_proxy");
    auto source = du::create_proxy_configuration_source();
    du::proxy_configuration c;
    ASSERT_TRUE(source->read(c));
    EXPECT_FALSE(c.auto_detect);
    EXPECT_EQ("http=http://proxy.corp:3128;https=sproxy.corp:3129", c.proxy_list);
    EXPECT_EQ(std::string::npos, c.proxy_list.find("secret"));

    std::string proxy;
    EXPECT_TRUE(du::get_proxy_for_url("http://example.org/", proxy));
    EXPECT_EQ("proxy.corp:3128", proxy);
    EXPECT_TRUE(du::get_proxy_for_url("https://example.org/", proxy));
    EXPECT_EQ("sproxy.corp:3129", proxy);
    // Bypassed hosts: the look-up succeeds but chooses no proxy.
    for (const char *url : {"https://localhost/", "https://a.internal.corp/",
                            "https://internal.corp/", "http://printer.lan/"}) {
        proxy = "before";
        EXPECT_FALSE(du::get_proxy_for_url(url, proxy)) << url;
        EXPECT_EQ("before", proxy);
    }
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("no_proxy");

    // No proxy variables: the desktop's settings are asked, which name none here.
    for (const char *name :
         {"HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ftp_proxy", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    ASSERT_TRUE(source->read(c));
    EXPECT_TRUE(c.auto_detect);
    EXPECT_FALSE(c.has_proxy_list);
    proxy = "before";
    EXPECT_TRUE(du::get_proxy_for_url_wide(L"http://example.org/", proxy));
    EXPECT_EQ("", proxy);
    EXPECT_FALSE(du::get_proxy_for_url("http://example.org/", proxy));
}
