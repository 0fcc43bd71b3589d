// The TXT codec and the transport names.
#include "meshkeeper/log_capture.h"
#include "peer_manager/dnstxtmap.h"
#include "peer_manager/tunnel_transport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Built from a std::string, so a literal passed in ends at its first zero byte. Values that hold
// zeros are spelled out as bytes{...} in the tables instead.
bytes b(const std::string &text)
{
    return bytes(text.begin(), text.end());
}

// Length-prefixed strings.
bytes wire(const std::vector<std::string> &strings)
{
    bytes out;
    for (const auto &text : strings) {
        // One byte holds the length, so a string passed here must be at most 255 bytes long. A
        // size of 256 would be written as 0 and the text after it read as further strings.
        out.push_back(static_cast<std::uint8_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

// Starts from an empty map because the decoder merges into the map it is given. A refusal marks
// the test as failed but does not stop it; the map is returned either way.
dnstxtmap decode(const bytes &data)
{
    dnstxtmap map;
    EXPECT_TRUE(buffer_to_dnstxtmap(data.data(), data.size(), map));
    return map;
}

// Counts occurrences of the part, stepping one character at a time so overlapping ones count too.
// The result equals a number of lines only while the part occurs once per line.
std::size_t count_lines(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(TxtRecord, Vectors)
{
    // These cases are checked in both directions. An empty map becomes one empty string, a single
    // zero byte, and not an empty buffer. Keys come out in map order, whatever order the
    // initialiser lists them in.
    const struct
    {
        const char *what;
        dnstxtmap map;
        bytes data;
    } encodes[] = {
        {"empty map", {}, {0}},
        {"one pair", {{"fname", b("Desk")}}, wire({"fname=Desk"})},
        {"key order", {{"zz", b("1")}, {"aa", b("2")}}, wire({"aa=2", "zz=1"})},
        {"zero bytes", {{"k", bytes{0, 1, 0}}}, bytes{5, 'k', '=', 0, 1, 0}},
        {"empty value", {{"flag", {}}}, wire({"flag="})},
    };
    for (const auto &c : encodes) {
        bytes out;
        ASSERT_TRUE(dnstxtmap_to_buffer(c.map, out)) << c.what;
        EXPECT_EQ(c.data, out) << c.what;
        EXPECT_EQ(c.map, decode(out)) << c.what;
    }

    // Checked one way only, since several of these would not be written back as the same bytes:
    // "b" without '=' gets an empty value and would return as "b=". In the case with length 9 only
    // four bytes follow, so the string is cut to "a=bc".
    const struct
    {
        const char *what;
        bytes data;
        dnstxtmap map;
    } decodes[] = {
        {"later key wins, no '=', empty key dropped",
         wire({"a=1", "b", "=x", "a=2"}),
         {{"a", b("2")}, {"b", {}}}},
        {"first '=' splits", wire({"k=v=w"}), {{"k", b("v=w")}}},
        {"length past the end", bytes{9, 'a', '=', 'b', 'c'}, {{"a", b("bc")}}},
        {"empty strings skipped", bytes{0, 3, 'x', '=', 'y', 0}, {{"x", b("y")}}},
        {"nothing", bytes{}, {}},
        {"length byte alone", bytes{4}, {}},
    };
    for (const auto &c : decodes)
        EXPECT_EQ(c.map, decode(c.data)) << c.what;
}

TEST(TxtRecord, DecodingKeepsWhatTheCallerHad)
{
    dnstxtmap map{{"a", b("old")}, {"keep", b("1")}};
    const bytes data = wire({"a=new"});
    EXPECT_TRUE(buffer_to_dnstxtmap(data.data(), data.size(), map));
    EXPECT_EQ((dnstxtmap{{"a", b("new")}, {"keep", b("1")}}), map);
}

TEST(TxtRecord, PairOf255BytesIsTheLimit)
{
    log_capture log;
    const std::string key = "tenletters";
    bytes out{42};
    // 10 key bytes, the '=' and 244 value bytes make 255, the largest length one byte can state.
    // With the length byte that is 256 in all; a size of 257 would mean the 42 was kept in front.
    ASSERT_TRUE(dnstxtmap_to_buffer({{key, bytes(244, 'v')}}, out));
    EXPECT_EQ(256u, out.size());
    EXPECT_EQ(255, out[0]);

    out = {42};
    // "a" sorts first and fits, so the failure comes at the second pair, which needs 256 bytes.
    // The output must still be the lone 42: a refused map leaves no half-written record.
    EXPECT_FALSE(dnstxtmap_to_buffer({{"a", b("1")}, {key, bytes(245, 'v')}}, out));
    EXPECT_EQ(bytes{42}, out);
    EXPECT_EQ("1 dnstxtmap_to_buffer  Invalid txt record value key: tenletters\n", log.text());
}

// A record holds 65535 bytes at most: longer data is refused whole, never
// read as its length modulo 65536.
TEST(TxtRecord, DataLongerThanARecordIsRefused)
{
    log_capture log;
    const bytes pair = wire({"k=v"});
    const struct
    {
        // 65536 + 4 cut to 16 bits is 4, exactly the size of the encoded pair, so a truncating
        // decoder would accept it and return k=v.
        std::size_t length;
        bool taken;
    } cases[] = {{0, true}, {65535, true}, {65536, false}, {65536 + 4, false}, {131071, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // The pair first: a length cut to 16 bits would still find it.
        bytes data = pair;
        // Length 0 cuts the pair away, leaving only "before" in the map. The zeros added for
        // longer data are empty strings, which the decoder skips, so 65535 bytes still add just
        // one key.
        data.resize(c.length, 0);
        dnstxtmap map{{"before", b("1")}};
        EXPECT_EQ(c.taken, buffer_to_dnstxtmap(data.data(), data.size(), map));
        if (c.taken)
            EXPECT_EQ(c.length >= pair.size() ? 2u : 1u, map.size());
        else
            EXPECT_EQ((dnstxtmap{{"before", b("1")}}), map);
    }
    EXPECT_EQ(3u, count_lines(log.text(), "longer than a record holds"));
}

// Any bytes decode without harm, and what they decode to comes back unchanged
// through the encoder. Valid maps survive the round trip.
TEST(TxtRecord, RandomBuffersAndRoundTrips)
{
    log_capture log;
    // A fixed seed makes a failure repeatable with the same standard library. The distribution's
    // algorithm is left to the implementation, so another library may draw other values.
    std::mt19937 random(20240611);
    const auto next = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    for (int round = 0; round < 20000; ++round) {
        bytes data(static_cast<std::size_t>(next(0, 700)));
        for (auto &byte : data)
            byte = static_cast<std::uint8_t>(next(0, 255));
        if (round % 3 == 0) { // mostly short strings, so keys and values occur
            // The step is at least 1, so the loop ends. Small values at these spots make it likely
            // that a length byte is short.
            for (std::size_t i = 0; i < data.size(); i += static_cast<std::size_t>(next(1, 12)))
                data[i] = static_cast<std::uint8_t>(next(0, 12));
        }
        const dnstxtmap decoded = decode(data);
        bool fits = true; // a 255-byte string without "=" is a key too long to write back
        for (const auto &pair : decoded)
            fits = fits && pair.first.size() + 1 + pair.second.size() <= 255;
        bytes again;
        // The encoder has to refuse exactly the maps that do not fit, so both outcomes are
        // asserted.
        ASSERT_EQ(fits, dnstxtmap_to_buffer(decoded, again));
        if (fits) {
            // Maps are compared, not buffers: decoding drops empty strings, repeated keys and the
            // original order, so the bytes may differ.
            ASSERT_EQ(decoded, decode(again));
        }
    }
    for (int round = 0; round < 5000; ++round) {
        dnstxtmap map;
        for (int pairs = next(0, 20); pairs > 0; --pairs) {
            std::string key(static_cast<std::size_t>(next(1, 40)), '\0');
            for (char &c : key) {
                // A '=' inside a key would become the split point on decoding and move the rest of
                // the key into the value. Values may hold any byte.
                do
                    c = static_cast<char>(next(0, 255));
                while (c == '=');
            }
            // Key, '=' and value share 255 bytes, so a 40-byte key leaves at most 214 for the
            // value.
            bytes value(static_cast<std::size_t>(next(0, 254 - static_cast<int>(key.size()))));
            for (auto &byte : value)
                byte = static_cast<std::uint8_t>(next(0, 255));
            map[key] = value;
        }
        bytes data;
        ASSERT_TRUE(dnstxtmap_to_buffer(map, data));
        ASSERT_EQ(map, decode(data));
    }
}

TEST(TunnelTransport, Names)
{
    const struct
    {
        std::int32_t value;
        const char *type_name;
        const char *label;
        // The vttun numbering lies one above the eTT values: 2, 3 and 4 map to Usb, Wifi and Wan,
        // while 1 has no counterpart and gives Unknown.
        std::int32_t from_vttun;
    } cases[] = {
        {0, "unknown", "UNKNOWN", eTT_Unknown},
        {1, "usb", "USB", eTT_Unknown},
        {2, "wifi", "WIFI", eTT_Usb},
        {3, "wan", "WAN", eTT_Wifi},
        {4, "unknown-type", "UNKNOWN", eTT_Wan},
        {7, "unknown-type", "UNKNOWN", eTT_Unknown},
        {-1, "unknown-type", "UNKNOWN", eTT_Unknown},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.type_name, transport_type_name(c.value)) << c.value;
        EXPECT_EQ(c.label, tunnel_transport_label(c.value)) << c.value;
        EXPECT_EQ(c.from_vttun, tunnel_transport_from_vttun(c.value)) << c.value;
    }
    // The low byte is the transport in vttun numbering, 0x100 marks connected and 0x200 marks Lan.
    // A transport without a name, such as 9, leaves its place empty, hence the two spaces in the
    // last text.
    EXPECT_EQ("Connected: true Transport: Usb Lan: false", vttun_transport_state_text(0x102));
    EXPECT_EQ("Connected: false Transport: Wan Lan: true", vttun_transport_state_text(0x204));
    EXPECT_EQ("Connected: false Transport:  Lan: false", vttun_transport_state_text(9));
}
