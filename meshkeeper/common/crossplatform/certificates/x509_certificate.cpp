/*
 * Wraps one OpenSSL X509 object and converts it to and from PEM and DER. The from_ functions parse
 * into a new owning object and return null when parsing fails, while the other conversions report
 * failure as an empty result. Fingerprints are computed from the DER form, and the text outputs
 * are written to a memory BIO that take_text empties and frees.
 */
#include "crossplatform/certificates/x509_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

namespace zel {
namespace certificate {

namespace {

// What a memory BIO holds, as text; the BIO is freed.
std::string take_text(BIO *bio)
{
    char *data = nullptr;
    // data points into the BIO's own buffer, so the text must be copied before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    std::string text;
    if (length > 0)
        text.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

} // namespace

X509Certificate::X509Certificate(X509 *certificate) : certificate_(certificate) {}

X509Certificate::~X509Certificate()
{
    X509_free(certificate_);
}

std::shared_ptr<X509Certificate> X509Certificate::from_pem(const std::string &text)
{
    // The limit of 64 MiB (67108864 bytes) also keeps the cast to int below in range.
    if (text.empty() || text.size() > 1024 * 1024 * 64)
        return nullptr;
    BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio)
        return nullptr;
    X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x ? std::make_shared<X509Certificate>(x) : nullptr;
}

std::shared_ptr<X509Certificate> X509Certificate::from_der(const std::vector<unsigned char> &der)
{
    // d2i_X509 advances the pointer it is given, so it gets this separate one.
    const unsigned char *p = der.data();
    X509 *x = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    return x ? std::make_shared<X509Certificate>(x) : nullptr;
}

std::string X509Certificate::to_pem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return std::string();
    if (PEM_write_bio_X509(bio, certificate_) != 1) {
        BIO_free(bio);
        return std::string();
    }
    return take_text(bio);
}

std::vector<unsigned char> X509Certificate::to_der() const
{
    // With a null output i2d_X509 only returns the length; the second call writes the bytes and
    // moves p, not the vector's own pointer.
    const int length = i2d_X509(certificate_, nullptr);
    if (length <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char *p = der.data();
    if (i2d_X509(certificate_, &p) != length)
        return {};
    return der;
}

std::vector<unsigned char> X509Certificate::sha1_fingerprint() const
{
    // The digest covers the DER encoding, so the PEM text's line layout has no influence on it.
    const auto der = to_der();
    if (der.empty())
        return {};
    std::vector<unsigned char> digest(20);
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != 20)
        return {};
    return digest;
}

std::string X509Certificate::sha1_fingerprint_hex() const
{
    std::string text;
    char digits[3];
    for (unsigned char b : sha1_fingerprint()) {
        // Two digits per byte keep leading zeros: 0x0A becomes "0A". The third array element holds
        // the terminating null. A failed fingerprint yields empty text.
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

std::string X509Certificate::issuer_text() const
{
    const X509_NAME *issuer = X509_get_issuer_name(certificate_);
    BIO *bio = BIO_new(BIO_s_mem());
    if (!issuer || !bio) {
        // bio may be null here, which BIO_free accepts.
        BIO_free(bio);
        return std::string();
    }
    if (X509_NAME_print_ex(bio, issuer, 0, XN_FLAG_ONELINE) < 0) {
        BIO_free(bio);
        return std::string();
    }
    return take_text(bio);
}

std::string X509Certificate::issuer_display_name() const
{
    const X509_NAME *issuer = X509_get_issuer_name(certificate_);
    if (!issuer)
        return std::string();
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        // Starting after index -1 searches from the beginning, so the first entry of this kind is
        // taken.
        const int index = X509_NAME_get_index_by_NID(issuer, nid, -1);
        if (index < 0)
            continue;
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index));
        if (!value)
            continue;
        // The bytes are copied in the encoding the certificate uses, without conversion. An entry
        // that is present but empty ends the search with an empty name.
        return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                           static_cast<std::size_t>(ASN1_STRING_length(value)));
    }
    return std::string();
}

} // namespace certificate
} // namespace zel
