// Certificates from outside (phones, the account service, the CA bundle) in
// PEM or DER.
#include "FuzzHarness.h"
#include "crossplatform/certificates/x509_certificate.h"

using zel::certificate::X509Certificate;

VANTOR_FUZZ_HARNESS(certificate)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const auto &certificate :
         {X509Certificate::from_pem(text),
          X509Certificate::from_der(std::vector<unsigned char>(data, data + size))}) {
        if (!certificate)
            continue;
        certificate->sha1_fingerprint_hex();
        certificate->issuer_text();
        certificate->issuer_display_name();
        certificate->to_pem();
    }
    return 0;
}
