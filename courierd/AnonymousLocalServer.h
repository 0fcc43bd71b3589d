#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class AnonymousSocket;
class BrokerClientFactory;
class InvokeBrokerClient;

// Serves the viewers: each one gets a private pair of pipes, made just before
// it starts, and proves itself with the greeting line. A viewer that does not
// greet within handshakeTimeout() is dropped.
class AnonymousLocalServer : public QObject
{
    Q_OBJECT
public:
    // A Chromium viewer greets once its engine is up: seconds on a loaded
    // machine, so only a viewer that never greets is dropped.
    static constexpr int DefaultHandshakeTimeout = 30000; // ms

    explicit AnonymousLocalServer(BrokerClientFactory *factory, QObject *parent = nullptr);

    // Makes the pipe pair of one viewer and sets handleText to the viewer's
    // ends (close-on-exec, like ours), "<read>:<write>"; false (handleText unchanged) when
    // the pipes cannot be made. The viewer on this pair may later confirm
    // reservedClientId as launched by launcherClientId (0: no launch).
    bool createPipePair(QString &handleText, int reservedClientId = 0, int launcherClientId = 0);
    // Closes our copies of the viewer's ends once the viewer has started.
    void closeChildHandles(const QString &handleText);

    QList<AnonymousSocket *> pendingSockets() const { return m_pendingSockets; }
    int handshakeTimeout() const { return m_handshakeTimeout; }
    void setHandshakeTimeout(int milliseconds) { m_handshakeTimeout = milliseconds; }

signals:
    void signal_clientConnected(InvokeBrokerClient *client);
    void signal_clientDisconnected(InvokeBrokerClient *client);
    // The viewer of a launch went away before it completed its greeting.
    void viewerLost(int reservedClientId, int launcherClientId);

public slots:
    void receiveHello();
    void clientDisconnected();

private:
    void dropPending(AnonymousSocket *socket);
    void reportLost(AnonymousSocket *socket);

    BrokerClientFactory *m_factory;
    QList<AnonymousSocket *> m_pendingSockets;
    QSet<int> m_childHandles; // viewer ends not closed yet
    int m_handshakeTimeout = DefaultHandshakeTimeout;
};
