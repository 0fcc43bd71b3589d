// Plays the viewer that Courierd starts, on the viewer broker client. Every
// event goes as one line into $VANTOR_TEST_HOME/glasspane-<pid>.out:
//   start <argv as a JSON array>     then "logs <its log folder>" and
//   fds <read>:<write> <open|closed> the inherited pipe ends
//   cert <JSON {cert, key}>          command 14
//   creds <JSON payload>             command 7
//   app <msg-id> <JSON>              command 4
//   end <how>                        quit (command 3) or link closed
// An app message with "stub-action": "crash" makes it abort; "echo" sends the
// object back to the launcher as app message 1.
#include "StandardPaths.h"
#include "ViewerArguments.h"
#include "invoke/InvokeBrokerClient.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "platformintegration/AnonymousSocket.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

QFile *g_out = nullptr;

void out(const QByteArray &line)
{
    g_out->write(line + '\n');
    g_out->flush();
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QFile file(qEnvironmentVariable("VANTOR_TEST_HOME") +
               QStringLiteral("/glasspane-%1.out").arg(::getpid()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return 5;
    g_out = &file;

    QJsonArray arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    out("start " + QJsonDocument(arguments).toJson(QJsonDocument::Compact));
    out("logs " + QFile::encodeName(StandardPaths::logsPath()));

    ViewerArguments viewerArguments(argc, argv);
    if (!viewerArguments.errorString().isEmpty())
        return ViewerArguments::MalformedArgumentsExitCode;
    int readHandle = -1;
    int writeHandle = -1;
    const bool parsed = AnonymousSocket::parseHandleText(viewerArguments.anonymousClient(),
                                                         &readHandle, &writeHandle);
    const bool open =
        parsed && ::fcntl(readHandle, F_GETFD) >= 0 && ::fcntl(writeHandle, F_GETFD) >= 0;
    out("fds " + viewerArguments.anonymousClient().toUtf8() + (open ? " open" : " closed"));

    Leafpane::InvokeBrokerClient client(new AnonymousLocalClientHelper,
                                        viewerArguments.proxyClientId(),
                                        viewerArguments.launchedByProxyClientId());
    QObject::connect(&client, &Leafpane::InvokeBrokerClient::receivedDevedazCredentials,
                     [](const QString &cert, const QString &key) {
                         out("cert " + compact(QJsonObject{{"cert", cert}, {"key", key}}));
                     });
    QObject::connect(
        &client, &Leafpane::InvokeBrokerClient::receivedNginxCredentials,
        [](const CredentialPayload &payload) { out("creds " + compact(payload.toJson())); });
    QObject::connect(&client, &Leafpane::InvokeBrokerClient::appMessageReceived,
                     [&client](int id, const QJsonObject &message) {
                         out("app " + QByteArray::number(id) + ' ' + compact(message));
                         const QString action = message.value("stub-action").toString();
                         if (action == QLatin1String("crash"))
                             std::abort();
                         if (action == QLatin1String("echo")) {
                             QJsonObject reply{{"echo", message}};
                             client.sendToLauncher(Leafpane::InitialContentShown, reply);
                         }
                     });
    QObject::connect(&client, &LocalClient::disconnected, &app, [] {
        out("end link closed");
        QCoreApplication::exit(0);
    });
    client.setServerName(viewerArguments.anonymousClient());
    client.initialize();
    client.requestNginxCredentials();
    const int rc = app.exec();
    out("end quit");
    return rc;
}
