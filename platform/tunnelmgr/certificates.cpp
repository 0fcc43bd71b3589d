/*
 * Makes an EC P-256 key and a self-signed X.509 certificate with OpenSSL and turns both into PEM
 * text. generate_key_and_certificate creates the key, has make_self_signed_certificate build and
 * sign around it, and writes both out through pem_text, which reports a failure as an empty
 * string. The caller of make_self_signed_certificate owns the X509 it gets back and keeps
 * ownership of the key.
 */
#include "tunnelmgr/certificates.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace tunnelmgr {

namespace {

template <typename writer> std::string pem_text(writer write)
{
    BIO *bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && write(bio) == 1) {
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // Copied before BIO_free, because data points into the BIO's own buffer.
        text.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
    return text;
}

} // namespace

X509 *make_self_signed_certificate(EVP_PKEY *key, const std::string &common_name)
{
    if (!key || common_name.empty())
        return nullptr;
    X509 *certificate = X509_new();
    if (!certificate)
        return nullptr;
    // X.509 stores the version less one, so 2 means v3.
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Keeps the big-endian serial positive within 16 bytes: a first byte of 0xff becomes 0x7f, so
    // DER needs no leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 20L * 365 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    const bool named =
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(common_name.data()),
                                   static_cast<int>(common_name.size()), -1, 0) == 1;
    // Issuer equal to subject makes it self-signed. Signing comes last because the signature
    // covers every field set above.
    if (!named || X509_set_issuer_name(certificate, name) != 1 ||
        X509_sign(certificate, key, EVP_sha256()) <= 0) {
        X509_free(certificate);
        ERR_clear_error();
        return nullptr;
    }
    return certificate;
}

bool generate_key_and_certificate(const std::string &common_name, std::string &key_pem,
                                  std::string &certificate_text)
{
    key_pem.clear();
    certificate_text.clear();
    EVP_PKEY *key = EVP_EC_gen("P-256");
    // A null key is answered with a null certificate, which leaves both texts empty and leads to
    // the false return below.
    X509 *certificate = make_self_signed_certificate(key, common_name);
    if (certificate) {
        key_pem = pem_text([key](BIO *bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        });
        certificate_text = certificate_pem(certificate);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (key_pem.empty() || certificate_text.empty()) {
        // When only the certificate text failed, key_pem already holds the private key, and
        // clear() alone would leave its bytes in memory.
        OPENSSL_cleanse(key_pem.data(), key_pem.size());
        key_pem.clear();
        certificate_text.clear();
        return false;
    }
    return true;
}

std::string certificate_pem(X509 *certificate)
{
    return pem_text([certificate](BIO *bio) { return PEM_write_bio_X509(bio, certificate); });
}

} // namespace tunnelmgr
