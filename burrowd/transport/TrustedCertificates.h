#pragma once

// The process-wide table of trusted peer certificates: every certificate that some user
// trusts, by its SHA-1 digest. A digest stays while at least one trust holds it. The
// secure transports add them all to their trust store when no single peer certificate
// is given.

#include "TunnelAddress.h"

#include <openssl/x509.h>

#include <string>

namespace burrowd {

// Takes a reference on the certificate; a digest added again is counted.
void AddTrustedCertificate(X509 *certificate);
// Drops one count of the digest; the certificate goes with the last one.
void RemoveTrustedCertificate(const CertificateDigest &digest);
// Every stored certificate into an OpenSSL store (each traced); returns how many.
int AddTrustedCertificatesToStore(X509_STORE *store);
// The first stored certificate whose subject common name equals the text (a new
// reference), or none.
X509 *FindTrustedCertificateByName(const std::string &name);

// SHA-1 over the certificate's DER bytes.
CertificateDigest CertificateDigestOf(X509 *certificate);
// The one-line subject name, at most 511 characters.
std::string CertificateSubjectText(X509 *certificate);
// The subject common name, at most 511 characters; empty when it has none.
std::string CertificateCommonName(X509 *certificate);

} // namespace burrowd
