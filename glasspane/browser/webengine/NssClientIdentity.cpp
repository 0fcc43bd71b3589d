#include "NssClientIdentity.h"

#include "PrivateFiles.h"
#include "StandardPaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

namespace {

template <typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *object) const { Free(object); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

BioPtr memoryBio(const QByteArray &data)
{
    return BioPtr(BIO_new_mem_buf(data.constData(), int(data.size())));
}

// The pair as PKCS#12 without a password (it never leaves the private
// runtime folder), or an empty array with the reason.
QByteArray makePkcs12(const QByteArray &certificatePem, const QByteArray &privateKeyPem,
                      const QString &friendlyName, QString &error)
{
    BioPtr certificateBio = memoryBio(certificatePem);
    BioPtr keyBio = memoryBio(privateKeyPem);
    X509Ptr certificate(certificateBio
                            ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr)
                            : nullptr);
    // No pass phrase callback: an encrypted key is refused, not prompted for.
    KeyPtr key(keyBio
                   ? PEM_read_bio_PrivateKey(
                         keyBio.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr)
                   : nullptr);
    QByteArray der;
    if (!certificate || !key) {
        error = QStringLiteral("the certificate or the key is not readable PEM");
    } else if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        error = QStringLiteral("the key does not belong to the certificate");
    } else {
        const QByteArray name = friendlyName.toUtf8();
        Pkcs12Ptr pkcs12(PKCS12_create("", name.constData(), key.get(), certificate.get(), nullptr,
                                       0, 0, 0, 0, 0));
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!pkcs12 || !out || i2d_PKCS12_bio(out.get(), pkcs12.get()) != 1) {
            error = QStringLiteral("PKCS#12 encoding failed");
        } else {
            char *data = nullptr;
            const long size = BIO_get_mem_data(out.get(), &data);
            der = QByteArray(data, int(size));
        }
    }
    ERR_clear_error();
    return der;
}

} // namespace

NssClientIdentity::NssClientIdentity(QObject *parent) : QObject(parent)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &NssClientIdentity::onTimeout);
}

NssClientIdentity::~NssClientIdentity()
{
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
    }
}

QString NssClientIdentity::databaseFolder()
{
    return QDir::homePath() + QStringLiteral("/.pki/nssdb");
}

QString NssClientIdentity::nickname()
{
    return QStringLiteral("Vantor desktop");
}

void NssClientIdentity::install(const QByteArray &certificatePem, const QByteArray &privateKeyPem)
{
    if (busy()) {
        m_next = std::make_pair(certificatePem, privateKeyPem);
        return;
    }
    start(certificatePem, privateKeyPem);
}

void NssClientIdentity::start(const QByteArray &certificatePem, const QByteArray &privateKeyPem)
{
    const QByteArray fingerprint =
        QCryptographicHash::hash(certificatePem + privateKeyPem, QCryptographicHash::Sha256);
    if (fingerprint == m_installedFingerprint) {
        emit finished(true);
        return;
    }
    QString error;
    m_pkcs12 = makePkcs12(certificatePem, privateKeyPem, nickname(), error);
    if (m_pkcs12.isEmpty()) {
        done(false, error);
        return;
    }
    m_pendingFingerprint = fingerprint;

    const QString folder = databaseFolder();
    const QString pki = QDir::homePath() + QStringLiteral("/.pki");
    if (!QDir(pki).exists() && !PrivateFiles::makeFolder(pki)) {
        done(false, QStringLiteral("cannot create %1").arg(pki));
        return;
    }
    // The database holds the key: its folder is the user's alone.
    if (!PrivateFiles::makeFolder(folder)) {
        done(false, QStringLiteral("cannot create %1").arg(folder));
        return;
    }
    // The tools read the database password from this empty file, so that they
    // fail instead of prompting when the database has a password.
    m_emptyPasswordFile = std::make_unique<QTemporaryFile>(StandardPaths::runtimePath() +
                                                           QStringLiteral("/nss-XXXXXX"));
    if (!m_emptyPasswordFile->open()) {
        done(false, QStringLiteral("cannot write in the runtime folder"));
        return;
    }
    m_emptyPasswordFile->close();

    if (!QFile::exists(folder + QStringLiteral("/cert9.db")))
        runTool(Step::CreateDatabase, QStringLiteral("certutil"),
                {QStringLiteral("-N"), QStringLiteral("-d"), QStringLiteral("sql:") + folder,
                 QStringLiteral("--empty-password")});
    else
        next();
}

void NssClientIdentity::runTool(Step step, const QString &program, const QStringList &arguments)
{
    m_step = step;
    m_process = new QProcess(this);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &NssClientIdentity::onToolFinished);
    connect(m_process, &QProcess::errorOccurred, this,
            [this, program](QProcess::ProcessError error) {
                if (error != QProcess::FailedToStart)
                    return; // the end comes through finished
                m_deadline.stop();
                m_process->deleteLater();
                m_process = nullptr;
                done(false, QStringLiteral("cannot run %1 (libnss3-tools)").arg(program));
            });
    m_process->start(program, arguments);
    m_process->closeWriteChannel();
    m_deadline.start(kStepTimeoutMs);
}

void NssClientIdentity::onTimeout()
{
    if (m_process) {
        qWarning("[%s] %s takes too long; stopped", "NssClientIdentity::onTimeout",
                 qUtf8Printable(m_process->program()));
        m_process->kill();
    }
}

void NssClientIdentity::onToolFinished(int exitCode, QProcess::ExitStatus status)
{
    m_deadline.stop();
    const QString program = m_process->program();
    const QString output = QString::fromLocal8Bit(m_process->readAll()).simplified().left(300);
    m_process->deleteLater();
    m_process = nullptr;
    const bool ok = status == QProcess::NormalExit && exitCode == 0;
    switch (m_step) {
    case Step::CreateDatabase:
        if (!ok) {
            done(false, QStringLiteral("%1 failed: %2").arg(program, output));
            return;
        }
        next();
        return;
    case Step::RemoveOld:
        // Failing here only means there was no earlier entry.
        next();
        return;
    case Step::Import:
        m_pkcs12File.reset();
        if (!ok) {
            done(false, QStringLiteral("%1 failed: %2").arg(program, output));
            return;
        }
        for (const char *file : {"/cert9.db", "/key4.db", "/pkcs11.txt"}) {
            const QString path = databaseFolder() + QLatin1String(file);
            if (QFile::exists(path))
                PrivateFiles::prepare(path);
        }
        m_installedFingerprint = m_pendingFingerprint;
        done(true);
        return;
    case Step::Idle:
        return;
    }
}

void NssClientIdentity::next()
{
    const QString database = QStringLiteral("sql:") + databaseFolder();
    const QString passwordFile = m_emptyPasswordFile->fileName();
    if (m_step != Step::RemoveOld) {
        runTool(Step::RemoveOld, QStringLiteral("certutil"),
                {QStringLiteral("-F"), QStringLiteral("-d"), database, QStringLiteral("-n"),
                 nickname(), QStringLiteral("-f"), passwordFile});
        return;
    }
    m_pkcs12File = std::make_unique<QTemporaryFile>(StandardPaths::runtimePath() +
                                                    QStringLiteral("/identity-XXXXXX.p12"));
    if (!m_pkcs12File->open() || m_pkcs12File->write(m_pkcs12) != m_pkcs12.size() ||
        !m_pkcs12File->flush()) {
        done(false, QStringLiteral("cannot write in the runtime folder"));
        return;
    }
    m_pkcs12File->close();
    runTool(Step::Import, QStringLiteral("pk12util"),
            {QStringLiteral("-i"), m_pkcs12File->fileName(), QStringLiteral("-d"), database,
             QStringLiteral("-W"), QString(), QStringLiteral("-k"), passwordFile});
}

void NssClientIdentity::done(bool ok, const QString &why)
{
    m_step = Step::Idle;
    m_deadline.stop();
    m_pkcs12.fill('\0');
    m_pkcs12.clear();
    m_pkcs12File.reset();
    m_emptyPasswordFile.reset();
    if (ok)
        qDebug("[%s] the desktop certificate is in %s", "NssClientIdentity::done",
               qUtf8Printable(databaseFolder()));
    else
        qWarning("[%s] the desktop certificate could not be put in the NSS database: %s",
                 "NssClientIdentity::done", qUtf8Printable(why));
    emit finished(ok);
    if (m_next && !busy()) {
        const auto pair = *m_next;
        m_next.reset();
        start(pair.first, pair.second);
    }
}
