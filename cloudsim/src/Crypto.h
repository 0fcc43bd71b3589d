#pragma once

#include <map>
#include <string>

// The cloud's own small cryptography and text helpers: random texts, Base64, the
// request signature of the account service and the digests of HTTP Digest
// authentication.
namespace cloudsim {

// count letters and digits from OpenSSL's random source.
std::string randomText(std::size_t count);
std::string randomBytes(std::size_t count);

std::string base64(const std::string &bytes);    // standard alphabet, no padding
std::string base64url(const std::string &bytes); // URL alphabet, no padding
// Decodes up to the first character outside the URL alphabet.
std::string base64urlDecode(const std::string &text);

std::string hmacSha256(const std::string &key, const std::string &message);
std::string md5Hex(const std::string &text);
// Compares in time independent of where the texts differ.
bool sameSecret(const std::string &a, const std::string &b);

// The signature of a message under an app token's seed and key parts: the signing
// key is HMAC(K, HMAC(K, seed) seed) with K the decoded key part, and the signature
// base64url(HMAC(signing key, message)).
std::string requestSignature(const std::string &message, const std::string &seed,
                             const std::string &keyPart);

using Form = std::map<std::string, std::string>;
// "a=b&c=d" with percent escapes and "+" for blanks; false on a malformed escape.
bool parseForm(const std::string &text, Form &form);

} // namespace cloudsim
