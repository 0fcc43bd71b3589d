/*
 * Exercises the simulator's fault rules, routing, form parsing, session tokens and endpoints by
 * direct calls inside one process. Requests are RecordingExchange objects: each hands the code a
 * prepared head and body, and keeps the answer in public fields that the test compares afterwards.
 * Where only the choice of endpoint matters, a Tag is mounted that writes its name into a string
 * owned by the test. Several tests build on what their earlier steps left in a plan, token store
 * or record, so their statements can't be reordered freely.
 */
#include "Certificates.h"
#include "Exchange.h"
#include "Faults.h"
#include "Router.h"
#include "endpoints/FilesEndpoint.h"
#include "endpoints/Multipart.h"
#include "endpoints/Recorders.h"
#include "endpoints/SessionTokens.h"
#include "endpoints/WebAppsEndpoint.h"
#include "tunnel/TunnelEndpoint.h"

#include <gtest/gtest.h>

using namespace phonesim;

namespace {

// An exchange that records the answer instead of sending it.
class RecordingExchange : public Exchange
{
public:
    // Passes the head through setRequest with a default Fault, so path, query and header lookups
    // run the base class's own code. The body stays apart until readBody asks for it.
    RecordingExchange(http::verb verb, const std::string &target, const HeaderList &headers = {},
                      std::string body = {})
        : m_body(std::move(body))
    {
        http::request_header<> head;
        head.method(verb);
        head.target(target);
        // set replaces an earlier field of the same name, so of two equal names in headers the
        // later value stays.
        for (const auto &h : headers)
            head.set(h.first, h.second);
        setRequest(head, Fault());
    }
    // Copies the whole body out even when it is over the limit; the return value alone reports the
    // excess. A body of exactly limit bytes passes.
    bool readBody(std::string &body, std::size_t limit) override
    {
        body = m_body;
        return m_body.size() <= limit;
    }
    // Reports failure without touching the disk, so an endpoint that stores bodies in files can't
    // be tested for success with this class.
    bool readBodyToFile(const std::string &, std::string &) override { return false; }
    // Overwrites what an earlier call stored, so the fields show the last answer given.
    void respond(http::status s, const std::string &body, const std::string &type,
                 const HeaderList &headers) override
    {
        status = s;
        answer = body;
        contentType = type;
        answerHeaders = headers;
    }
    // Like readBodyToFile it fails at once, and it leaves status, answer and the headers as they
    // were.
    bool respondFile(const std::string &, const std::string &, const HeaderList &) override
    {
        return false;
    }
    // Records nothing: an exchange dropped before it is answered keeps the status unknown.
    void drop() override {}
    // Makes the base class's raw head settable from a test, since the constructor fills in the
    // parsed head alone.
    void keepRawHead(const std::string &text) { setRawHead(text); }
    // Compares names exactly, case included, and takes the first match. A missing header and one
    // with an empty value give the same result.
    std::string answerHeader(const std::string &name) const
    {
        for (const auto &h : answerHeaders)
            if (h.first == name)
                return h.second;
        return {};
    }
    // Stays unknown until respond is called, which tells an unanswered exchange from an answered
    // one.
    http::status status = http::status::unknown;
    std::string answer;
    std::string contentType;
    HeaderList answerHeaders;

private:
    std::string m_body;
};

// Keeps a reference to the test's string, so that string must outlive the router or endpoint
// holding the Tag. It answers with an empty content type, which sets its answers apart from those
// of a real page.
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

// The takes share one plan and their order counts. The first rule has a single use: the PUT passes
// it by and leaves that use to the GET, which gets the cut at 10. The same GET then falls through
// to the prefix rule, which has no times and keeps matching.
TEST(FaultPlan, FirstMatchingRuleDecidesAndCountsRunOut)
{
    FaultPlan plan;
    std::string error;
    // Values may be JSON strings or numbers: cut_after given as "10" comes back as the number 10,
    // and refuse given as 503 comes back as text.
    ASSERT_TRUE(plan.addScript(R"({"faults": [
        {"path": "/files/a", "method": "GET", "cut_after": "10", "times": 1},
        {"prefix": "/files", "delay_ms": 5},
        {"path": "/x", "refuse": 503}]})",
                               error))
        << error;
    EXPECT_EQ(plan.take("PUT", "/files/a").delayMs, 5); // method does not match the first rule
    // A missing cut reads as 0 here and fails the comparison, instead of being dereferenced.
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
        // A new plan and error for each script keep one script's leftovers from deciding the next
        // one's result.
        FaultPlan plan;
        std::string error;
        EXPECT_FALSE(plan.addScript(script, error)) << script;
        EXPECT_FALSE(error.empty());
        // In the script with two rules the bad rate stands in the second, so a size of 0 also
        // shows that the first rule was not kept.
        EXPECT_EQ(plan.size(), 0u) << script;
    }
    FaultRule rule;
    std::string error;
    // The option form writes one rule as name=value pairs parted by commas; naming the path with
    // prefix= also raises the rule's prefix flag.
    EXPECT_TRUE(FaultPlan::parseOption("prefix=/f,rate=1000,times=2", rule, error)) << error;
    EXPECT_TRUE(rule.prefix);
    EXPECT_EQ(rule.times, 2);
    EXPECT_FALSE(FaultPlan::parseOption("path=/f,cut_after", rule, error));
    // Twenty nines exceed what 64 bits hold, so the number must be refused and not wrapped or cut
    // down to a smaller delay.
    EXPECT_FALSE(FaultPlan::parseOption("path=/f,delay_ms=99999999999999999999", rule, error));
}

// A mount matches whole path segments, so /filesystem goes to "/" although its text begins with
// /files. When the path is mounted but not for the method the answer is 405, as for PUT /other;
// when no mount fits it is 404, which the router without mounts shows at the end.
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
        // Tag writes only when it is reached. Without the reset, a refused request would still
        // show the endpoint of the case before it.
        seen.clear();
        RecordingExchange exchange(c.verb, c.target);
        router.dispatch(exchange);
        EXPECT_EQ(seen, c.endpoint) << c.target;
        EXPECT_EQ(exchange.status, c.status) << c.target;
    }
    // The query is split off before the path is compared, and both are percent-decoded: %20
    // becomes a blank in the path, %2F a slash in y.
    RecordingExchange decoded(http::verb::get, "/files/a%20b?x=1&y=%2F");
    EXPECT_EQ(decoded.path(), "/files/a b");
    EXPECT_EQ(decoded.query().at("y"), "/");
    RecordingExchange empty(http::verb::post, "/nowhere");
    Router none;
    none.dispatch(empty);
    EXPECT_EQ(empty.status, http::status::not_found);
}

// The forms that carry the name percent-encode it, so the blank in My File.pdf becomes %20 even
// inside quotes. They differ in the quotes and in the blank after the semicolon; raw: passes the
// text behind it through unchanged.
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
    // A delimiter line in the body is this boundary value with two more dashes in front, and the
    // closing one has two dashes behind it as well.
    const std::string type = "multipart/form-data; boundary=---------42";
    const std::string body =
        "-----------42\r\nContent-Disposition: form-data; name=\"deviceId\"\r\n\r\n"
        "WS-1\r\n-----------42\r\nContent-Disposition: form-data; "
        "name=\"cert\"\r\n\r\nline1\r\nline2\r\n-----------42--";
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(parseMultipart(type, body, fields));
    EXPECT_EQ(fields["deviceId"], "WS-1");
    // The line break inside the value belongs to it; the one just before the next delimiter does
    // not.
    EXPECT_EQ(fields["cert"], "line1\r\nline2");
    // A closing boundary followed by CR LF, another boundary, no boundary at all,
    // or a part without its header are refused.
    EXPECT_FALSE(parseMultipart(type, body + "\r\n", fields));
    EXPECT_FALSE(parseMultipart("multipart/form-data; boundary=---------43", body, fields));
    EXPECT_FALSE(parseMultipart("multipart/form-data", body, fields));
    EXPECT_FALSE(parseMultipart(type, "-----------42\r\nWS-1\r\n-----------42--", fields));
    EXPECT_FALSE(parseMultipart(type, "", fields));
}

// The names are sent as b, then a, on purpose: a map would give them back sorted, so only a list
// in the order sent passes.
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
    // The boundary comes back as the parameter has it, without the two dashes that the body's
    // delimiters add. For a type other than a multipart form the result is empty, even with a
    // boundary parameter present.
    EXPECT_EQ(multipartBoundary(type), "---------7");
    EXPECT_EQ(multipartBoundary("text/plain; boundary=x"), "");
}

// The parser trims the blanks around a header's value; the raw form keeps the
// trailing ones, whatever the name's case.
TEST(Exchange, RawHeaderKeepsTrailingBlanks)
{
    RecordingExchange exchange(http::verb::post, "/x");
    exchange.keepRawHead("POST /x HTTP/1.1\r\nHost: a\r\nuser-agent:  Osmic \r\nX-Empty:\r\n\r\n");
    // The line has two blanks before the value and one behind it: the leading ones go, the
    // trailing one stays.
    EXPECT_EQ(exchange.rawHeader("User-Agent"), "Osmic ");
    EXPECT_EQ(exchange.rawHeader("Host"), "a");
    EXPECT_EQ(exchange.rawHeader("X-Empty"), "");
    // An absent header reads the same as X-Empty, so a caller can't tell the two apart by this
    // value.
    EXPECT_EQ(exchange.rawHeader("Accept"), "");
}

// A renewal takes a token once, for the perimeter it was issued for, and
// hands out a successor that renews in its turn.
TEST(SessionTokens, ARenewalRetiresTheToken)
{
    SessionTokens tokens;
    tokens.issue("YWJj==", "personal");
    // Asking for the wrong perimeter fails without using the token up; the next renewal, for the
    // right one, still succeeds with it.
    EXPECT_EQ(tokens.renew("YWJj==", "enterprise"), "");
    const std::string successor = tokens.renew("YWJj==", "personal");
    EXPECT_EQ(successor.size(), 32u);
    EXPECT_EQ(tokens.renew("YWJj==", "personal"), "");
    EXPECT_NE(tokens.renew(successor, "personal"), "");
    // An empty token matches nothing, so a request without one can't be renewed.
    EXPECT_EQ(tokens.renew("", "personal"), "");

    // Only the newest tokens are kept.
    tokens.issue("first", "personal");
    // This issues exactly kMaxTokens more tokens, which pushes out "first". "t0", the oldest of
    // the new batch, must still be there, so the oldest goes first and a full kMaxTokens are held.
    for (std::size_t i = 0; i < SessionTokens::kMaxTokens; ++i)
        tokens.issue("t" + std::to_string(i), "personal");
    EXPECT_EQ(tokens.renew("first", "personal"), "");
    EXPECT_NE(tokens.renew("t0", "personal"), "");
}

// The web applications: which page answers a path, and only to a request
// whose "Authi_P" cookie is a session token the phone handed out.
TEST(WebAppsEndpoint, PagesForTheSessionOnly)
{
    // An empty file name marks a path that is no application page. A section answers with or
    // without index.html or trailing slashes, but not for deeper paths such as parley/files/a.pdf,
    // and /tesselcore needs its closing slash.
    const struct
    {
        const char *path;
        const char *file;
    } pages[] = {
        {"/tesselcore/", "dashboard.html"},
        {"/tesselcore/index.html", "dashboard.html"},
        {"/tesselcore/messages/index.html", "section.html"},
        {"/tesselcore/parley", "section.html"},
        {"/tesselcore/parley//", "section.html"},
        {"/tesselcore/parley/files/a.pdf", ""},
        {"/tesselcore/calendar/index.html", "section.html"},
        {"/tesselcore/contacts/index.html", "section.html"},
        {"/tesselcore/notifications", "notifications.html"},
        {"/tesselcore/reminders", "reminders.html"},
        {"/tesselcore/webapps/pagelog.js", "pagelog.js"},
        {"/tesselcore/device/download/a.txt", WebAppsEndpoint::kDownload},
        {"/tesselcore", ""},
        {"/tesselcore/device/info", ""},
        {"/tesselcore/indexes.html", ""},
        {"/tesselcore/webapps/missing.js", ""},
        {"/parley", ""},
    };
    for (const auto &p : pages)
        EXPECT_EQ(WebAppsEndpoint::fileFor(p.path), p.file) << p.path;

    // The value runs up to the semicolon, so an equals sign inside it stays. The name must match
    // whole: XAuthi_P and Authi_P_ both contain it and are passed over.
    EXPECT_EQ(WebAppsEndpoint::cookieValue("a=1; Authi_P=tok=en; b=2", "Authi_P"), "tok=en");
    EXPECT_EQ(WebAppsEndpoint::cookieValue("XAuthi_P=1; Authi_P_=2", "Authi_P"), "");
    EXPECT_EQ(WebAppsEndpoint::cookieValue("", "Authi_P"), "");

    SessionTokens sessions;
    sessions.issue("current", "personal");
    // This token is a live one, so the refusal of Authi_E=workspace below comes from the cookie's
    // name and not from an unknown token.
    sessions.issue("workspace", "enterprise");
    std::string seen;
    WebAppsEndpoint endpoint(sessions, std::make_shared<Tag>(seen, "pages"));
    const struct
    {
        const char *target;
        const char *cookie;
        http::status status;
        const char *contentType;
    } requests[] = {
        {"/tesselcore/", "Authi_P=current", http::status::ok, "text/html; charset=utf-8"},
        {"/tesselcore/", "", http::status::unauthorized, "text/plain"},
        {"/tesselcore/", "Authi_P=stale", http::status::unauthorized, "text/plain"},
        {"/tesselcore/", "Authi_E=workspace", http::status::unauthorized, "text/plain"},
        {"/tesselcore/webapps/pagelog.js", "Authi_P=current", http::status::ok,
         "application/javascript"},
        {"/tesselcore/device/download/report.txt?actionType=save", "Authi_P=current",
         http::status::ok, "application/octet-stream"},
        {"/tesselcore/device/download/..%2Fx", "Authi_P=current", http::status::bad_request,
         "text/plain"},
    };
    for (const auto &r : requests) {
        HeaderList headers;
        // An empty cookie column sends no Cookie header at all, which is the case of a browser
        // without a session.
        if (*r.cookie)
            headers.emplace_back("Cookie", r.cookie);
        RecordingExchange exchange(http::verb::get, r.target, headers);
        endpoint.handle(exchange);
        EXPECT_EQ(exchange.status, r.status) << r.target << " " << r.cookie;
        // This also catches a request that strayed to the fallback, since Tag's answer has status
        // 200 too but an empty content type.
        EXPECT_EQ(exchange.contentType, r.contentType) << r.target;
    }
    RecordingExchange download(http::verb::get, "/tesselcore/device/download/report.txt",
                               {{"Cookie", "Authi_P=current"}});
    endpoint.handle(download);
    EXPECT_EQ(download.answerHeader("Content-Disposition"), "attachment; filename=\"report.txt\"");

    // Other paths below /tesselcore are the fallback's, with or without a session.
    RecordingExchange other(http::verb::get, "/tesselcore/device/info");
    // seen is still empty at this point if the requests above stayed with the endpoint, so the
    // name found here comes from this call.
    endpoint.handle(other);
    EXPECT_EQ(seen, "pages");
}

// The recorders keep what they were sent; the page log only JSON objects.
TEST(Recorders, PageLogAndCounterUploads)
{
    JsonRecord log;
    PageLogEndpoint pageLog(log);
    const struct
    {
        // The last body is a complete JSON object of 71691 bytes, 70 * 1024 letters and 11 around
        // them, so its size is what gets it refused.
        std::string body;
        http::status status;
    } posts[] = {
        {R"({"page": "dashboard", "kind": "load", "n": [1, true, null]})", http::status::ok},
        {"[1, 2]", http::status::bad_request},
        {"{\"open\": ", http::status::bad_request},
        {"", http::status::bad_request},
        {"{\"big\": \"" + std::string(70 * 1024, 'x') + "\"}", http::status::bad_request},
    };
    for (const auto &p : posts) {
        RecordingExchange exchange(http::verb::post, "/phonesim/pagelog", {}, p.body);
        pageLog.handle(exchange);
        EXPECT_EQ(exchange.status, p.status) << p.body.substr(0, 20);
    }
    // Works on the same record as pageLog; the second argument is the key under which the list is
    // answered. Of the five posts, just the accepted one may appear.
    RecordControlEndpoint control(log, "entries");
    RecordingExchange read(http::verb::get, "/phonesim/pagelog");
    control.handle(read);
    EXPECT_EQ(read.answer,
              R"({"entries": [{"page": "dashboard", "kind": "load", "n": [1, true, null]}]})");
    RecordingExchange forget(http::verb::delete_, "/phonesim/pagelog");
    control.handle(forget);
    EXPECT_EQ(log.json(), "[]");

    JsonRecord uploads;
    CountersEndpoint counters(uploads);
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"counters\"\r\n\r\n"
                             "e30=\r\n--B--";
    RecordingExchange upload(http::verb::post, "/pexa/broker/counters",
                             {{"Content-Type", "multipart/form-data; boundary=B"},
                              {"Content-Length", std::to_string(body.size())}},
                             body);
    // The parsed head has no User-Agent, so the "Osmic " recorded below, with its trailing blank,
    // can only come from this raw text.
    upload.keepRawHead("POST /pexa/broker/counters HTTP/1.1\r\nUser-Agent: Osmic \r\n\r\n");
    counters.handle(upload);
    EXPECT_EQ(upload.status, http::status::ok);
    // The length is expected as text, as the header carried it, and is computed from the body so
    // that both change together.
    EXPECT_EQ(uploads.json(),
              "[{\"path\": \"/pexa/broker/counters\", \"content_type\": "
              "\"multipart/form-data; boundary=B\", \"boundary\": \"B\", \"user_agent\": "
              "\"Osmic \", \"content_length\": \"" +
                  std::to_string(body.size()) +
                  "\", \"parts\": [\"counters\"], \"body\": \"--B\\r\\nContent-Disposition: "
                  "form-data; name=\\\"counters\\\"\\r\\n\\r\\ne30=\\r\\n--B--\"}]");
}

TEST(TunnelEndpoint, TakesWellFormedRequestsOnlyAndAnswersTheState)
{
    tunnel::TunnelSettings settings;
    // No desktop connects in this test; the certificate is made on the spot so that the tunnel can
    // be started.
    settings.deskCertificatePem = generateSelfSignedEc("desk").certificatePem;
    tunnel::PhoneTunnel phone(settings);
    std::string error;
    ASSERT_TRUE(phone.Start(error)) << error;
    TunnelEndpoint endpoint(phone);
    // The refused bodies each break one rule: "0x" is not hex, "abc" has an odd number of digits,
    // pings is not a boolean, 70000 does not fit in 16 bits, send lacks its type, and the last one
    // is cut short.
    const struct
    {
        std::string body;
        http::status status;
    } posts[] = {
        {R"({"pings": false, "announce": {"flags": 3, "value": 7}, "frame": "0001ab"})",
         http::status::ok},
        {R"({"send": {"type": 11, "payload": "0000"}, "cut": true})", http::status::ok},
        {R"({"frame": "0x"})", http::status::bad_request},
        {R"({"frame": "abc"})", http::status::bad_request},
        {R"({"pings": 3})", http::status::bad_request},
        {R"({"announce": {"flags": 70000, "value": 1}})", http::status::bad_request},
        {R"({"send": {"payload": "00"}})", http::status::bad_request},
        {"{\"open\": ", http::status::bad_request},
    };
    for (const auto &p : posts) {
        RecordingExchange exchange(http::verb::post, "/phonesim/tunnel", {}, p.body);
        endpoint.handle(exchange);
        EXPECT_EQ(exchange.status, p.status) << p.body;
    }
    RecordingExchange read(http::verb::get, "/phonesim/tunnel");
    endpoint.handle(read);
    // A 200 above means that the request was well formed, not that something was delivered:
    // without a desktop the state still has its flags false and its counters at zero.
    EXPECT_EQ(read.answer,
              "{\"tls\":false,\"accepted\":false,\"rejected\":false,\"closed\":false,"
              "\"dataPath\":false,\"dtlsFailed\":false,\"types\":[],\"frames\":0,\"pingAnswers\":0,"
              "\"pathAnswers\":0,\"assignments\":0,\"releases\":0,\"ipv4\":\"\"}\n");
}
