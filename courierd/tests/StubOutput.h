#pragma once
// What the stub clients share: every command received is printed as
// "cmd <id> <compact JSON>", the end of the link as "link closed", and the
// stub ends when its standard input closes.
#include "InvokeClient.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

inline void printLine(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline void runStubClient(InvokeClient &client)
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
    QObject::connect(input, &QSocketNotifier::activated, [input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input->setEnabled(false);
            QCoreApplication::exit(0);
        }
    });
    client.initialize();
    client.sendCommand(InvokeClient::INVOKE_CMD_HELLO,
                       QJsonObject{{"from", "stub"}, {"pid", qint64(::getpid())}});
}
