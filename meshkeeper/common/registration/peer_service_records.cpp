/*
 * Builds the owner names and binary data of a service's DNS records, and rebuilds services from a
 * peer's record list. Reading follows a chain: a subtype PTR gives name and protocol and points to
 * an instance, whose SRV record gives the port and whose TXT record gives the key-value pairs.
 * Where several records compete, the longest lease wins. Sizes are tested before a length is
 * narrowed to 16 bits. The functions keep no state between calls and copy their results out.
 */
#include "registration/peer_service_records.h"

#include "logging/logging.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <regex>
#include <utility>

namespace zel {
namespace vexidex {

using korv::p2p_service_record;

namespace {

// The longest DNS name in text form; longer owner names are nobody's records.
constexpr std::size_t max_name_length = 255;
// What a record's 16-bit data length can hold.
constexpr std::size_t max_data_length = 0xffff;

// Whether a peer's record may be read at all; logs the ones that may not.
bool readable(const p2p_service_record &record)
{
    if (record.name.size() > max_name_length || record.data.size() > max_data_length) {
        MK_LOG(logging::global_logger(), logging::error)
            << "[read_peer_services] skipping an oversized record (name " << record.name.size()
            << " bytes, data " << record.data.size() << " bytes)";
        return false;
    }
    return true;
}

// Call this only after readable has accepted the record: 65536 bytes would be narrowed to 0.
std::uint16_t data_length(const p2p_service_record &record)
{
    return static_cast<std::uint16_t>(record.data.size());
}

// The record with the longest lease among those chosen (the first on a tie).
template <typename Chosen>
const p2p_service_record *longest_lease(const std::vector<p2p_service_record> &records,
                                        Chosen chosen)
{
    // The strict comparison keeps the earlier record on a tie: leases 100, 300, 300 give the
    // second. The result points into records, so it is valid only while that vector is unchanged;
    // null means that nothing was chosen.
    const p2p_service_record *best = nullptr;
    for (const p2p_service_record &record : records)
        if (chosen(record) && (!best || record.lease_time > best->lease_time))
            best = &record;
    return best;
}

} // namespace

std::string service_type_name(const std::string &protocol, const std::string &domain)
{
    return "_kp2p._" + protocol + "." + domain;
}

// read_peer_services takes name and protocol back out of this form with its pattern, so the two
// have to change together.
std::string service_subtype_name(const std::string &name, const std::string &protocol,
                                 const std::string &domain)
{
    return "_" + name + "._sub._kp2p._" + protocol + "." + domain;
}

// SRV and TXT records are looked up by exact comparison with the name in the PTR data, so that
// data and the owner names have to use the same string.
std::string service_instance_name(const std::string &instance, const std::string &protocol,
                                  const std::string &domain)
{
    return instance + "._kp2p._" + protocol + "." + domain;
}

std::vector<std::uint8_t> srv_record_data(std::uint16_t port, const std::string &host)
{
    devedaz_utility::byte_buffer buffer;
    // A failure at any step gives an empty result, so a partly built record is not returned.
    if (!buffer.put_u16(0) || !buffer.put_u16(0) || !buffer.put_u16(port) ||
        buffer.put_dns_name(host) < 0)
        return {};
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

std::vector<std::uint8_t> txt_record_data(const dnstxtmap &txt, std::vector<std::string> &skipped)
{
    if (txt.empty())
        return {0};
    std::vector<std::uint8_t> data;
    for (const auto &pair : txt) {
        // The extra 1 is for "=". A 4-byte key with a 250-byte value gives 255, the most that the
        // length byte can hold; one more byte and the pair is skipped.
        const std::size_t length = pair.first.size() + pair.second.size() + 1;
        if (length > 255) {
            skipped.push_back(pair.first);
            continue;
        }
        data.push_back(static_cast<std::uint8_t>(length));
        data.insert(data.end(), pair.first.begin(), pair.first.end());
        data.push_back('=');
        data.insert(data.end(), pair.second.begin(), pair.second.end());
    }
    return data;
}

bool read_txt_record(const std::uint8_t *data, std::size_t length, dnstxtmap &out)
{
    if (length > max_data_length)
        return false;
    // Walks the length bytes before anything is parsed, which is what keeps out untouched on a bad
    // string. With a first byte of 4, a length of 5 passes (0 + 1 + 4 = 5), while a length of 4
    // fails.
    for (std::size_t at = 0; at < length; at += 1 + std::size_t(data[at]))
        if (at + 1 + data[at] > length)
            return false;
    return devedaz_utility::parse_dns_txt_record(out, data, static_cast<std::uint16_t>(length));
}

std::size_t read_peer_services(const std::vector<p2p_service_record> &records,
                               std::vector<p2p_service_info> &out)
{
    if (records.empty())
        return 0;
    auto &log = logging::global_logger();
    // The domain goes in as it stands: its dots match any character, as the
    // pattern's own do.
    const std::regex subtype("_(.*)._sub._kp2p._(.*)." + std::string(korv_bridge_domain),
                             std::regex::ECMAScript);
    // One PTR per name and protocol, held as a pointer into records. The map's sorting gives the
    // services their order.
    std::map<std::pair<std::string, std::string>, const p2p_service_record *> kept;
    for (const p2p_service_record &record : records) {
        if (record.record_type != dns_type_ptr || !readable(record))
            continue;
        std::smatch match;
        // The whole name has to match: "_cam._sub._kp2p._udp." followed by the domain yields "cam"
        // and "udp".
        if (!std::regex_match(record.name, match, subtype))
            continue;
        // Indexing creates a null slot for a new pair, so its first record is taken whatever its
        // lease.
        const p2p_service_record *&slot = kept[{match[1].str(), match[2].str()}];
        if (!slot || record.lease_time > slot->lease_time)
            slot = &record;
    }
    for (const auto &pair : kept) {
        const p2p_service_record &pointer = *pair.second;
        std::string instance;
        if (!devedaz_utility::dns_read_name(instance, pointer.data.data(), data_length(pointer)))
            continue;
        p2p_service_record srv;
        devedaz_utility::srv_record target;
        // The order matters: the lookup fills srv, readable bounds its size, and only then is the
        // length narrowed for the decoder.
        if (!find_dns_record(records, instance, dns_type_srv, srv) || !readable(srv) ||
            !devedaz_utility::dns_read_srv_record(target, srv.data.data(), data_length(srv)))
            continue;
        p2p_service_info service;
        service.name = pair.first.first;
        service.protocol = pair.first.second;
        service.port = target.port;
        // The service's lease is signed, so larger values are capped: 4294967295 becomes
        // 2147483647 instead of turning negative.
        service.lease_time = static_cast<std::int32_t>(
            std::min<std::uint32_t>(pointer.lease_time, std::numeric_limits<std::int32_t>::max()));
        p2p_service_record txt;
        // TXT data is optional: a missing or malformed record does not drop the service. readable
        // is not needed, as read_txt_record takes the full size and tests it itself.
        if (find_dns_record(records, instance, dns_type_txt, txt) &&
            !read_txt_record(txt.data.data(), txt.data.size(), service.txt))
            MK_LOG(log, logging::error) << "[read_peer_services] skipping a malformed TXT record ("
                                        << txt.data.size() << " bytes) of service " << service.name;
        out.push_back(std::move(service));
    }
    return out.size();
}

bool find_dns_record(const std::vector<p2p_service_record> &records, const std::string &name,
                     std::uint16_t record_type, p2p_service_record &out)
{
    if (records.empty() || name.empty())
        return false;
    // Names are compared byte for byte, letter case included.
    const p2p_service_record *found = longest_lease(records, [&](const p2p_service_record &r) {
        return r.record_type == record_type && r.name == name;
    });
    if (!found)
        return false;
    out = *found;
    return true;
}

bool find_host_address(const std::vector<p2p_service_record> &records, const std::string &host_name,
                       devedaz_utility::ipv6_address &out)
{
    if (records.empty() || host_name.empty())
        return false;
    // A name shorter than host_name cannot match, because compare then sees fewer characters.
    const p2p_service_record *found = longest_lease(records, [&](const p2p_service_record &r) {
        return r.record_type == dns_type_aaaa &&
               r.name.compare(0, host_name.size(), host_name) == 0;
    });
    if (!found || found->data.size() != sizeof out.bytes)
        return false;
    // Decoding into a local array leaves out unchanged if the decoder fails.
    std::uint8_t bytes[16];
    if (!devedaz_utility::dns_read_aaaa_record(bytes, found->data.data(), 16))
        return false;
    std::memcpy(out.bytes, bytes, sizeof bytes);
    // An AAAA record carries no scope, so a value left from earlier use is cleared.
    out.scope_id = 0;
    return true;
}

bool find_service(const std::vector<p2p_service_info> &services, const std::string &name,
                  p2p_service_info &out)
{
    // The first match wins. In a list from one read_peer_services call, a name offered over both
    // "tcp" and "udp" gives the "tcp" service, as protocols are sorted within a name.
    for (const p2p_service_info &service : services) {
        if (service.name == name) {
            out = service;
            return true;
        }
    }
    return false;
}

bool txt_value(const dnstxtmap &txt, const std::string &key, std::vector<std::uint8_t> &out)
{
    // A key with an empty value still returns true, which tells it apart from a missing key.
    const auto found = txt.find(key);
    if (found == txt.end())
        return false;
    out = found->second;
    return true;
}

bool txt_text(const dnstxtmap &txt, const std::string &key, std::string &out)
{
    const auto found = txt.find(key);
    if (found == txt.end())
        return false;
    // Text already in out stays in front, so a caller that wants the value alone has to pass an
    // empty string.
    out.append(found->second.begin(), found->second.end());
    return true;
}

} // namespace vexidex
} // namespace zel
