#pragma once

#include "InvokeClient.h"

class InvokeServer;
class LocalSocket;

// Courierd's end of one connection: carries out the invoke commands its peer
// sends and tells the peer when another client leaves.
class InvokeBrokerClient : public InvokeClient
{
    Q_OBJECT
public:
    // Takes over the connected socket; the client gets a fresh id.
    InvokeBrokerClient(LocalSocket *socket, InvokeServer *invokeServer, QObject *parent = nullptr);

    // Commands this class does not carry out itself.
    virtual void handleCommandEx(InvokeClient::InvokeMessageId id, const QJsonObject &command);

public slots:
    void handleCommand(InvokeClient::InvokeMessageId id, const QJsonObject &command);
    void clientRemoved(int clientId, int remainder);

protected:
    void handleHello(const QJsonObject &command);

    InvokeServer *m_invokeServer;
};

// The broker client of a viewer connection.
class InvokeBrokerClientEx : public InvokeBrokerClient
{
    Q_OBJECT
public:
    using InvokeBrokerClient::InvokeBrokerClient;

    void handleCommandEx(InvokeClient::InvokeMessageId id, const QJsonObject &command) override;
};
