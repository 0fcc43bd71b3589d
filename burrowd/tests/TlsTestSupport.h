#pragma once

// EC P-256 self-signed certificates made at test time, for the secure transports.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace burrowd::test {

struct X509Free
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct TestIdentity
{
    X509Ptr certificate;
    KeyPtr key;
};

// A fresh key and a self-signed certificate with that common name.
TestIdentity MakeEcIdentity(const std::string &commonName);

} // namespace burrowd::test
