#pragma once

// Starts the loopback web servers of fixtures/webservers.py for a test and
// reads what they logged.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <string>

class WebServer
{
public:
    // mode and arguments as webservers.py takes them, without the log file.
    bool start(const QStringList &arguments)
    {
        const QString base =
            QProcessEnvironment::systemEnvironment().value("VANTOR_TEST_HOME", QDir::tempPath());
        m_log = QStringLiteral("%1/%2-%3.log").arg(base, arguments.value(0)).arg(qintptr(this));
        QFile::remove(m_log);
        const QString script = QProcessEnvironment::systemEnvironment().value("VANTOR_SOURCE_DIR") +
                               "/tessel/tests/fixtures/webservers.py";
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/bin/python3", QStringList{script} + arguments + QStringList{m_log});
        // Generous: a loaded machine may take a while to start Python.
        if (!m_process.waitForStarted(60000))
            return false;
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(60000))
                return false;
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("PORT "))
            return false;
        m_port = line.mid(5).toInt();
        return m_port > 0;
    }

    ~WebServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    int port() const { return m_port; }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }

    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> result;
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                result.append(QJsonDocument::fromJson(line).object());
        return result;
    }

private:
    QProcess m_process;
    QString m_log;
    int m_port = 0;
};

// A script for the fake connection manager: account Ann, and a sign-in session
// whose pages are on server (loginPath, the return address "/return") and
// whose check answers with returnQuery appended to "/return".
inline std::string signInScript(const WebServer &server, const QString &loginPath,
                                const QString &returnQuery)
{
    return QStringLiteral(
               R"({"principals": [{"hash": "HASH-A", "email": "ann@example.com", "displayName": "Ann"}],)"
               R"( "session": {"returnUrl": "%1", "loginUrl": "%2", "header": "X-Session: s1",)"
               R"( "postData": "token=t1", "appid": "app", "handle": 42},)"
               R"( "verify": {"response": "%3", "principal": "HASH-A", "error": 3}})")
        .arg(server.url("/return"), server.url(loginPath), server.url("/return" + returnQuery))
        .toStdString();
}
