// The OpenID relying party's pieces that need no provider: the message codecs and
// the discovery documents, with fuzz loops over every parser.
#include "account/account_text.h"
#include "account/openid/assertion_check.h"
#include "account/openid/dh_session.h"
#include "account/openid/discovery_documents.h"
#include "account/openid/memory_db.h"
#include "account/openid/openid_crypto.h"
#include "account/openid/openid_message.h"
#include "account/openid/openid_rp.h"
#include "account/openid/openid_transport.h"
#include "account/openid/rp_exceptions.h"
#include "manual_clock.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <random>

using namespace vexid::openid;

namespace {

// Flips, inserts and removes random bytes of a valid input.
std::string mutate(std::string text, std::mt19937 &random)
{
    // The distribution covers the whole byte range, so an edit can plant NULs, control characters
    // and bytes above 127 in the input.
    std::uniform_int_distribution<int> byte(0, 255);
    // Between 1 and 8 edits: few enough that much of the valid structure survives and the parsers
    // get past their first checks.
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < edits; ++i) {
        // The index is an existing character, or 0 for empty text. At 0 an insert still works on
        // empty text, while the other two edits have nothing to act on and skip it.
        const std::size_t at = text.empty() ? 0 : random() % text.size();
        switch (random() % 3) {
        case 0:
            if (!text.empty())
                text[at] = static_cast<char>(byte(random));
            break;
        case 1:
            text.insert(at, 1, static_cast<char>(byte(random)));
            break;
        // Removes 1 to 16 bytes. A count that runs past the end is clamped by erase, so no bounds
        // check is needed.
        default:
            if (!text.empty())
                text.erase(at, 1 + random() % 16);
        }
    }
    return text;
}

// Each row gives a body, the verdict and the exact map afterwards. For a refused body the expected
// map is empty, so a parser that left half of its fields behind would fail here.
TEST(OpenIDKeyValues, ParsesAndRefusesByTable)
{
    struct row
    {
        const char *body;
        bool ok;
        openid_fields fields;
    };
    // The rows fix the grammar: the last newline is optional, and the first colon splits a line,
    // so "a:b:c" gives name "a" with value "b:c". A line without a colon, a line without a name, a
    // blank line and a repeated name each refuse the whole body, not just that line.
    const row rows[] = {
        {"", true, {}},
        {"mode:error\nerror:bad request\n", true, {{"mode", "error"}, {"error", "bad request"}}},
        {"ns:http://specs.openid.net/auth/2.0\nexpires_in:1209600",
         true,
         {{"ns", "http://specs.openid.net/auth/2.0"}, {"expires_in", "1209600"}}},
        {"a:b:c\nempty:\n", true, {{"a", "b:c"}, {"empty", ""}}},
        {"mode:id_res\nno colon here\n", false, {}},
        {":value\n", false, {}},
        {"mode:id_res\n\n", false, {}},
        {"is_valid:false\nis_valid:true\n", false, {}},
    };
    for (const row &r : rows) {
        // The stale entry shows that parsing replaces the caller's map instead of adding to it, on
        // success and on refusal alike.
        openid_fields fields{{"stale", "x"}};
        EXPECT_EQ(parse_key_values(r.body, fields), r.ok) << r.body;
        EXPECT_EQ(fields, r.fields) << r.body;
    }
    openid_fields fields;
    EXPECT_FALSE(parse_key_values(std::string(max_message_size + 1, 'a'), fields));
}

TEST(OpenIDKeyValues, SerializesOnlyWhatParsesBack)
{
    std::string body;
    ASSERT_TRUE(serialize_key_values({{"mode", "associate"}, {"assoc_type", "HMAC-SHA256"}}, body));
    // The fields come out in name order, not in the order given: mode was listed first but is
    // written second.
    EXPECT_EQ(body, "assoc_type:HMAC-SHA256\nmode:associate\n");
    // Each map holds something that would read back differently: a colon or newline in a name, a
    // newline in a value, or no name at all. A colon inside a value is harmless, because the
    // parser splits at the first one only.
    for (const openid_fields &bad : {openid_fields{{"a:b", "c"}}, openid_fields{{"a\nb", "c"}},
                                     openid_fields{{"a", "b\nc"}}, openid_fields{{"", "c"}}}) {
        // A refused serialization leaves the output as it was, unlike the parsers, which clear
        // theirs on refusal.
        std::string out = "kept";
        EXPECT_FALSE(serialize_key_values(bad, out));
        EXPECT_EQ(out, "kept");
    }
}

TEST(OpenIDQuery, EncodesWithPrefixAndDecodesOnlyOpenIDFields)
{
    // The separators inside return_to must be escaped, or its own "&b" would end the field. Here
    // "?a=1&b" becomes "%3Fa%3D1%26b".
    EXPECT_EQ(
        serialize_query({{"mode", "checkid_setup"}, {"return_to", "https://localhost/r?a=1&b"}}),
        "openid.mode=checkid_setup&openid.return_to=https%3A%2F%2Flocalhost%2Fr%3Fa%3D1%26b");
    EXPECT_EQ(serialize_query({{"ax.mode", "fetch_request"}}, ""), "ax.mode=fetch_request");

    openid_fields fields;
    // Names without the openid. prefix, such as janrain_nonce, belong to the return address and
    // are dropped. The prefix is stripped from the rest, and a plus sign means a space in names as
    // well as values, so "op+x=a+b" yields "op x" with "a b".
    ASSERT_TRUE(parse_query(
        "openid.mode=id_res&openid.return_to=https%3A%2F%2Fx%2Fr&janrain_nonce=1&openid.op+x=a+b",
        fields));
    EXPECT_EQ(fields,
              (openid_fields{{"mode", "id_res"}, {"return_to", "https://x/r"}, {"op x", "a b"}}));

    // One broken escape refuses the whole query, whether it has wrong digits, is cut short by the
    // end of the text or stands in a name. The map is emptied too, so no field from before the
    // error can be used.
    for (const char *bad : {"openid.sig=%zz", "openid.sig=abc%", "openid.sig=%4", "openid.%g1=x"}) {
        fields = {{"stale", "x"}};
        EXPECT_FALSE(parse_query(bad, fields)) << bad;
        EXPECT_TRUE(fields.empty()) << bad;
    }
    EXPECT_FALSE(parse_query("openid.a=" + std::string(max_message_size, 'b'), fields));
}

// Whatever a parser accepts must survive serializing and parsing again unchanged. This ties each
// parser to its serializer: accepting a name that the serializer refuses is a failure too. The
// fixed seed makes a failing input come back on the next run.
TEST(OpenIDCodecs, SurviveFuzzAndRoundTrip)
{
    std::mt19937 random(40);
    const std::string kv = "ns:http://specs.openid.net/auth/2.0\nassoc_handle:{HMAC}{1}\n"
                           "mac_key:c2VjcmV0\nexpires_in:3600\n";
    const std::string query = "openid.mode=id_res&openid.sig=ab%2Bc%3D&openid.signed=mode%2Csig";
    for (int i = 0; i < 3000; ++i) {
        openid_fields fields;
        if (parse_key_values(mutate(kv, random), fields)) {
            std::string again;
            openid_fields reparsed;
            ASSERT_TRUE(serialize_key_values(fields, again));
            ASSERT_TRUE(parse_key_values(again, reparsed));
            EXPECT_EQ(reparsed, fields);
        }
        // Fields are compared rather than query text, because a mutant may escape the same value
        // in another way or carry parameters that the parser drops.
        if (parse_query(mutate(query, random), fields)) {
            openid_fields reparsed;
            ASSERT_TRUE(parse_query(serialize_query(fields), reparsed));
            EXPECT_EQ(reparsed, fields);
        }
    }
}

// The services are out of order on purpose. The first XRD is a decoy, the URI priorities run
// against document order, the 1.1 service has no priority and must be skipped, and the last
// service has the weakest priority and spaces around its type.
const char xrds_document[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<xrds:XRDS xmlns:xrds="xri://$xrds" xmlns="xri://$xrd*($v*2.0)">
  <XRD><Service><Type>http://specs.openid.net/auth/2.0/server</Type>
    <URI>https://stale.example/op</URI></Service></XRD>
  <XRD>
    <Service priority="20">
      <Type>http://specs.openid.net/auth/2.0/signon</Type>
      <URI priority="2">https://op.example/second</URI>
      <URI priority="1">https://op.example/first</URI>
      <LocalID>https://op.example/user/7</LocalID>
    </Service>
    <Service><Type>http://openid.net/signon/1.1</Type><URI>https://op.example/v1</URI></Service>
    <Service priority="10">
      <Type>http://specs.openid.net/auth/2.0/signon</Type>
      <URI>https://op.example/preferred</URI>
    </Service>
    <Service priority="30">
      <Type> http://specs.openid.net/auth/2.0/server </Type>
      <URI>https://op.example/server</URI>
    </Service>
  </XRD>
</xrds:XRDS>)xml";

// Ranking works in three steps: server services before signon services, then services by ascending
// priority, then the URIs within one service by ascending priority.
TEST(OpenIDDiscoveryDocuments, XrdsRanksTheLastXrdsServices)
{
    const std::string id = "https://id.example/alice";
    const auto endpoints = parse_xrds(xrds_document, id);
    // One endpoint per usable URI: one from the server service, one from the priority 10 service
    // and two from the priority 20 service. The stale XRD and the 1.1 service add none.
    ASSERT_EQ(endpoints.size(), 4u);
    // The server service leads although its priority of 30 is the weakest. It names a provider and
    // not a user, so both identifiers become identifier_select and the provider chooses the
    // account.
    EXPECT_EQ(endpoints[0].uri, "https://op.example/server");
    EXPECT_EQ(endpoints[0].claimed_id, identifier_select);
    EXPECT_EQ(endpoints[0].local_id, identifier_select);
    EXPECT_EQ(endpoints[1].uri, "https://op.example/preferred");
    EXPECT_EQ(endpoints[1].claimed_id, id);
    // Without a LocalID the claimed identifier doubles as the local one.
    EXPECT_EQ(endpoints[1].local_id, id);
    // Priority 1 beats priority 2 although it is written second. Both URIs of the service share
    // its LocalID.
    EXPECT_EQ(endpoints[2].uri, "https://op.example/first");
    EXPECT_EQ(endpoints[2].local_id, "https://op.example/user/7");
    EXPECT_EQ(endpoints[3].uri, "https://op.example/second");
}

// Refusal is an empty list, not an exception, so a caller has a single "nothing usable" case to
// handle.
TEST(OpenIDDiscoveryDocuments, XrdsRefusesOtherDocumentsAndEntities)
{
    const char *documents[] = {
        "",
        "<html><body>not xrds</body></html>",
        R"(<XRDS xmlns="urn:other"><XRD/></XRDS>)",
        // An external entity is neither fetched nor read.
        R"xml(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/hostname">]>
<xrds:XRDS xmlns:xrds="xri://$xrds" xmlns="xri://$xrd*($v*2.0)"><XRD><Service>
<Type>http://specs.openid.net/auth/2.0/server</Type><URI>&e;</URI></Service></XRD></xrds:XRDS>)xml",
    };
    for (const char *document : documents)
        EXPECT_TRUE(parse_xrds(document, "https://id.example/").empty()) << document;

    // Spaces between the XML declaration and the root element are legal, so the padded text is
    // still well-formed and only its length can be the reason for refusing it.
    std::string padded = xrds_document;
    padded.insert(padded.find("<xrds:XRDS"), max_discovery_document, ' ');
    EXPECT_TRUE(parse_xrds(padded, "https://id.example/").empty());
}

TEST(OpenIDDiscoveryDocuments, HtmlLinksAndXrdsLocation)
{
    const std::string id = "https://id.example/bob";
    // The rel attribute is a list of words compared without regard to case, so the first link
    // counts as a provider although it also carries another word. The first provider link wins and
    // the "later" one is ignored. The unclosed paragraph must not spoil the result.
    const auto endpoints = parse_html_links(
        R"(<html><head><title>Bob</title>
<meta http-equiv="x-xrds-location" content="https://id.example/bob/xrds">
<link rel="OpenID.Server OpenID2.Provider" href="https://op.example/auth">
<link rel="openid2.local_id" href="https://op.example/u/bob">
<link rel="openid2.provider" href="https://op.example/later">
</head><body><p>unclosed</body>)",
        id);
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].uri, "https://op.example/auth");
    EXPECT_EQ(endpoints[0].claimed_id, id);
    EXPECT_EQ(endpoints[0].local_id, "https://op.example/u/bob");

    // A bare link outside a head element is accepted, and with no local_id link the claimed
    // identifier takes its place.
    const auto plain =
        parse_html_links(R"(<link rel="openid2.provider" href="https://op.example/auth">)", id);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].local_id, id);

    // Words in rel must match whole, so "providerx" is not a provider, and a provider link without
    // href gives no endpoint.
    EXPECT_TRUE(parse_html_links(R"(<link rel="openid2.providerx" href="https://a/">
<link rel="openid2.provider">)",
                                 id)
                    .empty());
    // Tag, attribute names and the http-equiv value all match in capitals too, while the address
    // is returned as written. A page without the tag gives an empty string.
    EXPECT_EQ(find_xrds_location(R"(<META HTTP-EQUIV="X-XRDS-Location" CONTENT="https://x/y">)"),
              "https://x/y");
    EXPECT_EQ(find_xrds_location("<html><body>none</body></html>"), "");
}

// Results in the loop are ignored: the test passes if the parsers return without crashing or
// throwing on damaged input.
TEST(OpenIDDiscoveryDocuments, ParsersSurviveFuzzAndDeepNesting)
{
    std::mt19937 random(4040);
    const std::string page =
        R"(<html><head><meta http-equiv="X-XRDS-Location" content="https://x/">)"
        R"(<link rel="openid2.provider" href="https://op/"></head></html>)";
    for (int i = 0; i < 1500; ++i) {
        parse_xrds(mutate(xrds_document, random), "https://id/");
        parse_html_links(mutate(page, random), "https://id/");
        find_xrds_location(mutate(page, random));
    }
    // With 20000 open elements, a parser or tree walk that recursed once per level could exhaust
    // the stack. For HTML only the return matters.
    std::string deep;
    for (int i = 0; i < 20000; ++i)
        deep += "<div>";
    deep += R"(<link rel="openid2.provider" href="https://op/">)";
    parse_html_links(deep, "https://id/");
    // The elements are never closed, so this is not well-formed XML and must give no endpoints.
    std::string deep_xml = R"xml(<xrds:XRDS xmlns:xrds="xri://$xrds">)xml";
    for (int i = 0; i < 20000; ++i)
        deep_xml += "<a>";
    EXPECT_TRUE(parse_xrds(deep_xml, "https://id/").empty());
}

TEST(OpenIDCrypto, Base64IsStrict)
{
    // Lengths of 0 to 3 bytes cover each padding case. The last string needs its explicit length
    // because it has a zero byte inside.
    for (const std::string &bytes : {std::string(), std::string("a"), std::string("ab"),
                                     std::string("abc"), std::string("\xff\x00\xfe", 3)}) {
        std::string decoded = "x";
        ASSERT_TRUE(base64_decode(base64_encode(bytes), decoded));
        EXPECT_EQ(decoded, bytes);
    }
    // The low six bits of "?" are 63, which the standard alphabet writes as "/". The URL-safe
    // alphabet would give "_" instead.
    EXPECT_EQ(base64_encode("ab?"), "YWI/");
    // Refused are a length that is not a multiple of four, padding too early or too long, a
    // foreign character, and whitespace. The last one is eight characters long, so only a decoder
    // that refuses the newline itself turns it down. The output stays untouched each time.
    for (const char *bad : {"YWI", "YW=I", "Y===", "====", "YWI*", "YW I", "YWI/YQ=\n"}) {
        std::string kept = "kept";
        EXPECT_FALSE(base64_decode(bad, kept)) << bad;
        EXPECT_EQ(kept, "kept");
    }
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Bytes are read as unsigned: a negative char would shift to a negative index into digits. The
    // byte 0xef gives "e" from its upper half and "f" from its lower.
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// compute_mac returns raw bytes, so they are turned into hex for comparison. A type other than the
// two expected ones is refused, not mapped to a default.
TEST(OpenIDCrypto, MacsOfBothTypesAndTheirComparison)
{
    std::string mac;
    ASSERT_TRUE(compute_mac("HMAC-SHA1", "Jefe", "what do ya want for nothing?", mac));
    EXPECT_EQ(hex(mac), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    ASSERT_TRUE(compute_mac("HMAC-SHA256", "Jefe", "what do ya want for nothing?", mac));
    EXPECT_EQ(hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_FALSE(compute_mac("HMAC-MD5", "Jefe", "x", mac));

    EXPECT_TRUE(equal_in_constant_time(mac, mac));
    // Changing one bit of the last byte catches a comparison that stops too early. The shortened
    // copy checks that unequal lengths count as different.
    std::string altered = mac;
    altered.back() ^= 1;
    EXPECT_FALSE(equal_in_constant_time(mac, altered));
    EXPECT_FALSE(equal_in_constant_time(mac, mac.substr(1)));
}

// Each test gets a fresh fixture. The order of members matters: the clock is in place before the
// database and the relying party exist, and db, whose address rp receives, is destroyed after it.
class OpenIDStore : public ::testing::Test
{
protected:
    scoped_manual_clock clock;
    memoryDB db;
    OpenIDRP rp{&db, "session-1", "https://localhost/returnto"};
};

TEST_F(OpenIDStore, OneAssociationForEveryProviderUntilItExpires)
{
    // The database has room for one association, so the second store overwrites the first and
    // handle h1 can no longer be found. The database holds the secret in Base64, while rp hands it
    // out decoded.
    rp.store_assoc("https://a/op", "h1", "HMAC-SHA1", "first", 60);
    const auto stored = rp.store_assoc("https://a/op", "h2", "HMAC-SHA256", "second", 60);
    EXPECT_EQ(db.association.secret, base64_encode("second"));
    EXPECT_THROW(rp.retrieve_assoc("https://a/op", "h1"), rp::failed_lookup);

    // The provider is not part of the lookup: one that was never stored gets the shared
    // association, labelled with the address it asked for.
    const auto found = rp.find_assoc("https://other/op");
    EXPECT_EQ(found->provider, "https://other/op");
    EXPECT_EQ(found->handle, "h2");
    EXPECT_EQ(found->type, "HMAC-SHA256");
    EXPECT_EQ(found->secret, "second");
    EXPECT_EQ(found->expiry, stored->expiry);
    EXPECT_EQ(rp.retrieve_assoc("https://a/op", "h2")->handle, "h2");

    // Expiry is inclusive: an association stored for 60 seconds is still found at second 60 and
    // gone at second 61.
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(rp.find_assoc("https://a/op")->handle, "h2");
    clock->advance(std::chrono::seconds(1));
    try {
        rp.find_assoc("https://a/op");
        ADD_FAILURE() << "expired association found";
    } catch (const rp::failed_lookup &failure) {
        EXPECT_STREQ(failure.what(), "Could not find association.");
    }

    rp.store_assoc("https://a/op", "h3", "HMAC-SHA1", "third", 60);
    // Invalidation goes by handle alone. A wrong handle changes nothing, while the right handle
    // removes the association even when another provider is named.
    rp.invalidate_assoc("https://a/op", "other");
    EXPECT_NO_THROW(rp.find_assoc("https://a/op"));
    rp.invalidate_assoc("https://b/op", "h3");
    EXPECT_THROW(rp.find_assoc("https://a/op"), rp::failed_lookup);
}

TEST_F(OpenIDStore, NoncesAreRefusedTwiceAndForgottenWithTheAssociation)
{
    // Without an association there is no expiry to keep a nonce by, so the check fails and records
    // nothing.
    EXPECT_THROW(rp.check_nonce("https://a/op", "n0"), rp::failed_lookup);
    EXPECT_TRUE(db.seen_nonces.empty());

    rp.store_assoc("https://a/op", "h1", "HMAC-SHA256", "secret", 100);
    rp.check_nonce("https://a/op", "n1");
    try {
        rp.check_nonce("https://a/op", "n1");
        ADD_FAILURE() << "replayed nonce accepted";
    } catch (const rp::id_res_bad_nonce &failure) {
        EXPECT_STREQ(failure.what(), "old nonce used again - possible replay attack");
    }

    // A nonce is remembered as long as the association it came with. At second 100 a purge keeps
    // it; at second 101 storing a new association sweeps it out, and the same text is accepted
    // again.
    clock->advance(std::chrono::seconds(100));
    db.purge(zel::devedaz_utility::clock_time()); // remembered until exactly now: kept
    EXPECT_EQ(db.seen_nonces.count("n1"), 1u);
    clock->advance(std::chrono::seconds(1));
    rp.store_assoc("https://a/op", "h2", "HMAC-SHA256", "secret", 100);
    EXPECT_TRUE(db.seen_nonces.empty());
    EXPECT_NO_THROW(rp.check_nonce("https://a/op", "n1"));
}

TEST_F(OpenIDStore, OneEndpointPerSessionForAnHour)
{
    EXPECT_FALSE(rp.session_exists());
    EXPECT_THROW(rp.get_normalized_id(), rp::exception);
    rp.begin_queueing();
    // The queue holds one endpoint, and the first one queued stays: the second call does not
    // replace it, as get_endpoint shows.
    rp.queue_endpoint({"https://a/op", "https://id/alice", "https://a/u/7"});
    rp.queue_endpoint({"https://b/op", "https://id/bob", "https://b/u/8"});
    rp.set_normalized_id("https://id/alice");
    EXPECT_EQ(rp.get_endpoint().uri, "https://a/op");
    EXPECT_EQ(rp.get_endpoint().local_id, "https://a/u/7");

    // A later operation of the same profile sees the record.
    OpenIDRP later(&db, "session-1", "https://localhost/returnto");
    EXPECT_TRUE(later.session_exists());
    EXPECT_EQ(later.get_normalized_id(), "https://id/alice");
    EXPECT_EQ(later.get_endpoint().claimed_id, "https://id/alice");

    // Another session's RP neither ends nor skips this record.
    OpenIDRP other(&db, "session-2", "https://localhost/returnto");
    other.end_session();
    other.next_endpoint();
    EXPECT_TRUE(rp.session_exists());

    // One second past the hour the session's record has run out.
    clock->advance(std::chrono::seconds(3601));
    rp.store_assoc("https://a/op", "h", "HMAC-SHA1", "s", 10); // sweeps
    EXPECT_FALSE(rp.session_exists());
    try {
        rp.get_endpoint();
        ADD_FAILURE() << "expired endpoint handed out";
    } catch (const rp::exception &failure) {
        EXPECT_STREQ(failure.what(), "No more endpoints queued");
    }

    // Skipping the only endpoint leaves nothing to fall back on, so the next request for one
    // throws.
    rp.begin_queueing();
    rp.queue_endpoint({"https://c/op", "c", "c"});
    rp.next_endpoint();
    EXPECT_THROW(rp.get_endpoint(), rp::exception);
    // The association stored above is still valid, as the clock has not moved since, so this
    // exception comes from the detached relying party and not from expiry.
    rp.detach();
    EXPECT_THROW(rp.find_assoc("https://a/op"), rp::exception);
}

// The provider's half of a DH association, computed with plain big-number
// arithmetic: its public key and the MAC key encrypted for our public key.
struct provider_half
{
    std::string public_key;
    // The MAC key XORed with the digest of the shared secret, as raw bytes without Base64.
    std::string enc_mac_key;
};

// Works with OpenSSL directly instead of dh_session, so an error in the session's arithmetic
// cannot cancel itself out. The fixed private exponent makes the provider's side repeatable.
provider_half provider_side(const std::string &consumer_public, const std::string &mac_key,
                            const EVP_MD *digest, const char *private_hex = "1234567890abcdef")
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *p = BN_bin2bn(reinterpret_cast<const unsigned char *>(default_dh_modulus().data()),
                          static_cast<int>(default_dh_modulus().size()), nullptr);
    // y starts as null because BN_hex2bn then allocates the number itself. The others are
    // allocated here, and all of them are freed below.
    BIGNUM *g = BN_new(), *y = nullptr, *pub = BN_new(), *shared = BN_new();
    BN_set_word(g, 2);
    BN_hex2bn(&y, private_hex);
    BIGNUM *consumer = BN_bin2bn(reinterpret_cast<const unsigned char *>(consumer_public.data()),
                                 static_cast<int>(consumer_public.size()), nullptr);
    // pub is g^y mod p and shared is consumer^y mod p. The session reaches the same shared number
    // by raising pub to its own private exponent.
    BN_mod_exp(pub, g, y, p, ctx);
    BN_mod_exp(shared, consumer, y, p, ctx);
    auto bytes = [](const BIGNUM *bn) {
        std::string out(BN_num_bytes(bn), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char *>(&out[0]));
        return btwoc(out);
    };
    // Both sides must hash the same bytes, so the secret is put in btwoc form first. One zero byte
    // more or less in front would change the whole digest.
    const std::string secret = bytes(shared);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(secret.data(), secret.size(), hash, &length, digest, nullptr);
    provider_half half{bytes(pub), mac_key};
    // XOR undoes itself, so decrypting repeats this step. The second bound keeps the loop inside
    // the digest when the key is longer.
    for (std::size_t i = 0; i < half.enc_mac_key.size() && i < length; ++i)
        half.enc_mac_key[i] = static_cast<char>(half.enc_mac_key[i] ^ hash[i]);
    for (BIGNUM *bn : {p, g, y, pub, shared, consumer})
        BN_free(bn);
    BN_CTX_free(ctx);
    return half;
}

// The form is the shortest big-endian one that still reads as non-negative: surplus zeros go, but
// one stays if the next byte has its top bit set. So 00 00 7f becomes 7f, while 00 80 01 is kept
// whole.
TEST(OpenIDAssociation, BtwocForm)
{
    EXPECT_EQ(btwoc(std::string("\x00\x00\x7f", 3)), "\x7f");
    EXPECT_EQ(btwoc(std::string("\x00\x80\x01", 3)), std::string("\x00\x80\x01", 3));
    EXPECT_EQ(btwoc(""), std::string(1, '\0'));
}

TEST(OpenIDAssociation, DecryptsTheMacKeyOfBothSessionTypes)
{
    const auto session = dh_session::create();
    ASSERT_TRUE(session);
    // Normalizing again changes nothing, so the public key is already in the form that is sent and
    // hashed.
    EXPECT_EQ(session->public_key(), btwoc(session->public_key()));
    const struct
    {
        const char *type;
        const EVP_MD *digest;
    } types[] = {{"DH-SHA1", EVP_sha1()}, {"DH-SHA256", EVP_sha256()}};
    for (const auto &type : types) {
        // The key is as long as the digest, 20 or 32 bytes, because it is masked byte for byte.
        const std::string mac_key(EVP_MD_get_size(type.digest), '\x5a');
        const provider_half half = provider_side(session->public_key(), mac_key, type.digest);
        std::string decrypted;
        ASSERT_TRUE(
            session->decrypt_mac_key(type.type, half.public_key, half.enc_mac_key, decrypted))
            << type.type;
        EXPECT_EQ(decrypted, mac_key) << type.type;
    }

    const std::string key20(20, '\x01');
    const provider_half half = provider_side(session->public_key(), key20, EVP_sha1());
    std::string decrypted = "kept";
    std::string p_minus_1 = default_dh_modulus();
    // The modulus is an odd prime, so lowering its last byte by one never borrows from the byte
    // before it.
    p_minus_1.back() = static_cast<char>(p_minus_1.back() - 1);
    // A 20-byte key does not fit a SHA-256 session, and "no-encryption" is not a Diffie-Hellman
    // type. Both are refused instead of giving a short or unmasked key.
    EXPECT_FALSE(
        session->decrypt_mac_key("DH-SHA256", half.public_key, half.enc_mac_key, decrypted));
    EXPECT_FALSE(session->decrypt_mac_key("no-encryption", half.public_key, key20, decrypted));
    // The key length is right from here on, so the public key is what gets refused. With 1 or p-1
    // the shared secret could only be 1 or p-1, whatever our private key is. The 200-byte number
    // lies outside the range of the modulus.
    EXPECT_FALSE(session->decrypt_mac_key("DH-SHA1", std::string(1, '\x01'), key20, decrypted));
    EXPECT_FALSE(session->decrypt_mac_key("DH-SHA1", p_minus_1, key20, decrypted));
    EXPECT_FALSE(session->decrypt_mac_key("DH-SHA1", std::string(200, '\x7f'), key20, decrypted));
    EXPECT_EQ(decrypted, "kept");
}

// A positive assertion signed under key the way a provider signs it.
openid_fields signed_assertion(const association &key)
{
    openid_fields response{
        {"ns", "http://specs.openid.net/auth/2.0"},
        {"mode", "id_res"},
        {"op_endpoint", "https://op.example/auth"},
        {"claimed_id", "https://id.example/alice"},
        {"identity", "https://id.example/alice"},
        {"return_to", "https://localhost/returnto?nonce=abc"},
        {"response_nonce", "2026-12-17T19:00:00Zx1"},
        {"assoc_handle", key.handle},
        {"ext1.value.apptoken", "r;s;k"},
        {"signed", "op_endpoint,claimed_id,identity,return_to,response_nonce,assoc_handle,"
                   "ext1.value.apptoken"},
    };
    // The signed text is one "name:value" line per name, in the order of the signed list and not
    // of the map. Reordering that list therefore changes the signature.
    std::string text;
    for (const std::string &name : vexid::split_text(response["signed"], ","))
        text += name + ':' + response[name] + '\n';
    std::string mac;
    compute_mac(key.type, key.secret, text, mac);
    response["sig"] = base64_encode(mac);
    return response;
}

TEST(OpenIDAssertion, SignatureAndSignedListByTable)
{
    for (const char *type : {"HMAC-SHA1", "HMAC-SHA256"}) {
        association key;
        key.handle = "h1";
        key.type = type;
        key.secret = std::string(32, '\x42');
        const openid_fields genuine = signed_assertion(key);
        EXPECT_TRUE(signature_valid(genuine, key)) << type;
        EXPECT_TRUE(signed_list_complete(genuine)) << type;

        struct alteration
        {
            const char *what;
            const char *name;
            const char *value; // null: erase the field
        };
        // The rows cover the content, the signature and the list itself. Each must fail under both
        // MAC types.
        const alteration alterations[] = {
            {"altered signed field", "return_to", "https://evil.example/"},
            {"altered token", "ext1.value.apptoken", "x;y;z"},
            {"missing signed field", "response_nonce", nullptr},
            {"forged signature", "sig", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
            {"signature not Base64", "sig", "not base64!"},
            {"no signature", "sig", nullptr},
            {"repeated signed name", "signed", "op_endpoint,op_endpoint"},
            {"empty signed list", "signed", ""},
        };
        for (const alteration &a : alterations) {
            // Every row starts from a fresh copy of the genuine response, so a refusal comes from
            // that one change.
            openid_fields response = genuine;
            if (a.value)
                response[a.name] = a.value;
            else
                response.erase(a.name);
            EXPECT_FALSE(signature_valid(response, key)) << type << ": " << a.what;
        }
        association other = key;
        other.secret[0] = 'x';
        EXPECT_FALSE(signature_valid(genuine, other)) << type;
    }
}

TEST(OpenIDAssertion, OnlySignedFieldsAreKept)
{
    association key{"", "h1", "HMAC-SHA256", std::string(32, 'k'), 0, false};
    openid_fields relayed = signed_assertion(key);
    // The signature covers listed names only, so an added field does not break it. Code that reads
    // a response must therefore take values from signed_fields, which drops this one, and not from
    // the raw map.
    relayed["ext1.value.korvwkm"] = "rpt=1&ts=2"; // added on the way, unsigned
    EXPECT_TRUE(signature_valid(relayed, key));
    const openid_fields kept = signed_fields(relayed);
    EXPECT_EQ(kept.count("ext1.value.korvwkm"), 0u);
    EXPECT_EQ(kept.count("sig"), 0u);
    EXPECT_EQ(kept.at("ext1.value.apptoken"), "r;s;k");
    EXPECT_EQ(kept.at("return_to"), relayed.at("return_to"));

    // The first list leaves out assoc_handle. The second has it but leaves out identity, which the
    // response carries. The signature is not consulted here, so completeness has to be checked in
    // addition to signature_valid.
    for (const char *list : {"op_endpoint,return_to,response_nonce",
                             "op_endpoint,return_to,response_nonce,assoc_handle,claimed_id"}) {
        openid_fields response = relayed;
        response["signed"] = list;
        EXPECT_FALSE(signed_list_complete(response)) << list;
    }
}

// Scheme, host and path must be equal, and each query parameter of return_to must appear in the
// actual address with the same value. The actual address may carry more, such as openid.mode, and
// a fragment is ignored. A broken escape is refused even when both sides have the same text.
TEST(OpenIDAssertion, ReturnToByTable)
{
    const struct
    {
        const char *return_to;
        const char *actual;
        bool matches;
    } rows[] = {
        {"https://localhost/returnto?n=abc", "https://localhost/returnto?openid.mode=id_res&n=abc",
         true},
        {"https://localhost/returnto", "https://localhost/returnto?openid.mode=id_res", true},
        {"https://localhost/returnto?n=abc#frag", "https://localhost/returnto?n=abc", true},
        {"https://localhost/returnto?n=abc", "https://localhost/returnto?n=other", false},
        {"https://localhost/returnto?n=abc", "https://localhost/returnto?openid.mode=id_res",
         false},
        {"https://localhost/returnto", "https://localhost/elsewhere?openid.mode=id_res", false},
        {"http://localhost/returnto", "https://localhost/returnto", false},
        {"https://localhost/returnto?n=%zz", "https://localhost/returnto?n=%zz", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(return_to_matches(row.return_to, row.actual), row.matches)
            << row.return_to << " at " << row.actual;
}

// The hook is a plain function without a context argument, so it leaves the address it was given
// here for the test to read.
std::string performed_url;

CURLcode refusing_hook(CURL *, const std::string &url)
{
    performed_url = url;
    return CURLE_COULDNT_CONNECT;
}

TEST(OpenIDTransport, DirectRequestsGoThroughTheHookAndHttpsOnly)
{
    // The transport settings are shared by the whole process, so they are saved here and put back
    // at the end for the tests that follow.
    const openid_transport_settings saved = get_openid_transport_settings();
    openid_transport_settings settings;
    settings.perform_hook = refusing_hook;
    set_openid_transport_settings(settings);
    openid_fields reply{{"stale", "x"}};
    // The hook's CURLcode must reach the caller through the exception, along with a text that
    // names the failed step.
    try {
        openid_direct_request(reply, {{"mode", "associate"}}, "https://op.example/auth");
        ADD_FAILURE() << "refused transfer reported as success";
    } catch (const rp::exception_curl &failure) {
        EXPECT_EQ(failure.code(), CURLE_COULDNT_CONNECT);
        EXPECT_NE(std::string(failure.what()).find("failed to perform curly request"),
                  std::string::npos);
    }
    EXPECT_EQ(performed_url, "https://op.example/auth");
    // Fetching a discovery document uses the same hook, as the newly recorded address shows.
    fetched_document document;
    EXPECT_THROW(openid_fetch("https://id.example/alice", document), rp::exception_network);
    EXPECT_EQ(performed_url, "https://id.example/alice");

    // Without a hook a plain-http provider is refused before any connection.
    set_openid_transport_settings(openid_transport_settings());
    try {
        openid_direct_request(reply, {{"mode", "associate"}}, "http://127.0.0.1:9/");
        ADD_FAILURE() << "plain http followed";
    } catch (const rp::exception_curl &failure) {
        // The code tells the two failures apart: a connection attempt that failed would report a
        // connection error, not an unsupported protocol.
        EXPECT_EQ(failure.code(), CURLE_UNSUPPORTED_PROTOCOL);
    }
    EXPECT_THROW(openid_fetch("http://127.0.0.1:9/", document), rp::exception_curl);
    set_openid_transport_settings(saved);
}

} // namespace
