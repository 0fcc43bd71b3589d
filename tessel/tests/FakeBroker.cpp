/*
 * Runs a local socket server on its own thread under the name InvokeClient uses by default,
 * records each document that comes in and answers a hello after a set delay. Calls from the test
 * reach that thread through queued invocations, and results go back as copies taken under the
 * mutex.
 */
#include "FakeBroker.h"

#include "InvokeClient.h"
#include "LocalClient.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

FakeBroker::FakeBroker(int ackDelayMs) : m_ackDelayMs(ackDelayMs)
{
    moveToThread(&m_thread);
    m_thread.start();
    // Blocks until listen() has run, so a client made right after the constructor finds the server
    // set up.
    QMetaObject::invokeMethod(this, "listen", Qt::BlockingQueuedConnection);
}

FakeBroker::~FakeBroker()
{
    // The socket objects have to be deleted on the thread they live on, while its event loop still
    // runs; only then is the loop ended. Destroying the broker from that same thread would
    // deadlock here.
    QMetaObject::invokeMethod(this, "shutDown", Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QList<QJsonObject> FakeBroker::received()
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

int FakeBroker::connections()
{
    QMutexLocker lock(&m_mutex);
    return m_connections;
}

void FakeBroker::send(int command, QJsonObject args)
{
    // Replaces a "command" already present in args.
    args.insert(QStringLiteral("command"), command);
    QMetaObject::invokeMethod(this, "sendNow", Qt::QueuedConnection, Q_ARG(QJsonObject, args));
}

void FakeBroker::listen()
{
    m_server = new QLocalServer(this);
    // A socket file left behind by a crashed run would make listen() fail on Unix.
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
        // Messages sent before a client was there go out now, in the order they were given.
        for (const QJsonObject &message : qAsConst(m_pending))
            m_client->sendDocument(QJsonDocument(message));
        m_pending.clear();
    });
}

void FakeBroker::shutDown()
{
    delete m_client;
    delete m_server;
}

void FakeBroker::sendNow(const QJsonObject &message)
{
    if (m_client)
        m_client->sendDocument(QJsonDocument(message));
    else
        m_pending << message;
}

void FakeBroker::onDocument(const QJsonDocument &doc)
{
    {
        QMutexLocker lock(&m_mutex);
        m_received << doc.object();
    }
    // A negative delay means that a hello is never answered; 0 answers on the next pass of the
    // event loop.
    if (doc.object().value(QStringLiteral("command")).toInt() == InvokeClient::INVOKE_CMD_HELLO &&
        m_ackDelayMs >= 0)
        QTimer::singleShot(m_ackDelayMs, this, [this] { sendNow(QJsonObject{{"command", 22}}); });
}
