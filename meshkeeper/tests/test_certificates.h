// Certificates made at test time.
#pragma once

#include "crossplatform/certificates/x509_certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace test_certificates {

struct name_parts
{
    std::string common_name;
    std::string organisational_unit;
    std::string organisation;
};

// Makes a certificate with the given issuer and a fixed subject, signed with the key it carries
// and valid for an hour from now.
inline std::shared_ptr<zel::certificate::X509Certificate> make(const name_parts &issuer,
                                                               long serial = 1)
{
    // Made on the first call and shared by later ones, so certificates differ by issuer and
    // serial, not by key.
    static EVP_PKEY *key = EVP_EC_gen("prime256v1");
    X509 *x = X509_new();
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_NAME_new();
    const auto add = [&](const char *field, const std::string &value) {
        // An empty part is left out of the issuer instead of being added as an empty entry.
        if (!value.empty())
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(value.c_str()), -1,
                                       -1, 0);
    };
    add("O", issuer.organisation);
    add("OU", issuer.organisational_unit);
    add("CN", issuer.common_name);
    X509_set_issuer_name(x, name);
    X509_NAME *subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("subject"), -1, -1, 0);
    X509_set_subject_name(x, subject);
    // Setting issuer and subject copied the names, so both are freed here; x itself goes to the
    // returned object.
    X509_NAME_free(name);
    X509_NAME_free(subject);
    X509_sign(x, key, EVP_sha256());
    return std::make_shared<zel::certificate::X509Certificate>(x);
}

} // namespace test_certificates
