#pragma once

#include <QList>
#include <QObject>
#include <QString>

class AnonymousLocalServer;
class InvokeBrokerClient;
class InvokeServer;
class LocalSocket;
class NamedInvokeServer;

// Makes the broker client of an accepted connection: an InvokeBrokerClientEx
// for a viewer, an InvokeBrokerClient for Tessel. Clients are children of the
// InvokeServer.
class BrokerClientFactory
{
public:
    explicit BrokerClientFactory(InvokeServer *server) : m_invokeServer(server) {}

    InvokeBrokerClient *createClient(LocalSocket *socket, bool forViewer) const;

private:
    InvokeServer *m_invokeServer;
};

// Courierd's clients: Tessel on the named socket, the viewers on their pipe
// pairs, all in one list under ids that are never reused.
class InvokeServer : public QObject
{
    Q_OBJECT
public:
    explicit InvokeServer(QObject *parent = nullptr);

    // Starts listening on the named socket.
    bool start();

    int nextClientId();
    InvokeBrokerClient *findClientById(int id) const;
    QList<InvokeBrokerClient *> clients() const { return m_clients; }

    bool createPipePair(QString &handleText);
    void closeChildHandles(const QString &handleText);

    NamedInvokeServer *namedServer() const { return m_namedServer; }
    AnonymousLocalServer *anonymousServer() const { return m_anonymousServer; }

signals:
    void clientAdded(int newNumberOfClients);
    void clientRemoved(int cliendId, int newNumberOfClients);

public slots:
    void clientConnected(InvokeBrokerClient *client);
    void clientDisconnected(InvokeBrokerClient *client);

private:
    BrokerClientFactory m_factory;
    NamedInvokeServer *m_namedServer;
    AnonymousLocalServer *m_anonymousServer;
    QList<InvokeBrokerClient *> m_clients;
    int m_lastClientId = 0;
};
