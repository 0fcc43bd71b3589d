#pragma once

#include <string>
#include <vector>

// Certificates and keys of the simulated phone and of test desktops: made with
// the OpenSSL API, handed around as PEM text.
namespace phonesim {

struct KeyPair
{
    std::string certificatePem;
    std::string privateKeyPem;
    bool valid() const { return !certificatePem.empty() && !privateKeyPem.empty(); }
};

// A new RSA key and a self-signed certificate for it naming commonName, valid
// from now for the given days. Empty on failure.
KeyPair generateSelfSigned(const std::string &commonName, int days = 365);
// The same with an elliptic-curve key on the named curve ("prime256v1", "secp521r1").
KeyPair generateSelfSignedEc(const std::string &commonName, const std::string &curve = "prime256v1",
                             int days = 365);

// A new certificate authority for tests: an elliptic-curve key and a self-signed
// certificate that may sign others.
KeyPair generateCertificateAuthority(const std::string &commonName, int days = 365);
// A server certificate for the given host names and addresses (subject
// alternative names: DNS entries for names, IP entries for addresses), signed by
// the authority. Empty on failure.
KeyPair generateSignedBy(const KeyPair &authority, const std::string &commonName,
                         const std::vector<std::string> &hostNames, int days = 365);

// True when the text holds one PEM certificate and a private key that belongs to it.
bool keyMatchesCertificate(const KeyPair &pair);

// The SHA-256 fingerprint of a PEM certificate as lower-case hex, empty when unreadable.
std::string fingerprint(const std::string &certificatePem);

bool readTextFile(const std::string &path, std::string &text);
// Writes the text atomically; private files get mode 0600.
bool writeTextFile(const std::string &path, const std::string &text, bool isPrivate);

} // namespace phonesim
