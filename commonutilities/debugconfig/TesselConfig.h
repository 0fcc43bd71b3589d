#pragma once

#include <QString>

// Debug switches read once from "debug.json" in the program's folder.
// A switch is on only when its key holds the JSON value true.
class TesselConfig
{
public:
    static void init();

    static bool debugMainWindowInspector();
    static bool debugNotificationWindowInspector();
    static bool debugReminderWindowInspector();
    static bool debugConnectionWindowInspector();
    static bool debugHttpTraffic();
    static bool debugJsConsole();
    static bool debugWebpageLoad();
    static bool debugNoCache();
    static bool debugOverlayInspector();
    static bool debugCollectCrashDumps();
    static QString debugAutoupdateUrl();

    // The file read: the application folder + "/debug.json".
    static QString filePath();
};
