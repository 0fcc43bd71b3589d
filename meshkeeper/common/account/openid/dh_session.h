// The Diffie-Hellman session of an OpenID association ("DH-SHA1", "DH-SHA256"):
// our key pair over the default OpenID group, and the decryption of the MAC key
// the provider sends encrypted under the shared secret.
#pragma once

#include <memory>
#include <string>

namespace vexid {
namespace openid {

// The unsigned big-endian two's-complement form of a non-negative number given as
// big-endian bytes: leading zeros dropped, one zero byte put back when the top bit is set.
std::string btwoc(const std::string &big_endian);

// The default OpenID modulus (big-endian bytes) and generator 2.
const std::string &default_dh_modulus();

class dh_session
{
public:
    ~dh_session();
    dh_session(const dh_session &) = delete;
    dh_session &operator=(const dh_session &) = delete;

    // A fresh key pair; null when OpenSSL fails.
    static std::unique_ptr<dh_session> create();

    // Our public key, in btwoc form, as "openid.dh_consumer_public" carries it (Base64).
    const std::string &public_key() const { return public_key_; }

    // The MAC key of session_type ("DH-SHA1" or "DH-SHA256"): H(btwoc(shared)) XOR
    // enc_mac_key. False for another type, a server key outside 2..p-2 or a MAC key
    // whose length is not the digest's.
    bool decrypt_mac_key(const std::string &session_type, const std::string &server_public,
                         const std::string &enc_mac_key, std::string &mac_key) const;

private:
    struct key_deleter
    {
        void operator()(void *key) const;
    };
    explicit dh_session(void *key, std::string public_key);

    std::unique_ptr<void, key_deleter> key_;
    std::string public_key_;
};

} // namespace openid
} // namespace vexid
