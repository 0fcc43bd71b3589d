/*
 * Converts service attributes between the map and TXT record bytes; both directions finish or
 * refuse before they touch the caller's object.
 */
#include "peer_manager/dnstxtmap.h"

#include "logging/logging.h"

bool dnstxtmap_to_buffer(const dnstxtmap &map, std::vector<std::uint8_t> &out)
{
    std::vector<std::uint8_t> bytes;
    if (map.empty())
        bytes.push_back(0);
    for (const auto &pair : map) {
        // The prefix is a single byte, so key, "=" and value together may take at most 255 bytes:
        // "a" with "bc" gives the byte 4 followed by a=bc.
        const std::size_t length = pair.first.size() + 1 + pair.second.size();
        if (length > 255) {
            MK_LOG(logging::global_logger(), logging::error)
                << "dnstxtmap_to_buffer  Invalid txt record value key: " << pair.first;
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(length));
        bytes.insert(bytes.end(), pair.first.begin(), pair.first.end());
        bytes.push_back('=');
        bytes.insert(bytes.end(), pair.second.begin(), pair.second.end());
    }
    out = std::move(bytes);
    return true;
}

bool buffer_to_dnstxtmap(const std::uint8_t *data, std::size_t length, dnstxtmap &map)
{
    // The parser is handed a 16-bit length; without this check 65536 would be cast to 0.
    if (length > 0xffff) {
        MK_LOG(logging::global_logger(), logging::error)
            << "buffer_to_dnstxtmap  TXT data of " << length
            << " bytes is longer than a record holds (65535)";
        return false;
    }
    dnstxtmap decoded;
    zel::devedaz_utility::parse_dns_txt_record(decoded, data, static_cast<std::uint16_t>(length));
    // Merges rather than replaces: keys of map that the data lacks keep their values.
    for (auto &pair : decoded)
        map[pair.first] = std::move(pair.second);
    return true;
}
