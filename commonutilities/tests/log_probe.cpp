// Sets up logging like every program does, then writes PROBE_LINES lines of
// PROBE_SIZE characters to the logger "Main", one warning to "USBMUX" and one
// Qt debug message, and with PROBE_PEER_TEXT set one line that carries it, as a
// peer's text; prints the log file it wrote to. With PROBE_FDS set, then prints
// "fd <target> <inherited|cloexec>" for each of its open descriptors.
#include "LogInitializer.h"
#include "log4qt/Logger.h"

#include <QCoreApplication>
#include <QDebug>

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <fcntl.h>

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
    if (qEnvironmentVariableIsSet("PROBE_PEER_TEXT"))
        main->warn("[%s] the server says: %s", "probe", qgetenv("PROBE_PEER_TEXT").constData());
    qDebug("[%s] routed qt message", __FUNCTION__);
    std::printf("file=%s\n", qPrintable(logs.logFilePath()));
    if (qEnvironmentVariableIsSet("PROBE_FDS")) {
        const QStringList fds =
            QDir(QStringLiteral("/proc/self/fd"))
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            const int flags = ::fcntl(fd.toInt(), F_GETFD);
            if (flags < 0)
                continue; // the listing's own
            std::printf(
                "fd %s %s\n",
                qPrintable(QFileInfo(QStringLiteral("/proc/self/fd/") + fd).symLinkTarget()),
                (flags & FD_CLOEXEC) ? "cloexec" : "inherited");
        }
    }
    return 0;
}
