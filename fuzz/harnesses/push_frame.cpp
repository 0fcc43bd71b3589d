// A frame of the phone's push broker: JSON whose "message" is JSON again,
// with the heartbeat's numbers, the lock state, locale and region.
#include "DynamicProperties.h"
#include "FuzzHarness.h"

#include <QMetaObject>

VANTOR_FUZZ_HARNESS(push_frame)
{
    DynamicProperties properties(QStringLiteral("::1"), QStringLiteral("Authi_P=token"), nullptr,
                                 QStringLiteral("1234"));
    HeartBeatMonitor monitor;
    monitor.start(&properties, false);
    const QString frame = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    QMetaObject::invokeMethod(&properties, "onFrameReceived", Qt::DirectConnection,
                              Q_ARG(QString, frame));
    monitor.stop(&properties);
    return 0;
}
