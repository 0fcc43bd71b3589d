/*
 * Runs a Python script as a child process, learns its port from the first line it prints and later
 * reads back the JSON lines of the log it was told to write. start() has to succeed before url()
 * gives a usable address, since the port is 0 until then. Each requests() call reads the log from
 * its beginning.
 */
#include "WebServers.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>

bool WebServer::start(const QStringList &arguments)
{
    const QString base =
        QProcessEnvironment::systemEnvironment().value("VANTOR_TEST_HOME", QDir::tempPath());
    // The object's address in the name keeps apart servers that live at the same time with the
    // same first argument.
    m_log = QStringLiteral("%1/%2-%3.log").arg(base, arguments.value(0)).arg(qintptr(this));
    QFile::remove(m_log);
    const QString script = QProcessEnvironment::systemEnvironment().value("VANTOR_SOURCE_DIR") +
                           "/tessel/tests/fixtures/webservers.py";
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start("/usr/bin/python3", QStringList{script} + arguments + QStringList{m_log});
    if (!m_process.waitForStarted(60000))
        return false;
    while (!m_process.canReadLine())
        if (!m_process.waitForReadyRead(60000))
            return false;
    const QByteArray line = m_process.readLine().trimmed();
    if (!line.startsWith("PORT "))
        return false;
    // "PORT 8123" gives 8123 after its five-character prefix; text that is no number gives 0 and
    // so a failed start.
    m_port = line.mid(5).toInt();
    return m_port > 0;
}

WebServer::~WebServer()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

QString WebServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QList<QJsonObject> WebServer::requests() const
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

std::string signInScript(const WebServer &server, const QString &loginPath,
                         const QString &returnQuery)
{
    // One arg() call fills the three places in a single pass, so a percent sign in a URL is not
    // taken for a place.
    return QStringLiteral(
               R"({"principals": [{"hash": "HASH-A", "email": "ann@example.com", "displayName": "Ann"}],)"
               R"( "session": {"returnUrl": "%1", "loginUrl": "%2", "header": "X-Session: s1",)"
               R"( "postData": "token=t1", "appid": "app", "handle": 42},)"
               R"( "verify": {"response": "%3", "principal": "HASH-A", "error": 3}})")
        .arg(server.url("/return"), server.url(loginPath), server.url("/return" + returnQuery))
        .toStdString();
}
