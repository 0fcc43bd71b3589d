#pragma once

#include "LocalClientHelper.h"

#include <sys/types.h>

class QLocalSocket;

// Makes a local-socket link that becomes ready only when the process at the
// other end runs as the expected user (the current one unless told), checked
// with SO_PEERCRED once connected. Nothing is sent on a link that fails the
// check: it is aborted and reported as not ready.
class SameUserClientHelper : public LocalClientHelper
{
    Q_OBJECT
public:
    explicit SameUserClientHelper(QObject *parent = nullptr);
    SameUserClientHelper(uid_t expectedUser, QObject *parent = nullptr);

    void performCustomHandshake(LocalSocket *socket) override;

    // The user of the process at the other end of a connected socket; false
    // when it cannot be read.
    static bool peerUser(QLocalSocket *socket, uid_t &user);

private:
    void check(LocalSocket *socket);

    uid_t m_expectedUser;
};
