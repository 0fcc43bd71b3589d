#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QString>

class QTemporaryFile;

// The folder where downloads land before they are moved to their place:
// the application data folder + "/low/attachments/".
QString attachmentsFolderPath();
// Deletes the attachments folder with its contents.
void clearAttachmentsFolder();

// Takes over one GET reply and stores its body in the attachments folder under
// the name the phone gives in "Content-Disposition" (else one taken from the
// URL), made unique in that folder. The file appears under its name only when
// the whole body has arrived; a broken or refused download leaves nothing.
class FileDownloader : public QObject
{
    Q_OBJECT
public:
    FileDownloader(QNetworkReply *reply, bool readOnly, QObject *parent, int transferId);

    // Names the file after this path's file name instead of the header.
    void setDestination(const QString &path);
    int transferId() const { return m_transferId; }

    // Makes fileName unique inside folder: "name (1).ext", "name (2).ext", ...
    static void uniqueFilePath(const QString &folder, QString &fileName);
    // The file name a "Content-Disposition" value carries; empty when none.
    static QString fileNameFromContentDisposition(const QString &header);
    // The name reduced to one plain file name: no folders, no leading dots, no
    // control characters, at most 255 bytes. Empty when nothing usable is left.
    static QString safeFileName(const QString &name);
    // The name used when neither the header nor the URL gives one.
    static QString defaultFileName();

public slots:
    void setReplyError(QNetworkReply::NetworkError error);

signals:
    void downloadFinished(const QString &filePath);
    void progressPercentChanged(quint64 percentComplete, const QString &fileName);
    void fmProgressChanged(qint64 bytesRead, const QString &fileName);
    void fmdownloadFinished(const QString &fileUrl, const QString &filePath);
    void cancelDownload();
    // The download broke off or was refused; nothing was stored.
    void downloadFailed(const QString &fileUrl, const QString &reason);

private slots:
    void onReplyReadReady();
    void onFinished();
    void updateDownloadProgress(qint64 bytesRead, qint64 totalBytes);

private:
    QString headerFileName() const;
    // Moves what the reply holds into the temporary file.
    void storeAvailable();
    void fail(const QString &reason);

    QNetworkReply *m_reply;
    QTemporaryFile *m_temporaryFile;
    QString m_folder;
    QString m_fileName;
    QString m_destination;
    bool m_readOnly;
    QString m_url;
    QNetworkReply::NetworkError m_replyError = QNetworkReply::NoError;
    int m_transferId;
    bool m_writeFailed = false;
    QByteArray m_piece;
};
