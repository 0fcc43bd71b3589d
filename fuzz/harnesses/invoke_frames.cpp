// The invoke stream as Courierd, Tessel and the viewers read it: frames of a
// decimal length line and a JSON body, cut into pieces of any size, then the
// command and the objects the commands carry.
#include "CredentialPayload.h"
#include "FuzzHarness.h"
#include "InvokeClient.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"
#include "TesselDevice.h"

#include <QJsonArray>

namespace {

// A stream that hands out the input in pieces, as a socket would.
class InputSocket : public LocalSocket
{
public:
    bool isOpen() const override { return m_open; }
    void connectToServer(const QString &) override {}
    bool canReadLine() const override { return m_available.contains('\n'); }
    qint64 bytesAvailable() const override { return m_available.size(); }
    QByteArray read(qint64 maxSize) override
    {
        const QByteArray out = m_available.left(int(maxSize));
        m_available.remove(0, out.size());
        return out;
    }
    QByteArray readLine(qint64) override
    {
        const int end = m_available.indexOf('\n');
        return read(end < 0 ? m_available.size() : end + 1);
    }
    qint64 write(const QByteArray &data) override { return data.size(); }
    void abort() override { close(); }
    void close() override { m_open = false; }
    QLocalSocket::LocalSocketError error() const override
    {
        return QLocalSocket::UnknownSocketError;
    }
    bool flush() override { return true; }
    QLocalSocket::LocalSocketState state() const override
    {
        return m_open ? QLocalSocket::ConnectedState : QLocalSocket::UnconnectedState;
    }

    void arrive(const QByteArray &bytes)
    {
        m_available += bytes;
        emit readyRead();
    }

private:
    QByteArray m_available;
    bool m_open = true;
};

} // namespace

VANTOR_FUZZ_HARNESS(invoke_frames)
{
    if (size < 1)
        return 0;
    // The first byte sets the size of the pieces the stream arrives in.
    const int piece = 1 + data[0] % 64 * 97;
    auto *socket = new InputSocket;
    InvokeClient client(new LocalClientHelper(socket));
    QObject::connect(&client, &InvokeClient::commandReceived,
                     [](InvokeClient::InvokeMessageId, const QJsonObject &object) {
                         CredentialPayload payload;
                         CredentialPayload::fromJson(object, payload);
                         TesselDevice::fromJson(object.value("device").toObject());
                         for (const QJsonValue &device : object.value("devices").toArray())
                             TesselDevice::fromJson(device.toObject());
                     });
    client.initialize();
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
    for (int at = 0; at < input.size() && socket->isOpen(); at += piece)
        socket->arrive(input.mid(at, piece));
    return 0;
}
