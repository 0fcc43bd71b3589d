// Tessel's pairing: the text messages of the phone's pairing websocket
// (commitment, nonce, errors, the old protocol's "pairfail" lines), taken in
// turn by a pairing over USB or over the tunnel. The websocket itself goes
// nowhere, so the phone presents no certificate: the commitment check is as
// far as a nonce gets.
// An input: a byte choosing USB, then messages, each after its 16-bit length.
#include "FuzzHarness.h"
#include "TesselPairing.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslKey>

VANTOR_FUZZ_HARNESS(pairing_messages)
{
    fuzz::Reader in(data, size);
    TesselDevice device;
    device.pin = QStringLiteral("2A5B0C1D");
    device.transports = in.byte() & 1 ? TransportUsb : TransportNetwork;
    {
        TesselPairing pairing(device, QSslCertificate(), QSslKey());
        pairing.start();
        while (!in.empty()) {
            const std::string message = in.longText();
            QMetaObject::invokeMethod(
                &pairing, "webSocketFrameReceived", Qt::DirectConnection,
                Q_ARG(QString, QString::fromUtf8(message.data(), int(message.size()))));
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
