/*
 * A test creates it with a delay and then queues messages or reads what has arrived, while the
 * slots do the socket work on the object's own thread.
 */
#pragma once

// Plays Courierd for Tessel's tests on the real local socket.

#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThread>

class LocalClient;
class QJsonDocument;
class QLocalServer;

class FakeBroker : public QObject
{
    Q_OBJECT
public:
    explicit FakeBroker(int ackDelayMs);
    ~FakeBroker() override;

    QList<QJsonObject> received();
    int connections();
    void send(int command, QJsonObject args);

private slots:
    void listen();
    void shutDown();
    void sendNow(const QJsonObject &message);
    void onDocument(const QJsonDocument &doc);

private:
    QThread m_thread;
    int m_ackDelayMs;
    QLocalServer *m_server = nullptr;
    // Turns null by itself when the client is deleted.
    QPointer<LocalClient> m_client;
    QList<QJsonObject> m_pending;
    // Guards m_received and m_connections, which the test's thread reads; the server, client and
    // pending list are used only on m_thread.
    QMutex m_mutex;
    QList<QJsonObject> m_received;
    int m_connections = 0;
};
