#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class FileDownloader;
class NetworkAccessManager;

namespace Leafpane {
class InvokeBrokerClient;
}

// Downloads an attachment a page asks for into the attachments folder, then
// opens it through the desktop shell (the broker client asks the user first)
// or has Courierd move it where the user chose. The URL's query item
// "actionType=save" asks for the save; anything else opens the file.
class AttachmentHandler : public QObject
{
    Q_OBJECT
public:
    AttachmentHandler(Leafpane::InvokeBrokerClient *broker, NetworkAccessManager *networkManager,
                      QObject *parent = nullptr);

    // destination: where a saved file goes; a file the user chose is taken as
    // it is (Courierd replaces a file there), any other path, or a folder, gets
    // a name no file there has yet. Ignored for a file that opens.
    void downloadAttachment(const QString &url, const QString &destination, bool destinationChosen);

signals:
    void attachmentProgressChanged(int percentage, const QString &fileName);

public slots:
    void onDownloadFinished(const QString &filePath);

private:
    struct Download
    {
        bool opens = false;
        QString destination;
        bool destinationChosen = false;
    };

    Leafpane::InvokeBrokerClient *m_broker;
    NetworkAccessManager *m_networkManager;
    QHash<const QObject *, Download> m_downloads;
};
