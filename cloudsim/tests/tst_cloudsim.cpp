// The simulated cloud's own pieces: HTTP Digest as the bridge checks it, the
// record's masking of credentials, the bridge's resource store and the SIP
// registrar's message framing.
#include "AccountStore.h"
#include "Record.h"
#include "RegistrationBridgeEndpoint.h"
#include "sip/SipRegistrar.h"

#include <gtest/gtest.h>

using namespace cloudsim;

// parseDigest splits the header into named values, and digestResponse hashes them again with the
// method and the password. A match proves the client knows the password, which the header itself
// does not carry.
TEST(CloudsimDigest, ChecksTheResponseOfTheStandardsExample)
{
    // The example of RFC 2617, section 3.5.
    const auto parameters = parseDigest(
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
        "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    ASSERT_EQ(parameters.at("uri"), "/dir/index.html");
    // The count stays text with its leading zeros, because the hash runs over the characters as
    // sent; "1" would give another response.
    EXPECT_EQ(parameters.at("nc"), "00000001");
    EXPECT_EQ(digestResponse(parameters, "GET", "Circle Of Life"),
              "6629fae49393a05397450978507c4ef1");
    // Only the letter case of the password differs here, and that is enough to change the hash.
    EXPECT_NE(digestResponse(parameters, "GET", "circle of life"),
              "6629fae49393a05397450978507c4ef1");

    // An empty result is how the parser reports a refusal. The inputs are no header at all,
    // another scheme, a scheme without parameters, a quote that never closes and a scheme name
    // that merely begins with "Digest".
    for (const char *notDigest :
         {"", "Basic dXNlcjpwYXNz", "Digest", "Digest username=\"open", "Digestive x=1"})
        EXPECT_TRUE(parseDigest(notDigest).empty()) << notDigest;
}

TEST(CloudsimRecord, ShowsCredentialsOnlyAsLengths)
{
    // The count covers what is hidden: username="devedaz" is 8 + 1 + 9 = 18 bytes after the scheme
    // word. The second Authorization value has no space, hence no scheme to keep, and all 19 bytes
    // are counted.
    const struct
    {
        // Header names match in any letter case but are shown as they were written.
        const char *line;
        const char *shown;
    } cases[] = {
        {"X-VEXID-Token: abcdef", "X-VEXID-Token: <6 bytes>"},
        {"x-vexid-token: abc", "x-vexid-token: <3 bytes>"},
        {"Authorization: Digest username=\"devedaz\"", "Authorization: Digest <18 bytes>"},
        {"Authorization: cred:guid:nonce:sig", "Authorization: <19 bytes>"},
        {"Cookie: a=b", "Cookie: <3 bytes>"},
        {"X-Device-ID: 0123", "X-Device-ID: 0123"},
        {"Version: KORV-BRIDGE/1.0", "Version: KORV-BRIDGE/1.0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Record::masked(c.line), c.shown) << c.line;
}

TEST(CloudsimAccountStore, KeepsResourcesPerAccountAndPath)
{
    AccountStore store;
    std::string error;
    ASSERT_TRUE(store.loadSeed(R"({"accounts": [{"email": "a@x", "password": "p", "ecoid": "1"},
                                                {"email": "b@x", "password": "q", "ecoid": "2"}]})",
                               error))
        << error;
    store.putResource("a@x", "/device/D/certificate", "cert");
    // Two posts to one path add up, so the read below gets both bodies joined in the order they
    // came.
    store.postResource("a@x", "/device/D/p2pservice", "<one/>");
    store.postResource("a@x", "/device/D/p2pservice", "<two/>");
    EXPECT_EQ(store.getResource("a@x", "/device/D/certificate").value_or("-"), "cert");
    EXPECT_EQ(store.getResource("a@x", "/device/D/p2pservice").value_or("-"), "<one/><two/>");
    EXPECT_FALSE(store.getResource("b@x", "/device/D/certificate"));
    // This path is a mere prefix of ".../p2pservice"; a read has to match the whole path.
    EXPECT_FALSE(store.getResource("a@x", "/device/D/p2p"));
    // Nothing was stored at this path itself. Deleting it removes what lies beneath, and the
    // repeat below returns false because nothing is left.
    EXPECT_TRUE(store.deleteResource("a@x", "/device/D"));
    EXPECT_FALSE(store.getResource("a@x", "/device/D/certificate"));
    EXPECT_FALSE(store.deleteResource("a@x", "/device/D"));

    // Refused in turn: a top level that is no object, an account without password and ecoid, text
    // that is no JSON, and one email used twice.
    for (const char *bad : {"[]", "{\"accounts\": [{\"email\": \"a@x\"}]}", "not json",
                            R"({"accounts": [{"email": "a", "password": "p", "ecoid": "1"},
                                             {"email": "a", "password": "p", "ecoid": "2"}]})"})
        EXPECT_FALSE(AccountStore().loadSeed(bad, error)) << bad;
}

TEST(CloudsimAccountStore, RefusesMalformedEntriesWhole)
{
    AccountStore store;
    std::string error;
    ASSERT_TRUE(store.loadSeed(R"({"accounts": [{"email": "a@x", "password": "p", "ecoid": "1"}]})",
                               error));
    // Entries are accepted only for a device the account has; "E" is refused further down for that
    // reason.
    ASSERT_TRUE(store.seedDevices(R"({"login": "a@x", "devices": [{"id": "D"}]})", error));
    const auto entry = [](const std::string &id, const std::string &lease,
                          const std::string &type) {
        return "<p2pService><serviceID>" + id +
               "</serviceID><serviceName>n</serviceName>"
               "<serviceLeaseTime>" +
               lease +
               "</serviceLeaseTime><serviceClass>1</serviceClass>"
               "<serviceType>" +
               type + "</serviceType><serviceData>AQ==</serviceData></p2pService>";
    };
    const std::string good = entry("D-0", "60", "28");
    // The numeric cases sit just outside their ranges: 4294967296 is 2^32, one past 32 bits, and
    // 65536 is one past 16 bits.
    for (const std::string &bad :
         {entry("", "60", "28"), entry("D-1", "-1", "28"), entry("D-1", "4294967296", "28"),
          entry("D-1", "60", "65536"), entry("D-1", "60", "x"), std::string("<p2pService>")}) {
        // The good entry comes first, so a store that saved entries while still parsing would
        // leave D-0 behind and fail the next check.
        EXPECT_FALSE(store.addEntries("a@x", "D", good + bad, error)) << bad;
        EXPECT_FALSE(store.entryListing("a@x", "D", {})) << bad;
    }
    EXPECT_FALSE(store.addEntries("a@x", "E", good, error));
    ASSERT_TRUE(store.addEntries("a@x", "D", good, error)) << error;
    EXPECT_TRUE(store.entryListing("a@x", "D", {}));
    // The lease was 60 seconds, so moving the clock by exactly 60 already ends it, without any
    // real waiting.
    store.advanceBridgeClock(60);
    EXPECT_FALSE(store.entryListing("a@x", "D", {}));
}

TEST(CloudsimSip, SplitsMessagesAndRefusesOversizedOnes)
{
    // Two messages in one read, the first with a folded and a compact header.
    std::string buffer = "REGISTER sip:r.test SIP/2.0\r\nv: SIP/2.0/TLS a;branch=z9hG4bK1\r\n"
                         "Contact: <sip:a@b;ob>;reg-id=1;\r\n +sip.instance=\"<urn:uuid:1>\"\r\n"
                         "Content-Length: 3\r\n\r\nabc"
                         "OPTIONS sip:r.test SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    SipMessage message;
    bool bad = false;
    // Each call cuts one message off the front of the buffer and leaves the rest for the next
    // call.
    ASSERT_TRUE(takeSipMessage(buffer, message, bad));
    EXPECT_EQ(message.method(), "REGISTER");
    EXPECT_EQ(message.requestUri(), "sip:r.test");
    // The compact name "v" is found under "via", in any letter case.
    EXPECT_EQ(message.header("via"), "SIP/2.0/TLS a;branch=z9hG4bK1");
    // The line break and the leading space of the folded line shrink to a single space.
    EXPECT_EQ(message.header("Contact"), "<sip:a@b;ob>;reg-id=1; +sip.instance=\"<urn:uuid:1>\"");
    // Content-Length ends the body after three bytes; otherwise it would run on into the OPTIONS
    // request.
    EXPECT_EQ(message.body, "abc");
    ASSERT_TRUE(takeSipMessage(buffer, message, bad));
    EXPECT_EQ(message.method(), "OPTIONS");
    EXPECT_TRUE(buffer.empty());

    // Partial input waits for more; faults are reported, never taken.
    const struct
    {
        std::string text;
        bool bad;
    } cases[] = {
        {"REGISTER sip:r SIP/2.0\r\nContent-Length: 5\r\n\r\nab", false},
        {"REGISTER sip:r SIP/2.0\r\nVia: x", false},
        {"REGISTER sip:r SIP/2.0\r\nContent-Length: 99999999\r\n\r\n", true},
        {"REGISTER sip:r SIP/2.0\r\nContent-Length: -1\r\n\r\n", true},
        {"REGISTER sip:r SIP/2.0\r\nno colon here\r\n\r\n", true},
        {"REGISTER sip:r SIP/2.0\r\n" + std::string(20000, 'a'), true},
    };
    // False has two meanings, told apart by the flag: more bytes are needed, or the input can
    // never become a message. The last case has no line end in 20000 bytes and is refused rather
    // than awaited.
    for (const auto &c : cases) {
        std::string input = c.text;
        EXPECT_FALSE(takeSipMessage(input, message, bad)) << c.text.substr(0, 60);
        EXPECT_EQ(bad, c.bad) << c.text.substr(0, 60);
        // The buffer has to stay as it was, so that bytes read later can complete a partial
        // message.
        EXPECT_EQ(input, c.text);
    }
}
