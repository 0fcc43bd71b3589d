/*
 * Turns strings into the wire forms of the account requests and back: split lists, URL-encoded
 * forms, Base64url, random text and HMAC-SHA256 signatures. The functions keep no state and hand
 * results back by value or through an out parameter, with a bool where the input can be malformed.
 * Signing runs as a chain: make_authorization builds the signed text, compute_request_signature
 * gets a key from derive_signing_key, hashes with hmac_sha256 and encodes the digest with
 * base64url_encode. parse_form and split_app_token both rest on split_text, so empty pieces never
 * reach them.
 */
#include "account/account_text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace vexid {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool url_decode(const std::string &text, std::string &out)
{
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: for "%41" the test is 0 + 2 >= 3, which is
            // false, while "%4" gives 2 >= 2 and is refused.
            if (i + 2 >= text.size())
                return false;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

// Returns the raw digest, 32 bytes that may include zeros, so the string is built with its length;
// an empty result means OpenSSL reported failure.
std::string hmac_sha256(const std::string &key, const std::string &message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest,
              &length))
        return {};
    return std::string(reinterpret_cast<const char *>(digest), length);
}

const char base64url_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64url_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

} // namespace

std::vector<std::string> split_text(const std::string &text, const std::string &delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        if (!text.empty())
            pieces.push_back(text);
        return pieces;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = text.find(delimiter, start);
        const std::size_t end = found == std::string::npos ? text.size() : found;
        // Skips an empty piece between adjacent delimiters or at either end; for "a;;b" cut at ";"
        // start goes 0, 2, 3 and only [0, 1) and [3, 4) are kept.
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        if (found == std::string::npos)
            return pieces;
        start = found + delimiter.size();
    }
}

// The text is cut at "&" and at the first "=" before decoding, so an encoded "%26" or "%3D" stays
// part of its value and "a=b=c" gives a the value "b=c". Fields already in the map are kept unless
// overwritten.
bool parse_form(const std::string &text, form_fields &fields)
{
    for (const std::string &piece : split_text(text, "&")) {
        const std::size_t equals = piece.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name, value;
        if (!url_decode(piece.substr(0, equals), name) ||
            !url_decode(piece.substr(equals + 1), value))
            return false;
        fields[name] = value;
    }
    return true;
}

std::string serialize_form(const form_fields &fields)
{
    std::string text;
    for (const auto &field : fields) {
        if (!text.empty())
            text += '&';
        text += field.first + '=' + field.second;
    }
    return text;
}

std::string percent_encode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps bytes from 0x80 up positive, since a negative value would make the
    // shift below index outside hex; 0xE9 gives "%E9".
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string make_random_text(std::size_t count)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned alphabet_size = sizeof alphabet - 1;
    // The largest multiple of 62 below 256: bytes from it upwards would favour the
    // first letters, so they are drawn again.
    constexpr unsigned limit = 256 - 256 % alphabet_size;
    std::string text;
    text.reserve(count);
    unsigned char block[64];
    while (text.size() < count) {
        // A block is 64 bytes; on average 8 in 256 drawn bytes reach the limit of 248 and are
        // skipped, so the outer loop may need more blocks than count / 64 suggests.
        if (RAND_bytes(block, sizeof block) != 1)
            return {};
        for (const unsigned char byte : block) {
            if (byte >= limit)
                continue;
            text += alphabet[byte % alphabet_size];
            if (text.size() == count)
                break;
        }
    }
    return text;
}

std::string base64url_encode(const std::string &bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned value = static_cast<unsigned char>(bytes[i]) << 16 |
                               static_cast<unsigned char>(bytes[i + 1]) << 8 |
                               static_cast<unsigned char>(bytes[i + 2]);
        out += base64url_alphabet[value >> 18 & 63];
        out += base64url_alphabet[value >> 12 & 63];
        out += base64url_alphabet[value >> 6 & 63];
        out += base64url_alphabet[value & 63];
    }
    // One byte left over gives 8 bits and two characters, two bytes give 16 bits and three; the
    // unused low bits are zero.
    if (i + 1 == bytes.size()) {
        const unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        out += base64url_alphabet[value >> 18 & 63];
        out += base64url_alphabet[value >> 12 & 63];
    } else if (i + 2 == bytes.size()) {
        const unsigned value = static_cast<unsigned char>(bytes[i]) << 16 |
                               static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += base64url_alphabet[value >> 18 & 63];
        out += base64url_alphabet[value >> 12 & 63];
        out += base64url_alphabet[value >> 6 & 63];
    }
    return out;
}

std::string base64url_decode(const std::string &text)
{
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = base64url_value(c);
        if (value < 0)
            break;
        // Only the bits not yet written matter, so the mask keeps the low 24. "TWE" brings 18
        // bits: "M" is written after 12, "a" after 18, and the last 2 bits are dropped.
        buffer = (buffer << 6 | static_cast<unsigned>(value)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(buffer >> bits & 0xff);
        }
    }
    return out;
}

// key_part is decoded first while seed_part goes in as the text it is; a is the raw 32-byte
// digest, and its place before the seed affects the result.
std::string derive_signing_key(const std::string &seed_part, const std::string &key_part)
{
    const std::string key = base64url_decode(key_part);
    const std::string a = hmac_sha256(key, seed_part);
    return hmac_sha256(key, a + seed_part);
}

std::string compute_request_signature(const std::string &message, const std::string &seed_part,
                                      const std::string &key_part)
{
    return base64url_encode(hmac_sha256(derive_signing_key(seed_part, key_part), message));
}

std::string make_authorization(const std::string &credential, const std::string &guid,
                               const std::string &body, const std::string &seed_part,
                               const std::string &nonce, const std::string &key_part)
{
    // The body enters the signature but not the returned value, so a receiver needs the very bytes
    // passed here to check it; the last colon is signed too.
    const std::string signed_part = credential + ':' + guid + ':' + nonce + ':';
    return signed_part + compute_request_signature(signed_part + body, seed_part, key_part);
}

bool split_app_token(const std::string &token, app_token_parts &parts)
{
    const std::vector<std::string> pieces = split_text(token, ";");
    if (pieces.size() != 3)
        return false;
    parts = {pieces[0], pieces[1], pieces[2]};
    return true;
}

std::string join_app_token(const std::string &refresh, const std::string &seed,
                           const std::string &key)
{
    return refresh + ';' + seed + ';' + key;
}

bool split_service_value(const std::string &value, std::string &key, std::string &refresh)
{
    // Only the first colon separates, so "k:a:b" gives key "k" and refresh "a:b".
    const std::size_t colon = value.find(':');
    if (value.empty() || colon == std::string::npos || colon + 1 == value.size())
        return false;
    key = value.substr(0, colon);
    refresh = value.substr(colon + 1);
    return true;
}

} // namespace vexid
