/*
 * Declares the command ids and the client that exchanges them with the broker. A server name other
 * than the default must be set before initialize, which hands it to LocalClient; after that
 * sendCommand writes commands and commandReceived reports those that arrive.
 */
#pragma once

#include "LocalClient.h"

#include <QJsonObject>

// The invoke protocol over a LocalClient: every document is a JSON object whose
// "command" member holds a command id from 0 to 27; its other members are the
// command's arguments.
class InvokeClient : public LocalClient
{
    Q_OBJECT
public:
    // The numbers travel in the JSON, so both ends must agree on them: changing one breaks peers
    // built with the old value.
    enum InvokeMessageId
    {
        INVOKE_CMD_LAUNCH_APP = 0,
        INVOKE_CMD_APP_LAUNCHED = 1,
        INVOKE_CMD_LAUNCH_APP_CONFIRMATION = 2,
        INVOKE_CMD_CLIENT_REMOVED = 3,
        INVOKE_CMD_APP_MESSAGE = 4,
        INVOKE_CMD_PAIRED_HOST_LIST = 5,
        INVOKE_CMD_SET_CURRENT_DEVICE = 6,
        INVOKE_CMD_NGINX_CREDS = 7,
        INVOKE_CMD_PAIRED_HOST = 8,
        INVOKE_CMD_SHELL_LAUNCH = 9,
        INVOKE_CMD_NGINX_CREDS_REQUEST = 10,
        INVOKE_CMD_REFRESH_PEER_DEVICES = 11,
        INVOKE_CMD_VIEWER_CACHE_CLEARED = 12,
        INVOKE_CMD_GET_DEVEDAZ_CERT = 13,
        INVOKE_CMD_DEVEDAZ_CERT = 14,
        INVOKE_CMD_SET_SETTINGS = 15,
        INVOKE_CMD_SET_AUTOSTART = 16,
        INVOKE_CMD_WORKSPACE_UNLOCKED = 17,
        INVOKE_CMD_MOVE_FILE = 18,
        INVOKE_CMD_BROWSER_START = 19,
        INVOKE_CMD_BROWSER_STOP = 20,
        INVOKE_CMD_HELLO = 21,
        INVOKE_CMD_HELLO_ACK = 22,
        INVOKE_CMD_BROWSER_OPEN_URL = 23,
        INVOKE_CMD_BROWSER_STARTED = 24,
        INVOKE_CMD_BROWSER_STOPPED = 25,
        INVOKE_CMD_BROWSER_LAUNCH_ERROR = 26,
        INVOKE_CMD_RESERVED_27 = 27,
        // Upper bound of the range check in handleCommand; move it when adding an id past 27, or
        // that command is dropped on arrival.
        INVOKE_CMD_MAX = INVOKE_CMD_RESERVED_27
    };
    Q_ENUM(InvokeMessageId)

    // The broker's local socket: "Courierd" in the user's runtime folder.
    static QString defaultServerName();

    explicit InvokeClient(LocalClientHelper *factory, QObject *parent = nullptr);

    virtual void initialize();

    QString serverName() const { return m_serverName; }
    void setServerName(const QString &name) { m_serverName = name; }
    int clientId() const { return m_clientId; }
    void setClientId(int id) { m_clientId = id; }

    void sendCommand(InvokeMessageId id, const QJsonObject &args);

signals:
    // obj is the whole received object, with the "command" member still in it.
    void commandReceived(InvokeClient::InvokeMessageId cmd, const QJsonObject &obj);

private slots:
    void handleCommand(const QJsonDocument &doc);

private:
    // Stays 0 until setClientId is called; sendCommand doesn't read it.
    int m_clientId = 0;
    QString m_serverName;
};

Q_DECLARE_METATYPE(InvokeClient::InvokeMessageId)
