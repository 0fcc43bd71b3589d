// The account library's pieces that need no service: result names, the
// workstation id, the text helpers and the request signature, the HTTP trace and
// its callbacks, the URN model, the redirect rule, and the profiles' checks before
// anything is sent.
#include "account/account_text.h"
#include "account/curl_transfer.h"
#include "account/oauth/oauth_profile.h"
#include "account/openid/openid_profile.h"
#include "account/openid/openid_transport.h"
#include "account/registration_transport.h"
#include "account/urn_properties.h"
#include "account/vexid_result.h"
#include "account/workstation_ecoid.h"
#include "account_test_sink.h"

#include <gtest/gtest.h>

#include <random>

using namespace vexid;

namespace {

// Feeds the bytes through the trace dump into a fresh sink, so the lines returned come from this
// call alone. Each begins with the sink's level letter, such as "I ". With mask set, credential
// headers are replaced before they are logged.
std::vector<std::string> dump(const std::string &data, bool mask)
{
    account_test_sink sink;
    curl_debug_dump(data.data(), &sink, data.size(), mask);
    return sink.lines();
}

} // namespace

// Codes without a name, 24 and -1 here, must give the text "unknown" and not a null pointer, since
// callers can print the result directly.
TEST(AccountResults, NamesEveryCodeAndNothingElse)
{
    EXPECT_STREQ(vexid_result_name(vexid_success), "vexid_success");
    EXPECT_STREQ(vexid_result_name(vexid_not_authorized), "vexid_not_authorized");
    EXPECT_STREQ(vexid_result_name(vexid_retry), "vexid_retry");
    EXPECT_STREQ(vexid_result_name(24), "unknown");
    EXPECT_STREQ(vexid_result_name(-1), "unknown");
}

TEST(AccountWorkstationEcoid, IsTheDigestOfTheInputAsThirtyFourHexDigits)
{
    EXPECT_EQ(make_workstation_ecoid("{01234567-89AB-CDEF-0123-456789ABCDEF}"),
              "0190acc45d25b6f91febcb626997a512f6");
    // The empty, the one-byte and the 300-byte input all have to give the same shape: "01"
    // followed by 32 lower-case hex digits, 34 characters together.
    for (const std::string &input : {std::string(), std::string("x"), std::string(300, 'g')}) {
        const std::string id = make_workstation_ecoid(input);
        EXPECT_EQ(id.size(), 34u);
        EXPECT_EQ(id.substr(0, 2), "01");
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // The id depends on the input alone. If anything random entered it, the same workstation
        // would get a different id on the next call.
        EXPECT_EQ(make_workstation_ecoid(input), id);
    }
}

TEST(AccountText, SplitsDecodesAndWritesForms)
{
    // Empty pieces are dropped wherever they stand, so text made only of separators gives an empty
    // list. Code that must notice a missing field cannot rely on this split alone.
    EXPECT_EQ(split_text("a;;b;", ";"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_text("", ";").empty());
    EXPECT_TRUE(split_text(";;", ";").empty());
    EXPECT_EQ(split_text("x?y?z", "?").size(), 3u);

    form_fields fields;
    ASSERT_TRUE(parse_form("a=1&b=x%20y+z&c=&d&a=2&%41=%3a", fields));
    // Both %20 and + become a space, and names are decoded like values, so %41 becomes A. The
    // later a=2 replaces a=1, "c=" keeps an empty value, and "d" without an equals sign is left
    // out.
    EXPECT_EQ(fields, (form_fields{{"a", "2"}, {"b", "x y z"}, {"c", ""}, {"A", ":"}}));
    // A malformed escape is refused, never thrown.
    for (const char *bad : {"a=%zz", "a=%4", "a=b%", "%=1", "a=1&b=%g0"}) {
        // The broken escapes stand in values, in a name, at the very end of the text and in a
        // second pair, so a check of the first pair only would not pass.
        form_fields ignored;
        EXPECT_FALSE(parse_form(bad, ignored)) << bad;
    }

    // Fields are written in name order and without escaping: the space and the plus sign go out as
    // they are. Reading such text back with parse_form would therefore turn "c+d" into "c d".
    EXPECT_EQ(serialize_form({{"response_type", "code"}, {"client_id", "c+d"}, {"b", "x y"}}),
              "b=x y&client_id=c+d&response_type=code");
    // A space becomes %20 here, not a plus sign, and the slash and colon are escaped too, which
    // lets the result serve as a single path segment. Only the unreserved marks ~ . _ - stay.
    EXPECT_EQ(percent_encode("a b/c:~._-"), "a%20b%2Fc%3A~._-");
}

TEST(AccountText, MakesUnpredictableRandomText)
{
    const std::string a = make_random_text(34), b = make_random_text(34);
    EXPECT_EQ(a.size(), 34u);
    EXPECT_NE(a, b);
    const std::string many = make_random_text(10000);
    EXPECT_EQ(
        many.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
        std::string::npos);
    // Every character of the alphabet turns up, and none too often.
    for (const char c : {'a', 'Z', '0', '9'}) {
        // With 62 characters in the alphabet, 10000 draws give about 161 of each, with a standard
        // deviation near 13. The bounds of 60 and 300 lie so far out that a fair generator
        // practically never fails them, while a missing or strongly favoured character does.
        const auto n = std::count(many.begin(), many.end(), c);
        EXPECT_GT(n, 60) << c;
        EXPECT_LT(n, 300) << c;
    }
}

TEST(AccountText, EncodesAndDecodesBase64url)
{
    // The vectors cover each remainder of the length divided by three, written without padding.
    // The last pair yields the digits 62 and 63, which this alphabet writes as - and _ in place of
    // + and /.
    const struct
    {
        const char *bytes;
        const char *text;
    } vectors[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
                   {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
    for (const auto &v : vectors) {
        EXPECT_EQ(base64url_encode(v.bytes), v.text);
        EXPECT_EQ(base64url_decode(v.text), v.bytes);
    }
    // 32 bytes are 256 bits, and at six bits a character that takes 43 characters, the last one
    // partly filled.
    EXPECT_EQ(base64url_encode(std::string(32, 'k')).size(), 43u);
    // Decoding stops at padding or at the first foreign character.
    EXPECT_EQ(base64url_decode("Zm9v=Zm9v"), "foo");
    // The plus sign belongs to the ordinary base64 alphabet, not to this one, so it ends the
    // decoding like any foreign character.
    EXPECT_EQ(base64url_decode("Zm9v+Zm9v"), "foo");
    // The fifth character carries only six bits, too few for another byte, and is discarded
    // without an error.
    EXPECT_EQ(base64url_decode("Zm9vY"), "foo");
}

TEST(AccountText, SignsRequestsWithTheKeyDerivedFromSeedAndKeyPart)
{
    // Computed independently: HMAC-SHA256 by hand, P_SHA256's first block as key.
    const std::string key_part = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    // The seed has 34 characters, the same length as the one the sign-in puts in its client
    // secret.
    const std::string seed = "abcdefghijklmnopqrstuvwxyzABCDEFGH";
    // The first argument is the exact text that is signed: credentials, guid, nonce and body
    // joined by colons. The result is the 32-byte HMAC in unpadded base64url, hence 43 characters.
    EXPECT_EQ(compute_request_signature("cred:guid:nonce:grant_type=refresh_token", seed, key_part),
              "vUDF_guGs76l4_CHsUMrFFMYw-mRR3mMvfp-xv7Q9wY");
    // The body is signed but does not appear in the header value, which holds only credentials,
    // guid, nonce and signature. The arguments come in another order than the output: body and
    // seed stand before the nonce.
    EXPECT_EQ(
        make_authorization("cred", "guid", "grant_type=refresh_token", seed, "nonce", key_part),
        "cred:guid:nonce:vUDF_guGs76l4_CHsUMrFFMYw-mRR3mMvfp-xv7Q9wY");
}

TEST(AccountText, SplitsAppTokensAndServiceValues)
{
    app_token_parts parts;
    ASSERT_TRUE(split_app_token("R;S;K", parts));
    EXPECT_EQ(parts.refresh, "R");
    EXPECT_EQ(parts.seed, "S");
    EXPECT_EQ(parts.key, "K");
    EXPECT_EQ(join_app_token("R", "S", "K"), "R;S;K");
    // An app token has exactly three parts, none of them empty. "R;;K" must fail as a whole and
    // not shrink to two parts, and a fourth part is refused, not ignored.
    for (const char *bad : {"", "R;S", "R;;K", "R;S;K;X"})
        EXPECT_FALSE(split_app_token(bad, parts)) << bad;

    std::string key, refresh;
    // Only the first colon separates, so the refresh part may contain colons itself. The key comes
    // first here, whereas in an app token it comes last.
    ASSERT_TRUE(split_service_value("K:R:x", key, refresh));
    EXPECT_EQ(key, "K");
    EXPECT_EQ(refresh, "R:x");
    // Refused are a value without a colon and one whose refresh part is empty.
    for (const char *bad : {"", "KR", "K:"})
        EXPECT_FALSE(split_service_value(bad, key, refresh)) << bad;
}

TEST(AccountTrace, MasksSentCredentialLinesOnly)
{
    const struct
    {
        std::string header;
        bool mask;
        std::string shown;
    } cases[] = {
        {"Authorization: Basic dXNlcjpzZWNyZXQ=", true, "0000: Authorization: <suppressed>"},
        {"authorization: cred:guid:nonce:signature", true, "0000: Authorization: <suppressed>"},
        {"Authorization: Digest username=\"devedaz\"", true,
         "0000: Authorization: Digest username=\"devedaz\""},
        {"X-VEXID-Token: 0123456789", true, "0000: X-VEXID-Token: <suppressed>"},
        {"cookie: session=abc", true, "0000: Cookie: <suppressed>"},
        {"Authorization: Basic dXNlcjpzZWNyZXQ=", false,
         "0000: Authorization: Basic dXNlcjpzZWNyZXQ="},
        {"X-Device-ID: 01ab", true, "0000: X-Device-ID: 01ab"},
    };
    // Header names match in any case and are shown in one fixed spelling, so "cookie:" is logged
    // as "Cookie:". A Digest authorization stays readable even with masking on, as does a header
    // that carries no credential. The line end closes the line and is not shown.
    for (const auto &c : cases)
        EXPECT_EQ(dump(c.header + "\r\n", c.mask), (std::vector<std::string>{"I " + c.shown}))
            << c.header;

    // A masked line in the middle of a header block.
    const auto lines = dump("PUT /x HTTP/1.1\r\nX-VEXID-Token: tok\r\nVersion: 1\r\n", true);
    // Offsets count the bytes of the original data, not of the masked text. The request line takes
    // 15 + 2 bytes, so the token starts at 17 = 0x11; that header takes 18 + 2, so the next one
    // starts at 37 = 0x25.
    EXPECT_EQ(lines, (std::vector<std::string>{"I 0000: PUT /x HTTP/1.1",
                                               "I 0011: X-VEXID-Token: <suppressed>",
                                               "I 0025: Version: 1"}));
}

TEST(AccountTrace, DumpsSixtyFourCharactersALineWithOffsets)
{
    const auto lines = dump(std::string(200, 'x'), false);
    // 200 bytes are three full lines of 64 and a rest of 8, which puts the last line at 192 =
    // 0xc0.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "I 0000: " + std::string(64, 'x'));
    EXPECT_EQ(lines[1].substr(0, 8), "I 0040: ");
    EXPECT_EQ(lines[2].substr(0, 8), "I 0080: ");
    EXPECT_EQ(lines[3], "I 00c0: " + std::string(8, 'x'));
    // Bytes that cannot be printed appear as dots. A line end starts a new output line and still
    // counts in the offset: three bytes and CR LF put "b" at 5.
    EXPECT_EQ(dump(std::string("a\x01\xff") + "\r\nb", false),
              (std::vector<std::string>{"I 0000: a..", "I 0005: b"}));
}

TEST(AccountTrace, WritesDirectionLinesAndDumpsBodiesOnlyWhereAllowed)
{
    account_test_sink sink;
    sink.setDumpData(true);
    // The second member says whether bodies may be dumped for this target. It is off for sign-in
    // traffic, whose bodies carry tokens.
    trace_target sign_in{&sink, false};
    char body[] = "refresh_token=secret";
    char header[] = "HTTP/1.1 200 OK\r\n";
    char text[] = "Connected\n";
    // The size leaves out the terminating null of the array, as libcurl passes a length and no
    // terminated text.
    curl_debug_trace(nullptr, CURLINFO_DATA_IN, body, sizeof body - 1, &sign_in);
    curl_debug_trace(nullptr, CURLINFO_HEADER_IN, header, sizeof header - 1, &sign_in);
    curl_debug_trace(nullptr, CURLINFO_TEXT, text, sizeof text - 1, &sign_in);
    // The received body leaves only its size line although the sink has dumping on, so the refresh
    // token stays out of the log. The header is dumped after its size line, and libcurl's own text
    // passes through with its newline.
    EXPECT_EQ(sink.lines(),
              (std::vector<std::string>{"I <= Recv data, 0000000020 bytes (0x00000014)",
                                        "I <= Recv header, 0000000017 bytes (0x00000011)",
                                        "I 0000: HTTP/1.1 200 OK", "I == Info: Connected\n"}));

    sink.clear();
    trace_target rest{&sink, true};
    curl_debug_trace(nullptr, CURLINFO_DATA_OUT, body, sizeof body - 1, &rest);
    // Now both the target and the sink allow the body: one direction line and one dump line, since
    // 20 bytes fit on a single line.
    EXPECT_EQ(sink.lines().size(), 2u);
    sink.setDumpData(false);
    curl_debug_trace(nullptr, CURLINFO_DATA_OUT, body, sizeof body - 1, &rest);
    // With dumping off in the sink, the target's permission is not enough, and the call adds just
    // the direction line to the two already there.
    EXPECT_EQ(sink.lines().size(), 3u);
    // libcurl requires its debug callback to return 0, and that must hold for a kind the trace
    // does not log as well.
    EXPECT_EQ(curl_debug_trace(nullptr, CURLINFO_END, body, 1, &rest), 0);
}

TEST(AccountCallbacks, SeekAndReadStayInsideTheBody)
{
    request_body upload{"0123456789", 0};
    // The position just behind the last byte is valid, as it is where a fully sent body stands.
    // One further is refused, and a refused seek leaves the position as it was.
    EXPECT_EQ(curl_seek_in_buffer(&upload, 10, SEEK_SET), CURL_SEEKFUNC_OK);
    EXPECT_EQ(upload.position, 10u);
    EXPECT_EQ(curl_seek_in_buffer(&upload, 11, SEEK_SET), CURL_SEEKFUNC_FAIL);
    EXPECT_EQ(upload.position, 10u);
    EXPECT_EQ(curl_seek_in_buffer(&upload, -4, SEEK_CUR), CURL_SEEKFUNC_OK);
    EXPECT_EQ(upload.position, 6u);
    // From 6, going back 7 would give -1. The sum has to be checked as a signed number before it
    // is stored, or it would wrap to a huge position.
    EXPECT_EQ(curl_seek_in_buffer(&upload, -7, SEEK_CUR), CURL_SEEKFUNC_FAIL);
    EXPECT_EQ(curl_seek_in_buffer(&upload, 0, SEEK_END), CURL_SEEKFUNC_OK);
    EXPECT_EQ(upload.position, 10u);
    EXPECT_EQ(curl_seek_in_buffer(&upload, 0, 7), CURL_SEEKFUNC_FAIL);
    EXPECT_EQ(curl_seek_in_buffer(nullptr, 0, SEEK_SET), CURL_SEEKFUNC_FAIL);

    // The position is at the end after the seeks above, so without this rewind the loop below
    // would read nothing.
    ASSERT_EQ(curl_seek_in_buffer(&upload, 0, SEEK_SET), CURL_SEEKFUNC_OK);
    char block[4];
    std::string read;
    // The blocks are 4, 4 and 2 bytes long, then 0, which is how a read callback tells libcurl
    // that the upload is complete.
    for (std::size_t n; (n = curl_read_body(block, 1, sizeof block, &upload)) != 0;)
        read.append(block, n);
    EXPECT_EQ(read, "0123456789");
    std::string text;
    EXPECT_EQ(curl_write_to_text(block, 1, 4, &text), 4u);
    // libcurl aborts a transfer when its write callback returns a count other than the one it was
    // offered, so 0 is the way to report a failure.
    EXPECT_EQ(curl_write_to_text(block, 1, 4, nullptr), 0u);
    // A reply may not grow past its bound.
    text.assign(max_reply_bytes - 4, 'x');
    EXPECT_EQ(curl_write_to_text(block, 1, 4, &text), 4u);
    // The reply is exactly full after the previous write. One more byte is refused outright and
    // nothing is appended, so the size stays at the bound.
    EXPECT_EQ(curl_write_to_text(block, 1, 1, &text), 0u);
    EXPECT_EQ(text.size(), max_reply_bytes);
}

TEST(AccountUrns, MapToTheirRestRequests)
{
    using urn::operation;
    // Each row gives an operation and a URN with the expected outcome; method and path are empty
    // where the mapping is refused. An "ecoid" owner becomes "subscriber" in the path. For a get,
    // names and values behind the resource turn into a query, so "bridge:true" gives
    // "?bridge=true", whereas put and remove take one further word as a path segment.
    const struct
    {
        operation op;
        std::string urn;
        vexid_result result;
        std::string method;
        std::string path;
    } cases[] = {
        {operation::get, "urn:vexid:device:ABC:certificate", vexid_success, "GET",
         "/device/ABC/certificate"},
        {operation::get, "urn:vexid:device:ABC:certificate:value", vexid_success, "GET",
         "/device/ABC/certificate"},
        {operation::get, "urn:vexid:ecoid:a b:device:bridge:true", vexid_success, "GET",
         "/subscriber/a%20b/device?bridge=true"},
        {operation::get, "urn:vexid:device:D:p2pservice:timeout:30:serviceType:12", vexid_success,
         "GET", "/device/D/p2pservice?timeout=30&serviceType=12"},
        {operation::get, "urn:vexid:ecoid:E:p2pservice", vexid_success, "GET",
         "/subscriber/E/p2pservice"},
        {operation::get, "urn:vexid:device:D:p2pservice:list", vexid_success, "GET",
         "/device/D/p2pservice?:list"},
        {operation::get, "urn:vexid:device:ABC", vexid_not_found, "", ""},
        {operation::put, "urn:vexid:device:ABC:certificate", vexid_success, "PUT",
         "/device/ABC/certificate"},
        {operation::put, "urn:vexid:device:ABC", vexid_success, "PUT", "/device/ABC"},
        {operation::put, "urn:vexid:device:D:p2pservice:7", vexid_success, "PUT",
         "/device/D/p2pservice/7"},
        {operation::put, "urn:vexid:ecoid:E:device", vexid_update_failed, "", ""},
        {operation::post, "urn:vexid:device:ABC:p2pservice", vexid_success, "POST",
         "/device/ABC/p2pservice"},
        {operation::post, "urn:vexid:device:ABC:p2pservice:X", vexid_create_failed, "", ""},
        {operation::remove, "urn:vexid:device:ABC:p2pservice", vexid_success, "DELETE",
         "/device/ABC/p2pservice"},
        {operation::remove, "urn:vexid:device:ABC:p2pservice:7", vexid_success, "DELETE",
         "/device/ABC/p2pservice/7"},
        {operation::remove, "urn:vexid:device:D:p2pservice:list", vexid_success, "DELETE",
         "/device/D/p2pservice/list"},
        {operation::remove, "urn:vexid:email", vexid_update_failed, "", ""},
        // Ids stay inside their path segment, or the request is refused.
        {operation::put, "urn:vexid:device:../../x:certificate", vexid_success, "PUT",
         "/device/..%2F..%2Fx/certificate"},
        {operation::put, "urn:vexid:device:a?b#c", vexid_success, "PUT", "/device/a%3Fb%23c"},
        {operation::put, "urn:vexid:device:..", vexid_bad_input, "", ""},
        {operation::get, "urn:vexid:device::certificate", vexid_bad_input, "", ""},
        {operation::put, "urn:vexid:device:a\r\nX-Evil: 1", vexid_bad_input, "", ""},
        {operation::get, "urn:vexid:device:a\x01:certificate", vexid_bad_input, "", ""},
    };
    // An unsupported URN fails with a code that depends on the operation: not found for get,
    // create failed for post, update failed for put and remove. An id that is empty, is ".." or
    // holds control characters gives bad input instead.
    for (const auto &c : cases) {
        urn::rest_request request;
        // The marker proves that a refused mapping leaves the caller's request alone, so no
        // half-built path can be sent by mistake.
        request.path = "untouched";
        EXPECT_EQ(urn::map_request(c.op, c.urn, request), c.result) << c.urn;
        if (c.result != vexid_success) {
            EXPECT_EQ(request.path, "untouched") << c.urn;
            continue;
        }
        EXPECT_EQ(request.method, c.method) << c.urn;
        EXPECT_EQ(request.path, c.path) << c.urn;
    }

    std::string name;
    // Account values are not read over REST; this yields the bare name, without the prefix and the
    // ":value" ending. A device URN is no account value and is refused.
    EXPECT_TRUE(urn::account_value_name("urn:vexid:email:value", name));
    EXPECT_EQ(name, "email");
    EXPECT_FALSE(urn::account_value_name("urn:vexid:device:x", name));
}

TEST(AccountUrns, TurnStatusesIntoResults)
{
    using urn::operation;
    // The meaning of a status depends on the operation and the resource, so each URN is mapped
    // first and the mapped request is judged. The status function itself needs no connection.
    const auto result = [](operation op, const std::string &text, int status,
                           account_flavour flavour = account_flavour::oauth) {
        urn::rest_request request;
        EXPECT_EQ(urn::map_request(op, text, request), vexid_success) << text;
        return urn::status_result(request, status, flavour);
    };
    const std::string certificate = "urn:vexid:device:D:certificate";
    const std::string entry = "urn:vexid:device:D:p2pservice:7";
    const std::string list = "urn:vexid:ecoid:E:device:bridge:true";
    const std::string collection = "urn:vexid:device:D:p2pservice";

    EXPECT_EQ(result(operation::get, certificate, 200), vexid_success);
    EXPECT_EQ(result(operation::get, certificate, 204), vexid_no_content);
    EXPECT_EQ(result(operation::get, certificate, 403), vexid_not_authorized);
    // The same 403 means "not authorized" for a certificate but is unexpected for a device list,
    // so the resource has to be known when the status is read.
    EXPECT_EQ(result(operation::get, list, 403), vexid_unexpected_error);
    EXPECT_EQ(result(operation::get, list, 401), vexid_login_required);
    // Only the OAuth flavour turns a 401 on the list into a request to sign in again; the OpenID
    // flavour reports an unexpected error.
    EXPECT_EQ(result(operation::get, list, 401, account_flavour::openid), vexid_unexpected_error);
    // A put or post succeeds with 204 alone. Even 200, or 201 for a post, counts as unexpected,
    // while a get treats 204 as "no content" and not as plain success.
    EXPECT_EQ(result(operation::put, certificate, 200), vexid_unexpected_error);
    EXPECT_EQ(result(operation::put, certificate, 204), vexid_success);
    EXPECT_EQ(result(operation::put, certificate, 401), vexid_unexpected_error);
    EXPECT_EQ(result(operation::put, entry, 403), vexid_unexpected_error);
    EXPECT_EQ(result(operation::post, collection, 201), vexid_unexpected_error);
    EXPECT_EQ(result(operation::post, collection, 204), vexid_success);
    EXPECT_EQ(result(operation::remove, certificate, 403), vexid_not_authorized);
    EXPECT_EQ(result(operation::remove, entry, 403), vexid_unexpected_error);
    EXPECT_EQ(result(operation::remove, collection, 401), vexid_login_required);
    // These statuses mean the same for get, put and remove. no_http_status stands for a request
    // that got no HTTP answer and becomes a network error; a redirect status that ends up here is
    // unexpected.
    for (const auto &status :
         {std::make_pair(400, vexid_bad_input), std::make_pair(404, vexid_not_found),
          std::make_pair(500, vexid_server_error), std::make_pair(503, vexid_service_unavailable),
          std::make_pair(no_http_status, vexid_exception_network),
          std::make_pair(302, vexid_unexpected_error), std::make_pair(418, vexid_unexpected_error)})
        for (const auto op : {operation::get, operation::put, operation::remove})
            EXPECT_EQ(result(op, certificate, status.first), status.second) << status.first;
}

TEST(AccountTransport, FollowsRedirectsOnlyToTheSameHttpsOrigin)
{
    const std::string from = "https://bridge.example:8443/korv-bridge/device/D";
    const struct
    {
        const char *to;
        bool allowed;
    } cases[] = {
        {"https://bridge.example:8443/korv-bridge/moved/D", true},
        {"https://BRIDGE.example:8443/x", true},
        {"https://bridge.example:8444/x", false},
        {"https://other.example:8443/x", false},
        {"http://bridge.example:8443/x", false},
        {"https://bridge.example/x", false},
        {"ftp://bridge.example:8443/x", false},
        {"not a url", false},
    };
    // Scheme, host and port must all match and the scheme must be https, while the path may
    // change. Host names compare without regard to case, and a target that cannot be parsed is
    // refused.
    for (const auto &c : cases)
        EXPECT_EQ(registration_transport::redirect_allowed(from, c.to), c.allowed) << c.to;
    // A missing port counts as 443 for https, so both spellings name one origin. For the same
    // reason the port-less target in the table fails against 8443.
    EXPECT_TRUE(registration_transport::redirect_allowed("https://h/a", "https://h:443/b"));
}

TEST(AccountFuzz, FormsTracesAndUrnsSurviveRandomInput)
{
    // The fixed seed and the use of raw generator output, without a library distribution, give the
    // same inputs on every platform, so a failure can be repeated.
    std::mt19937 random(20240539);
    const std::string alphabet = "%+=&;:?#/.abcXYZ019 \r\n\x01\x7f\xff";
    for (int round = 0; round < 20000; ++round) {
        std::string input(random() % 96, '\0');
        // Three of four characters come from the alphabet of separators, escapes and control
        // bytes, which reaches the parsers' special cases far more often than plain random bytes
        // would.
        for (char &c : input)
            c = random() % 4 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
        form_fields fields;
        // The result is ignored because random text may be valid or not. What matters is that the
        // call returns without throwing or crashing.
        parse_form(input, fields);
        account_test_sink sink;
        curl_debug_dump(input.data(), &sink, input.size(), round % 2 == 0);
        // A line holds the level prefix (2), the offset (6) and at most 64 characters, with 30 to
        // spare for text put in by masking.
        for (const std::string &line : sink.lines())
            ASSERT_LE(line.size(), 2u + 6 + 64 + 30);
        urn::rest_request request;
        urn::map_request(urn::operation::put, "urn:vexid:device:" + input, request);
    }
}

TEST(AccountOAuthProfile, ChecksItsSettingsAndFormsBeforeAnyRequest)
{
    account_test_sink sink;
    oauth::VEXIDProfile profile;
    std::string redirect, url, headers, body;
    EXPECT_EQ(profile.getLoginURL("", 0, "de", redirect, url, headers, body),
              vexid_not_initialized);

    // The empty service address is refused before anything is logged, and the refusal does not
    // count as initialization: the next call on the same object succeeds.
    EXPECT_EQ(profile.initialize("1.2.3.4", "6.1.0", "", "https://k", "localhost", 0, "cred", "g",
                                 "", &sink, false, false),
              vexid_bad_input);
    EXPECT_TRUE(sink.lines().empty());
    // An unreachable service: every request fails at the transport.
    ASSERT_EQ(profile.initialize("1.2.3.4", "6.1.0", "https://localhost:1", "https://k//",
                                 "localhost", 0, "AbCdEfGhIjKl=", "ws-guid", "", &sink, false,
                                 false),
              vexid_success);
    EXPECT_EQ(profile.initialize("1.2.3.4", "6.1.0", "https://localhost:1", "https://k",
                                 "localhost", 0, "AbCdEfGhIjKl=", "ws-guid", "", &sink, false,
                                 false),
              vexid_invalid_state);
    EXPECT_TRUE(sink.has("I KORV Server: https://k/"));
    // The scheme of the return address is "ids" and a lower-case piece of the client id:
    // AbCdEfGhIjKl= gives abcdefghij.
    EXPECT_TRUE(sink.has("I returnURL : idsabcdefghij://localhost/authorize/"));
    EXPECT_TRUE(sink.has("E invalid state - initialize called multiple times"));

    ASSERT_EQ(profile.getLoginURL("style", 0, "de-CH", redirect, url, headers, body),
              vexid_success);
    EXPECT_EQ(url, "https://localhost:1/authorize");
    EXPECT_EQ(redirect, "idsabcdefghij://localhost/authorize/");
    // The 8 skips "ws-guid:", and the 34 characters behind it are the random seed. It is read from
    // the body because it differs on each call.
    const std::string seed = body.substr(body.find("ws-guid:") + 8, 34);
    // The fields stand in name order and unescaped, as serialize_form writes them. The client
    // secret is the guid and the seed joined by a colon.
    EXPECT_EQ(body, "client_id=AbCdEfGhIjKl=&client_secret=ws-guid:" + seed +
                        "&redirect_uri=idsabcdefghij://localhost/authorize/&response_type=code");
    EXPECT_EQ(headers, "User-Agent:VTIdentity PC Tessel/1.2.0/6.1.0/1.2.3.4\r\n"
                       "Content-Type: application/x-www-form-urlencoded charset=utf-8\r\n"
                       "Accept-Language: de-CH\r\n"
                       "Content-Length: " +
                           std::to_string(body.size()) + "\r\n");
    std::string again;
    profile.getLoginURL("style", 0, "de-CH", redirect, url, headers, again);
    // Each call draws a new seed, and the profile keeps the latest one, so a response is completed
    // with the seed of the last login URL.
    EXPECT_NE(again, body); // a new seed
    const std::string newer_seed = again.substr(again.find("ws-guid:") + 8, 34);

    const struct
    {
        std::string landing;
        vexid_result result;
        std::string logged;
    } landings[] = {
        {"ids://localhost/authorize/", vexid_exception_network, "E no parameters sent back"},
        {"ids://localhost/authorize/?", vexid_exception_network, "E no parameters sent back"},
        {"x?code=%zz", vexid_invalid_format, "E malformed parameters sent back"},
        {"x?error=70023&error_description=user+cancelled", vexid_user_cancel,
         "E 70023: user cancelled"},
        {"x?error=70039&error_description=gone", vexid_not_found, "E 70039: gone"},
        {"x?error=70030", vexid_login_required, "E 70030: "},
        {"x?error=99999", vexid_server_error, "E 99999: "},
        {"x?code=nocolon", vexid_unexpected_error, ""},
        {"x?code=K%3A", vexid_unexpected_error, ""},
        {"x?code=", vexid_unexpected_error, ""},
    };
    // What stands before the question mark is not checked, as "x?" shows. Known error numbers get
    // their own result and all others become a server error. A code must decode to a key and a
    // refresh value, so "K%3A" fails for its empty second half.
    for (const auto &l : landings) {
        // Two landings expect the same message, so without clearing, the second could pass on the
        // line logged by the first.
        sink.clear();
        std::string token = "unchanged";
        EXPECT_EQ(profile.verifyLoginResponse(l.landing, token), l.result) << l.landing;
        EXPECT_EQ(token, "unchanged") << l.landing;
        if (!l.logged.empty()) {
            EXPECT_TRUE(sink.has(l.logged)) << l.landing;
        }
    }
    // A good code makes the app token before the (here failing) first refresh.
    std::string token;
    // The result is a failure, yet the token has been written, unlike in the landings above. A
    // caller that looks only at the result would lose a sign-in that can still be refreshed later.
    EXPECT_EQ(profile.verifyLoginResponse("x?code=KEY%3AREFRESH", token), vexid_exception_network);
    // The service sends the key first and the app token puts it last, with the seed of the second
    // login URL between them.
    EXPECT_EQ(token, "REFRESH;" + newer_seed + ";KEY");

    // Malformed app tokens are refused before anything is sent.
    for (std::string bad : {"a;;b", "a;b", ""}) {
        std::string secret, expires;
        // The service is unreachable, so a request that was really tried would end in a network
        // error. "Login required" therefore shows that the token was refused beforehand.
        EXPECT_EQ(profile.refreshToken(bad), vexid_login_required) << bad;
        EXPECT_EQ(profile.getUserInfo(bad), vexid_login_required) << bad;
        EXPECT_EQ(profile.getToken("t", "urn:vexid:v1:x", bad, token, secret, expires),
                  vexid_login_required);
    }
    // Ids with control characters never reach a request or a header line.
    EXPECT_EQ(profile.deleteProperty("urn:vexid:device:D", "peer\r\nX: 1", "t", "s"),
              vexid_bad_input);
    // A single newline at the end of the URN is enough for a refusal; bad input instead of a
    // network error shows that nothing was sent.
    EXPECT_EQ(profile.putProperty("urn:vexid:device:D\n", "<x/>", "t", "s"), vexid_bad_input);
}

TEST(AccountOpenIDProfile, InitializesOnceWithItsSettings)
{
    account_test_sink sink;
    openid::ProfileSettings settings;
    settings.server_url = "https://id.example/openid/";
    settings.registration_server_url = "https://k.example/korv-bridge//";
    settings.return_host = "localhost";
    settings.app_credentials = "id:secret";
    settings.guid = "{guid}";
    settings.logger = &sink;
    settings.verbose = true;

    // A copy with one field emptied, so that the refusal can come from the missing credentials
    // alone.
    openid::ProfileSettings missing = settings;
    missing.app_credentials.clear();
    openid::VEXIDProfile profile;
    EXPECT_EQ(profile.initialize(missing), vexid_bad_input);
    EXPECT_TRUE(sink.lines().empty());

    ASSERT_EQ(profile.initialize(settings), vexid_success);
    // The whole log is compared, in order, so an additional line fails the test. The app
    // credentials do not appear in it, and the doubled slash of the registration address is
    // reduced to one.
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                                "I initializing VEXIDProfile object with the following settings",
                                "I VEXID Server: https://id.example/openid/",
                                "I KORV Server: https://k.example/korv-bridge/", "I GUID: {guid}",
                                "I Self Sign: Disabled", "I Verbose Logging: Disabled",
                                "I initialized VEXIDProfile object"}));
    // initialize also fills settings that the transport reads outside the profile object. Verbose
    // was requested above, yet it is off here just as in the log.
    const openid::openid_transport_settings shared = openid::get_openid_transport_settings();
    EXPECT_EQ(shared.user_agent, "VEXIDDevedazLibrary/1.0");
    EXPECT_FALSE(shared.verbose);
    EXPECT_EQ(shared.perform_hook, &account_perform_hook);
    // The settings are the same as before, but a second call is refused all the same; only a
    // failed one may be repeated.
    EXPECT_EQ(profile.initialize(settings), vexid_invalid_state);
    EXPECT_TRUE(sink.has("E invalid state - initialize called multiple times"));
}
