/*
 * Accepts a local-socket link only if the kernel reports the expected user at its other end.
 * performCustomHandshake() waits while the socket is still connecting, then check() reads the
 * peer's user and answers through socketReady.
 */
#include "SameUserClientHelper.h"

#include "LocalSocket.h"

#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

SameUserClientHelper::SameUserClientHelper(QObject *parent)
    : SameUserClientHelper(::geteuid(), parent)
{
}

SameUserClientHelper::SameUserClientHelper(uid_t expectedUser, QObject *parent)
    : LocalClientHelper(nullptr, parent), m_expectedUser(expectedUser)
{
}

bool SameUserClientHelper::peerUser(QLocalSocket *socket, uid_t &user)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return false;
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials, not the peer's messages. The length test rejects a
    // partly filled structure, and user is written only on success.
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) != 0 ||
        length != sizeof credentials)
        return false;
    user = credentials.uid;
    return true;
}

void SameUserClientHelper::performCustomHandshake(LocalSocket *socket)
{
    if (socket->state() == QLocalSocket::ConnectingState) {
        // Checked once the connection completes (or fails).
        auto *context = new QObject(this);
        connect(socket, &LocalSocket::stateChanged, context,
                [this, socket, context](QLocalSocket::LocalSocketState state) {
                    // Every other state goes on to check(), so a failed connection is answered
                    // too, with socketReady(false).
                    if (state == QLocalSocket::ConnectingState)
                        return;
                    context->deleteLater();
                    check(socket);
                });
        return;
    }
    check(socket);
}

void SameUserClientHelper::check(LocalSocket *socket)
{
    // Only a LocalSocketWrapper gives access to the QLocalSocket whose descriptor is needed;
    // another kind of socket counts as failing.
    auto *wrapper = qobject_cast<LocalSocketWrapper *>(socket);
    uid_t user = 0;
    if (!wrapper || !peerUser(wrapper->socket(), user)) {
        if (socket->state() == QLocalSocket::ConnectedState) {
            qWarning("[%s] cannot tell who serves the link, closing it", __FUNCTION__);
            socket->abort();
        }
        emit socketReady(false);
        return;
    }
    // The match is exact: with 1000 expected, a server run by root (0) is refused as well.
    if (user != m_expectedUser) {
        qWarning("[%s] the server runs as user %u, not %u: closing the link", __FUNCTION__,
                 unsigned(user), unsigned(m_expectedUser));
        socket->abort();
        emit socketReady(false);
        return;
    }
    emit socketReady(true);
}
