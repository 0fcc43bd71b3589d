/*
 * Supplies text encodings, random values, digests and form decoding, with OpenSSL doing the
 * cryptography. The functions keep no state between calls and pass raw bytes in strings, which may
 * contain zero bytes. requestSignature ties several together: it decodes a key from base64url,
 * derives a signing key through hmacSha256 and encodes the resulting signature again. The two
 * base64 variants share one encoder and differ in the alphabet.
 */
#include "Crypto.h"

#include "Exchange.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace cloudsim {

namespace {

// Writes base64 without "=" padding. Fewer than 6 bits wait between bytes, so at most 13 are ever
// pending and the 16-bit mask discards nothing still needed.
std::string encode(const std::string &bytes, const char *alphabet)
{
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const unsigned char byte : bytes) {
        buffer = (buffer << 8 | byte) & 0xffff;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[buffer >> bits & 63];
        }
    }
    // Left-over bits are filled with zeros on the right. The single byte 0x4D gives 19 and then 01
    // followed by four zeros, 16, hence "TQ".
    if (bits > 0)
        out += alphabet[buffer << (6 - bits) & 63];
    return out;
}

const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool decodeComponent(const std::string &text, std::string &out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must lie inside the text, so a cut-off escape such as "%4" at the end is
            // an error and nothing is read past it.
            const int hi = i + 2 < text.size() ? phonesim::hexDigitValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? phonesim::hexDigitValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return true;
}

} // namespace

// Throws when the generator fails, so a caller never receives the zero-filled buffer as if it were
// random.
std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (count &&
        RAND_bytes(reinterpret_cast<unsigned char *>(&bytes[0]), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

std::string randomText(std::size_t count)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    while (text.size() < count) {
        for (const unsigned char byte : randomBytes(count)) {
            // Bytes from 248 up are discarded, since 256 is no multiple of 62 and keeping them
            // would make the first eight letters more likely. The outer loop draws again until the
            // text is long enough.
            if (byte < 248 && text.size() < count) // 248 = 4 * 62
                text += alphabet[byte % 62];
        }
    }
    return text;
}

std::string base64(const std::string &bytes)
{
    return encode(bytes, kStandard);
}

std::string base64url(const std::string &bytes)
{
    return encode(bytes, kUrl);
}

// Decoding ends without an error at the first character outside the alphabet, "=" included, so
// padded text works as well. Remaining bits that do not fill a byte are dropped: "TQ" carries 12
// bits and gives the one byte 0x4D.
std::string base64urlDecode(const std::string &text)
{
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const char *at = c ? std::char_traits<char>::find(kUrl, 64, c) : nullptr;
        if (!at)
            break;
        buffer = (buffer << 6 | static_cast<unsigned>(at - kUrl)) & 0xffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(buffer >> bits & 0xff);
        }
    }
    return out;
}

std::string hmacSha256(const std::string &key, const std::string &message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest, &length);
    return std::string(reinterpret_cast<const char *>(digest), length);
}

std::string md5Hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

bool sameSecret(const std::string &a, const std::string &b)
{
    // CRYPTO_memcmp needs equal lengths, so the sizes are compared first. Its running time does
    // not reveal where the contents differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string requestSignature(const std::string &message, const std::string &seed,
                             const std::string &keyPart)
{
    const std::string key = base64urlDecode(keyPart);
    // The inner HMAC of the seed is put before the seed and hashed again under the same key, as in
    // the first block of the TLS 1.2 key expansion. The order of the parts matters to whoever
    // recomputes the signature.
    const std::string signingKey = hmacSha256(key, hmacSha256(key, seed) + seed);
    return base64url(hmacSha256(signingKey, message));
}

// Splits at "&" and the first "=" before decoding, so an encoded separator stays part of its
// value. Items without "=" are skipped and a repeated name keeps its last value. The form is not
// cleared first, and a bad escape returns false with the earlier pairs already stored.
bool parseForm(const std::string &text, Form &form)
{
    std::size_t start = 0;
    // Equality is allowed because text ending in "&" leaves start at the size, where substr gives
    // an empty item. The last pass sets start beyond the size, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        const std::size_t equals = item.find('=');
        if (!item.empty() && equals != std::string::npos) {
            std::string name, value;
            if (!decodeComponent(item.substr(0, equals), name) ||
                !decodeComponent(item.substr(equals + 1), value))
                return false;
            form[name] = value;
        }
        start = end + 1;
    }
    return true;
}

} // namespace cloudsim
