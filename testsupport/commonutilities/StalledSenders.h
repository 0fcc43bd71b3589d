#pragma once
// Senders on a program's single-instance socket that are stuck or hostile:
// half of them connect and send nothing, the other half announce a message
// of 100 bytes and send 3. They stay connected until the program lets go.
#include "QtLocalPeer.h"
#include "StandardPaths.h"

#include <QLocalSocket>

#include <memory>
#include <vector>

using StalledSenders = std::vector<std::unique_ptr<QLocalSocket>>;

// Empty when a connection could not be made.
inline StalledSenders openStalledSenders(const QString &appId, int count)
{
    const QString name =
        StandardPaths::runtimePath() + QLatin1Char('/') + QtLocalPeer::socketBaseName(appId);
    StalledSenders senders;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(name);
        // A test fixture on its own thread, bounded: it serves nobody else.
        if (!socket->waitForConnected(5000))
            return StalledSenders();
        if (i % 2)
            socket->write(QByteArray("\x00\x00\x00\x64"
                                     "abc",
                                     7));
        socket->flush();
        senders.push_back(std::move(socket));
    }
    return senders;
}

// True once the program has closed every one of them.
inline bool allLetGo(const StalledSenders &senders)
{
    for (const auto &socket : senders)
        if (socket->state() != QLocalSocket::UnconnectedState)
            return false;
    return true;
}
