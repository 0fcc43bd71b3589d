// TXT attributes of a service, held as a map inside Meshkeeper and turned into
// DNS TXT record data (length-prefixed "key=value" strings) only at the edges.
#pragma once

#include "devedaz_utility/dns_record_data.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Keys compare byte by byte; values may hold any bytes, zero bytes included.
using dnstxtmap = zel::devedaz_utility::txt_map;

// Encodes the pairs in key order; an empty map is the single byte 0. Fails, with
// out unchanged and a log line naming the key, when a pair's "key=value" would
// exceed 255 bytes.
bool dnstxtmap_to_buffer(const dnstxtmap &map, std::vector<std::uint8_t> &out);

// Decodes TXT record data into map (later keys replace earlier ones): a string
// cut short by the end is taken as far as it goes, a string without "=" is a
// key with an empty value, one with an empty key is dropped. Data longer than
// a record holds (65535 bytes) is refused, with map unchanged and a log line.
bool buffer_to_dnstxtmap(const std::uint8_t *data, std::size_t length, dnstxtmap &map);
