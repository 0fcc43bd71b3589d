#include "InvokeBrokerClient.h"

#include "InvokeServer.h"
#include "LocalClientHelper.h"

#include <QDebug>

InvokeBrokerClient::InvokeBrokerClient(LocalSocket *socket, InvokeServer *invokeServer,
                                       QObject *parent)
    : InvokeClient(new LocalClientHelper(socket), parent), m_invokeServer(invokeServer)
{
    setClientId(m_invokeServer->nextClientId());
    connect(this, &InvokeClient::commandReceived, this, &InvokeBrokerClient::handleCommand);
    connect(m_invokeServer, &InvokeServer::clientRemoved, this, &InvokeBrokerClient::clientRemoved);
}

void InvokeBrokerClient::handleCommand(InvokeClient::InvokeMessageId id, const QJsonObject &command)
{
    switch (id) {
    case INVOKE_CMD_HELLO:
        handleHello(command);
        break;
    default:
        handleCommandEx(id, command);
        break;
    }
}

void InvokeBrokerClient::handleCommandEx(InvokeClient::InvokeMessageId id, const QJsonObject &)
{
    qWarning() << "InvokeBrokerClient Received Unsupported command: " << int(id);
}

void InvokeBrokerClientEx::handleCommandEx(InvokeClient::InvokeMessageId id, const QJsonObject &)
{
    qWarning() << "InvokeBrokerClientEx Received Unknown command: " << int(id);
}

void InvokeBrokerClient::handleHello(const QJsonObject &command)
{
    qDebug("received hello, sending ack");
    sendCommand(INVOKE_CMD_HELLO_ACK, command);
}

void InvokeBrokerClient::clientRemoved(int clientId, int)
{
    // The client that left hears nothing of its own leaving.
    if (!m_invokeServer->clients().contains(this))
        return;
    sendCommand(INVOKE_CMD_CLIENT_REMOVED,
                QJsonObject{{QStringLiteral("proxy-client-id"), clientId}});
}
