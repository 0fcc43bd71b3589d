/*
 * Greets the far side over a freshly opened pipe pair and turns what first comes back into
 * socketReady(true) or socketReady(false). m_socket is set only while a reply is awaited, and
 * receiveResponse() clears it, so one handshake gives at most one result.
 */
#include "AnonymousLocalClientHelper.h"

#include "AnonymousSocket.h"
#include "PipeHandshake.h"

#include <QDebug>

LocalSocket *AnonymousLocalClientHelper::createSocket()
{
    return new AnonymousSocket;
}

void AnonymousLocalClientHelper::performCustomHandshake(LocalSocket *socket)
{
    qDebug("[%s] sending hello", "AnonymousLocalClientHelper::performCustomHandshake");
    m_socket = socket;
    connect(socket, &LocalSocket::readyRead, this, &AnonymousLocalClientHelper::receiveResponse);
    socket->write(PipeHandshake::greetingLine());
    socket->flush();
}

void AnonymousLocalClientHelper::receiveResponse()
{
    if (!m_socket)
        return;
    LocalSocket *socket = m_socket;
    m_socket = nullptr;
    disconnect(socket, &LocalSocket::readyRead, this, &AnonymousLocalClientHelper::receiveResponse);
    // Without a complete line readLine() returns an empty array, so a bare "ack" with no newline
    // counts as a failure.
    const QByteArray line = socket->readLine(0);
    const bool success = line == PipeHandshake::Reply;
    if (!success) {
        qCritical("[%s] handshake failed", "AnonymousLocalClientHelper::receiveResponse");
        socket->close();
    }
    qDebug("[%s] response received: %s", "AnonymousLocalClientHelper::receiveResponse",
           success ? "success" : "failed");
    emit socketReady(success);
}
