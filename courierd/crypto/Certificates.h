#pragma once

#include <QByteArray>
#include <QString>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

// One private key (OpenSSL), owned.
class PrivateKey
{
public:
    explicit PrivateKey(EVP_PKEY *key) : m_key(key) {}
    virtual ~PrivateKey();
    PrivateKey(const PrivateKey &) = delete;
    PrivateKey &operator=(const PrivateKey &) = delete;

    // Reads a PEM private key of any type, decrypting it with passPhrase when
    // it is encrypted; null when the file cannot be read or the pass phrase
    // does not fit.
    static PrivateKey *load(const QString &path, const QString &passPhrase);
    // Writes toPem(passPhrase) into the file, readable by its owner only.
    bool save(const QString &path, const QString &passPhrase) const;
    // The traditional EC private-key PEM; AES-256-CBC encrypted unless
    // passPhrase is empty. Empty on failure.
    QString toPem(const QString &passPhrase) const;

    EVP_PKEY *key() const { return m_key; }

private:
    EVP_PKEY *m_key;
};

// An elliptic-curve key.
class ECPrivateKey : public PrivateKey
{
public:
    using PrivateKey::PrivateKey;

    // A new key on the curve of that OpenSSL short name (named-curve encoding,
    // uncompressed points); null for an unknown curve or a failed generation.
    static ECPrivateKey *generate(const QString &curveName);
};

// One X.509 certificate (OpenSSL), owned.
class X509Certificate
{
public:
    explicit X509Certificate(X509 *certificate) : m_certificate(certificate) {}
    virtual ~X509Certificate();
    X509Certificate(const X509Certificate &) = delete;
    X509Certificate &operator=(const X509Certificate &) = delete;

    // Null when the file cannot be opened or holds no PEM certificate.
    static X509Certificate *load(const QString &path);
    // The first PEM certificate in pem; null when there is none.
    static X509Certificate *fromPem(const QByteArray &pem);
    // The self-signed desktop certificate for key: CA, ECDSA with SHA-1,
    // valid from a fixed date to 8760 days from now. Null on any failure.
    static X509Certificate *createSelfSigned(const PrivateKey *key, const QString &commonName);

    QString toPem() const;
    bool matchesKey(const PrivateKey *key) const;
    // SHA-256 of its DER SubjectPublicKeyInfo; empty on failure.
    QByteArray publicKeySha256() const;

    X509 *certificate() const { return m_certificate; }

private:
    X509 *m_certificate;
};

// Hands a pass phrase to OpenSSL: copies its UTF-8 bytes and a zero byte into
// buffer when they fit and returns the length, else returns 0.
int supplyPassPhrase(char *buffer, int size, const QByteArray &passPhrase);

// Writes data into path (created or truncated) with the mode owner read and
// write only; false when the file cannot be written.
bool writePrivateFile(const QString &path, const QByteArray &data);
