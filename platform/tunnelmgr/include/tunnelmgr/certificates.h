// Keys and self-signed certificates made by the tunnel manager.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace tunnelmgr {

// The self-signed certificate of key for that common name: a random serial,
// valid from a day ago for 20 years, signed with SHA-256. Null when the name
// cannot be a common name (empty, over 64 characters, not UTF-8) or signing
// fails.
X509 *make_self_signed_certificate(EVP_PKEY *key, const std::string &common_name);

// A new EC P-256 key and its self-signed certificate for that common name,
// both PEM; false, with both empty, when either cannot be made.
bool generate_key_and_certificate(const std::string &common_name, std::string &key_pem,
                                  std::string &certificate_pem);

// The certificate as PEM; empty on failure.
std::string certificate_pem(X509 *certificate);

} // namespace tunnelmgr
