// Reading a peer device's DNS-SD records back into services: the choice among
// competing records, the AAAA lookup by host name prefix, TXT values, and
// malformed or hostile records, which are skipped and never read past their end.
#include "registration/peer_service_records.h"

#include <gtest/gtest.h>

#include <random>

using namespace zel::vexidex;
using zel::korv::p2p_service_record;

namespace {

const std::string domain = korv_bridge_domain;

// The id is built from the type and the first eight characters of the name, so competing records
// of one type and name share an id and can differ only in data and lease. Class 1 is the Internet
// class.
p2p_service_record record(const std::string &name, std::uint16_t type,
                          std::vector<std::uint8_t> data, std::uint32_t lease = 86400)
{
    p2p_service_record r;
    r.id = "p-" + std::to_string(type) + "-" + name.substr(0, 8);
    r.name = name;
    r.record_type = type;
    r.record_class = 1;
    r.lease_time = lease;
    r.data = std::move(data);
    return r;
}

// Encodes the name as a DNS name, which is the form pointer records carry as their data, and
// copies it out because the buffer is gone when the function returns.
std::vector<std::uint8_t> name_data(const std::string &name)
{
    zel::devedaz_utility::byte_buffer buffer;
    buffer.put_dns_name(name);
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

std::vector<std::uint8_t> bytes(const std::string &text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The four records of a service as a device publishes them.
std::vector<p2p_service_record> published(const std::string &name, const std::string &instance,
                                          std::uint16_t port, const dnstxtmap &txt,
                                          std::uint32_t lease = 86400)
{
    // The instance name ties the set together: both pointers carry it as data, while the SRV and
    // TXT records carry it as their own name.
    const std::string owner = service_instance_name(instance, "tcp", domain);
    std::vector<std::string> skipped;
    // The order matters to the tests, which damage records by position: 0 is the type pointer, 1
    // the subtype pointer, 2 the SRV record and 3, the last, the TXT record.
    return {
        record(service_type_name("tcp", domain), dns_type_ptr, name_data(owner), lease),
        record(service_subtype_name(name, "tcp", domain), dns_type_ptr, name_data(owner), lease),
        record(owner, dns_type_srv, srv_record_data(port, "AB.cert." + domain), lease),
        record(owner, dns_type_txt, txt_record_data(txt, skipped), lease)};
}

void append(std::vector<p2p_service_record> &to, const std::vector<p2p_service_record> &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Builds competing, incomplete and complete sets in one list and checks which services come out.
// The service name comes from the subtype pointer, the port from the SRV record and the values
// from the TXT record, the last two found through the instance name.
TEST(peer_service_records, ServicesAreReadBackFromTheirRecords)
{
    std::vector<p2p_service_record> records = published("files", "k1", 4443, {{"a", bytes("1")}});
    // The same service under a second instance with a longer lease wins.
    append(records, published("files", "k9", 9999, {}, 90000));
    // A subtype pointer without an SRV record gives no service.
    records.push_back(record(service_subtype_name("lonely", "tcp", domain), dns_type_ptr,
                             name_data(service_instance_name("k5", "tcp", domain))));
    // Without a TXT record the service has no TXT values.
    auto bare = published("bare", "k2", 22, {});
    // The TXT record is the last of the set, so this leaves both pointers and the SRV record.
    bare.pop_back();
    append(records, bare);
    // The friendly service, over udp.
    const std::string owner = service_instance_name("k3", "udp", domain);
    // No plain type pointer is added for this service: the subtype pointer alone must be enough to
    // find it. Its lease of 100 also differs from the default 86400 of the SRV and TXT records,
    // which shows below whose lease is reported.
    records.push_back(record(service_subtype_name("friendly", "udp", domain), dns_type_ptr,
                             name_data(owner), 100));
    records.push_back(record(owner, dns_type_srv, srv_record_data(7, "h")));
    std::vector<std::string> skipped;
    records.push_back(
        record(owner, dns_type_txt,
               txt_record_data({{"fname", bytes("Pixel")}, {"hwid", bytes("1f")}}, skipped)));

    // The list starts with one entry to show that reading appends and keeps what is there.
    std::vector<p2p_service_info> services(1);
    services[0].name = "already there";
    // The result is the size of the whole list: the entry from before plus bare, files and
    // friendly make 4. The lonely pointer adds nothing. The new entries do not follow the order of
    // the records, where files comes before bare.
    ASSERT_EQ(read_peer_services(records, services), 4u);
    EXPECT_EQ(services[0].name, "already there");
    EXPECT_EQ(services[1].name, "bare");
    EXPECT_EQ(services[1].port, 22);
    EXPECT_TRUE(services[1].txt.empty());
    EXPECT_EQ(services[2].name, "files");
    EXPECT_EQ(services[2].protocol, "tcp");
    // Port 9999 belongs to instance k9, whose lease of 90000 beats the 86400 of k1, so the two
    // instances give one entry and not two.
    EXPECT_EQ(services[2].port, 9999);
    EXPECT_EQ(services[2].lease_time, 90000);
    EXPECT_EQ(services[3].name, "friendly");
    EXPECT_EQ(services[3].protocol, "udp");
    // The 100 matches the subtype pointer; a lease taken from the SRV or TXT record would be
    // 86400.
    EXPECT_EQ(services[3].lease_time, 100);

    p2p_service_info friendly;
    ASSERT_TRUE(find_service(services, "friendly", friendly));
    // The look-up is case sensitive. A failed one must also leave its output alone, since the
    // values found by the call before are still used below.
    EXPECT_FALSE(find_service(services, "Friendly", friendly));
    // The text starts as "x" to show that txt_text appends to its output, giving "xPixel", and
    // that a missing key leaves it unchanged.
    std::string text = "x";
    EXPECT_TRUE(txt_text(friendly.txt, "fname", text));
    EXPECT_EQ(text, "xPixel");
    EXPECT_FALSE(txt_text(friendly.txt, "os", text));
    EXPECT_EQ(text, "xPixel");
    // In contrast to txt_text, txt_value replaces its output: the 9 is gone after a hit. A missing
    // key again changes nothing.
    std::vector<std::uint8_t> value = {9};
    EXPECT_TRUE(txt_value(friendly.txt, "hwid", value));
    EXPECT_EQ(value, bytes("1f"));
    EXPECT_FALSE(txt_value(friendly.txt, "none", value));
    EXPECT_EQ(value, bytes("1f"));

    std::vector<p2p_service_info> none;
    EXPECT_EQ(read_peer_services({}, none), 0u);
}

// A record matches when its name begins with the wanted host name, its type is AAAA and its data
// is exactly 16 bytes; 15 and 17 are both refused. The last byte, 1 or 2, tells which record was
// chosen.
TEST(peer_service_records, HostAddressesAreFoundByNamePrefixAndLongestLease)
{
    std::vector<std::uint8_t> one(16, 0), two(16, 0);
    one[15] = 1;
    two[15] = 2;
    zel::devedaz_utility::ipv6_address address;
    // In the lease case the records have leases 10, 20 and 20 with last bytes 1, 2 and 1.
    // Expecting 2 shows that the longest lease wins over an exact name, and that on a tie the
    // earlier record stays.
    const struct
    {
        const char *name;
        std::vector<p2p_service_record> records;
        bool found;
        int last_byte;
    } cases[] = {
        {"exact name", {record("AB.cert.x", dns_type_aaaa, one)}, true, 1},
        {"name as prefix, longest lease",
         {record("AB.cert.x", dns_type_aaaa, one, 10),
          record("AB.cert.x.y", dns_type_aaaa, two, 20),
          record("AB.cert.x", dns_type_aaaa, one, 20)},
         true,
         2},
        {"not a prefix", {record("zAB.cert.x", dns_type_aaaa, one)}, false, 0},
        {"not an AAAA record", {record("AB.cert.x", dns_type_txt, one)}, false, 0},
        {"short data",
         {record("AB.cert.x", dns_type_aaaa, std::vector<std::uint8_t>(15))},
         false,
         0},
        {"long data",
         {record("AB.cert.x", dns_type_aaaa, std::vector<std::uint8_t>(17))},
         false,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set again before each case, so that the 0 expected after a hit must have been written by
        // the look-up.
        address.scope_id = 7;
        EXPECT_EQ(find_host_address(c.records, "AB.cert.x", address), c.found);
        if (c.found) {
            EXPECT_EQ(address.bytes[15], c.last_byte);
            EXPECT_EQ(address.scope_id, 0u);
        }
    }
    // An empty name is a prefix of every name, so it has to be refused explicitly or the first
    // record would match.
    EXPECT_FALSE(find_host_address(cases[0].records, "", address));
}

TEST(peer_service_records, TxtDataIsWrittenWithinItsLengthBytes)
{
    std::vector<std::string> skipped;
    // An empty set is written as one zero byte, a single empty string, because a TXT record must
    // hold at least one string.
    EXPECT_EQ(txt_record_data({}, skipped), std::vector<std::uint8_t>{0});
    // Each entry is a length byte and then key, '=' and value: "a=1" has length 3, and "b=" has
    // length 2 because the '=' is written even for an empty value.
    EXPECT_EQ(txt_record_data({{"a", bytes("1")}, {"b", {}}}, skipped),
              (std::vector<std::uint8_t>{3, 'a', '=', '1', 2, 'b', '='}));
    // The largest entry that fits: 200 key bytes, the '=' and 54 value bytes make 255, the most a
    // length byte can express. With the length byte itself the data is 256 bytes.
    const auto fits =
        txt_record_data({{std::string(200, 'k'), bytes(std::string(54, 'v'))}}, skipped);
    ASSERT_EQ(fits.size(), 256u);
    EXPECT_EQ(fits[0], 255);
    EXPECT_TRUE(skipped.empty());
    // One more value byte makes 256, so the entry is left out and its key is reported in skipped.
    // With no entry left the data has no bytes at all, unlike the single zero byte for an empty
    // set.
    EXPECT_TRUE(
        txt_record_data({{std::string(200, 'k'), bytes(std::string(55, 'v'))}}, skipped).empty());
    EXPECT_EQ(skipped, std::vector<std::string>{std::string(200, 'k')});
}

// Puts one intact service beside four damaged sets, each broken at a different stage of reading.
// Only the first may come out, so a fault in one set must not disturb another.
TEST(peer_service_records, MalformedRecordsAreSkipped)
{
    // A TXT string that runs past its record: the service stays, without values.
    auto records = published("files", "k1", 4443, {});
    // The length byte announces 5 bytes but only 3 follow. The set has just been built, so its
    // last record, the TXT record, is also records[3] further down.
    records.back().data = {5, 'a', '=', '1'};
    // An owner name longer than any DNS name is never matched.
    append(records, published(std::string(300, 'n'), "k2", 1, {}));
    // Data longer than a record can hold is never read.
    auto huge = published("huge", "k3", 2, {});
    // The data length of a DNS record is a 16-bit field, so 65535 is the limit and 70000 bytes go
    // beyond it.
    huge[1].data.resize(70000);
    append(records, huge);
    // A pointer loop in the instance name, an SRV record cut short.
    auto loop = published("loop", "k4", 3, {});
    // The bytes c0 00 are a compression pointer to offset 0, which is the pointer itself; a reader
    // that follows it without a limit would never end.
    loop[1].data = {0xc0, 0x00};
    append(records, loop);
    auto cut = published("cut", "k5", 4, {});
    // An SRV record starts with priority, weight and port, two bytes each. Eight bytes leave only
    // the length byte 2 and the 'A' of the target's first label, so the target name breaks off.
    cut[2].data.resize(8);
    append(records, cut);

    std::vector<p2p_service_info> services;
    ASSERT_EQ(read_peer_services(records, services), 1u);
    EXPECT_EQ(services[0].name, "files");
    EXPECT_EQ(services[0].port, 4443);
    EXPECT_TRUE(services[0].txt.empty());

    dnstxtmap txt;
    EXPECT_FALSE(read_txt_record(records[3].data.data(), records[3].data.size(), txt));
    // Three strings are accepted but give two entries: "a=1", an empty string that adds none, and
    // "b", a key without '='.
    const std::vector<std::uint8_t> good = {3, 'a', '=', '1', 0, 1, 'b'};
    EXPECT_TRUE(read_txt_record(good.data(), good.size(), txt));
    EXPECT_EQ(txt.size(), 2u);
}

// Random damage to a valid record set: reading never fails loudly, never reads
// past a record, and whatever TXT data it accepts is a whole chain of strings.
TEST(peer_service_records, FuzzedRecordsAreReadSafely)
{
    // The fixed seed repeats the same damage in each run, so a failing round can be reproduced.
    std::mt19937 random(20261218);
    auto valid = published("files", "k1", 4443, {{"a", bytes("1")}, {"fname", bytes("Phone")}});
    append(valid, published("friendly", "k2", 80, {{"os", bytes("14")}}));
    for (int round = 0; round < 3000; ++round) {
        // Each round damages a new copy, so damage does not pile up from one round to the next.
        auto records = valid;
        // Between one and four changes, which may hit the same record more than once.
        for (int damage = 1 + int(random() % 4); damage > 0; --damage) {
            auto &target = records[random() % records.size()];
            switch (random() % 5) {
            case 0:
                // An earlier change in this round may have emptied the data, and a remainder by
                // zero is undefined.
                if (!target.data.empty())
                    target.data[random() % target.data.size()] = std::uint8_t(random());
                break;
            case 1:
                // The added 1 allows any length from 0 to the present one and avoids a remainder
                // by zero for empty data.
                target.data.resize(random() % (target.data.size() + 1));
                break;
            case 2:
                target.data.push_back(std::uint8_t(random()));
                break;
            case 3:
                if (!target.name.empty())
                    target.name[random() % target.name.size()] = char(random());
                break;
            default:
                target.data.assign(random() % 40, 0);
                for (auto &b : target.data)
                    b = std::uint8_t(random());
            }
        }
        std::vector<p2p_service_info> services;
        const std::size_t read = read_peer_services(records, services);
        // No change adds a record, so the two services of the valid set are the upper limit.
        ASSERT_LE(read, 2u);

        // Works out independently whether the data is a whole chain: each step skips a length byte
        // and what it announces. Landing exactly on the end means valid; {5, 'a', '=', '1'} steps
        // to 6 with a size of 4 and must be refused. Empty data ends at 0 and must be accepted.
        // The pointer and SRV records are tried too, as further arbitrary bytes.
        for (const auto &r : records) {
            dnstxtmap txt;
            std::size_t at = 0;
            while (at < r.data.size())
                at += 1 + r.data[at];
            EXPECT_EQ(read_txt_record(r.data.data(), r.data.size(), txt), at == r.data.size());
        }
    }
}

} // namespace
