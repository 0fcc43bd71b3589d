#pragma once

#include <QObject>
#include <QString>

class NetworkAccessManager;
class QNetworkReply;
class TesselWindow;

namespace Leafpane {
class InvokeBrokerClient;
}

// Turns what a view of the main window cannot show (an attachment) into a
// download of the same address, then opens the file (asking first, through
// the broker client) or has Courierd move it to the place the user chose. The
// address's "actionType=save" asks for the save; the latest request decides
// for every download that ends after it. Files of the window's transfer queue
// are moved the same way.
class AttachmentHandler : public QObject
{
    Q_OBJECT
public:
    AttachmentHandler(TesselWindow *window, Leafpane::InvokeBrokerClient *broker,
                      NetworkAccessManager *manager);
    // Removes the attachments folder, and the opened attachments with it.
    ~AttachmentHandler() override;

    void sendMoveRequest();

signals:
    void attachmentProgressChanged(qulonglong percentage, const QString &fileName);

public slots:
    void onReceivedMoveFilesRequest(const QString &cachePath, const QString &destination);

private slots:
    void onUnsupportedContent(QNetworkReply *reply);
    void onDownloadFinished(const QString &filePath);
    void onAttachmentProgressChanged(qulonglong percentage, const QString &fileName);

private:
    TesselWindow *m_window;
    Leafpane::InvokeBrokerClient *m_broker;
    NetworkAccessManager *m_manager;
    bool m_save = true;
    QString m_destination;
    QString m_downloadedFile;
};
