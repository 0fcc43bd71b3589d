// The desktop certificate and key that Courierd makes once per user and hands
// to its clients, checked with OpenSSL.
#include "InvokeServer.h"
#include "StandardPaths.h"
#include "TcpServer.h"
#include "crypto/Certificates.h"
#include "meshkeeper/PlatformIntegration.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <sys/stat.h>

namespace {

struct Material
{
    QByteArray certificate;
    QByteArray key;
};

Material makeMaterial()
{
    Courierd::PlatformIntegration platform;
    TcpServer tcp(&platform);
    InvokeServer server(&tcp, &platform);
    return {server.certificatePem(), server.privateKeyPem()};
}

QString folder()
{
    return StandardPaths::dataPath();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

X509 *parseCertificate(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

EVP_PKEY *parseKey(const QByteArray &pem, const char *passPhrase = nullptr)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>(passPhrase));
    BIO_free(bio);
    return key;
}

QByteArray serialOf(X509 *certificate)
{
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char *hex = BN_bn2hex(serial);
    const QByteArray text(hex);
    OPENSSL_free(hex);
    BN_free(serial);
    return text;
}

time_t timeOf(const ASN1_TIME *time)
{
    struct tm parsed = {};
    ASN1_TIME_to_tm(time, &parsed);
    return timegm(&parsed);
}

} // namespace

class TestDesktopCertificate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(!qEnvironmentVariableIsEmpty("VANTOR_TEST_HOME"));
        QCoreApplication::setOrganizationName("Vantor");
        QCoreApplication::setApplicationName("Courierd");
    }

    // First start: a new key (encrypted on disk, plain for clients), a
    // certificate as the clients' TLS client certificate needs it.
    void firstStart()
    {
        const time_t before = time(nullptr);
        const Material material = makeMaterial();
        QVERIFY(material.certificate.startsWith("-----BEGIN CERTIFICATE-----"));
        QVERIFY(material.key.startsWith("-----BEGIN EC PRIVATE KEY-----"));
        QVERIFY(!material.key.contains("ENCRYPTED"));

        const QByteArray stored = readFile(folder() + "/r1");
        QVERIFY(stored.startsWith("-----BEGIN EC PRIVATE KEY-----"));
        QVERIFY(stored.contains("Proc-Type: 4,ENCRYPTED"));
        QVERIFY(stored.contains("DEK-Info: AES-256-CBC,"));
        // The key, and the store that keeps its pass phrase, for the user
        // alone, in folders only the user enters.
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Vantor", "Courierd");
        const auto mode = [](const QString &path) {
            struct stat info;
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777
                                                                           : mode_t(0);
        };
        QCOMPARE(mode(folder() + "/r1"), mode_t(0600));
        QCOMPARE(mode(folder()), mode_t(0700));
        QCOMPARE(mode(settings.fileName()), mode_t(0600));
        QCOMPARE(mode(QFileInfo(settings.fileName()).path()), mode_t(0700));
        QCOMPARE(readFile(folder() + "/r2"), material.certificate);
        const QString quid = settings.value("quid3").toString();
        QVERIFY(!quid.isEmpty());
        // The stored pass phrase is not the clear text one.
        QVERIFY(!QRegularExpression("^[0-9a-f]{32}$").match(quid).hasMatch());
        QVERIFY(parseKey(stored, "wrong") == nullptr);

        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            parseCertificate(material.certificate), X509_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(parseKey(material.key),
                                                                EVP_PKEY_free);
        QVERIFY(certificate && key);
        QCOMPARE(X509_get_version(certificate.get()), 2L);
        QCOMPARE(X509_check_private_key(certificate.get(), key.get()), 1);
        QCOMPARE(X509_verify(certificate.get(), key.get()), 1);
        QCOMPARE(X509_get_signature_nid(certificate.get()), NID_ecdsa_with_SHA1);

        char group[64] = {};
        QVERIFY(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr));
        QCOMPARE(QByteArray(group), QByteArray("secp521r1"));

        X509_NAME *subject = X509_get_subject_name(certificate.get());
        QCOMPARE(X509_NAME_entry_count(subject), 1);
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, 0);
        QCOMPARE(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
        const ASN1_STRING *name = X509_NAME_ENTRY_get_data(entry);
        QCOMPARE(ASN1_STRING_type(name), V_ASN1_UTF8STRING);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name)),
                            ASN1_STRING_length(name)),
                 QByteArray("tessel"));
        QCOMPARE(X509_NAME_cmp(subject, X509_get_issuer_name(certificate.get())), 0);

        QCOMPARE(ASN1_STRING_type(X509_get0_notBefore(certificate.get())), V_ASN1_UTCTIME);
        QCOMPARE(timeOf(X509_get0_notBefore(certificate.get())), time_t(1340721358));
        const time_t notAfter = timeOf(X509_get0_notAfter(certificate.get()));
        QVERIFY(notAfter >= before + 8760L * 86400 && notAfter <= time(nullptr) + 8760L * 86400);

        // CA, critical; key identifiers; key usage, critical.
        QVERIFY(X509_get_extension_flags(certificate.get()) & EXFLAG_CA);
        QCOMPARE(X509_EXTENSION_get_critical(X509_get_ext(
                     certificate.get(),
                     X509_get_ext_by_NID(certificate.get(), NID_basic_constraints, -1))),
                 1);
        QVERIFY(X509_get0_subject_key_id(certificate.get()));
        QCOMPARE(ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(certificate.get()),
                                       X509_get0_authority_key_id(certificate.get())),
                 0);
        QCOMPARE(
            X509_get_key_usage(certificate.get()),
            uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_NON_REPUDIATION | KU_DIGITAL_SIGNATURE));
        QCOMPARE(X509_EXTENSION_get_critical(X509_get_ext(
                     certificate.get(), X509_get_ext_by_NID(certificate.get(), NID_key_usage, -1))),
                 1);
        QCOMPARE(X509_get_ext_count(certificate.get()), 4);
        QVERIFY(BN_num_bits(
                    ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr)) <= 128);
    }

    // Later starts reuse both; losing r2 makes a new certificate for the same
    // key; losing r1 or the pass phrase makes a new key and certificate.
    void laterStarts()
    {
        const Material first = makeMaterial();
        const QByteArray storedKey = readFile(folder() + "/r1");
        const Material again = makeMaterial();
        QCOMPARE(again.certificate, first.certificate);
        QCOMPARE(again.key, first.key);
        QCOMPARE(readFile(folder() + "/r1"), storedKey);

        QVERIFY(QFile::remove(folder() + "/r2"));
        const Material newCertificate = makeMaterial();
        QCOMPARE(newCertificate.key, first.key);
        QVERIFY(newCertificate.certificate != first.certificate);
        std::unique_ptr<X509, decltype(&X509_free)> a(parseCertificate(first.certificate),
                                                      X509_free);
        std::unique_ptr<X509, decltype(&X509_free)> b(parseCertificate(newCertificate.certificate),
                                                      X509_free);
        QVERIFY(serialOf(a.get()) != serialOf(b.get()));
        QCOMPARE(timeOf(X509_get0_notBefore(b.get())), time_t(1340721358));

        // A store left readable by an earlier version is tightened.
        const QString store =
            QSettings(QSettings::NativeFormat, QSettings::UserScope, "Vantor", "Courierd")
                .fileName();
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "Vantor", "Courierd")
            .remove("quid3");
        QVERIFY(QFile::setPermissions(store, QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ReadGroup | QFile::ReadOther));
        const Material newKey = makeMaterial();
        QCOMPARE(QFile::permissions(store),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        QVERIFY(newKey.key != first.key);
        QVERIFY(newKey.certificate != newCertificate.certificate);
        QVERIFY(readFile(folder() + "/r1") != storedKey);

        QVERIFY(QFile::remove(folder() + "/r1"));
        const Material third = makeMaterial();
        QVERIFY(third.key != newKey.key);
        QCOMPARE(readFile(folder() + "/r2"), third.certificate);
    }

    void passPhraseSupply_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("result");
        QTest::newRow("fits") << 33 << 32;
        QTest::newRow("no room for the zero byte") << 32 << 0;
        QTest::newRow("empty buffer") << 0 << 0;
    }
    void passPhraseSupply()
    {
        QFETCH(int, size);
        QFETCH(int, result);
        const QByteArray phrase(32, 'a');
        QByteArray buffer(64, 'x');
        QCOMPARE(supplyPassPhrase(buffer.data(), size, phrase), result);
        if (result > 0)
            QCOMPARE(buffer.left(33), phrase + '\0');
        else
            QCOMPARE(buffer, QByteArray(64, 'x'));
    }

    void keyHelpers()
    {
        QVERIFY(!ECPrivateKey::generate("no-such-curve"));
        std::unique_ptr<ECPrivateKey> key(ECPrivateKey::generate("prime256v1"));
        QVERIFY(key);
        const QString path = QDir::tempPath() + "/key.pem";
        QVERIFY(key->save(path, "secret"));
        QVERIFY(!PrivateKey::load(path, "other"));
        // A pass phrase longer than OpenSSL's buffer is declined.
        QVERIFY(!PrivateKey::load(path, QString(2000, 'x')));
        std::unique_ptr<PrivateKey> loaded(PrivateKey::load(path, "secret"));
        QVERIFY(loaded);
        QCOMPARE(loaded->toPem(QString()), key->toPem(QString()));
        QVERIFY(!X509Certificate::load(path));
        QVERIFY(!X509Certificate::load(QDir::tempPath() + "/missing.pem"));
        std::unique_ptr<X509Certificate> certificate(
            X509Certificate::createSelfSigned(key.get(), "x"));
        QVERIFY(certificate && certificate->matchesKey(key.get()));
        std::unique_ptr<ECPrivateKey> other(ECPrivateKey::generate("prime256v1"));
        QVERIFY(!certificate->matchesKey(other.get()));
        QVERIFY(!certificate->matchesKey(nullptr));
    }
};

QTEST_GUILESS_MAIN(TestDesktopCertificate)
#include "tst_desktopcertificate.moc"
