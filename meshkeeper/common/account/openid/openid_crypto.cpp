/*
 * Wraps OpenSSL's Base64, HMAC and comparison routines for std::string. OpenSSL writes into local
 * buffers, and results are copied out after success, so a failed decode or MAC leaves the caller's
 * output as it was.
 */
#include "account/openid/openid_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace vexid {
namespace openid {

std::string base64_encode(const std::string &bytes)
{
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 20 bytes need 4 * 7 + 1 = 29.
    std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
    const int length =
        EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                        static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char *>(text.data()), length > 0 ? length : 0);
}

bool base64_decode(const std::string &text, std::string &bytes)
{
    if (text.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Padding may stand in the last two places only; once one "=" is seen, the branch
            // below refuses a letter after it.
            if (i + 2 < text.size())
                return false;
            ++padding;
        } else if (padding || !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '+' || c == '/')) {
            return false;
        }
    }
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    const int length =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                        static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off the padding
    // of 2 leaves the one real byte.
    if (length < 0 || static_cast<std::size_t>(length) < padding)
        return false;
    bytes.assign(reinterpret_cast<const char *>(out.data()), length - padding);
    return true;
}

bool compute_mac(const std::string &assoc_type, const std::string &key, const std::string &data,
                 std::string &mac)
{
    const EVP_MD *digest = assoc_type == "HMAC-SHA256" ? EVP_sha256()
                           : assoc_type == "HMAC-SHA1" ? EVP_sha1()
                                                       : nullptr;
    if (!digest)
        return false;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(digest, key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &length))
        return false;
    mac.assign(reinterpret_cast<const char *>(out), length);
    return true;
}

bool equal_in_constant_time(const std::string &a, const std::string &b)
{
    // The lengths must match first, because CRYPTO_memcmp reads the same number of bytes from
    // both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace openid
} // namespace vexid
