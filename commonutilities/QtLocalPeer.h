#pragma once

#include "QtLockedFile.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One program's single-instance channel: a local server in the user's runtime
// folder named after the application id, guarded by a lock file beside it.
// The process that first takes the lock receives; the others send.
//
// The receiver never waits on a sender: each connection is read as its bytes
// arrive, must deliver its whole message within kReceiveDeadlineMs, and at
// most kMaxWaitingSenders connections wait at once (a new one pushes out the
// one that has waited longest).
class QtLocalPeer : public QObject
{
    Q_OBJECT
public:
    // Messages longer than this are refused by the receiver.
    static constexpr quint32 kMaxMessageBytes = 1024 * 1024;
    static constexpr int kReceiveDeadlineMs = 5000;
    static constexpr int kMaxWaitingSenders = 32;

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
    // A sender's message as far as it has arrived.
    struct Incoming
    {
        quint32 size = 0;
        bool sizeKnown = false;
        QByteArray bytes;
    };

    void readFrom(QLocalSocket *socket);
    void expire(QLocalSocket *socket);
    // Forgets the sender and closes its connection.
    void drop(QLocalSocket *socket, const QString &reason = QString());

    QString m_id;
    QString m_socketName;
    QLocalServer *m_server = nullptr;
    QtLP_Private::QtLockedFile m_lockFile;
    QHash<QLocalSocket *, Incoming> m_incoming;
    QList<QLocalSocket *> m_waiting; // oldest first
};
