/*
 * Checks the byte-level encoding and decoding of DNS record data: names, SRV, AAAA and TXT.
 * Expected wire bytes are written out by hand, and a byte_buffer produces the encoded side, which
 * is copied into a vector and handed to the readers with its length. The cases concentrate on
 * limits: label and name sizes, buffer growth, pointer chains, and data that is too short or too
 * long. A last case feeds repeatable pseudo-random bytes to the name, SRV and TXT readers.
 */
#include "devedaz_utility/dns_record_data.h"

#include <gtest/gtest.h>

#include <vector>

namespace du = zel::devedaz_utility;

namespace {

// Copies the bytes out, so results compare with == and no longer depend on the buffer.
std::vector<std::uint8_t> written(const du::byte_buffer &buffer)
{
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

// Takes ints so that characters and values such as 0xC0 can share one list without narrowing
// errors.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The readers take 16-bit lengths; a vector above 65535 bytes would wrap here, so test data must
// stay shorter.
std::uint16_t len(const std::vector<std::uint8_t> &v)
{
    return static_cast<std::uint16_t>(v.size());
}

} // namespace

TEST(ByteBuffer, PutDnsName)
{
    const struct
    {
        const char *name;
        // Bytes written, counting each length byte and the closing zero: "a.b" gives 2 + 2 + 1 =
        // 5. A trailing dot adds nothing, and the empty name is the lone zero.
        int result;
        std::vector<std::uint8_t> wire;
    } cases[] = {
        {"a.b", 5, bytes({1, 'a', 1, 'b', 0})},
        {"a.b.", 5, bytes({1, 'a', 1, 'b', 0})},
        {"", 1, bytes({0})},
        {"_sip._tcp.x", 13, bytes({4, '_', 's', 'i', 'p', 4, '_', 't', 'c', 'p', 1, 'x', 0})},
    };
    for (const auto &c : cases) {
        du::byte_buffer buffer;
        EXPECT_EQ(c.result, buffer.put_dns_name(c.name)) << c.name;
        EXPECT_EQ(c.wire, written(buffer)) << c.name;
    }
}

TEST(ByteBuffer, NameLimits)
{
    // 256 label characters in all: refused.
    std::string name;
    for (int i = 0; i < 4; ++i)
        name += std::string(63, 'x') + ".";
    name += "abcd"; // 4*63 + 4 = 256
    du::byte_buffer buffer;
    EXPECT_EQ(-1, buffer.put_dns_name(name));

    // 255 characters are fine.
    name.pop_back();
    du::byte_buffer fits;
    // Dots are not counted towards the 255; on the wire each of the 5 labels gains a length byte,
    // and one zero ends the name, 261 in all.
    EXPECT_EQ(255 + 5 + 1, fits.put_dns_name(name));

    // A label longer than 63 would read back as a compression pointer.
    du::byte_buffer too_long;
    EXPECT_EQ(-1, too_long.put_dns_name(std::string(64, 'y') + ".example"));
}

TEST(ByteBuffer, GrowthSteps)
{
    du::byte_buffer buffer;
    const std::vector<std::uint8_t> fill(502, 0xAB);
    ASSERT_TRUE(buffer.put_bytes(fill.data(), 502)); // 10 bytes of room left
    const std::vector<std::uint8_t> chunk(64, 0xCD);
    // 502 + 64 = 566 would fit in the next capacity, 576, yet a write of 64 that needs growth is
    // refused, while 63 is accepted. The refusal leaves size and capacity as they were.
    EXPECT_FALSE(buffer.put_bytes(chunk.data(), 64));
    EXPECT_EQ(502u, buffer.size());
    EXPECT_EQ(512, buffer.capacity());
    EXPECT_TRUE(buffer.put_bytes(chunk.data(), 63));
    EXPECT_EQ(576, buffer.capacity());
    EXPECT_EQ(565u, buffer.size());
    EXPECT_TRUE(buffer.put_u16(0x1234));
    const auto out = written(buffer);
    // The u16 lands right after the 502 + 63 = 565 bytes, high byte first.
    EXPECT_EQ(0x12, out[565]);
    EXPECT_EQ(0x34, out[566]);
    buffer.rewind();
    EXPECT_EQ(0u, buffer.size());
}

TEST(ByteBuffer, ReadOnlyBufferRefusesWrites)
{
    const auto data = bytes({1, 2, 3});
    du::byte_buffer wrapped(data.data(), len(data));
    EXPECT_FALSE(wrapped.put_u8(1));
    EXPECT_FALSE(wrapped.put_u16(1));
    EXPECT_FALSE(wrapped.put_bytes("x", 1));
    // The name writer reports refusal as -1, where the other puts return false.
    EXPECT_EQ(-1, wrapped.put_dns_name("a"));
}

TEST(DnsRead, NamesAndPointers)
{
    std::string out;
    auto wire = bytes({1, 'a', 1, 'b', 0});
    EXPECT_TRUE(du::dns_read_name(out, wire.data(), len(wire)));
    EXPECT_EQ("a.b", out);

    // "x" then a pointer to offset 4 ("a.b").
    wire = bytes({1, 'x', 0xC0, 4, 1, 'a', 1, 'b', 0});
    out.clear();
    EXPECT_TRUE(du::dns_read_name(out, wire.data(), len(wire)));
    EXPECT_EQ("x.a.b", out);

    // Truncated label and missing terminator fail.
    wire = bytes({3, 'a', 'b'});
    out.clear();
    EXPECT_FALSE(du::dns_read_name(out, wire.data(), len(wire)));
    wire = bytes({1, 'a'});
    out.clear();
    EXPECT_FALSE(du::dns_read_name(out, wire.data(), len(wire)));
}

// Five pointers in a row are followed and a sixth is refused, which also bounds loops.
TEST(DnsRead, PointerDepth)
{
    // A chain: offset 2k points to 2k+2, ..., ending at a real name.
    const auto chain = [](int pointers) {
        std::vector<std::uint8_t> wire;
        for (int i = 0; i < pointers; ++i) {
            wire.push_back(0xC0);
            // Low byte of the pointer's offset. With 5 pointers the last sits at offset 8 and
            // points to 10, where the name starts.
            wire.push_back(static_cast<std::uint8_t>(2 * (i + 1)));
        }
        for (int v : {1, int('z'), 0})
            wire.push_back(static_cast<std::uint8_t>(v));
        return wire;
    };
    std::string out;
    auto five = chain(5);
    EXPECT_TRUE(du::dns_read_name(out, five.data(), len(five)));
    EXPECT_EQ("z", out);
    auto six = chain(6);
    out.clear();
    EXPECT_FALSE(du::dns_read_name(out, six.data(), len(six)));
    // A pointer to itself fails instead of looping.
    auto loop = bytes({0xC0, 0});
    out.clear();
    EXPECT_FALSE(du::dns_read_name(out, loop.data(), len(loop)));
}

TEST(DnsRead, SrvRecordRoundTrip)
{
    du::byte_buffer buffer;
    ASSERT_TRUE(buffer.put_u16(10));
    ASSERT_TRUE(buffer.put_u16(20));
    ASSERT_TRUE(buffer.put_u16(5061));
    // 1 + 4 for "host", 1 + 7 for "example" and the closing zero make 14.
    ASSERT_EQ(14, buffer.put_dns_name("host.example"));
    const auto wire = written(buffer);
    // Priority, weight and port come first, high byte first: 5061 is 0x13C5. The target name
    // follows at offset 6.
    EXPECT_EQ(bytes({0,   10, 0,   20,  0x13, 0xC5, 4,   'h', 'o', 's',
                     't', 7,  'e', 'x', 'a',  'm',  'p', 'l', 'e', 0}),
              wire);
    du::srv_record srv;
    ASSERT_TRUE(du::dns_read_srv_record(srv, wire.data(), len(wire)));
    EXPECT_EQ(10, srv.priority);
    EXPECT_EQ(20, srv.weight);
    EXPECT_EQ(5061, srv.port);
    EXPECT_EQ("host.example", srv.target);

    // A pointer in the target counts from byte 0 of the record data.
    auto with_pointer = bytes({0, 1, 0, 2, 0, 3, 1, 'q', 0, 0xC0, 6});
    du::srv_record second;
    ASSERT_TRUE(du::dns_read_srv_record(second, with_pointer.data(), len(with_pointer)));
    EXPECT_EQ("q", second.target);

    du::srv_record short_record;
    // Six bytes hold just the three numbers; with no target name the record is refused.
    EXPECT_FALSE(du::dns_read_srv_record(short_record, wire.data(), 6));
}

TEST(DnsRead, AaaaRecordNeedsSixteenBytes)
{
    // One byte more than an address, so that the length of 17 tried below stays inside the vector.
    std::vector<std::uint8_t> data(17, 0x42);
    std::uint8_t out[16] = {};
    EXPECT_FALSE(du::dns_read_aaaa_record(out, data.data(), 15));
    EXPECT_FALSE(du::dns_read_aaaa_record(out, data.data(), 17));
    // A refused length leaves the output untouched.
    EXPECT_EQ(0, out[0]);
    EXPECT_TRUE(du::dns_read_aaaa_record(out, data.data(), 16));
    EXPECT_EQ(0x42, out[15]);
}

TEST(DnsRead, TxtRecord)
{
    du::byte_buffer buffer;
    for (const std::string entry : {"a=1", "b", "=x", "a=2", "", "c=x=y"}) {
        // Each TXT string is preceded by its length in one byte, so an entry here can't exceed 255
        // characters.
        ASSERT_TRUE(buffer.put_u8(static_cast<std::uint8_t>(entry.size())));
        ASSERT_TRUE(buffer.put_bytes(entry.data(), static_cast<std::uint16_t>(entry.size())));
    }
    const auto wire = written(buffer);
    du::txt_map map;
    EXPECT_TRUE(du::parse_dns_txt_record(map, wire.data(), len(wire)));
    // Six strings leave three keys: the first "a" wins over the repeat, while "=x", which has no
    // key, and the empty string are dropped. "b" without an equals sign gets an empty value, and
    // "c=x=y" splits at the first one.
    ASSERT_EQ(3u, map.size());
    EXPECT_EQ(bytes({'2'}), map["a"]);
    EXPECT_TRUE(map["b"].empty());
    EXPECT_EQ(bytes({'x', '=', 'y'}), map["c"]);

    // A length byte reaching past the end is cut at the end.
    const auto cut = bytes({9, 'k', '=', 'v'});
    du::txt_map partial;
    // The length says 9 but 3 bytes remain, so "k=v" is still parsed and the call succeeds.
    EXPECT_TRUE(du::parse_dns_txt_record(partial, cut.data(), len(cut)));
    EXPECT_EQ(bytes({'v'}), partial["k"]);
}

// Results are ignored, since random bytes may or may not parse; the fixed seed makes a failing
// round repeat on the next run.
TEST(DnsRead, FuzzedInputNeverCrashes)
{
    std::uint32_t seed = 12345;
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 39, so empty input is covered too.
        std::vector<std::uint8_t> data(seed % 40);
        for (auto &b : data) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(seed >> 16);
        }
        // Steps the seed once more outside the byte loop. Without this, a round of length 0 would
        // leave the seed unchanged and every later round would be empty as well.
        seed = seed * 1103515245u + 12345u;
        std::string name;
        du::dns_read_name(name, data.data(), len(data));
        du::srv_record srv;
        du::dns_read_srv_record(srv, data.data(), len(data));
        du::txt_map map;
        du::parse_dns_txt_record(map, data.data(), len(data));
    }
}
