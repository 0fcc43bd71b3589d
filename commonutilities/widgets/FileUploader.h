#pragma once

#include <QNetworkReply>
#include <QObject>

class QFile;

// Watches the reply of one upload (the file goes up as its body) and reports
// its progress and how it ended.
class FileUploader : public QObject
{
    Q_OBJECT
public:
    FileUploader(QNetworkReply *reply, QFile *file, QObject *parent, int transferId);

    int transferId() const { return m_transferId; }
    QNetworkReply::NetworkError replyError() const { return m_replyError; }

signals:
    void uploadFinished();
    void uploadProgress(qint64 bytesWritten, qint64 totalBytes);
    void canceled();
    // The upload did not arrive: the connection broke or the phone refused it.
    void uploadFailed(const QString &reason);

private slots:
    void onFinished();
    void onReplyError(QNetworkReply::NetworkError errorCode);

private:
    QNetworkReply *m_reply;
    QNetworkReply::NetworkError m_replyError = QNetworkReply::NoError;
    int m_transferId;
    QFile *m_file;
};
