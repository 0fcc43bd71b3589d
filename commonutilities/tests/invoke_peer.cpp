// The other process of the invoke link test. Connects to the server named on
// the command line with a handshake that takes a moment, sends three documents
// before it is ready, then echoes every command it receives as an app message
// {"echo": <command id>}. Ends when the link closes.
#include "InvokeClient.h"
#include "LocalClientHelper.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {
class SlowHandshake : public LocalClientHelper
{
public:
    void performCustomHandshake(LocalSocket *) override
    {
        QTimer::singleShot(50, this, [this] { emit socketReady(true); });
    }
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: invoke_peer SERVER\n");
        return 2;
    }
    InvokeClient client(new SlowHandshake);
    client.setServerName(QString::fromLocal8Bit(argv[1]));
    client.initialize();
    for (int i = 1; i <= 3; ++i)
        client.sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE, QJsonObject{{"seq", i}});

    QObject::connect(&client, &InvokeClient::commandReceived, &client,
                     [&client](InvokeClient::InvokeMessageId id, const QJsonObject &) {
                         client.sendCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE,
                                            QJsonObject{{"echo", int(id)}});
                     });
    QObject::connect(&client, &LocalClient::disconnected, &app, [] {
        std::puts("peer: link closed");
        QCoreApplication::exit(0);
    });
    return app.exec();
}
