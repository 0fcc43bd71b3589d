/*
 * Keeps the desktop's client certificate and key in an NSS database that belongs to this process
 * alone. openPrivateDatabase() has to run before anything else starts NSS; it clears the folders
 * of dead processes, creates its own and takes old entries out of the user's shared database.
 * install() then reads the PEM pair with OpenSSL, checks it, and hands it to NSS as DER, key first
 * and certificate second, under one nickname. g_folder ties the steps together: while it is empty,
 * install() refuses. removePrivateDatabase() deletes the files without shutting NSS down, so it
 * belongs after their last use.
 */
#include "NssClientIdentity.h"

#include "PrivateFiles.h"
#include "StandardPaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

// NSS names a member "slots", which Qt defines as a keyword.
#pragma push_macro("slots")
#undef slots
#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secmod.h>
#pragma pop_macro("slots")

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

// The process id follows, as in glasspane-nss-4242. removeStaleDatabases() reads it back from the
// name, so both places depend on this form.
const char kFolderPrefix[] = "glasspane-nss-";

// Empty until NSS runs on the folder; there is no lock around it.
QString g_folder;

// The freeing function is part of the type, so no deleter has to be stored. unique_ptr skips it
// for null, which lets the result of a failed call be wrapped directly.
template <typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *object) const { Free(object); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using SlotPtr = std::unique_ptr<PK11SlotInfo, Deleter<PK11SlotInfo, PK11_FreeSlot>>;
using CertPtr = std::unique_ptr<CERTCertificate, Deleter<CERTCertificate, CERT_DestroyCertificate>>;
using CertListPtr = std::unique_ptr<CERTCertList, Deleter<CERTCertList, CERT_DestroyCertList>>;
using PublicKeyPtr =
    std::unique_ptr<SECKEYPublicKey, Deleter<SECKEYPublicKey, SECKEY_DestroyPublicKey>>;
using PrivateKeyPtr =
    std::unique_ptr<SECKEYPrivateKey, Deleter<SECKEYPrivateKey, SECKEY_DestroyPrivateKey>>;
using KeyListPtr = std::unique_ptr<SECKEYPrivateKeyList,
                                   Deleter<SECKEYPrivateKeyList, SECKEY_DestroyPrivateKeyList>>;

QString nssError()
{
    // This is the thread's last error, so it has to be read before another NSS call can replace
    // it.
    const PRErrorCode code = PR_GetError();
    const char *name = PR_ErrorToName(code);
    return name ? QString::fromLatin1(name) : QString::number(code);
}

SECItem item(const QByteArray &bytes)
{
    // Borrows the bytes without copying: the array must outlive the item and stay unchanged while
    // NSS reads it.
    return {siBuffer, reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.constData())),
            static_cast<unsigned int>(bytes.size())};
}

// The desktop entries of a token: their certificates with their keys, then
// keys of that name left without a certificate. Returns how many went.
int removeDesktopEntries(PK11SlotInfo *slot)
{
    const QByteArray name = NssClientIdentity::nickname().toUtf8();
    int removed = 0;
    if (CertListPtr certificates{PK11_ListCertsInSlot(slot)}) {
        for (CERTCertListNode *node = CERT_LIST_HEAD(certificates.get());
             !CERT_LIST_END(node, certificates.get()); node = CERT_LIST_NEXT(node)) {
            // A token other than the internal one prefixes its name.
            const QByteArray nickname(node->cert->nickname ? node->cert->nickname : "");
            // For a nickname N, both N and Token:N match, but MyN does not, as the colon is
            // required. A certificate deleted with its key counts as one.
            if ((nickname == name || nickname.endsWith(':' + name)) &&
                PK11_DeleteTokenCertAndKey(node->cert, nullptr) == SECSuccess)
                ++removed;
        }
    }
    if (KeyListPtr keys{
            PK11_ListPrivKeysInSlot(slot, const_cast<char *>(name.constData()), nullptr)}) {
        for (SECKEYPrivateKeyListNode *node = PRIVKEY_LIST_HEAD(keys.get());
             !PRIVKEY_LIST_END(node, keys.get()); node = PRIVKEY_LIST_NEXT(node)) {
            // The delete call frees the key it is given, while the list still owns its node's key,
            // hence the copy. PR_TRUE deletes the key even if a certificate still matches it.
            if (PK11_DeleteTokenPrivateKey(SECKEY_CopyPrivateKey(node->key), PR_TRUE) == SECSuccess)
                ++removed;
        }
    }
    return removed;
}

// An earlier version kept the identity in the user's shared database.
void removeFromSharedDatabase()
{
    const QString folder = NssClientIdentity::sharedDatabaseFolder();
    // Opening a folder that has no database would create one, so the search ends here.
    if (!QFile::exists(folder + QStringLiteral("/cert9.db")))
        return;
    // The path goes between single quotes in the spec below: /home/a'b would end the value at
    // /home/a.
    if (folder.contains(QLatin1Char('\''))) {
        qWarning("[%s] the shared NSS database's path holds a quote; it is not searched",
                 "NssClientIdentity::removeFromSharedDatabase");
        return;
    }
    const QByteArray spec = "configdir='sql:" + QFile::encodeName(folder) +
                            "' tokenDescription='The user shared NSS database'";
    SlotPtr slot{SECMOD_OpenUserDB(spec.constData())};
    if (!slot) {
        qWarning("[%s] cannot open %s: %s", "NssClientIdentity::removeFromSharedDatabase",
                 qUtf8Printable(folder), qUtf8Printable(nssError()));
        return;
    }
    // Without a login the private keys cannot be reached, and no password is asked for here.
    if (PK11_NeedLogin(slot.get()) && !PK11_IsLoggedIn(slot.get(), nullptr)) {
        qWarning("[%s] %s has a password: a desktop entry of an earlier version stays there",
                 "NssClientIdentity::removeFromSharedDatabase", qUtf8Printable(folder));
    } else if (const int removed = removeDesktopEntries(slot.get())) {
        qDebug("[%s] %d entries of the desktop identity taken out of %s",
               "NssClientIdentity::removeFromSharedDatabase", removed, qUtf8Printable(folder));
    }
    // Releasing the slot reference does not close the database; this call does, and it has to come
    // while slot is still held.
    SECMOD_CloseUserDB(slot.get());
}

// Databases of runs that did not end cleanly.
void removeStaleDatabases(const QString &runtime)
{
    const QStringList names = QDir(runtime).entryList(
        {QLatin1String(kFolderPrefix) + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool ok = false;
        // sizeof counts the closing null, so 15 - 1 skips the 14 characters of the prefix:
        // glasspane-nss-4242 gives 4242, and a name with no number after it leaves ok false.
        const qint64 pid = name.mid(int(sizeof kFolderPrefix) - 1).toLongLong(&ok);
        // Signal 0 only probes. ESRCH means that no such process exists; any other error, such as
        // EPERM for another user's process, keeps the folder. Zero and negative numbers would
        // address process groups, so they are left out.
        if (ok && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            QDir(runtime + QLatin1Char('/') + name).removeRecursively();
    }
}

} // namespace

bool NssClientIdentity::openPrivateDatabase()
{
    if (!g_folder.isEmpty())
        return true;
    // NSS is initialized once for the whole process, and whoever comes first chooses the database.
    if (NSS_IsInitialized()) {
        qWarning("[%s] NSS already runs on another database: the desktop identity has no place",
                 "NssClientIdentity::openPrivateDatabase");
        return false;
    }
    const QString runtime = StandardPaths::runtimePath();
    removeStaleDatabases(runtime);
    const QString folder =
        runtime + QLatin1Char('/') + QLatin1String(kFolderPrefix) + QString::number(::getpid());
    // A dead process may have had the same id. The sweep above spares that folder, because the id
    // is now alive as our own.
    QDir(folder).removeRecursively();
    if (!PrivateFiles::makeFolder(folder))
        return false;
    const QByteArray configuration = "sql:" + QFile::encodeName(folder);
    // Flags of 0 open the database for writing, which install() needs.
    if (NSS_Initialize(configuration.constData(), "", "", SECMOD_DB, 0) != SECSuccess) {
        qWarning("[%s] NSS does not start on %s: %s", "NssClientIdentity::openPrivateDatabase",
                 qUtf8Printable(folder), qUtf8Printable(nssError()));
        QDir(folder).removeRecursively();
        return false;
    }
    // No password: nothing ever asks for one.
    if (SlotPtr slot{PK11_GetInternalKeySlot()}) {
        // A new database must have its user PIN set up before it can store private keys.
        if (PK11_NeedUserInit(slot.get()))
            PK11_InitPin(slot.get(), nullptr, "");
    }
    // Set only once NSS has started, so a failed attempt can be repeated. The shared database
    // comes after that because opening it needs a running NSS; trouble there does not change the
    // result.
    g_folder = folder;
    removeFromSharedDatabase();
    return true;
}

void NssClientIdentity::removePrivateDatabase()
{
    if (g_folder.isEmpty())
        return;
    QDir(g_folder).removeRecursively();
}

QString NssClientIdentity::databaseFolder()
{
    return g_folder;
}

QString NssClientIdentity::sharedDatabaseFolder()
{
    return QDir::homePath() + QStringLiteral("/.pki/nssdb");
}

QString NssClientIdentity::nickname()
{
    // Entries are found again by this name alone; after a change, those stored under the old name
    // would no longer be removed.
    return QStringLiteral("Vantor desktop");
}

bool NssClientIdentity::install(const QByteArray &certificatePem, const QByteArray &privateKeyPem)
{
    // Covers both halves, so a new key or a new certificate leads to a new import, while the same
    // pair again returns at once.
    const QByteArray fingerprint =
        QCryptographicHash::hash(certificatePem + privateKeyPem, QCryptographicHash::Sha256);
    if (fingerprint == m_installedFingerprint)
        return true;
    const auto fail = [](const QString &why) {
        qWarning("[%s] the desktop certificate could not be put in the NSS database: %s",
                 "NssClientIdentity::install", qUtf8Printable(why));
        // OpenSSL queues errors per thread; left there, they could be taken for the failure of a
        // later, unrelated call.
        ERR_clear_error();
        return false;
    };
    if (g_folder.isEmpty())
        return fail(QStringLiteral("the private database is not open"));

    const BioPtr certificateBio(
        BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())));
    const BioPtr keyBio(BIO_new_mem_buf(privateKeyPem.constData(), int(privateKeyPem.size())));
    // Reads the first certificate only; any others that follow in the PEM text are not imported.
    const X509Ptr certificate(
        certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr)
                       : nullptr);
    // No pass phrase callback: an encrypted key is refused, not prompted for.
    const KeyPtr key(
        keyBio ? PEM_read_bio_PrivateKey(
                     keyBio.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr)
               : nullptr);
    if (!certificate || !key)
        return fail(QStringLiteral("the certificate or the key is not readable PEM"));
    // Checked before anything is deleted, so a mismatched pair leaves the entry already in the
    // database alone.
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        return fail(QStringLiteral("the key does not belong to the certificate"));
    // With a null target, i2d_X509 only reports the length. The second call writes and moves the
    // pointer it is given, so it gets a spare one.
    QByteArray certificateDer(i2d_X509(certificate.get(), nullptr), '\0');
    unsigned char *out = reinterpret_cast<unsigned char *>(certificateDer.data());
    i2d_X509(certificate.get(), &out);
    // NSS imports private keys in PKCS#8 form, whichever PEM form the key came in.
    const Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
    const int keyLength = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), nullptr) : 0;
    if (certificateDer.isEmpty() || keyLength <= 0)
        return fail(QStringLiteral("the pair does not encode"));
    QByteArray keyDer(keyLength, '\0');
    out = reinterpret_cast<unsigned char *>(keyDer.data());
    i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &out);
    // Clears this function's DER copy of the key. From here on it has to run before each return,
    // but not before the import, which reads the same bytes through derKey.
    const auto wipe = [&keyDer] { keyDer.fill('\0'); };

    SECItem derCertificate = item(certificateDer);
    const CertPtr nssCertificate{CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &derCertificate,
                                                         nullptr, PR_FALSE, PR_TRUE)};
    const PublicKeyPtr publicKey{nssCertificate ? CERT_ExtractPublicKey(nssCertificate.get())
                                                : nullptr};
    // NSS derives the id that links key and certificate from this value: the point for EC, the
    // modulus for RSA. Other key types leave it null and are refused. It points into publicKey,
    // which must therefore outlive the import.
    SECItem *publicValue = nullptr;
    if (publicKey && publicKey->keyType == ecKey)
        publicValue = &publicKey->u.ec.publicValue;
    else if (publicKey && publicKey->keyType == rsaKey)
        publicValue = &publicKey->u.rsa.modulus;
    if (!publicValue) {
        wipe();
        return fail(QStringLiteral("NSS does not take the certificate: %1").arg(nssError()));
    }

    const SlotPtr slot{PK11_GetInternalKeySlot()};
    // Clears the previous pair first, so that two entries of one nickname do not pile up.
    removeDesktopEntries(slot.get());
    const QByteArray name = nickname().toUtf8();
    SECItem nicknameItem = item(name);
    SECItem derKey = item(keyDer);
    SECKEYPrivateKey *imported = nullptr;
    // The two PR_TRUE values store the key permanently and as a private object.
    const SECStatus keyIn =
        PK11_ImportDERPrivateKeyInfoAndReturnKey(slot.get(), &derKey, &nicknameItem, publicValue,
                                                 PR_TRUE, PR_TRUE, KU_ALL, &imported, nullptr);
    const PrivateKeyPtr privateKey{imported};
    // Done before the status is checked, so success and failure both clear the copy.
    wipe();
    if (keyIn != SECSuccess)
        return fail(QStringLiteral("NSS does not take the key: %1").arg(nssError()));
    // No key handle is passed; NSS finds the key imported above by the id it works out from the
    // certificate's public key.
    if (PK11_ImportCert(slot.get(), nssCertificate.get(), CK_INVALID_HANDLE, name.constData(),
                        PR_FALSE) != SECSuccess) {
        // Read before the cleanup, whose own NSS calls could replace the error. The cleanup then
        // takes out the key that was left without a certificate.
        const QString why = nssError();
        removeDesktopEntries(slot.get());
        return fail(QStringLiteral("NSS does not take the certificate: %1").arg(why));
    }
    // Remembered only when both parts are in, so a failed pair is tried again on the next call.
    m_installedFingerprint = fingerprint;
    qDebug("[%s] the desktop certificate is in %s", "NssClientIdentity::install",
           qUtf8Printable(g_folder));
    return true;
}
