#pragma once

// Starts the loopback web servers of fixtures/webservers.py for a test and
// reads what they logged.

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

class WebServer
{
public:
    bool start(const QStringList &arguments);
    ~WebServer();

    int port() const { return m_port; }
    QString url(const QString &path) const;
    QList<QJsonObject> requests() const;

private:
    QProcess m_process;
    QString m_log;
    int m_port = 0;
};

std::string signInScript(const WebServer &server, const QString &loginPath,
                         const QString &returnQuery);
