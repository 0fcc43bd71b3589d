// Plays the viewer that Courierd starts, on the viewer broker client. Every
// event goes as one line into $VANTOR_TEST_HOME/glasspane-<pid>.out:
//   start <argv as a JSON array>     then "env <VANTOR_LOW_INTEGRITY>",
//   descriptors <n> <n> ...          the descriptors it started with, and
//   fds <read>:<write> <open|closed> the inherited pipe ends
//   cert <JSON {cert, key}>          command 14
//   creds <JSON payload>             command 7
//   app <msg-id> <JSON>              command 4
//   end <how>                        quit (command 3) or link closed
// An app message with "stub-action": "crash" makes it abort; "echo" sends the
// object back to the launcher as app message 1; "flood" makes it ask for the
// desktop certificate (command 13) as fast as the pipe takes it for two
// seconds, reading nothing, and then end ("end flooded").
#include "ViewerArguments.h"
#include "invoke/InvokeBrokerClient.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "platformintegration/AnonymousSocket.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

QFile *g_out = nullptr;

// The descriptors open now, in ascending order.
QByteArray openDescriptors()
{
    QList<int> numbers;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(dir)) {
            bool ok = false;
            const int fd = QByteArray(entry->d_name).toInt(&ok);
            if (ok && fd != ::dirfd(dir))
                numbers << fd;
        }
        ::closedir(dir);
    }
    std::sort(numbers.begin(), numbers.end());
    QByteArray text;
    for (int fd : numbers)
        text += ' ' + QByteArray::number(fd);
    return text;
}

void floodCertificateRequests(int writeHandle)
{
    const QByteArray body = "{\"command\":13}";
    const QByteArray frame = QByteArray::number(body.size()) + '\n' + body;
    const QByteArray burst = frame.repeated(256);
    ::fcntl(writeHandle, F_SETFL, ::fcntl(writeHandle, F_GETFL) | O_NONBLOCK);
    QElapsedTimer clock;
    clock.start();
    qint64 offset = 0;
    while (!clock.hasExpired(2000)) {
        const ssize_t n =
            ::write(writeHandle, burst.constData() + offset, size_t(burst.size() - offset));
        if (n > 0) {
            offset = (offset + n) % burst.size();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break; // dropped by the broker
        pollfd writable{writeHandle, POLLOUT, 0};
        ::poll(&writable, 1, 50);
    }
}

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
    const QByteArray descriptors = openDescriptors();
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
    out("env " + qgetenv("VANTOR_LOW_INTEGRITY"));
    out("descriptors" + descriptors);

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
                     [&client, writeHandle](int id, const QJsonObject &message) {
                         out("app " + QByteArray::number(id) + ' ' + compact(message));
                         const QString action = message.value("stub-action").toString();
                         if (action == QLatin1String("crash"))
                             std::abort();
                         if (action == QLatin1String("flood")) {
                             floodCertificateRequests(writeHandle);
                             out("end flooded");
                             std::_Exit(0);
                         }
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
