/*
 * Fetches an attachment over the network, then either opens it or has the broker move it to its
 * destination. What is to happen is decided at the start and kept in a table keyed by the
 * downloader, where onDownloadFinished looks it up through sender(). That slot therefore has to be
 * reached by a downloader's signal.
 */
#include "AttachmentHandler.h"

#include "invoke/InvokeBrokerClient.h"
#include "widgets/FileDownloader.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QUrlQuery>

AttachmentHandler::AttachmentHandler(Leafpane::InvokeBrokerClient *broker,
                                     NetworkAccessManager *networkManager, QObject *parent)
    : QObject(parent), m_broker(broker), m_networkManager(networkManager)
{
}

void AttachmentHandler::downloadAttachment(const QString &url, const QString &destination,
                                           bool destinationChosen)
{
    qDebug("AttachmentHandler::downloadAttachment %s to \"%s\"", qUtf8Printable(url),
           qUtf8Printable(destination));
    const QUrl address(url, QUrl::TolerantMode);
    QNetworkReply *reply = m_networkManager->get(QNetworkRequest(address));

    Download download;
    // A URL without an actionType also opens. Its destination stays empty, so the one passed in
    // has no effect.
    download.opens =
        QUrlQuery(address).queryItemValue(QStringLiteral("actionType")) != QLatin1String("save");
    if (!download.opens) {
        download.destination = destination;
        download.destinationChosen = destinationChosen;
    }
    auto *downloader = new FileDownloader(reply, download.opens, this, 0);
    connect(downloader, &FileDownloader::downloadFinished, this,
            &AttachmentHandler::onDownloadFinished);
    connect(downloader, &FileDownloader::progressPercentChanged, this,
            [this](quint64 percent, const QString &fileName) {
                emit attachmentProgressChanged(int(percent), fileName);
            });
    // A folder names no file: the download keeps the phone's name for it.
    if (!download.destination.isEmpty() && !QFileInfo(download.destination).isDir())
        downloader->setDestination(download.destination);
    // A failed download opens and moves nothing.
    connect(downloader, &FileDownloader::downloadFailed, downloader, &QObject::deleteLater);
    m_downloads.insert(downloader, download);
    // Removes the entry of a failed download, which never reaches onDownloadFinished. After a
    // finished one the entry is already taken, and this does nothing.
    connect(downloader, &QObject::destroyed, this,
            [this](QObject *gone) { m_downloads.remove(gone); });
}

void AttachmentHandler::onDownloadFinished(const QString &filePath)
{
    qDebug("DOWNLOAD FINISHED %s", qUtf8Printable(filePath));
    QObject *downloader = sender();
    // Called without a known sender, this gives a default entry, which neither opens nor has a
    // destination, so nothing happens to the file.
    const Download download = m_downloads.take(downloader);
    if (downloader)
        downloader->deleteLater();
    if (filePath.isEmpty())
        return;
    if (download.opens) {
        m_broker->shellLaunch(QUrl::fromLocalFile(filePath));
        return;
    }
    if (download.destination.isEmpty())
        return;
    QString destination = download.destination;
    if (QFileInfo(destination).isDir()) {
        QString name = QFileInfo(filePath).fileName();
        // Changes name in place if the folder already has such a file.
        FileDownloader::uniqueFilePath(destination, name);
        destination = QDir(destination).filePath(name);
    } else if (!download.destinationChosen) {
        // A path the user didn't pick must not replace a file, so its last part is made unique
        // within its folder.
        const QFileInfo place(destination);
        QString name = place.fileName();
        FileDownloader::uniqueFilePath(place.path(), name);
        destination = QDir(place.path()).filePath(name);
    }
    m_broker->moveFile(filePath, destination);
}
