#pragma once
// What the stub clients share: every command received is printed as
// "cmd <id> <compact JSON>", the end of the link as "link closed", and the
// stub ends when its standard input closes. A line "send <id> <JSON object>"
// on standard input sends that command; "repeated <count> <bytes>" sends that
// many frames of at most that size whose one object repeats a key throughout.
#include "InvokeClient.h"
#include "LocalSocket.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

// An invoke client that can also write what a well-behaved one never would.
class StubClient : public InvokeClient
{
public:
    using InvokeClient::InvokeClient;
    void writeRaw(const QByteArray &bytes)
    {
        socket()->write(bytes);
        socket()->flush();
    }
};

inline void printLine(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// probe is the first command sent: hello from Tessel; a viewer, to which
// Courierd does not answer hello, asks for the paired-host list.
inline void runStubClient(StubClient &client,
                          InvokeClient::InvokeMessageId probe = InvokeClient::INVOKE_CMD_HELLO)
{
    QObject::connect(&client, &InvokeClient::commandReceived,
                     [](InvokeClient::InvokeMessageId id, const QJsonObject &object) {
                         printLine("cmd " + QByteArray::number(int(id)) + ' ' +
                                   QJsonDocument(object).toJson(QJsonDocument::Compact));
                     });
    // Queued: the link may end before the event loop runs.
    QObject::connect(
        &client, &LocalClient::disconnected, &client,
        [] {
            printLine("link closed");
            QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
    QObject::connect(&client, &LocalClient::error, [](QLocalSocket::LocalSocketError error) {
        printLine("error " + QByteArray::number(int(error)));
    });
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &client);
    auto *pending = new QByteArray;
    QObject::connect(input, &QObject::destroyed, [pending] { delete pending; });
    QObject::connect(input, &QSocketNotifier::activated, [input, pending, &client] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input->setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        pending->append(buffer, int(n));
        int end;
        while ((end = pending->indexOf('\n')) >= 0) {
            const QByteArray line = pending->left(end);
            pending->remove(0, end + 1);
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 3 && parts[0] == "repeated") {
                // A document of at most <bytes>, so that it stays within the
                // broker's bound on a document.
                const QByteArray repeated = "\"a\":[1],";
                const QByteArray last = "\"command\":21}";
                QByteArray body = "{";
                while (body.size() + repeated.size() + last.size() <= parts[2].toInt())
                    body += repeated;
                body += last;
                const QByteArray frame = QByteArray::number(body.size()) + '\n' + body;
                for (int i = 0; i < parts[1].toInt(); ++i)
                    client.writeRaw(frame);
                continue;
            }
            if (parts.size() < 3 || parts[0] != "send")
                continue;
            const QByteArray json = line.mid(parts[0].size() + parts[1].size() + 2);
            client.sendCommand(InvokeClient::InvokeMessageId(parts[1].toInt()),
                               QJsonDocument::fromJson(json).object());
        }
    });
    client.initialize();
    client.sendCommand(probe, QJsonObject{{"from", "stub"}, {"pid", qint64(::getpid())}});
}
