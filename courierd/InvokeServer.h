#pragma once

#include "BufferBudget.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class AnonymousLocalServer;
class BrowserProcessMonitor;
class InvokeBrokerClient;
class InvokeServer;
class LocalSocket;
class NamedInvokeServer;
class TcpServer;
namespace Courierd {
class PlatformIntegration;
}

// Makes the broker client of an accepted connection: an InvokeBrokerClientEx
// for a viewer, an InvokeBrokerClient for Tessel. Clients are children of the
// InvokeServer and share one BrowserProcessMonitor, owned here.
class BrokerClientFactory
{
public:
    BrokerClientFactory(InvokeServer *server, TcpServer *tcpServer,
                        Courierd::PlatformIntegration *platform);

    InvokeBrokerClient *createClient(LocalSocket *socket, bool forViewer) const;
    BrowserProcessMonitor *browserMonitor() const { return m_browserMonitor; }

private:
    InvokeServer *m_invokeServer;
    TcpServer *m_tcpServer;
    Courierd::PlatformIntegration *m_platform;
    BrowserProcessMonitor *m_browserMonitor;
};

// Courierd's clients: Tessel on the named socket, the viewers on their pipe
// pairs, all in one list under ids that are never reused. Also keeps the
// desktop certificate that clients ask for.
class InvokeServer : public QObject
{
    Q_OBJECT
public:
    // What the broker holds for its peers. The largest documents peers send
    // in earnest are a few KiB (a credential payload with the phone's
    // certificate and the viewer's state, the desktop certificate and key, an
    // app message with a window's state), so a document may be 1 MiB; a peer
    // may leave four of those unread, and all peers together may make the
    // broker hold 32 MiB. A peer that passes a bound is dropped.
    static constexpr int MaxDocumentBytes = 1024 * 1024;
    static constexpr qint64 MaxWriteBacklogBytes = 4 * MaxDocumentBytes;
    static constexpr qint64 BufferBudgetBytes = 32 * MaxDocumentBytes;

    InvokeServer(TcpServer *tcpServer, Courierd::PlatformIntegration *platform,
                 QObject *parent = nullptr);
    ~InvokeServer() override;

    // Starts listening on the named socket.
    bool start();

    int nextClientId();
    InvokeBrokerClient *findClientById(int id) const;
    QList<InvokeBrokerClient *> clients() const { return m_clients; }

    // A pipe pair for the viewer that will confirm reservedClientId and was
    // launched by launcherClientId.
    bool createPipePair(QString &handleText, int reservedClientId = 0, int launcherClientId = 0);
    void closeChildHandles(const QString &handleText);

    // Tells the launcher that the viewer reserved under reservedClientId did
    // not come up: command 3 with "launch-failed".
    void reportViewerStartFailure(int reservedClientId, int launcherClientId);

    // The desktop certificate and its unencrypted private key, PEM.
    QByteArray certificatePem() const { return m_certificatePem; }
    QByteArray privateKeyPem() const { return m_privateKeyPem; }

    NamedInvokeServer *namedServer() const { return m_namedServer; }
    AnonymousLocalServer *anonymousServer() const { return m_anonymousServer; }
    BrowserProcessMonitor *browserMonitor() const { return m_factory.browserMonitor(); }
    // Shared by every client's buffers.
    BufferBudget *bufferBudget() { return &m_bufferBudget; }

signals:
    void clientAdded(int newNumberOfClients);
    void clientRemoved(int cliendId, int newNumberOfClients);

public slots:
    void clientConnected(InvokeBrokerClient *client);
    void clientDisconnected(InvokeBrokerClient *client);

private:
    void initCertInfo();
    // Hands the memory of clients that went back to the system.
    void trimMemory();

    BufferBudget m_bufferBudget{BufferBudgetBytes};
    QTimer m_trimTimer;
    BrokerClientFactory m_factory;
    NamedInvokeServer *m_namedServer;
    AnonymousLocalServer *m_anonymousServer;
    QList<InvokeBrokerClient *> m_clients;
    int m_lastClientId = 0;
    QByteArray m_certificatePem;
    QByteArray m_privateKeyPem;
};
