// The WAN's wire: descriptions and STUN round trips, and inputs that must be refused
// without a crash.

#include "WanWire.h"

#include <gtest/gtest.h>

#include <random>

using namespace tetherkit::wan;

namespace {

// An address that does not parse is recorded as a failure of the calling test, with the address in
// the message. The failure is not fatal, so the test goes on with whatever out then holds.
Endpoint endpoint(const char *address, uint16_t port)
{
    Endpoint out;
    EXPECT_TRUE(Endpoint::FromText(address, port, out)) << address;
    return out;
}

// One host, one reflexive and one relayed candidate, with an IPv6 address between two IPv4 ones,
// so that a round trip covers both ways of writing an address. The token bytes rise from 0xa0, so
// a lost or swapped byte breaks the comparison.
Description sample()
{
    Description description;
    for (size_t i = 0; i < description.token.size(); ++i)
        description.token[i] = static_cast<uint8_t>(0xa0 + i);
    description.candidates.push_back({endpoint("192.0.2.10", 40000), CandidateType::Host});
    description.candidates.push_back({endpoint("2001:db8::7", 1234), CandidateType::Reflexive});
    description.candidates.push_back({endpoint("198.51.100.3", 49999), CandidateType::Relayed});
    return description;
}

// Base text of the refusal cases, which spoil it one thing at a time. It must therefore parse as
// it stands, and the strings those cases look for must occur here letter for letter.
const char kValid[] = "v=0\r\n"
                      "o=- 1 1 IN IP4 192.0.2.10\r\n"
                      "s=-\r\n"
                      "c=IN IP4 192.0.2.10\r\n"
                      "t=0 0\r\n"
                      "m=application 40000 UDP/DTLS tunnel\r\n"
                      "a=check-token:000102030405060708090a0b0c0d0e0f\r\n"
                      "a=candidate:1 1 UDP 2130706431 192.0.2.10 40000 typ host\r\n";

} // namespace

TEST(WanWire, DescriptionsRoundTripWithinTheSignallingBuffer)
{
    const Description in = sample();
    const std::string text = FormatDescription(in);
    EXPECT_LE(text.size(), kMaxDescriptionLength);
    EXPECT_NE(text.find("m=application 40000 UDP/DTLS"), std::string::npos) << text;
    Description out;
    std::string error;
    // Fatal on failure, because the checks below index into out.candidates.
    ASSERT_TRUE(ParseDescription(text, out, error)) << error << "\n" << text;
    EXPECT_EQ(out.token, in.token);
    ASSERT_EQ(out.candidates.size(), 3u);
    EXPECT_EQ(out.candidates[0].endpoint, in.candidates[0].endpoint);
    EXPECT_EQ(out.candidates[0].type, CandidateType::Host);
    EXPECT_EQ(out.candidates[1].endpoint.Text(), "[2001:db8::7]:1234");
    EXPECT_EQ(out.candidates[1].type, CandidateType::Reflexive);
    EXPECT_NE(text.find("198.51.100.3 49999 typ relay\r\n"), std::string::npos) << text;
    EXPECT_EQ(out.candidates[2].type, CandidateType::Relayed);

    // Bare line feeds and unknown attributes are fine.
    std::string plain = kValid;
    // Each pass drops one carriage return; the loop ends when find reports none, which leaves bare
    // line feeds.
    for (size_t at; (at = plain.find('\r')) != std::string::npos;)
        plain.erase(at, 1);
    ASSERT_TRUE(ParseDescription(plain + "a=something:else\n", out, error)) << error;
    EXPECT_EQ(out.candidates.at(0).endpoint.Text(), "192.0.2.10:40000");
}

TEST(WanWire, MalformedDescriptionsAreRefused)
{
    const std::string valid = kValid;
    // Changes the first occurrence in a copy. The text looked for must be there: otherwise find
    // gives npos and std::string::replace throws std::out_of_range instead of making a case.
    const auto replace = [&](const std::string &from, const std::string &to) {
        std::string text = valid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Same text as the last line of kValid: taking it out leaves no candidate, and adding it five
    // times makes six.
    const std::string candidate = "a=candidate:1 1 UDP 2130706431 192.0.2.10 40000 typ host\r\n";
    // The long line has 4 + 300 characters before its CRLF. The last case is padded with line
    // feeds to 1023 characters, and five more bring it to 1028. The NUL case gives its length, 4,
    // by hand, since a string built from the bare literal would stop at the NUL.
    const struct
    {
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not v=0 first", "s=-\r\n" + valid},
        {"two m= lines", valid + "m=application 1 UDP/DTLS tunnel\r\n"},
        {"no m= line", replace("m=application 40000 UDP/DTLS tunnel\r\n", "")},
        {"audio", replace("m=application", "m=audio")},
        {"other transport", replace("UDP/DTLS", "RTP/AVP")},
        {"port 0 in m=", replace("application 40000", "application 0")},
        {"no token", replace("a=check-token:000102030405060708090a0b0c0d0e0f\r\n", "")},
        {"short token", replace("0e0f\r\n", "0e\r\n")},
        {"token not hex", replace("0e0f\r\n", "0e0g\r\n")},
        {"two tokens", valid + "a=check-token:000102030405060708090a0b0c0d0e0f\r\n"},
        {"no candidate", replace(candidate, "")},
        {"candidate port 0", replace(" 40000 typ", " 0 typ")},
        {"candidate port too big", replace(" 40000 typ", " 65536 typ")},
        {"candidate address is a name", replace(" 192.0.2.10 40000", " host.test 40000")},
        {"candidate over TCP", replace("1 UDP 2130706431", "1 TCP 2130706431")},
        {"peer-reflexive candidate", replace("typ host", "typ prflx")},
        {"candidate cut short", replace(" 40000 typ host", " 40000")},
        {"six candidates", valid + candidate + candidate + candidate + candidate + candidate},
        {"control character", replace("s=-", std::string("s=\x01-"))},
        {"NUL inside", replace("s=-", std::string("s=\0-", 4))},
        {"not type=value", replace("t=0 0", "t 0 0")},
        {"long line", valid + "a=x:" + std::string(300, 'y') + "\r\n"},
        {"over 1023 characters", valid + std::string(1023 - valid.size(), '\n') + "a=x\r\n"},
    };
    // Each case gets a fresh error string, so that a message from an earlier case cannot pass for
    // its own. EXPECT keeps the loop going, and the name tells which case was accepted.
    for (const auto &c : cases) {
        Description out;
        std::string error;
        EXPECT_FALSE(ParseDescription(c.text, out, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(WanWire, StunBindingRoundTripsBothFamilies)
{
    TransactionId transaction;
    // Distinct bytes, 0, 7, 14 and so on up to 77 for the twelfth, so that a shifted ID does not
    // compare equal.
    for (size_t i = 0; i < transaction.size(); ++i)
        transaction[i] = static_cast<uint8_t>(i * 7);
    StunMessage message;
    std::string error;
    const Bytes request = StunBindingRequest(transaction);
    ASSERT_TRUE(ParseStun(request.data(), request.size(), message, error)) << error;
    EXPECT_EQ(message.type, kStunBindingRequest);
    EXPECT_EQ(message.transaction, transaction);
    EXPECT_FALSE(message.hasMapped);

    // The same message object is parsed into again, so on the second pass the parser has to
    // overwrite the IPv4 result with the IPv6 one.
    for (const Endpoint &mapped :
         {endpoint("198.51.100.4", 3478), endpoint("2001:db8::42", 61000)}) {
        const Bytes response = StunBindingSuccess(transaction, mapped);
        ASSERT_TRUE(ParseStun(response.data(), response.size(), message, error)) << error;
        EXPECT_EQ(message.type, kStunBindingSuccess);
        ASSERT_TRUE(message.hasMapped);
        EXPECT_EQ(message.mapped, mapped);
    }
    // The address travels XORed with the cookie: 198.51.100.4 is not in the clear.
    const Bytes response = StunBindingSuccess(transaction, endpoint("198.51.100.4", 3478));
    const uint8_t clear[] = {198, 51, 100, 4};
    // With the XOR, 198 travels as 198 ^ 0x21 = 0xe7. std::search returns the end of the range
    // when the four bytes do not occur in a row.
    EXPECT_EQ(std::search(response.begin(), response.end(), clear, clear + 4), response.end());
}

TEST(WanWire, MalformedStunIsRefused)
{
    TransactionId transaction{};
    // A 20-byte header whose length field (bytes 2 and 3) says 12, then a 4-byte attribute header
    // and 8 bytes of value. That puts the family at offset 25 and the port at 26 and 27, which the
    // cases below alter.
    const Bytes good = StunBindingSuccess(transaction, endpoint("198.51.100.4", 3478));
    const auto changed = [&](size_t at, uint8_t value) {
        Bytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    // Length 0x0d is 13, no multiple of 4; 0x10 claims 16 bytes where 12 follow the header.
    // Keeping 19 bytes leaves the header one short.
    const struct
    {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"header cut", Bytes(good.begin(), good.begin() + 19)},
        {"top bits set", changed(0, 0x81)},
        {"wrong cookie", changed(4, 0x22)},
        {"length not a multiple of 4", changed(3, 0x0d)},
        {"length past the datagram", changed(3, 0x10)},
        {"attribute longer than the message", changed(23, 0x40)},
        {"attribute cut", Bytes(good.begin(), good.end() - 4)},
        {"unknown family", changed(25, 3)},
        {"v6 family with a v4 address", changed(25, 2)},
        {"port 0",
         [&] {
             Bytes bytes = good;
             // The port travels XORed with the upper half of the cookie, 0x2112, so these two
             // bytes decode to port 0.
             bytes[26] = 0x21;
             bytes[27] = 0x12;
             return bytes;
         }()},
    };
    for (const auto &c : cases) {
        StunMessage message;
        std::string error;
        EXPECT_FALSE(ParseStun(c.bytes.data(), c.bytes.size(), message, error)) << c.name;
    }
}

TEST(WanWire, PacketsAreCheckedByKindAndLength)
{
    Token token{};
    token[0] = 9;
    TransactionId transaction{};
    transaction[11] = 5;
    Packet packet;
    Bytes check = CheckPacket(PacketKind::CheckRequest, token, transaction);
    ASSERT_TRUE(ParsePacket(check.data(), check.size(), packet));
    EXPECT_EQ(packet.kind, PacketKind::CheckRequest);
    EXPECT_EQ(packet.token, token);
    EXPECT_EQ(packet.transaction, transaction);

    // A data packet needs at least one byte after its header: with one added it parses with length
    // 1, while the bare header is among the refused packets below.
    Bytes data = DataHeader(token);
    data.push_back(0x16);
    ASSERT_TRUE(ParsePacket(data.data(), data.size(), packet));
    EXPECT_EQ(packet.kind, PacketKind::Data);
    EXPECT_EQ(packet.length, 1u);
    EXPECT_EQ(packet.data[0], 0x16);

    // A check packet has one exact length, so a byte less and a byte more are both refused.
    Bytes longCheck = check;
    longCheck.push_back(0);
    Bytes otherKind = check;
    otherKind[0] = 0x16; // a bare DTLS record
    for (const Bytes &bad :
         {Bytes{}, Bytes(check.begin(), check.end() - 1), longCheck, otherKind, DataHeader(token)})
        EXPECT_FALSE(ParsePacket(bad.data(), bad.size(), packet));
}

TEST(WanWire, MutatedInputsNeverCrashTheParsers)
{
    // The fixed seed gives the same inputs on each run, so a crash can be repeated.
    std::mt19937 random(50);
    const std::string description = FormatDescription(sample());
    const Bytes stun = StunBindingSuccess(TransactionId{}, endpoint("2001:db8::1", 9));
    for (int round = 0; round < 20000; ++round) {
        std::string text = description;
        Bytes bytes = stun;
        // One to four changes by round: round 0 makes one, round 3 makes four, round 4 one again.
        for (int flips = 1 + round % 4; flips > 0; --flips) {
            text[random() % text.size()] = static_cast<char>(random());
            bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        }
        // The new size runs from 0 to the old size plus 7, which covers cut datagrams as well as
        // trailing zero bytes.
        bytes.resize(random() % (bytes.size() + 8));
        Description parsed;
        StunMessage message;
        Packet packet;
        std::string error;
        // The results are ignored, since a change can leave the input valid; what counts is that
        // each parser returns. The cut ranges from nothing to the whole text, hence the + 1.
        ParseDescription(text.substr(0, random() % (text.size() + 1)), parsed, error);
        ParseStun(bytes.data(), bytes.size(), message, error);
        ParsePacket(bytes.data(), bytes.size(), packet);
    }
}
