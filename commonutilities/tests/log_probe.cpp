// Sets up logging like every program does, then writes PROBE_LINES lines of
// PROBE_SIZE characters to the logger "Main", one warning to "USBMUX" and one
// Qt debug message; prints the log file it wrote to.
#include "LogInitializer.h"
#include "log4qt/Logger.h"

#include <QCoreApplication>
#include <QDebug>

#include <cstdio>

int main(int argc, char **argv)
{
    LogInitializer logs(QStringLiteral("Probe"), argc, argv, Log4Qt::Level::DEBUG_INT);
    QCoreApplication app(argc, argv);
    const int lines = qEnvironmentVariableIntValue("PROBE_LINES");
    const int size = qMax(1, qEnvironmentVariableIntValue("PROBE_SIZE"));
    const QString filler(size, QLatin1Char('x'));
    Log4Qt::Logger *main = Log4Qt::Logger::logger(QStringLiteral("Main"));
    main->debug("hello %s", "from main");
    for (int i = 0; i < lines; ++i)
        main->debug(filler);
    Log4Qt::Logger::logger(QStringLiteral("USBMUX"))->warn(QStringLiteral("usb warning"));
    qDebug("[%s] routed qt message", __FUNCTION__);
    std::printf("file=%s\n", qPrintable(logs.logFilePath()));
    return 0;
}
