/*
 * Follows an attachment from the refused reply to a launched or moved file. The reply serves only
 * for its address: a second request through the shared manager feeds a FileDownloader, whose
 * finished signal leads to shellLaunch() or, for a save, to sendMoveRequest(). m_save,
 * m_destination and m_downloadedFile each hold a single value, so a later attachment overwrites
 * them.
 */
#include "AttachmentHandler.h"

#include "invoke/InvokeBrokerClient.h"
#include "widgets/FileDownloader.h"
#include "widgets/TesselWindow.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QUrlQuery>

AttachmentHandler::AttachmentHandler(TesselWindow *window, Leafpane::InvokeBrokerClient *broker,
                                     NetworkAccessManager *manager)
    : QObject(window), m_window(window), m_broker(broker), m_manager(manager)
{
    connect(m_window, &TesselWindow::unsupportedContent, this,
            &AttachmentHandler::onUnsupportedContent);
}

AttachmentHandler::~AttachmentHandler()
{
    clearAttachmentsFolder();
}

void AttachmentHandler::onUnsupportedContent(QNetworkReply *reply)
{
    const QUrl url = reply->url();
    const QUrlQuery query(url);
    const QNetworkRequest request(url);
    // The address is already copied. The deletion waits for the event loop because the reply may
    // still be in use by the code that emitted the signal.
    reply->deleteLater();

    QNetworkReply *download = m_manager->get(request);
    m_save = query.queryItemValue(QStringLiteral("actionType")) == QLatin1String("save");
    auto *downloader = new FileDownloader(download, !m_save, this, 0);
    connect(downloader, &FileDownloader::downloadFinished, this,
            &AttachmentHandler::onDownloadFinished);
    connect(downloader, &FileDownloader::progressPercentChanged, this,
            &AttachmentHandler::onAttachmentProgressChanged);
}

void AttachmentHandler::onAttachmentProgressChanged(qulonglong percentage, const QString &fileName)
{
    emit attachmentProgressChanged(percentage, fileName);
}

void AttachmentHandler::onDownloadFinished(const QString &filePath)
{
    qDebug("DOWNLOAD FINISHED");
    // The sender is still emitting here, hence deleteLater(). This comes before the check for an
    // empty path, so a download that gave no file is released too.
    if (auto *downloader = qobject_cast<FileDownloader *>(sender()))
        downloader->deleteLater();
    if (filePath.isEmpty())
        return;
    m_downloadedFile = filePath;
    if (!m_save) {
        // Asked before it opens unless its kind was allowed before.
        m_broker->shellLaunch(QUrl::fromLocalFile(filePath));
        return;
    }
    m_destination = m_window->attachmentFilePath(QFileInfo(filePath).fileName());
    if (m_destination.isEmpty())
        return;
    // A path the user chose is taken as it is. Otherwise the file name goes through
    // uniqueFilePath() and the path is put together again from the same folder and the resulting
    // name.
    if (!m_window->saveFileChosen()) {
        const QFileInfo destination(m_destination);
        QString name = destination.fileName();
        FileDownloader::uniqueFilePath(destination.path(), name);
        m_destination = QDir(destination.path()).filePath(name);
    }
    sendMoveRequest();
}

void AttachmentHandler::sendMoveRequest()
{
    qDebug().noquote() << "moving file " + m_downloadedFile + " to " + m_destination;
    m_broker->moveFile(m_downloadedFile, m_destination);
}

void AttachmentHandler::onReceivedMoveFilesRequest(const QString &cachePath,
                                                   const QString &destination)
{
    m_broker->moveFile(cachePath, destination);
}
