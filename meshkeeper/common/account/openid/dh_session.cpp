/*
 * Runs the client's side of an OpenID Diffie-Hellman association with OpenSSL. create generates a
 * key pair over the default group and keeps the public part in btwoc form for the request.
 * decrypt_mac_key then combines the private key with the provider's public value, hashes the
 * shared secret and uses the hash to unmask the MAC key. Both sides must use the same group and
 * the same btwoc encoding, or the recovered key differs without an error here.
 */
#include "account/openid/dh_session.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <vector>

namespace vexid {
namespace openid {

namespace {

// Big-endian, 128 bytes, used with the generator 2 that make_key sets. A change here alters the
// group for key generation, the length limit and the range check alike.
const unsigned char modulus_bytes[] = {
    0xDC, 0xF9, 0x3A, 0x0B, 0x88, 0x39, 0x72, 0xEC, 0x0E, 0x19, 0x98, 0x9A, 0xC5, 0xA2, 0xCE, 0x31,
    0x0E, 0x1D, 0x37, 0x71, 0x7E, 0x8D, 0x95, 0x71, 0xBB, 0x76, 0x23, 0x73, 0x18, 0x66, 0xE6, 0x1E,
    0xF7, 0x5A, 0x2E, 0x27, 0x89, 0x8B, 0x05, 0x7F, 0x98, 0x91, 0xC2, 0xE2, 0x7A, 0x63, 0x9C, 0x3F,
    0x29, 0xB6, 0x08, 0x14, 0x58, 0x1C, 0xD3, 0xB2, 0xCA, 0x39, 0x86, 0xD2, 0x68, 0x37, 0x05, 0x57,
    0x7D, 0x45, 0xC2, 0xE7, 0xE5, 0x2D, 0xC8, 0x1C, 0x7A, 0x17, 0x18, 0x76, 0xE5, 0xCE, 0xA7, 0x4B,
    0x14, 0x48, 0xBF, 0xDF, 0xAF, 0x18, 0x82, 0x8E, 0xFD, 0x25, 0x19, 0xF1, 0x4E, 0x45, 0xE3, 0x82,
    0x66, 0x34, 0xAF, 0x19, 0x49, 0xE5, 0xB5, 0x35, 0xCC, 0x82, 0x9A, 0x48, 0x3B, 0x8A, 0x76, 0x22,
    0x3E, 0x5D, 0x49, 0x0A, 0x25, 0x7F, 0x05, 0xBD, 0xFF, 0x16, 0xF2, 0xFB, 0x22, 0xC5, 0x83, 0xAB};

struct bn_deleter
{
    // Clears the number before freeing it, unlike a plain BN_free.
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;
struct pkey_deleter
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;
struct ctx_deleter
{
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_deleter>;
struct bld_deleter
{
    void operator()(OSSL_PARAM_BLD *bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct params_deleter
{
    void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
};

bn_ptr to_bn(const std::string &bytes)
{
    return bn_ptr(BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()), nullptr));
}

// Yields the shortest big-endian form, without leading zero bytes, and an empty string for zero;
// btwoc puts back the zero byte where one is needed.
std::string from_bn(const BIGNUM *bn)
{
    std::vector<unsigned char> bytes(BN_num_bytes(bn));
    BN_bn2bin(bn, bytes.data());
    return std::string(bytes.begin(), bytes.end());
}

// A DH key over the default group: with only a public part when pub is given,
// otherwise the domain parameters for key generation.
pkey_ptr make_key(const BIGNUM *pub)
{
    const bn_ptr p = to_bn(default_dh_modulus());
    const bn_ptr g(BN_new());
    std::unique_ptr<OSSL_PARAM_BLD, bld_deleter> bld(OSSL_PARAM_BLD_new());
    if (!p || !g || !bld || !BN_set_word(g.get(), 2) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        (pub && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub)))
        return nullptr;
    // The builder refers to p, g and pub until this call copies them into params, so they must
    // stay alive up to here.
    std::unique_ptr<OSSL_PARAM, params_deleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
    ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                          params.get()) <= 0)
        return nullptr;
    return pkey_ptr(key);
}

} // namespace

// Gives the shortest big-endian two's complement form of a non-negative number. 00 00 7F becomes
// 7F; 80 becomes 00 80, because a set top bit would read as negative; an empty or all-zero input
// becomes a single 00.
std::string btwoc(const std::string &big_endian)
{
    const std::size_t first = big_endian.find_first_not_of('\0');
    std::string out = first == std::string::npos ? std::string() : big_endian.substr(first);
    if (out.empty() || (static_cast<unsigned char>(out[0]) & 0x80))
        out.insert(out.begin(), '\0');
    return out;
}

const std::string &default_dh_modulus()
{
    static const std::string modulus(reinterpret_cast<const char *>(modulus_bytes),
                                     sizeof(modulus_bytes));
    return modulus;
}

void dh_session::key_deleter::operator()(void *key) const
{
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key));
}

dh_session::dh_session(void *key, std::string public_key)
    : key_(key), public_key_(std::move(public_key))
{
}

dh_session::~dh_session() = default;

std::unique_ptr<dh_session> dh_session::create()
{
    const pkey_ptr domain = make_key(nullptr);
    if (!domain)
        return nullptr;
    ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0)
        return nullptr;
    // Owned before the next step that can fail, so an early return frees the key; release later
    // hands it to the session, whose key_deleter frees it.
    pkey_ptr owned(key);
    BIGNUM *pub = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pub))
        return nullptr;
    const bn_ptr pub_owned(pub);
    return std::unique_ptr<dh_session>(new dh_session(owned.release(), btwoc(from_bn(pub))));
}

bool dh_session::decrypt_mac_key(const std::string &session_type, const std::string &server_public,
                                 const std::string &enc_mac_key, std::string &mac_key) const
{
    const EVP_MD *digest = session_type == "DH-SHA256" ? EVP_sha256()
                           : session_type == "DH-SHA1" ? EVP_sha1()
                                                       : nullptr;
    // The masked key must be exactly as long as the digest, 20 bytes for SHA-1 and 32 for SHA-256,
    // so that the XOR below stays within the hash. The public value may have 129 bytes: the 128 of
    // the modulus and a leading zero from btwoc.
    if (!digest || enc_mac_key.size() != static_cast<std::size_t>(EVP_MD_get_size(digest)) ||
        server_public.empty() || server_public.size() > default_dh_modulus().size() + 1)
        return false;
    // The range check: 1 < y < p - 1.
    const bn_ptr y = to_bn(server_public);
    // The values 0, 1 and p - 1 are refused because their powers are only 0, 1 or p - 1, which
    // would make the shared secret predictable.
    const bn_ptr p_minus_1 = to_bn(default_dh_modulus());
    if (!y || !p_minus_1 || !BN_sub_word(p_minus_1.get(), 1) ||
        BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), p_minus_1.get()) >= 0)
        return false;
    const pkey_ptr peer = make_key(y.get());
    ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY *>(key_.get()), nullptr));
    std::size_t length = 0;
    // The first derive call, with a null buffer, only reports the space needed; the second fills
    // it and sets the true length, hence the resize.
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0)
        return false;
    std::string shared(length, '\0');
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(&shared[0]), &length) <= 0)
        return false;
    shared.resize(length);
    // The hash is taken over the btwoc form, so leading zero bytes in the derived secret do not
    // change the result.
    std::string secret = btwoc(shared);
    OPENSSL_cleanse(&shared[0], shared.size());
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_length = 0;
    if (!EVP_Digest(secret.data(), secret.size(), hash, &hash_length, digest, nullptr))
        return false;
    OPENSSL_cleanse(&secret[0], secret.size());
    std::string out(enc_mac_key);
    // The XOR undoes the provider's masking byte by byte: 5A masked with the hash byte 0F arrives
    // as 55, and 55 with 0F gives 5A again.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] ^ hash[i]);
    OPENSSL_cleanse(hash, sizeof(hash));
    // mac_key changes only here, so a false result leaves the caller's string as it was.
    mac_key.swap(out);
    return true;
}

} // namespace openid
} // namespace vexid
