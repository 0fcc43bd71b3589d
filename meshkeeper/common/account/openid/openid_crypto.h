// The cryptography of OpenID associations and signatures: standard Base64, the
// HMAC of an association type and a comparison that takes the same time for every
// input of one length.
#pragma once

#include <string>

namespace vexid {
namespace openid {

// RFC 4648 Base64 with padding.
std::string base64_encode(const std::string &bytes);
// Strict: a length that is a multiple of four, only the alphabet, padding only at
// the end. False otherwise, bytes then left unchanged.
bool base64_decode(const std::string &text, std::string &bytes);

// "HMAC-SHA1" or "HMAC-SHA256" over data with key; false for any other type.
bool compute_mac(const std::string &assoc_type, const std::string &key, const std::string &data,
                 std::string &mac);
// Equal lengths and bytes; the time depends only on the lengths.
bool equal_in_constant_time(const std::string &a, const std::string &b);

} // namespace openid
} // namespace vexid
