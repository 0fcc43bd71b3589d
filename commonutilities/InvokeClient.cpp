/*
 * Sends and receives numbered commands as JSON objects over the local link. Incoming documents
 * pass through handleCommand, which silently drops malformed ones and emits commandReceived for
 * the rest.
 */
#include "InvokeClient.h"

#include "StandardPaths.h"

#include <QJsonValue>

QString InvokeClient::defaultServerName()
{
    return StandardPaths::runtimePath() + QStringLiteral("/Courierd");
}

InvokeClient::InvokeClient(LocalClientHelper *factory, QObject *parent)
    : LocalClient(factory, parent), m_serverName(defaultServerName())
{
    qRegisterMetaType<InvokeClient::InvokeMessageId>("InvokeClient::InvokeMessageId");
    connect(this, &LocalClient::documentReceived, this, &InvokeClient::handleCommand);
}

void InvokeClient::initialize()
{
    LocalClient::initialize(m_serverName);
}

void InvokeClient::sendCommand(InvokeMessageId id, const QJsonObject &args)
{
    // A command sent while the link is down is lost, not queued, so the caller must send it again
    // if it still matters.
    if (isLinkLost()) {
        qWarning("[%s] the link is down: command %d dropped", "InvokeClient::sendCommand", int(id));
        return;
    }
    sendObjectWith(args, QStringLiteral("command"), static_cast<int>(id));
}

void InvokeClient::handleCommand(const QJsonDocument &doc)
{
    if (!doc.isObject())
        return;
    const QJsonObject obj = doc.object();
    const QJsonValue command = obj.value(QStringLiteral("command"));
    if (!command.isDouble())
        return;
    // Truncation toward zero: 3.9 is 3 and -0.5 is 0. Values far outside the
    // range are rejected before the conversion.
    const double number = command.toDouble();
    // With a maximum of 27, 27.9 passes and becomes 27, while 28 and -1 are dropped.
    if (!(number > -1.0 && number < INVOKE_CMD_MAX + 1.0))
        return;
    emit commandReceived(static_cast<InvokeMessageId>(static_cast<int>(number)), obj);
}
