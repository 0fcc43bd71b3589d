/*
 * Streams the body of one network reply into a temporary file and gives that file its real name
 * only after the checks have passed. While data arrives, onReplyReadReady looks for a name and
 * storeAvailable drains the reply; write and network errors are merely remembered in m_writeFailed
 * and m_replyError. onFinished then judges the result in a fixed order: cancellation, network
 * error, HTTP status, name, write errors, length, rename. Each way through it ends in a single
 * outcome: cancelled, failed or finished.
 */
#include "FileDownloader.h"

#include "FolderHelper.h"
#include "PrivateFiles.h"
#include "StandardPaths.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace {
constexpr int kMaxNameBytes = 255;
// What the reply may hold before the network stops reading from the phone,
// and the size of the pieces the body is read and written in: one buffer,
// reused, so that a large file costs no fresh memory per piece.
constexpr qint64 kReadBufferSize = 4 << 20;
constexpr int kPieceSize = 1 << 20;
} // namespace

QString attachmentsFolderPath()
{
    return StandardPaths::appDataPath() + QStringLiteral("/low/attachments/");
}

void clearAttachmentsFolder()
{
    // The folder itself goes as well; the next FileDownloader creates it again with mkpath.
    FolderHelper::removeDir(attachmentsFolderPath());
}

FileDownloader::FileDownloader(QNetworkReply *reply, bool readOnly, QObject *parent, int transferId)
    : QObject(parent), m_reply(reply), m_readOnly(readOnly), m_transferId(transferId)
{
    // From here on the reply is destroyed together with the downloader.
    m_reply->setParent(this);
    connect(m_reply, &QNetworkReply::finished, this, &FileDownloader::onFinished);
    connect(m_reply, &QNetworkReply::readyRead, this, &FileDownloader::onReplyReadReady);
    connect(m_reply, &QNetworkReply::downloadProgress, this,
            &FileDownloader::updateDownloadProgress);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &FileDownloader::setReplyError);

    // Absolute paths throughout: the process's working folder is not ours to change.
    m_folder = attachmentsFolderPath();
    QDir(m_folder).mkpath(QStringLiteral("."));
    // Created in the same folder the finished file ends up in, so the rename in onFinished does
    // not have to cross file systems.
    m_temporaryFile = new QTemporaryFile(m_folder + QStringLiteral("Attachment.XXXXXX"), this);
    if (!m_temporaryFile->open()) {
        qWarning("[%s] cannot create a file in %s", __FUNCTION__, qUtf8Printable(m_folder));
        // Nobody can be connected to this object's signals during construction, so the failure is
        // only noted. The body is then read and dropped, and onFinished reports the error.
        m_writeFailed = true;
    }
    m_url = m_reply->url().toString();
    // A bounded reply keeps memory flat when the disk is slower than the network.
    m_reply->setReadBufferSize(kReadBufferSize);
}

void FileDownloader::setReplyError(QNetworkReply::NetworkError error)
{
    // Qt emits errorOccurred before finished, so onFinished finds the value already set.
    m_replyError = error;
}

void FileDownloader::setDestination(const QString &path)
{
    m_destination = path;
    // A name set here keeps the header from being consulted. Only the last part of the path
    // counts, and a path ending in a slash leaves the name empty, so the header decides after all.
    m_fileName = safeFileName(QFileInfo(path).fileName());
}

QString FileDownloader::defaultFileName()
{
    return QStringLiteral("download");
}

QString FileDownloader::safeFileName(const QString &name)
{
    QString plain = name;
    // Both kinds of slash count on every platform: "a\b/c.txt" becomes "c.txt". With no separator
    // the index is -1 and the whole name is kept.
    const int lastSeparator =
        qMax(plain.lastIndexOf(QLatin1Char('/')), plain.lastIndexOf(QLatin1Char('\\')));
    plain = plain.mid(lastSeparator + 1);
    QString clean;
    for (const QChar c : qAsConst(plain)) {
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f)
            clean += c;
    }
    clean = clean.trimmed();
    while (clean.startsWith(QLatin1Char('.')))
        clean.remove(0, 1);
    clean = clean.trimmed();
    // Too long for the file system: shorten the base and keep the suffix.
    while (clean.toUtf8().size() > kMaxNameBytes) {
        const int dot = clean.lastIndexOf(QLatin1Char('.'));
        // The limit is in bytes, the cut in characters. A suffix of up to 16 characters, dot
        // included, survives: with 260 ASCII characters ending in ".pdf" the dot is at 256, so the
        // character at 255 goes, and five rounds reach 255 bytes.
        const int cut = (dot > 0 && clean.size() - dot <= 16) ? dot - 1 : clean.size() - 1;
        clean.remove(cut, 1);
    }
    return clean;
}

QString FileDownloader::fileNameFromContentDisposition(const QString &header)
{
    QString result;
    if (header.isEmpty())
        return result;
    // Splitting at the semicolon leaves the space in front of the key. From attachment;
    // filename="a%20b.txt" the quotes are split away, one piece remains and it decodes to "a
    // b.txt".
    static const QString kKey = QStringLiteral(" filename=");
    const QStringList parts = header.split(QLatin1Char(';'));
    for (const QString &part : parts) {
        if (!part.startsWith(kKey))
            continue;
        result = part.mid(kKey.size());
        const QStringList pieces = result.split(QLatin1Char('"'), Qt::SkipEmptyParts);
        if (pieces.size() == 1)
            result = QUrl::fromPercentEncoding(pieces.first().toUtf8());
        break;
    }
    return result;
}

void FileDownloader::uniqueFilePath(const QString &folder, QString &fileName)
{
    const QDir dir(folder);
    // exists() follows links and is false for a dangling one, so the link test is what marks such
    // a name as taken.
    if (!QFileInfo::exists(dir.filePath(fileName)) &&
        !QFileInfo(dir.filePath(fileName)).isSymLink())
        return;
    // Splits at the first dot, so "backup.tar.gz" becomes "backup (1).tar.gz" and keeps its double
    // suffix.
    const int dot = fileName.indexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? fileName : fileName.left(dot);
    const QString suffix = dot < 0 ? QString() : fileName.mid(dot + 1);
    for (int n = 1;; ++n) {
        // A name without a suffix gets no trailing dot.
        const QString candidate = dot < 0
                                      ? QStringLiteral("%1 (%2)").arg(base).arg(n)
                                      : QStringLiteral("%1 (%2).%3").arg(base).arg(n).arg(suffix);
        const QString path = dir.filePath(candidate);
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
            fileName = candidate;
            return;
        }
    }
}

QString FileDownloader::headerFileName() const
{
    return safeFileName(fileNameFromContentDisposition(
        QString::fromUtf8(m_reply->rawHeader(QByteArrayLiteral("Content-Disposition")))));
}

void FileDownloader::onReplyReadReady()
{
    if (m_fileName.isEmpty())
        m_fileName = headerFileName();
    storeAvailable();
}

void FileDownloader::storeAvailable()
{
    if (m_piece.isEmpty())
        m_piece.resize(kPieceSize);
    for (;;) {
        const qint64 read = m_reply->read(m_piece.data(), m_piece.size());
        if (read <= 0)
            return;
        // After a failed write the loop goes on reading without storing. Otherwise the bounded
        // reply buffer would fill up and the transfer would stall before finished arrives.
        if (!m_writeFailed && m_temporaryFile->write(m_piece.constData(), read) != read) {
            qWarning("[%s] cannot write %s", __FUNCTION__,
                     qUtf8Printable(m_temporaryFile->fileName()));
            m_writeFailed = true;
        }
    }
}

// Qt passes -1 as the total when the length is unknown. With 50 of 200 bytes the percentage is 25.
void FileDownloader::updateDownloadProgress(qint64 bytesRead, qint64 totalBytes)
{
    // Without a known total there is no meaningful percentage: report 0.
    const quint64 percent =
        totalBytes > 0 ? quint64(double(bytesRead) / double(totalBytes) * 100.0) : 0;
    emit progressPercentChanged(percent, m_fileName);
    emit fmProgressChanged(bytesRead, m_url);
}

void FileDownloader::fail(const QString &reason)
{
    qWarning("[%s] download of %s failed: %s", __FUNCTION__,
             qUtf8Printable(m_reply->url().toString(QUrl::RemoveQuery)), qUtf8Printable(reason));
    m_temporaryFile->remove();
    emit downloadFailed(m_url, reason);
}

void FileDownloader::onFinished()
{
    qDebug("FileDownloader::onFinished");
    // Has to come before the general error test, because a cancellation is also an error and would
    // be reported as a failed download.
    if (m_replyError == QNetworkReply::OperationCanceledError) {
        qDebug("Cancel download");
        m_temporaryFile->remove();
        emit cancelDownload();
        return;
    }
    if (m_replyError != QNetworkReply::NoError) {
        fail(m_reply->errorString());
        return;
    }
    // Only a success answer carries the file; a redirection's page is not it.
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A status of 0 means the reply carries no HTTP status at all, so it is let through.
    if (status != 0 && (status < 200 || status > 299)) {
        fail(QStringLiteral("the phone answered %1 instead of the file").arg(status));
        return;
    }

    if (m_fileName.isEmpty())
        m_fileName = headerFileName();
    if (m_fileName.isEmpty()) {
        qDebug() << "Still have no file name!"
                 << m_reply->rawHeader(QByteArrayLiteral("Content-Disposition"));
        m_fileName = safeFileName(m_reply->url().fileName(QUrl::FullyDecoded));
        if (m_fileName.isEmpty())
            m_fileName = defaultFileName();
    }

    // Collects what is still in the reply's buffer; the flush and the length check below are
    // meaningful only after this.
    storeAvailable();
    // Forces buffered bytes out now, so that a full disk shows up before the file gets its final
    // name.
    if (m_writeFailed || !m_temporaryFile->flush()) {
        fail(QStringLiteral("cannot write the file"));
        return;
    }
    // A body shorter than announced broke off on the way.
    const QVariant announced = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() != m_temporaryFile->size()) {
        fail(QStringLiteral("the connection ended after %1 of %2 bytes")
                 .arg(m_temporaryFile->size())
                 .arg(announced.toLongLong()));
        return;
    }

    // May change m_fileName, so it precedes the final progress report, which then carries the name
    // the file is stored under.
    uniqueFilePath(m_folder, m_fileName);
    const QString path = QDir(m_folder).filePath(m_fileName);
    updateDownloadProgress(m_temporaryFile->size(), m_temporaryFile->size());
    if (!m_temporaryFile->rename(path)) {
        fail(QStringLiteral("cannot store the file as %1").arg(path));
        return;
    }
    // The temporary file object tracks the new name after the rename and would delete the finished
    // download when destroyed.
    m_temporaryFile->setAutoRemove(false);
    m_temporaryFile->close();
    // The temporary file was private to the user; the stored file is one of the
    // user's documents.
    QFile::setPermissions(path, PrivateFiles::userDocumentPermissions(m_readOnly));
    const QString absolute = QFileInfo(path).absoluteFilePath();
    emit downloadFinished(absolute);
    emit fmdownloadFinished(m_url, absolute);
}
