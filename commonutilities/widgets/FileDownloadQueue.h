/*
 * Models file transfers as records and declares the operations that queue them, steer them and
 * follow their outcome. The three record containers hold plain pointers, so one record can be
 * reached both by position and by its id, and a record that is deleted has to leave every
 * container that still points to it. The private slots take the same parameters as the signals of
 * FileDownloader and FileUploader, with separate entry points for progress, completion,
 * cancellation and failure. The byte totals, the overall status and the busy flag belong to the
 * queue as a whole, not to one record.
 */
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The file transfers a page asks for, between the desktop and the phone: runs
// them one at a time in the order they were added, reports their progress as
// JSON text and asks for every finished download to be moved to its place.
class FileDownloadQueue : public QObject
{
    Q_OBJECT
public:
    enum FileTransferStatus
    {
        Pending = 0,
        InProgress = 1,
        Paused = 2,
        Cancelled = 3,
        Completed = 4
    };
    // The numbers match FileTransferStatus from 0 to 2, but nothing here corresponds to Cancelled
    // or Completed. Both kinds travel as plain int, so the compiler does not catch a value passed
    // to the wrong string function.
    enum OverallFileTransferStatus
    {
        OverallPending = 0,
        OverallInProgress = 1,
        OverallPaused = 2
    };

    struct FileTransfer
    {
        QString type;
        QString fileName;
        QString destinationPath;
        QString uploadFolderUrl;
        QString sourcePath;
        int status = Pending;
        int transferId = 0;
        qint64 size = 0;
        qint64 bytesProcessed = 0;
        QString downloadUrl;
        bool replaceExisting = false;
        QString clientData;
        // Why the transfer failed; empty unless it broke off or was refused.
        QString error;
    };

    FileDownloadQueue(QNetworkAccessManager *networkAccessManager, const QString &baseUrl,
                      QObject *parent = nullptr);
    ~FileDownloadQueue() override;

    void addTransfer(const QString &json, const QString &destination, bool replaceExisting,
                     const QList<QUrl> &urls);
    void addUpload(const QString &destinationFolder, const QList<QUrl> &urls,
                   const QJsonArray &entries);
    void startDownloadNextQueue();
    bool isBusy() const { return m_busy; }
    QString transferStatus() const;
    void fileTransferControl(const QString &command, int transferId, const QString &value);

    static QString encodeQueryString(const QString &path);
    static QString fileTransferStatusString(int status);
    static QString overallFileTransferStatusString(int status);
    // Where downloads go when the page names no destination.
    static QString defaultDownloadFolder();

signals:
    void fileTransferProgressChanged(const QString &jsonFileTransInfo);
    void sendMoveFileRequest(const QString &cacheFile, const QString &destination);

private slots:
    // Has the parameters of FileDownloader::fmProgressChanged, which sends the reply's URL as its
    // second argument and not a file name.
    void onAttachmentProgressChanged(qint64 bytesRead, const QString &fileUrl);
    void onDownloadFinished(const QString &fileUrl, const QString &filePath);
    void onCancelDownload();
    void onFileUploadProgress(qint64 bytesRead, qint64 totalbytes);
    void onUploadFinished();
    void onUploadCanceled();
    void onDownloadFailed(const QString &fileUrl, const QString &reason);
    void onTransferFailed(const QString &reason);

private:
    FileTransfer *recordOfSender() const;
    void setStatus(FileTransfer *record, int status);
    void fail(FileTransfer *record, const QString &reason);
    void updateTransferred(FileTransfer *record, qint64 bytes);
    QString progressJson(const QList<FileTransfer *> &records) const;
    void emitProgress(FileTransfer *record);
    void emitProgress(const QList<FileTransfer *> &records);
    void addRecord(FileTransfer *record);
    void startUpload(FileTransfer *record);
    void startDownload(FileTransfer *record);

    QNetworkAccessManager *m_networkAccessManager;
    QString m_baseUrl;
    QList<FileTransfer *> m_pending;
    QList<FileTransfer *> m_transfers;
    QHash<int, FileTransfer *> m_transfersById;
    qint64 m_totalBytesTransferred = 0;
    qint64 m_totalSize = 0;
    // A new queue starts as paused, not as OverallPending.
    int m_overallStatus = OverallPaused;
    bool m_busy = false;
    // Turns null by itself when the reply is destroyed. That matters because FileDownloader and
    // FileUploader make themselves the reply's parent, so the reply goes away together with them.
    QPointer<QNetworkReply> m_currentReply;
};
