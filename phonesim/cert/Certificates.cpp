/*
 * Makes, reads and checks X.509 certificates and private keys through OpenSSL and hands them on as
 * PEM text. The generate functions choose a key and extensions and all end in makeCertificate,
 * which fills in, signs and writes out the pair; an empty KeyPair reports failure. To sign for an
 * authority, its PEM text is first parsed back into OpenSSL objects. The file functions read a
 * text whole and replace a file by renaming a finished temporary over it. No state is kept between
 * calls.
 */
#include "Certificates.h"

#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>

namespace phonesim {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so every early return releases its
// objects. The function must return void, which BIO_free_all does and BIO_free does not.
template <typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The data pointer refers to the BIO's own buffer, so the text is copied out before the caller
// frees the BIO.
std::string bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Null when the text holds no readable certificate; of several, only the first is read. The BIO
// refers to pem without copying it, so it must not outlive the string.
X509Ptr readCertificate(const std::string &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Adds one X.509 v3 extension written the way the openssl tool's configuration
// writes it ("critical,CA:TRUE").
bool addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Gives the extension code both certificates: "hash" is worked out from the subject's public
    // key, and "keyid" is taken from the issuer's key identifier.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        return false;
    // X509_add_ext stores a copy at the end of the list, so this one is freed whether or not
    // adding worked.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for key naming commonName, signed by the issuer's key (itself when
// issuerCert is null), with the given extensions.
KeyPair makeCertificate(PkeyPtr key, const std::string &commonName, int days, X509 *issuerCert,
                        EVP_PKEY *issuerKey,
                        const std::vector<std::pair<int, std::string>> &extensions)
{
    X509Ptr cert(X509_new());
    if (!key || !cert)
        return {};

    // The version field counts from zero, so 2 means v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    FILE *random = std::fopen("/dev/urandom", "rb");
    // A short read counts as failure, so a serial is never built from bytes that were not filled.
    // With the top bit cleared below, 127 random bits remain.
    const bool gotSerial = random && std::fread(serial, 1, sizeof serial, random) == sizeof serial;
    if (random)
        std::fclose(random);
    if (!gotSerial)
        return {};
    serial[0] &= 0x7f; // a positive number
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);

    // Validity begins an hour before now, so a peer whose clock is up to an hour slow still
    // accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Counted from now, not from the start time: 365 days are 31,536,000 seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * days);
    X509_set_pubkey(cert.get(), key.get());
    // This pointer belongs to the certificate, so adding the entry changes the subject in place.
    // That has to happen before the issuer name is set, because a self-signed certificate copies
    // its issuer from here.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert) : name);
    // Added after the public key, which "hash" needs, and before signing, because the signature
    // covers the extensions. They go in list order, and one that cannot be built fails the whole
    // certificate.
    for (const auto &extension : extensions)
        if (!addExtension(cert.get(), issuerCert ? issuerCert : cert.get(), extension.first,
                          extension.second))
            return {};
    // Comes last, since a later change to the certificate would break the signature. X509_sign
    // returns the signature's size, and 0 means failure.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) == 0)
        return {};

    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // With a null cipher the private key is written as unencrypted PEM.
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1)
        return {};
    return {bioText(certBio.get()), bioText(keyBio.get())};
}

// Null issuer arguments make the certificate its own issuer, signed with its own key. It carries
// no extensions. A key that could not be generated arrives as null and gives an empty pair.
KeyPair selfSigned(PkeyPtr key, const std::string &commonName, int days)
{
    return makeCertificate(std::move(key), commonName, days, nullptr, nullptr, {});
}

} // namespace

KeyPair generateSelfSigned(const std::string &commonName, int days)
{
    return selfSigned(PkeyPtr(EVP_RSA_gen(2048)), commonName, days);
}

KeyPair generateSelfSignedEc(const std::string &commonName, const std::string &curve, int days)
{
    // A curve name OpenSSL does not know yields a null key and so an empty pair.
    return selfSigned(PkeyPtr(EVP_EC_gen(curve.c_str())), commonName, days);
}

// The "hash" key identifier added here is what generateSignedBy's "keyid" later copies into the
// certificates this authority signs.
KeyPair generateCertificateAuthority(const std::string &commonName, int days)
{
    return makeCertificate(PkeyPtr(EVP_EC_gen("prime256v1")), commonName, days, nullptr, nullptr,
                           {{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"}});
}

KeyPair generateSignedBy(const KeyPair &authority, const std::string &commonName,
                         const std::vector<std::string> &hostNames, int days)
{
    X509Ptr issuer = readCertificate(authority.certificatePem);
    BioPtr keyBio(BIO_new_mem_buf(authority.privateKeyPem.data(),
                                  static_cast<int>(authority.privateKeyPem.size())));
    if (!issuer || !keyBio)
        return {};
    PkeyPtr issuerKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!issuerKey)
        return {};
    std::string names;
    for (const std::string &name : hostNames) {
        // An address is an IP entry, never a DNS one.
        unsigned char address[16];
        // inet_pton returns 1 only for a valid address literal. The 16 bytes have room for IPv6,
        // and the parsed address itself is not used.
        const bool ip = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                        inet_pton(AF_INET6, name.c_str(), address) == 1;
        names += std::string(names.empty() ? "" : ",") + (ip ? "IP:" : "DNS:") + name;
    }
    std::vector<std::pair<int, std::string>> extensions = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_authority_key_identifier, "keyid"}};
    // With no host names the extension is left out instead of being added empty.
    if (!names.empty())
        extensions.emplace_back(NID_subject_alt_name, names);
    return makeCertificate(PkeyPtr(EVP_EC_gen("prime256v1")), commonName, days, issuer.get(),
                           issuerKey.get(), extensions);
}

// Compares the certificate's public key with that of the private key; dates and signature are not
// looked at. Text that cannot be parsed gives false.
bool keyMatchesCertificate(const KeyPair &pair)
{
    X509Ptr cert = readCertificate(pair.certificatePem);
    BioPtr bio(
        BIO_new_mem_buf(pair.privateKeyPem.data(), static_cast<int>(pair.privateKeyPem.size())));
    if (!cert || !bio)
        return false;
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return key && X509_check_private_key(cert.get(), key.get()) == 1;
}

// The digest covers the certificate's binary encoding, so different line breaks in the PEM text do
// not change it. SHA-256 gives 32 bytes, hence 64 characters.
std::string fingerprint(const std::string &certificatePem)
{
    X509Ptr cert = readCertificate(certificatePem);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &size) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xa5 adds hex[10] and then hex[5], "a5".
        text += hex[md[i] >> 4];
        text += hex[md[i] & 15];
    }
    return text;
}

bool readTextFile(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // text is replaced only once the file has opened, so a missing file leaves the caller's string
    // as it was. An empty file gives an empty string and true.
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

bool writeTextFile(const std::string &path, const std::string &text, bool isPrivate)
{
    // The temporary lies beside the target, so rename stays within one file system and readers see
    // either the old file or the complete new one.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          isPrivate ? 0600 : 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked: if 6 of 10 are taken, the next round starts at
        // offset 6 with 4 left. Empty text skips the loop and still produces an empty file.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // close can report a late write error, so it is checked first, and a failure there skips the
    // rename and leaves the existing file untouched.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace phonesim
