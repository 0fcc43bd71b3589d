#pragma once

// Plays Courierd for Tessel's tests on the real local socket.

#include "InvokeClient.h"
#include "LocalClient.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QTimer>

// Plays Courierd on its own thread, so that it answers while Tessel's thread
// sleeps in the handshake.
class FakeBroker : public QObject
{
    Q_OBJECT
public:
    explicit FakeBroker(int ackDelayMs) : m_ackDelayMs(ackDelayMs)
    {
        moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(this, "listen", Qt::BlockingQueuedConnection);
    }
    ~FakeBroker() override
    {
        QMetaObject::invokeMethod(this, "shutDown", Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    QList<QJsonObject> received()
    {
        QMutexLocker lock(&m_mutex);
        return m_received;
    }
    int connections()
    {
        QMutexLocker lock(&m_mutex);
        return m_connections;
    }
    void send(int command, QJsonObject args)
    {
        args.insert(QStringLiteral("command"), command);
        QMetaObject::invokeMethod(this, "sendNow", Qt::QueuedConnection, Q_ARG(QJsonObject, args));
    }

private slots:
    void listen()
    {
        m_server = new QLocalServer(this);
        QLocalServer::removeServer(InvokeClient::defaultServerName());
        m_server->listen(InvokeClient::defaultServerName());
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            QLocalSocket *socket = m_server->nextPendingConnection();
            m_client = new LocalClient(new LocalClientHelper(new LocalSocketWrapper(socket)), this);
            connect(m_client, &LocalClient::documentReceived, this, &FakeBroker::onDocument);
            m_client->initialize(QString());
            {
                QMutexLocker lock(&m_mutex);
                ++m_connections;
            }
            for (const QJsonObject &message : qAsConst(m_pending))
                m_client->sendDocument(QJsonDocument(message));
            m_pending.clear();
        });
    }
    void shutDown()
    {
        delete m_client;
        delete m_server;
    }
    void sendNow(const QJsonObject &message)
    {
        // A message sent before the link was accepted leaves once it is.
        if (m_client)
            m_client->sendDocument(QJsonDocument(message));
        else
            m_pending << message;
    }
    void onDocument(const QJsonDocument &doc)
    {
        {
            QMutexLocker lock(&m_mutex);
            m_received << doc.object();
        }
        if (doc.object().value(QStringLiteral("command")).toInt() ==
                InvokeClient::INVOKE_CMD_HELLO &&
            m_ackDelayMs >= 0)
            QTimer::singleShot(m_ackDelayMs, this, [this] {
                sendNow(QJsonObject{{"command", 22}});
            });
    }

private:
    QThread m_thread;
    int m_ackDelayMs;
    QLocalServer *m_server = nullptr;
    QPointer<LocalClient> m_client;
    QList<QJsonObject> m_pending;
    QMutex m_mutex;
    QList<QJsonObject> m_received;
    int m_connections = 0;
};
