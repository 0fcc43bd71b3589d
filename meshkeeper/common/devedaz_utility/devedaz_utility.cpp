/*
 * Converts between raw bytes and text in several forms, takes IPv6 addresses and URLs apart, and
 * encrypts buffers in memory with OpenSSL. The only state shared between calls is the AES
 * passphrase, which sits behind a mutex and is read afresh by aes_encrypt. That call creates a
 * context pair holding the derived key and IV; the same pair must go to aes_decrypt and finally to
 * aes_context_free. Random bytes for GUIDs, salts and instance names come from RAND_bytes, and
 * when it fails the function that asked for them fails too.
 */
#include "devedaz_utility/devedaz_utility.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <net/if.h>

namespace zel {
namespace devedaz_utility {

// Gives 38 upper-case characters, braces included, or an empty string when no random bytes can be
// had.
std::string new_guid_string()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        return std::string();
    // The masks keep the random low bits and force only the high ones: 0xAB becomes 0x4B here, and
    // 0xFF becomes 0xBF in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // variant
    // 32 digits, four hyphens, two braces and the terminating null make 39.
    char text[39];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string to_narrow_string(const boost::filesystem::path &path, int mode)
{
    return mode == 1 ? path.generic_string() : path.native();
}

bool operator==(const ipv6_address &a, const ipv6_address &b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0 && a.scope_id == b.scope_id;
}

// The scope id decides only between equal bytes, so two addresses of which neither is less are
// also equal under operator==, as ordered containers expect.
bool operator<(const ipv6_address &a, const ipv6_address &b)
{
    const int order = std::memcmp(a.bytes, b.bytes, sizeof a.bytes);
    return order < 0 || (order == 0 && a.scope_id < b.scope_id);
}

bool is_unspecified(const ipv6_address &address)
{
    static const std::uint8_t zero[16] = {};
    return std::memcmp(address.bytes, zero, sizeof zero) == 0;
}

// The scope id follows as a decimal number, as in "fe80::1%2", and is left out when zero.
// ipv6_address_from_string reads this form back.
std::string ipv6_address_to_string(const ipv6_address &address)
{
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, address.bytes, text, sizeof text))
        return "::";
    std::string out = text;
    if (address.scope_id != 0)
        out += "%" + std::to_string(address.scope_id);
    return out;
}

// Accepts an address with an optional zone after '%', either a number or an interface name. Every
// failure returns the default address, all zero with scope 0, so a caller cannot tell bad text
// from a valid "::".
ipv6_address ipv6_address_from_string(const std::string &text)
{
    ipv6_address address;
    std::string host = text;
    std::uint32_t scope = 0;
    const auto percent = text.find('%');
    if (percent != std::string::npos) {
        host = text.substr(0, percent);
        const std::string zone = text.substr(percent + 1);
        if (zone.empty())
            return ipv6_address();
        // Ten digits are enough for the largest 32-bit scope, 4294967295; a larger ten-digit
        // number is refused below. A zone that is not all digits, or is longer, is looked up as an
        // interface name.
        if (zone.find_first_not_of("0123456789") == std::string::npos && zone.size() <= 10) {
            const unsigned long value = std::strtoul(zone.c_str(), nullptr, 10);
            if (value > 0xFFFFFFFFul)
                return ipv6_address();
            scope = static_cast<std::uint32_t>(value);
        } else {
            // The lookup gives 0 when this machine has no such interface, so the same text can
            // parse on one host and fail on another.
            scope = if_nametoindex(zone.c_str());
            if (scope == 0)
                return ipv6_address();
        }
    }
    // inet_pton gets the text without its zone, and the scope is stored only once the address
    // itself has parsed.
    if (inet_pton(AF_INET6, host.c_str(), address.bytes) != 1)
        return ipv6_address();
    address.scope_id = scope;
    return address;
}

// Replaces out, unlike the base64 functions, which append to theirs. The text is built in a local
// string first; the byte 0xAF gives "af".
void hex_string(const unsigned char *bytes, std::size_t length, std::string &out)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    out = text;
}

// Appends the decoded bytes to out and returns its whole size, earlier content included. Both the
// standard and the URL alphabet are accepted, even mixed; blanks and line breaks are skipped, and
// any other character, '=' among them, ends the input.
std::size_t base64_decode(const std::string &text, std::vector<unsigned char> &out)
{
    std::uint32_t bits = 0;
    int pending = 0;
    for (char ch : text) {
        int value;
        if (ch >= 'A' && ch <= 'Z')
            value = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            value = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            value = ch - '0' + 52;
        else if (ch == '+' || ch == '-')
            value = 62;
        else if (ch == '/' || ch == '_')
            value = 63;
        else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')
            continue;
        else
            break;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++pending == 4) {
            out.push_back(static_cast<unsigned char>(bits >> 16));
            out.push_back(static_cast<unsigned char>(bits >> 8));
            out.push_back(static_cast<unsigned char>(bits));
            bits = 0;
            pending = 0;
        }
    }
    // Two leftover characters carry 12 bits, of which the top 8 are a byte; three carry 18 bits,
    // giving two bytes. "TWE=" leaves 19, 22 and 4 pending, which yield 77 and 97, "Ma". A single
    // leftover character has only 6 bits and is dropped.
    if (pending == 2) {
        out.push_back(static_cast<unsigned char>(bits >> 4));
    } else if (pending == 3) {
        out.push_back(static_cast<unsigned char>(bits >> 10));
        out.push_back(static_cast<unsigned char>(bits >> 2));
    }
    return out.size();
}

// Appends to out, with padding, and returns the whole size of out. Null or empty input returns 0
// and leaves out as it was.
std::size_t base64url_encode(const unsigned char *bytes, std::string &out, std::size_t length)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (!bytes || length == 0)
        return 0;
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One remaining byte fills two characters, the low four bits of the second being zero: 0xFF
    // becomes "_w==". Two remaining bytes fill three characters and take one '='.
    if (length - i == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out.size();
}

bool split_url(const char *url, std::string &scheme, std::string &host, std::string &path)
{
    if (!url)
        return false;
    const std::string text = url;
    const auto sep = text.find("://");
    if (sep == std::string::npos)
        return false;
    scheme = text.substr(0, sep);
    const auto slash = text.find('/', sep + 3);
    if (slash == std::string::npos) {
        host = text.substr(sep + 3);
    } else {
        // The host starts three characters past sep: with sep 5 and slash 15 its length is 15 - 5
        // - 3 = 7.
        host = text.substr(sep + 3, slash - sep - 3);
        path = text.substr(slash);
    }
    return true;
}

// OPENSSL_cleanse is used because a plain memset on memory that is not read again may be optimised
// away.
void *secure_zero_memory(void *buffer, std::size_t length)
{
    if (buffer && length)
        OPENSSL_cleanse(buffer, length);
    return buffer;
}

// Adds a slash only when folder does not end in one. An empty folder gives the bare name, so the
// result stays relative instead of starting at the root.
std::string join_path(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Stores each decoded code point in one wchar_t, which needs the 32-bit wchar_t of Linux and
// similar systems for four-byte sequences.
std::wstring utf8_to_wide(const std::string &text)
{
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte tell how many continuation bytes follow; -1 marks a byte
        // that cannot start a sequence. 0xC3 0xA9 has one extra byte and gives (3 << 6) | 0x29 =
        // 0xE9.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        std::uint32_t code = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 7;
        // A sequence cut off by the end of the text is invalid, and this test keeps the loop below
        // from indexing past it.
        bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2)
                valid = false;
            else
                code = (code << 6) | (next & 0x3F);
        }
        // Only the lead byte is replaced and skipped, so decoding resumes at the next byte: 0xC3
        // 0x41 gives the replacement character and then 'A'.
        if (!valid) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(code);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// Takes each wchar_t as a whole code point and does not join surrogate pairs. 0x20AC falls in the
// three-byte range and becomes E2 82 AC.
std::string wide_to_utf8(const std::wstring &text)
{
    std::string out;
    for (wchar_t wc : text) {
        const std::uint32_t c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---- AES ----

struct aes_context_pair
{
    EVP_CIPHER_CTX *encrypt = nullptr;
    EVP_CIPHER_CTX *decrypt = nullptr;
    // Key and IV are kept so that aes_decrypt can start its context afresh on each call.
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
};

namespace {
std::mutex passphrase_mutex;
// Hands out a reference to the shared string, so callers must hold passphrase_mutex for as long as
// they use it.
std::string &passphrase_setting()
{
    static std::string passphrase = "madeUp-Passphrase.ForSpec#2024!zzTopQ7w";
    return passphrase;
}
} // namespace

// Affects later aes_encrypt calls only; existing pairs carry their own derived key and still
// decrypt.
void set_aes_passphrase(const std::string &passphrase)
{
    std::lock_guard<std::mutex> lock(passphrase_mutex);
    passphrase_setting() = passphrase;
}

std::string get_aes_passphrase()
{
    std::lock_guard<std::mutex> lock(passphrase_mutex);
    return passphrase_setting();
}

// Also takes a pair that is only half set up, since EVP_CIPHER_CTX_free accepts null. Key and IV
// are wiped before the memory is given back.
void aes_context_free(aes_context_pair *pair)
{
    if (!pair)
        return;
    EVP_CIPHER_CTX_free(pair->encrypt);
    EVP_CIPHER_CTX_free(pair->decrypt);
    OPENSSL_cleanse(pair->key, sizeof pair->key);
    OPENSSL_cleanse(pair->iv, sizeof pair->iv);
    delete pair;
}

bool aes_encrypt(aes_context_pair **pair_out, const unsigned char *plain, int length,
                 unsigned char **cipher_out, int *cipher_length)
{
    if (!pair_out || !cipher_out || !cipher_length || length < 0 || (!plain && length))
        return false;
    *pair_out = nullptr;
    *cipher_out = nullptr;
    auto *pair = new aes_context_pair;
    pair->encrypt = EVP_CIPHER_CTX_new();
    pair->decrypt = EVP_CIPHER_CTX_new();
    // The salt is fresh for each call and is not handed out, so the ciphertext can be decrypted
    // only with the pair made here, not from the passphrase alone.
    unsigned char salt[8];
    std::string material = get_aes_passphrase();
    // The terminating null is part of the key material; leaving it out would derive a different
    // key.
    material.push_back('\0');
    const bool ready =
        pair->encrypt && pair->decrypt && RAND_bytes(salt, sizeof salt) == 1 &&
        EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt,
                       reinterpret_cast<const unsigned char *>(material.data()),
                       static_cast<int>(material.size()), 5, pair->key, pair->iv) == 32 &&
        EVP_EncryptInit_ex(pair->encrypt, EVP_aes_256_cbc(), nullptr, pair->key, pair->iv) == 1 &&
        EVP_DecryptInit_ex(pair->decrypt, EVP_aes_256_cbc(), nullptr, pair->key, pair->iv) == 1;
    // Wipes the local passphrase copy on success and failure alike, before either path returns.
    secure_zero_memory(&material[0], material.size());
    if (!ready) {
        aes_context_free(pair);
        return false;
    }
    // CBC padding adds 1 to 16 bytes: 5 plain bytes give 16, and 16 give 32. The extra 16 also
    // keep the allocation non-empty for empty input.
    auto *cipher = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(length) + 16));
    int first = 0, last = 0;
    if (!cipher || EVP_EncryptUpdate(pair->encrypt, cipher, &first, plain, length) != 1 ||
        EVP_EncryptFinal_ex(pair->encrypt, cipher + first, &last) != 1) {
        std::free(cipher);
        aes_context_free(pair);
        return false;
    }
    *pair_out = pair;
    *cipher_out = cipher;
    *cipher_length = first + last;
    return true;
}

bool aes_decrypt(aes_context_pair *pair, const unsigned char *cipher, int cipher_length,
                 unsigned char **plain_out, int *plain_length)
{
    if (!pair || !plain_out || !plain_length || !cipher || cipher_length <= 0)
        return false;
    auto *plain =
        static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(cipher_length)));
    // The decrypt context is set up again from the stored key and IV, so one pair can decrypt
    // repeatedly, even after a failed attempt. The outputs are written only on success.
    int first = 0, last = 0;
    if (!plain ||
        EVP_DecryptInit_ex(pair->decrypt, EVP_aes_256_cbc(), nullptr, pair->key, pair->iv) != 1 ||
        EVP_DecryptUpdate(pair->decrypt, plain, &first, cipher, cipher_length) != 1 ||
        EVP_DecryptFinal_ex(pair->decrypt, plain + first, &last) != 1) {
        // A failed final step may leave decrypted blocks in the buffer, so it is wiped before
        // being freed.
        if (plain)
            secure_zero_memory(plain, static_cast<std::size_t>(cipher_length));
        std::free(plain);
        return false;
    }
    *plain_out = plain;
    *plain_length = first + last;
    return true;
}

// ---- addresses and names ----

bool ipv6_matches_certificate_hash(const ipv6_address &address,
                                   const std::vector<unsigned char> &fingerprint)
{
    // The fingerprint must have the size of a SHA-1 digest, 20 bytes, which the copy below relies
    // on.
    if (fingerprint.size() != 20)
        return false;
    // Hashes address bytes 1 to 5 followed by the fingerprint, 5 + 20 = 25 bytes. The last 10
    // digest bytes must equal address bytes 6 to 15; byte 0 and the scope id play no part.
    unsigned char block[25];
    std::memcpy(block, address.bytes + 1, 5);
    std::memcpy(block + 5, fingerprint.data(), 20);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(block, sizeof block, digest);
    return std::memcmp(address.bytes + 6, digest + 10, 10) == 0;
}

// Builds name, '_' and 16 hex digits of random data, so repeated calls give different names. A
// workstation id adds '_' and 16 more digits.
std::string make_service_instance_name(const std::string &name, const std::string &workstation_id)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out = name + "_";
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1)
        return std::string();
    for (unsigned char b : random) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    if (!workstation_id.empty()) {
        // The hash covers the raw random bytes, not their hex text, followed by the id. Whoever
        // knows the id can therefore recompute the last part from the first.
        std::string block(reinterpret_cast<const char *>(random), sizeof random);
        block += workstation_id;
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char *>(block.data()), block.size(), digest);
        out += "_";
        // Digest bytes 12 to 19 are the last eight of the 20.
        for (int i = 12; i < 20; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
    }
    return out;
}

} // namespace devedaz_utility
} // namespace zel
