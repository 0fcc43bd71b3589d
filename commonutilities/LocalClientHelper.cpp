/*
 * Supplies a plain socket wrapper and a handshake that succeeds at once.
 */
#include "LocalClientHelper.h"

#include "LocalSocket.h"

LocalSocket *LocalClientHelper::createSocket()
{
    return new LocalSocketWrapper(new QLocalSocket);
}

void LocalClientHelper::performCustomHandshake(LocalSocket *)
{
    emit socketReady(true);
}
