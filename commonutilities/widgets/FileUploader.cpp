/*
 * Turns the end of an upload reply into one of three signals: finished, cancelled or failed.
 * onReplyError only records the error, and onFinished, which Qt triggers afterwards, combines it
 * with the HTTP status to choose the signal. Progress is passed on unchanged from the reply.
 */
#include "FileUploader.h"

#include <QDebug>
#include <QFile>

namespace {

int statusOf(const QNetworkReply *reply)
{
    // Yields 0 when the reply has no HTTP status, which isSuccess accepts.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Only a success answer means the phone took the file; a redirection does not.
bool isSuccess(const QNetworkReply *reply)
{
    const int status = statusOf(reply);
    return status == 0 || (status >= 200 && status <= 299);
}

} // namespace

FileUploader::FileUploader(QNetworkReply *reply, QFile *file, QObject *parent, int transferId)
    : QObject(parent), m_reply(reply), m_transferId(transferId), m_file(file)
{
    m_reply->setParent(this);
    connect(m_reply, &QNetworkReply::finished, this, &FileUploader::onFinished);
    connect(m_reply, &QNetworkReply::uploadProgress, this, &FileUploader::uploadProgress);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &FileUploader::onReplyError);
}

void FileUploader::onReplyError(QNetworkReply::NetworkError errorCode)
{
    m_replyError = errorCode;
}

void FileUploader::onFinished()
{
    qDebug("FileUploader::onFinished");
    // Closed before any signal goes out, so receivers find the file already released.
    if (m_file)
        m_file->close();
    // Tested first, since a cancellation also differs from NoError and would otherwise count as a
    // failure.
    if (m_replyError == QNetworkReply::OperationCanceledError) {
        qDebug("Cancel Upload");
        emit canceled();
    } else if (m_replyError != QNetworkReply::NoError || !isSuccess(m_reply)) {
        const QString reason = m_replyError != QNetworkReply::NoError
                                   ? m_reply->errorString()
                                   : QStringLiteral("the phone answered %1").arg(statusOf(m_reply));
        qWarning("[%s] upload of %s failed: %s", __FUNCTION__,
                 qUtf8Printable(m_reply->url().toString(QUrl::RemoveQuery)),
                 qUtf8Printable(reason));
        emit uploadFailed(reason);
    } else {
        emit uploadFinished();
    }
}
