#include "Exchange.h"
#include "Faults.h"
#include "Router.h"
#include "endpoints/FilesEndpoint.h"
#include "endpoints/Multipart.h"
#include "endpoints/SessionTokens.h"

#include <gtest/gtest.h>

using namespace phonesim;

namespace {

// An exchange that records the answer instead of sending it.
class RecordingExchange : public Exchange
{
public:
    RecordingExchange(http::verb verb, const std::string &target)
    {
        http::request_header<> head;
        head.method(verb);
        head.target(target);
        setRequest(head, Fault());
    }
    bool readBody(std::string &body, std::size_t) override
    {
        body.clear();
        return true;
    }
    bool readBodyToFile(const std::string &, std::string &) override { return false; }
    void respond(http::status s, const std::string &, const std::string &,
                 const HeaderList &) override
    {
        status = s;
    }
    bool respondFile(const std::string &, const std::string &, const HeaderList &) override
    {
        return false;
    }
    void drop() override {}
    void keepRawHead(const std::string &text) { setRawHead(text); }
    http::status status = http::status::unknown;
};

class Tag : public Endpoint
{
public:
    explicit Tag(std::string &seen, std::string name) : m_seen(seen), m_name(std::move(name)) {}
    void handle(Exchange &e) override
    {
        m_seen = m_name;
        e.respond(http::status::ok, "", "");
    }

private:
    std::string &m_seen;
    std::string m_name;
};

} // namespace

TEST(FaultPlan, FirstMatchingRuleDecidesAndCountsRunOut)
{
    FaultPlan plan;
    std::string error;
    ASSERT_TRUE(plan.addScript(R"({"faults": [
        {"path": "/files/a", "method": "GET", "cut_after": "10", "times": 1},
        {"prefix": "/files", "delay_ms": 5},
        {"path": "/x", "refuse": 503}]})",
                               error))
        << error;
    EXPECT_EQ(plan.take("PUT", "/files/a").delayMs, 5); // method does not match the first rule
    EXPECT_EQ(plan.take("GET", "/files/a").cutAfter.value_or(0), 10u);
    EXPECT_FALSE(plan.take("GET", "/files/a").cutAfter); // used up
    EXPECT_EQ(plan.take("GET", "/files/b/c").delayMs, 5);
    EXPECT_EQ(plan.take("GET", "/x").refuse, "503");
    EXPECT_TRUE(plan.take("GET", "/y").empty());
    EXPECT_EQ(plan.take("GET", "/filesx").delayMs, 5); // a prefix is plain text
}

TEST(FaultPlan, BadScriptsAddNothing)
{
    const char *bad[] = {"not json",
                         "{}",
                         R"({"faults": [{"path": "/a", "bogus": 1}]})",
                         R"({"faults": [{"path": "/a", "refuse": "sometimes"}]})",
                         R"({"faults": [{"delay_ms": 1}]})",
                         R"({"faults": [{"path": "/a"}, {"path": "/b", "rate": "-1"}]})",
                         R"({"faults": [{"path": "/a", "disposition": "odd"}]})"};
    for (const char *script : bad) {
        FaultPlan plan;
        std::string error;
        EXPECT_FALSE(plan.addScript(script, error)) << script;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(plan.size(), 0u) << script;
    }
    FaultRule rule;
    std::string error;
    EXPECT_TRUE(FaultPlan::parseOption("prefix=/f,rate=1000,times=2", rule, error)) << error;
    EXPECT_TRUE(rule.prefix);
    EXPECT_EQ(rule.times, 2);
    EXPECT_FALSE(FaultPlan::parseOption("path=/f,cut_after", rule, error));
    EXPECT_FALSE(FaultPlan::parseOption("path=/f,delay_ms=99999999999999999999", rule, error));
}

TEST(Router, LongestWholeSegmentPrefixWithTheMethodWins)
{
    std::string seen;
    Router router;
    router.mount("/", {"GET"}, std::make_shared<Tag>(seen, "pages"));
    router.mount("/files", {"GET", "PUT"}, std::make_shared<Tag>(seen, "files"));
    const struct
    {
        http::verb verb;
        const char *target;
        const char *endpoint;
        http::status status;
    } cases[] = {
        {http::verb::get, "/files/a%20b?x=1", "files", http::status::ok},
        {http::verb::get, "/filesystem", "pages", http::status::ok},
        {http::verb::put, "/files", "files", http::status::ok},
        {http::verb::put, "/other", "", http::status::method_not_allowed},
        {http::verb::delete_, "/files/a", "", http::status::method_not_allowed},
    };
    for (const auto &c : cases) {
        seen.clear();
        RecordingExchange exchange(c.verb, c.target);
        router.dispatch(exchange);
        EXPECT_EQ(seen, c.endpoint) << c.target;
        EXPECT_EQ(exchange.status, c.status) << c.target;
    }
    RecordingExchange decoded(http::verb::get, "/files/a%20b?x=1&y=%2F");
    EXPECT_EQ(decoded.path(), "/files/a b");
    EXPECT_EQ(decoded.query().at("y"), "/");
    RecordingExchange empty(http::verb::post, "/nowhere");
    Router none;
    none.dispatch(empty);
    EXPECT_EQ(empty.status, http::status::not_found);
}

TEST(FilesEndpoint, ContentDispositionForms)
{
    const std::string name = "My File.pdf";
    EXPECT_EQ(FilesEndpoint::contentDisposition("", name),
              "attachment; filename=\"My%20File.pdf\"");
    EXPECT_EQ(FilesEndpoint::contentDisposition("plain", name),
              "attachment; filename=My%20File.pdf");
    EXPECT_EQ(FilesEndpoint::contentDisposition("nospace", name),
              "attachment;filename=\"My%20File.pdf\"");
    EXPECT_EQ(FilesEndpoint::contentDisposition("empty", name), "attachment; filename=\"\"");
    EXPECT_EQ(FilesEndpoint::contentDisposition("none", name), "");
    EXPECT_EQ(FilesEndpoint::contentDisposition("raw:inline", name), "inline");
}

TEST(Multipart, FieldsOfAWellFormedFormOnly)
{
    const std::string type = "multipart/form-data; boundary=---------42";
    const std::string body =
        "-----------42\r\nContent-Disposition: form-data; name=\"deviceId\"\r\n\r\n"
        "WS-1\r\n-----------42\r\nContent-Disposition: form-data; "
        "name=\"cert\"\r\n\r\nline1\r\nline2\r\n-----------42--";
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(parseMultipart(type, body, fields));
    EXPECT_EQ(fields["deviceId"], "WS-1");
    EXPECT_EQ(fields["cert"], "line1\r\nline2");
    // A closing boundary followed by CR LF, another boundary, no boundary at all,
    // or a part without its header are refused.
    EXPECT_FALSE(parseMultipart(type, body + "\r\n", fields));
    EXPECT_FALSE(parseMultipart("multipart/form-data; boundary=---------43", body, fields));
    EXPECT_FALSE(parseMultipart("multipart/form-data", body, fields));
    EXPECT_FALSE(parseMultipart(type, "-----------42\r\nWS-1\r\n-----------42--", fields));
    EXPECT_FALSE(parseMultipart(type, "", fields));
}

TEST(Multipart, PartsKeepTheirOrder)
{
    const std::string type = "multipart/form-data; boundary=---------7";
    const std::string body =
        "-----------7\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n1\r\n"
        "-----------7\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n2\r\n"
        "-----------7--";
    std::vector<std::pair<std::string, std::string>> parts;
    ASSERT_TRUE(parseMultipartParts(type, body, parts));
    const std::vector<std::pair<std::string, std::string>> expected{{"b", "1"}, {"a", "2"}};
    EXPECT_EQ(parts, expected);
    EXPECT_EQ(multipartBoundary(type), "---------7");
    EXPECT_EQ(multipartBoundary("text/plain; boundary=x"), "");
}

// The parser trims the blanks around a header's value; the raw form keeps the
// trailing ones, whatever the name's case.
TEST(Exchange, RawHeaderKeepsTrailingBlanks)
{
    RecordingExchange exchange(http::verb::post, "/x");
    exchange.keepRawHead("POST /x HTTP/1.1\r\nHost: a\r\nuser-agent:  Osmic \r\nX-Empty:\r\n\r\n");
    EXPECT_EQ(exchange.rawHeader("User-Agent"), "Osmic ");
    EXPECT_EQ(exchange.rawHeader("Host"), "a");
    EXPECT_EQ(exchange.rawHeader("X-Empty"), "");
    EXPECT_EQ(exchange.rawHeader("Accept"), "");
}

// A renewal takes a token once, for the perimeter it was issued for, and
// hands out a successor that renews in its turn.
TEST(SessionTokens, ARenewalRetiresTheToken)
{
    SessionTokens tokens;
    tokens.issue("YWJj==", "personal");
    EXPECT_EQ(tokens.renew("YWJj==", "enterprise"), "");
    const std::string successor = tokens.renew("YWJj==", "personal");
    EXPECT_EQ(successor.size(), 32u);
    EXPECT_EQ(tokens.renew("YWJj==", "personal"), "");
    EXPECT_NE(tokens.renew(successor, "personal"), "");
    EXPECT_EQ(tokens.renew("", "personal"), "");

    // Only the newest tokens are kept.
    tokens.issue("first", "personal");
    for (std::size_t i = 0; i < SessionTokens::kMaxTokens; ++i)
        tokens.issue("t" + std::to_string(i), "personal");
    EXPECT_EQ(tokens.renew("first", "personal"), "");
    EXPECT_NE(tokens.renew("t0", "personal"), "");
}
