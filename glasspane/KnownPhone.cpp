/*
 * Stores one PEM certificate in the data folder and reads it back. Both directions accept exactly
 * one certificate, so a file holding none or several counts as no certificate and gives a null
 * one.
 */
#include "KnownPhone.h"

#include "PrivateFiles.h"
#include "StandardPaths.h"

#include <QDebug>
#include <QFile>
#include <QSaveFile>

namespace KnownPhone {

namespace {

// A certificate is a few kilobytes; anything larger is not one.
constexpr qint64 kMaxFileBytes = 64 * 1024;

} // namespace

QString filePath()
{
    return StandardPaths::dataPath() + QStringLiteral("/known_phone.pem");
}

QSslCertificate certificate()
{
    QFile file(filePath());
    if (!file.exists())
        return QSslCertificate();
    // The size is checked before readAll(), so an oversized file is not pulled into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes) {
        qWarning("[%s] %s does not read", "KnownPhone::certificate",
                 qUtf8Printable(file.fileName()));
        return QSslCertificate();
    }
    const QList<QSslCertificate> found = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (found.size() != 1) {
        qWarning("[%s] %s holds no certificate", "KnownPhone::certificate",
                 qUtf8Printable(file.fileName()));
        return QSslCertificate();
    }
    return found.first();
}

bool remember(const QString &pem)
{
    const QList<QSslCertificate> given = QSslCertificate::fromData(pem.toLatin1(), QSsl::Pem);
    if (given.size() != 1)
        return false;
    // An unchanged certificate costs no write. A missing or unreadable file yields a null
    // certificate, which differs from the given one, so the file is written afresh.
    if (certificate() == given.first())
        return true;
    const QString path = filePath();
    // QSaveFile replaces the old file at commit(), so a failed write leaves the previous
    // certificate in place.
    QSaveFile file(path);
    if (!PrivateFiles::prepare(path) || !file.open(QIODevice::WriteOnly) ||
        file.write(given.first().toPem()) < 0 || !file.commit()) {
        qWarning("[%s] cannot write %s", "KnownPhone::remember", qUtf8Printable(path));
        return false;
    }
    qDebug("[%s] the phone's certificate is the engine's from the next start",
           "KnownPhone::remember");
    return true;
}

} // namespace KnownPhone
