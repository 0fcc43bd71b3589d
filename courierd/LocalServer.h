#pragma once

#include "QtLockedFile.h"

#include <QObject>
#include <QString>

class BrokerClientFactory;
class InvokeBrokerClient;
class LocalClient;
class LocalSocket;
class QLocalServer;

// A named local socket that turns every accepted connection into a client.
//
// The name is a path in the user's runtime folder. Only one process may serve
// it: the server takes a lock beside the socket and refuses a name on which
// another server answers; a socket file left by a crashed server is replaced.
class LocalServer : public QObject
{
    Q_OBJECT
public:
    // What a connection's socket reads ahead of its client.
    static constexpr qint64 ReadBufferBytes = 64 * 1024;

    LocalServer(const QString &pipeName, QObject *parent = nullptr);

    QString pipeName() const { return m_pipeName; }

    virtual bool init();
    // A client for the accepted connection, or none to refuse it. The base
    // version makes a plain LocalClient.
    virtual LocalClient *createClient(LocalSocket *socket);

public slots:
    // Deletes the client that sent disconnected() later.
    virtual void clientDisconnected();

protected slots:
    void clientConnected();

private:
    QString m_pipeName;
    QLocalServer *m_server = nullptr;
    QtLP_Private::QtLockedFile m_lock;
};

// The broker's named socket: lets in only the Tessel program that lies in
// Courierd's own folder and runs as the same user.
class NamedInvokeServer : public LocalServer
{
    Q_OBJECT
public:
    // The file name Tessel runs under.
    static constexpr char TesselProgramName[] = "tessel";
    // Tessel keeps one link; more than this at once are refused.
    static constexpr int MaxLinks = 16;

    NamedInvokeServer(BrokerClientFactory *factory, QObject *parent = nullptr);

    bool init() override;
    LocalClient *createClient(LocalSocket *socket) override;

    // True when the peer of the connected local socket is Tessel: same user,
    // executable named TesselProgramName in the folder of our own executable.
    static bool isTesselPeer(int socketDescriptor);

public slots:
    void clientDisconnected() override;

signals:
    void signal_clientConnected(InvokeBrokerClient *client);
    void signal_clientDisconnected(InvokeBrokerClient *client);

private:
    BrokerClientFactory *m_factory;
    int m_links = 0;
};
