#pragma once

#include <QDomDocument>
#include <QString>

// Starts the diagnostics reporter and writes the environment report it collects.
//
// The reporter is the program "Tracebag" in this program's own folder, started
// detached in that folder with "/id <new id>" and "/version <our version>", each
// option and its value as separate arguments.
class Tracebag
{
public:
    // Records who we are; CrashDump::init calls it. Also prepares what the
    // crash handlers need, since they may not allocate or call into Qt.
    static void init();

    // Writes "environment.xml" under a new identifier and starts the reporter.
    static void launchTracebag();

    static bool writeEnvironmentReport(const QString &identifier);
    static QDomDocument environmentReport(const QString &identifier);
    // The name of the running operating system for the report's "os" element.
    static QString osVersionName();

    static QString reporterPath();

    // For the crash handlers only: the same as launchTracebag, but using no
    // more than async-signal-safe calls. Does nothing before init.
    static void launchTracebagFromCrashHandler();
};
