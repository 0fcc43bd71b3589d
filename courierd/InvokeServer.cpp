#include "InvokeServer.h"

#include "AnonymousLocalServer.h"
#include "InvokeBrokerClient.h"
#include "LocalServer.h"

#include <QDebug>

InvokeBrokerClient *BrokerClientFactory::createClient(LocalSocket *socket, bool forViewer) const
{
    if (forViewer)
        return new InvokeBrokerClientEx(socket, m_invokeServer, m_invokeServer);
    return new InvokeBrokerClient(socket, m_invokeServer, m_invokeServer);
}

InvokeServer::InvokeServer(QObject *parent)
    : QObject(parent), m_factory(this), m_namedServer(new NamedInvokeServer(&m_factory, this)),
      m_anonymousServer(new AnonymousLocalServer(&m_factory, this))
{
    connect(m_namedServer, &NamedInvokeServer::signal_clientConnected, this,
            &InvokeServer::clientConnected);
    connect(m_namedServer, &NamedInvokeServer::signal_clientDisconnected, this,
            &InvokeServer::clientDisconnected);
    connect(m_anonymousServer, &AnonymousLocalServer::signal_clientConnected, this,
            &InvokeServer::clientConnected);
    connect(m_anonymousServer, &AnonymousLocalServer::signal_clientDisconnected, this,
            &InvokeServer::clientDisconnected);
}

bool InvokeServer::start()
{
    if (!m_namedServer->init())
        return false;
    qDebug("[%s] listening on %s", "InvokeServer::start",
           qUtf8Printable(m_namedServer->pipeName()));
    return true;
}

int InvokeServer::nextClientId()
{
    return ++m_lastClientId;
}

InvokeBrokerClient *InvokeServer::findClientById(int id) const
{
    for (InvokeBrokerClient *client : m_clients) {
        if (client->clientId() == id)
            return client;
    }
    qWarning() << "Failed to find invoke broker client with id: " << id;
    return nullptr;
}

bool InvokeServer::createPipePair(QString &handleText)
{
    return m_anonymousServer->createPipePair(handleText);
}

void InvokeServer::closeChildHandles(const QString &handleText)
{
    m_anonymousServer->closeChildHandles(handleText);
}

void InvokeServer::clientConnected(InvokeBrokerClient *client)
{
    m_clients.append(client);
    qDebug("[%s] client added, id = %d", "InvokeServer::clientConnected", client->clientId());
    emit clientAdded(m_clients.size());
}

void InvokeServer::clientDisconnected(InvokeBrokerClient *client)
{
    m_clients.removeAll(client);
    qDebug("[%s] client removed, id = %d", "InvokeServer::clientDisconnected", client->clientId());
    emit clientRemoved(client->clientId(), m_clients.size());
}
