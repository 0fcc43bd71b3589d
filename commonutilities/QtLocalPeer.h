#pragma once

#include "QtLockedFile.h"

#include <QObject>
#include <QString>

class QLocalServer;

// One program's single-instance channel: a local server in the user's runtime
// folder named after the application id, guarded by a lock file beside it.
// The process that first takes the lock receives; the others send.
class QtLocalPeer : public QObject
{
    Q_OBJECT
public:
    // Messages longer than this are refused by the receiver.
    static constexpr quint32 kMaxMessageBytes = 1024 * 1024;

    explicit QtLocalPeer(QObject *parent = nullptr, const QString &appId = QString());

    bool isClient();
    bool sendMessage(const QString &message, int timeout);
    QString applicationId() const { return m_id; }
    // The full path of the local socket.
    QString socketName() const { return m_socketName; }

    // "qtsingleapp-" + letters of the id (at most 6) + "-" + CRC of the id in hex.
    static QString socketBaseName(const QString &appId);

signals:
    void messageReceived(const QString &message);

protected slots:
    void receiveConnection();

private:
    QString m_id;
    QString m_socketName;
    QLocalServer *m_server = nullptr;
    QtLP_Private::QtLockedFile m_lockFile;
};
