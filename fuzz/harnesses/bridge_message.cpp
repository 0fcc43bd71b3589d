// A page's message to the viewer as the browser layer reads it, and the
// shared window state that arrives inside one ("QtProperties").
#include "FuzzHarness.h"
#include "QtWindowProperties.h"
#include "browser/BridgeMessage.h"

VANTOR_FUZZ_HARNESS(bridge_message)
{
    const QByteArray wire(reinterpret_cast<const char *>(data), int(size));
    BridgeMessage message;
    QString error;
    if (BridgeMessage::fromWire(wire, message, error)) {
        for (int i = -1; i <= message.size(); ++i) {
            message.kind(i);
            message.stringAt(i);
            message.intAt(i);
            message.boolAt(i);
        }
        BridgeMessage::fromWire(message.toWire(), message, error);
    }
    QtWindowProperties properties;
    properties.fromJson(wire);
    return 0;
}
