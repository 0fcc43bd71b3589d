/*
 * Creates, reads and writes private keys and self-signed certificates through OpenSSL. Each
 * wrapper owns its OpenSSL object, and the factories return a new wrapper that the caller must
 * delete, or null on failure. A key comes first, from generate or load; createSelfSigned then
 * signs a certificate with it, and matchesKey tells whether the two belong together. Failed
 * OpenSSL calls leave entries in the thread's error queue, so the methods clear it before they
 * return, lest a later call on that thread mistake them for its own.
 */
#include "Certificates.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// notBefore of every desktop certificate: 2012-06-26 14:35:58 UTC.
constexpr time_t kNotBefore = 1340721358;
// Counted from the moment of creation, not from kNotBefore: about 24 years.
constexpr long kValidityDays = 8760;

struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// userData is the phrase whose address load or toPem passed in, so it must outlive the PEM call.
// The unnamed int says whether OpenSSL is encrypting or decrypting; both need the same bytes.
int passPhraseCallback(char *buffer, int size, int, void *userData)
{
    return supplyPassPhrase(buffer, size, *static_cast<const QByteArray *>(userData));
}

QByteArray readFile(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

QString bioText(BIO *bio)
{
    char *data = nullptr;
    // data points into the BIO's own buffer, which has no closing zero, so the length bounds the
    // copy, and the copy must be made before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || !data)
        return QString();
    return QString::fromUtf8(data, int(length));
}

bool addExtension(X509 *certificate, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject, as it signs itself; the two key identifier
    // extensions are worked out from these.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
    // appends it after the others.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

} // namespace

int supplyPassPhrase(char *buffer, int size, const QByteArray &passPhrase)
{
    // The closing zero needs room too: a buffer of 8 takes a phrase of at most 7 bytes.
    if (!buffer || size < 0 || passPhrase.size() + 1 > size)
        return 0;
    std::memcpy(buffer, passPhrase.constData(), size_t(passPhrase.size()) + 1);
    return passPhrase.size();
}

bool writePrivateFile(const QString &path, const QByteArray &data)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes the open fail when path is a link, instead of writing to its target.
    // O_TRUNC drops the old content at once, so a later write error leaves a partial file.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    // The mode given to open applies only to a file it creates. An existing file keeps its old
    // mode, so it is narrowed here before the first byte is written.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    qint64 written = 0;
    // write may take fewer bytes than offered: after 600 of 1000, the next round offers the
    // remaining 400. A result of 0 counts as failure, so the loop cannot spin. Empty data skips
    // the loop and leaves an empty file.
    while (ok && written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        written += n > 0 ? n : 0;
    }
    // close comes first in the expression, so the descriptor is released even after a failed
    // write, and an error from close itself makes the result false.
    return ::close(fd) == 0 && ok;
}

PrivateKey::~PrivateKey()
{
    EVP_PKEY_free(m_key);
}

PrivateKey *PrivateKey::load(const QString &path, const QString &passPhrase)
{
    bool ok = false;
    const QByteArray pem = readFile(path, &ok);
    if (!ok || pem.isEmpty())
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    QByteArray phrase = passPhrase.toUtf8();
    // With a callback set, OpenSSL does not fall back to asking for the phrase on the terminal.
    EVP_PKEY *key =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passPhraseCallback, &phrase) : nullptr;
    ERR_clear_error();
    return key ? new ECPrivateKey(key) : nullptr;
}

bool PrivateKey::save(const QString &path, const QString &passPhrase) const
{
    if (!m_key)
        return false;
    const QString pem = toPem(passPhrase);
    // Leaves before the file is opened, so a failed encoding does not truncate an existing key
    // file.
    if (pem.isEmpty())
        return false;
    return writePrivateFile(path, pem.toUtf8());
}

QString PrivateKey::toPem(const QString &passPhrase) const
{
    if (!m_key)
        return QString();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return QString();
    QByteArray phrase = passPhrase.toUtf8();
    // An empty phrase has to mean no cipher: the callback would return 0 for it, which OpenSSL
    // treats as an error when encrypting.
    const EVP_CIPHER *cipher = phrase.isEmpty() ? nullptr : EVP_aes_256_cbc();
    const int ok = PEM_write_bio_PrivateKey_traditional(bio.get(), m_key, cipher, nullptr, 0,
                                                        cipher ? passPhraseCallback : nullptr,
                                                        cipher ? &phrase : nullptr);
    QString text = ok == 1 ? bioText(bio.get()) : QString();
    ERR_clear_error();
    // Clear the memory BIO's copy of the key.
    char *data = nullptr;
    // Must follow bioText, which has copied the text by now, and precede the release of the BIO.
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (data && length > 0)
        OPENSSL_cleanse(data, size_t(length));
    return text;
}

ECPrivateKey *ECPrivateKey::generate(const QString &curveName)
{
    const QByteArray name = curveName.toLatin1();
    // Short names are case-sensitive: prime256v1 passes, P-256 does not. The test only asks
    // whether OpenSSL knows the name, so SHA256 gets through here and fails at the parameters
    // below.
    if (OBJ_sn2nid(name.constData()) == NID_undef)
        return nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!context)
        return nullptr;
    EVP_PKEY *key = nullptr;
    // The parameters keep pointers to these writable arrays rather than copies, so the arrays must
    // live until the parameters are set. A size of 0 makes OpenSSL measure the string itself.
    char encoding[] = OSSL_PKEY_EC_ENCODING_GROUP;
    char format[] = OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED;
    QByteArray group = name;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, format, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_CTX_set_params(context, params) != 1 ||
        EVP_PKEY_generate(context, &key) != 1) {
        // key may still be null here, which EVP_PKEY_free accepts.
        EVP_PKEY_free(key);
        key = nullptr;
    }
    EVP_PKEY_CTX_free(context);
    ERR_clear_error();
    return key ? new ECPrivateKey(key) : nullptr;
}

X509Certificate::~X509Certificate()
{
    X509_free(m_certificate);
}

X509Certificate *X509Certificate::load(const QString &path)
{
    bool ok = false;
    const QByteArray pem = readFile(path, &ok);
    if (!ok)
        return nullptr;
    return fromPem(pem);
}

X509Certificate *X509Certificate::fromPem(const QByteArray &pem)
{
    if (pem.isEmpty())
        return nullptr;
    // The BIO reads straight from pem's bytes without copying them, so pem must outlive it.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    X509 *certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    return certificate ? new X509Certificate(certificate) : nullptr;
}

QByteArray X509Certificate::publicKeySha256() const
{
    X509_PUBKEY *key = m_certificate ? X509_get_X509_PUBKEY(m_certificate) : nullptr;
    unsigned char *der = nullptr;
    // With der null, OpenSSL allocates the output buffer, which is why it is freed below. key
    // belongs to the certificate and is not freed.
    const int length = key ? i2d_X509_PUBKEY(key, &der) : -1;
    QByteArray digest;
    if (length > 0) {
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // The result is 32 raw bytes, the form that ViewerProcessMonitor::commandLine encodes as
        // base64; an empty digest makes it leave its switch out.
        if (EVP_Digest(der, size_t(length), sum, &size, EVP_sha256(), nullptr) == 1)
            digest = QByteArray(reinterpret_cast<const char *>(sum), int(size));
    }
    OPENSSL_free(der);
    ERR_clear_error();
    return digest;
}

X509Certificate *X509Certificate::createSelfSigned(const PrivateKey *key, const QString &commonName)
{
    if (!key || !key->key())
        return nullptr;
    X509 *certificate = X509_new();
    BIGNUM *serial = BN_new();
    const QByteArray name = commonName.toUtf8();
    // Version numbers start at 0, so 2 means X.509 v3, which extensions require. The chain stops
    // at the first failure. The serial is a random number of up to 128 bits.
    bool ok = certificate && serial && X509_set_version(certificate, 2) == 1 &&
              X509_set_pubkey(certificate, key->key()) == 1 &&
              BN_rand(serial, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
    X509_NAME *subject = ok ? X509_get_subject_name(certificate) : nullptr;
    // The order matters. The subject key identifier hashes the public key set above, the authority
    // key identifier copies that identifier, and the signature covers everything, so it comes
    // last. Issuer and subject are the same name because the certificate is self-signed.
    ok = ok && subject &&
         X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char *>(name.constData()),
                                    name.size(), -1, 0) == 1 &&
         ASN1_TIME_set(X509_getm_notBefore(certificate), kNotBefore) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(certificate), kValidityDays, 0, nullptr) != nullptr &&
         addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(certificate, NID_subject_key_identifier, "hash") &&
         addExtension(certificate, NID_authority_key_identifier, "keyid:always") &&
         addExtension(certificate, NID_key_usage,
                      "critical,keyCertSign,cRLSign,nonRepudiation,digitalSignature") &&
         X509_set_issuer_name(certificate, subject) == 1 &&
         X509_sign(certificate, key->key(), EVP_sha1()) > 0;
    // The certificate holds its own copy of the serial, so this number is freed on success and
    // failure alike.
    BN_free(serial);
    ERR_clear_error();
    if (!ok) {
        // Releases a half-built certificate together with its name and extensions; null is
        // accepted if X509_new failed.
        X509_free(certificate);
        return nullptr;
    }
    return new X509Certificate(certificate);
}

QString X509Certificate::toPem() const
{
    if (!m_certificate)
        return QString();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), m_certificate) != 1) {
        ERR_clear_error();
        return QString();
    }
    return bioText(bio.get());
}

bool X509Certificate::matchesKey(const PrivateKey *key) const
{
    if (!m_certificate || !key || !key->key())
        return false;
    // Compares the public part of the key with the one in the certificate. A mismatch also queues
    // an error, hence the clearing below.
    const bool matches = X509_check_private_key(m_certificate, key->key()) == 1;
    ERR_clear_error();
    return matches;
}
