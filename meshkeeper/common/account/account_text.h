// Text helpers the account library's two flavours share: splitting, forms, random
// text, Base64url, the app token's parts and the request signature.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vexid {

using form_fields = std::map<std::string, std::string>;

// The non-empty pieces between the delimiters: "a;;b;" gives "a" and "b".
std::vector<std::string> split_text(const std::string &text, const std::string &delimiter);

// Decodes "name=value&..." (percent escapes, "+" as a blank) into fields; a piece
// without "=" is skipped and a later duplicate overwrites. False when an escape is
// malformed ("%" not followed by two hexadecimal digits); the fields are then
// incomplete and must not be used.
bool parse_form(const std::string &text, form_fields &fields);
// "name=value" pairs in key order joined by "&", written as they are.
std::string serialize_form(const form_fields &fields);
// Percent-encodes every byte but letters, digits, "-", ".", "_" and "~".
std::string percent_encode(const std::string &text);

// count characters drawn uniformly from letters and digits with OpenSSL's random
// source. Empty only when that source fails.
std::string make_random_text(std::size_t count);

// RFC 4648 base64url without padding.
std::string base64url_encode(const std::string &bytes);
// Decodes up to the first "=" or character outside the alphabet, a final partial
// group included.
std::string base64url_decode(const std::string &text);

// The signing key of a key part and seed part: HMAC-SHA256(K, HMAC-SHA256(K, seed)
// seed), with K the base64url-decoded key part.
std::string derive_signing_key(const std::string &seed_part, const std::string &key_part);
// base64url(HMAC-SHA256(signing key, message)): 43 characters.
std::string compute_request_signature(const std::string &message, const std::string &seed_part,
                                      const std::string &key_part);
// The "Authorization" value of a signed request: credential ":" guid ":" nonce ":"
// signature(credential ":" guid ":" nonce ":" body).
std::string make_authorization(const std::string &credential, const std::string &guid,
                               const std::string &body, const std::string &seed_part,
                               const std::string &nonce, const std::string &key_part);

struct app_token_parts
{
    std::string refresh;
    std::string seed;
    std::string key;
};
// Exactly three non-empty pieces between ";".
bool split_app_token(const std::string &token, app_token_parts &parts);
std::string join_app_token(const std::string &refresh, const std::string &seed,
                           const std::string &key);
// A service value "key:refresh": not empty, with a ":" that is not its last character.
bool split_service_value(const std::string &value, std::string &key, std::string &refresh);

} // namespace vexid
