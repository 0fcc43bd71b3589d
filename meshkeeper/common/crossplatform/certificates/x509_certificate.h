// An X.509 certificate value over an OpenSSL X509 object.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace certificate {

class X509Certificate
{
public:
    // Takes ownership of certificate.
    explicit X509Certificate(X509 *certificate);
    virtual ~X509Certificate();

    X509Certificate(const X509Certificate &) = delete;
    X509Certificate &operator=(const X509Certificate &) = delete;

    // The first PEM certificate in text, or null.
    static std::shared_ptr<X509Certificate> from_pem(const std::string &text);
    static std::shared_ptr<X509Certificate> from_der(const std::vector<unsigned char> &der);

    std::string to_pem() const;
    std::vector<unsigned char> to_der() const;
    std::vector<unsigned char> sha1_fingerprint() const; // 20 bytes, empty on failure
    std::string sha1_fingerprint_hex() const;            // 40 upper-case digits
    std::string issuer_text() const;
    // The issuer's common name, else its organisational unit, else its organisation.
    std::string issuer_display_name() const;

    X509 *get() const { return certificate_; }

private:
    X509 *certificate_;
};

} // namespace certificate
} // namespace zel
