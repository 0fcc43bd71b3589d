// Prints the debug switches this program sees, as JSON on one line. With
// "--again" it waits for a line on standard input and prints them once more.
#include "debugconfig/TesselConfig.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <iostream>
#include <string>

static void printSwitches()
{
    // The getters are called anew on every call, so a second print shows what they return by then.
    // QJsonObject keeps its keys sorted, so the printed order is not the order written here.
    const QJsonObject obj{
        {"debug-main-window-inspector", TesselConfig::debugMainWindowInspector()},
        {"debug-notification-window-inspector", TesselConfig::debugNotificationWindowInspector()},
        {"debug-reminder-window-inspector", TesselConfig::debugReminderWindowInspector()},
        {"debug-connection-window-inspector", TesselConfig::debugConnectionWindowInspector()},
        {"debug-http-traffic", TesselConfig::debugHttpTraffic()},
        {"debug-js-console", TesselConfig::debugJsConsole()},
        {"debug-webpage-load", TesselConfig::debugWebpageLoad()},
        {"debug-no-cache", TesselConfig::debugNoCache()},
        {"debug-overlay-inspector", TesselConfig::debugOverlayInspector()},
        {"debug-collect-crash-dumps", TesselConfig::debugCollectCrashDumps()},
        {"debug-autoupdate-url", TesselConfig::debugAutoupdateUrl()},
    };
    std::puts(QJsonDocument(obj).toJson(QJsonDocument::Compact).constData());
    // Into a pipe stdout is buffered in blocks; without the flush a reader waiting for the first
    // line before answering would wait forever.
    std::fflush(stdout);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    printSwitches();
    if (argc > 1 && QByteArray(argv[1]) == "--again") {
        std::string line;
        // Blocks until a line or the end of input comes; the content is ignored, and a closed
        // input also leads to the second print.
        std::getline(std::cin, line);
        printSwitches();
    }
    return 0;
}
