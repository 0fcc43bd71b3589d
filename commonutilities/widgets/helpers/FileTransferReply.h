#pragma once

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <memory>

class FileTransferEngine;
class FileTransferJob;
struct FileTransferResponse;
class QNetworkCookieJar;

// The reply of a file download (GET) or upload (PUT of an open file) that a
// FileTransferEngine runs, with the signals, attributes and errors of the
// network access manager's own replies. The body of an upload is read from
// the file by the transfer thread; a download's body waits here, at most the
// read buffer size, until it is read.
class FileTransferReply : public QNetworkReply
{
    Q_OBJECT
public:
    // Whether this request can go this way: a GET, or a PUT whose body is an
    // open, seekable file, over HTTP or HTTPS to an address (not a name),
    // following no redirection and with no transfer time-out.
    static bool canCarry(QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
                         QIODevice *outgoingData);

    FileTransferReply(const std::shared_ptr<FileTransferEngine> &engine,
                      QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
                      QIODevice *outgoingData, QNetworkCookieJar *cookieJar, QObject *parent);
    ~FileTransferReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    void setReadBufferSize(qint64 size) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void sync();
    void takeResponse(const FileTransferResponse &response);
    void finish(NetworkError error, const QString &text);
    void emitDownloadProgress(qint64 received, bool always);

    std::weak_ptr<FileTransferEngine> m_engine;
    std::shared_ptr<FileTransferJob> m_job;
    QPointer<QNetworkCookieJar> m_cookieJar;
    qint64 m_uploadSize = 0;
    qint64 m_sent = 0;
    qint64 m_received = 0;
    qint64 m_announcedSize = -1;
    QElapsedTimer m_downloadProgressTimer;
};
