#pragma once

#include <QDir>
#include <QString>

// Where the programs of one user keep data, logs and reports.
//
// The folders of the original platform map onto the XDG base folders:
//   LocalAppData     -> $XDG_DATA_HOME
//   LocalAppDataLow  -> $XDG_DATA_HOME/low   (data of the sandboxed viewers)
//   RoamingAppData   -> $XDG_CONFIG_HOME
//   Desktop          -> the XDG desktop folder
//   ProgramData      -> $VANTOR_PROGRAMDATA, else /var/lib
// Every one of them follows the environment, so tests stay in their own folders.
class StandardPaths
{
public:
    enum KnownFolder
    {
        LocalAppData,
        LocalAppDataLow,
        RoamingAppData,
        Desktop,
        ProgramData
    };

    static QString knownFolderPath(KnownFolder folder);
    static QString knownFolderAppPath(KnownFolder folder);
    // True in a process started as a sandboxed (low-integrity) viewer: the
    // launcher marks such processes with VANTOR_LOW_INTEGRITY=1.
    static bool isLowIntegrity();

    static QString dataPath();
    static QString logsPath();
    static QDir bugReportsDir();
    static QString zipFilePath();

    static QString makerDataPath();
    static QString makerLowDataPath();
    static QString appDataPath();
    static QString appLowDataPath();
    static QString appLogsPath();
    static QString appLowLogsPath();
    static QString localAppDataPath();
    static QString roamingAppDataPath();
    static QString devedazSuiteDataPath();
    static QString devedazSuiteLogsPath();
    static QString peerToPeerUserLogsPath();
    static QString devedazSuiteRoamingPath();
    static QString remoteAccessPath();
    static QString nginxConfPath();
    static QString tunnelServiceDataPath();
    static QString peerToPeerServiceLogsPath();

    // The user's private folder for sockets and locks: $XDG_RUNTIME_DIR/vantor,
    // created with mode 0700 when missing.
    static QString runtimePath();
};
