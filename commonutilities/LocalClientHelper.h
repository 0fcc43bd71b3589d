#pragma once

#include <QObject>

class LocalSocket;

// Makes the socket of a LocalClient and runs its handshake. The base class makes
// a LocalSocketWrapper and reports the link ready at once; transports with a
// greeting override both.
class LocalClientHelper : public QObject
{
    Q_OBJECT
public:
    // A server passes the connection it accepted; the LocalClient takes it over.
    explicit LocalClientHelper(LocalSocket *premade = nullptr, QObject *parent = nullptr)
        : QObject(parent), m_premade(premade)
    {
    }

    LocalSocket *premadeSocket() const { return m_premade; }

    virtual LocalSocket *createSocket();
    // Runs after the connection attempt and must finally emit socketReady().
    virtual void performCustomHandshake(LocalSocket *socket);

signals:
    void socketReady(bool isReady);

private:
    LocalSocket *m_premade;
};
