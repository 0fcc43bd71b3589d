// OpenID messages and their two wire forms: key-value form (direct responses) and
// the query form (indirect messages and direct request bodies).
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace vexid {
namespace openid {

// Field names without the "openid." prefix ("mode", "assoc_handle", "ns.ax").
using openid_fields = std::map<std::string, std::string>;

// The largest key-value body or query accepted from a peer.
constexpr std::size_t max_message_size = 64 * 1024;

// Decodes key-value form: "name:value" lines, each ended by "\n" (a missing final
// newline is accepted). False for a body over max_message_size, a line without ":",
// an empty name or a repeated name; fields is then left empty.
bool parse_key_values(const std::string &body, openid_fields &fields);
// Encodes key-value form. False when a name holds ":" or "\n", a name is empty or a
// value holds "\n".
bool serialize_key_values(const openid_fields &fields, std::string &body);

// "prefix" + name "=" value pairs, percent-encoded, joined by "&".
std::string serialize_query(const openid_fields &fields, const std::string &prefix = "openid.");
// Decodes a query or form body (percent escapes, "+" as a blank), keeping only the
// fields whose names begin with "openid.", without that prefix. False for a body
// over max_message_size or a malformed escape; fields is then left empty.
bool parse_query(const std::string &query, openid_fields &fields);

} // namespace openid
} // namespace vexid
