#pragma once

#include "log4qt/Level.h"

#include <QString>

// Sets up logging for the lifetime of a program's main(), after
// PrivateFiles::restrictNewFiles(). First the user's folders of the suite that
// an earlier version left readable by others are tightened; then a TTCC
// layout and a
// rolling log file named after the application in the shared log folder, Qt's
// own messages routed in, and the root level from "--log-level" or the default.
// "--log-loadcfgfile" with a "log4qt.properties" in the current folder leaves
// the configuration to that file.
class LogInitializer
{
public:
    static constexpr qint64 kMaxFileSize = 10485760; // 10 MiB
    static constexpr int kMaxBackups = 5;

    LogInitializer(const QString &applicationName, int argc, char **argv,
                   Log4Qt::Level defaultLevel);
    ~LogInitializer();

    LogInitializer(const LogInitializer &) = delete;
    LogInitializer &operator=(const LogInitializer &) = delete;

    // The file written to, empty when a properties file configured logging.
    QString logFilePath() const { return m_logFile; }

private:
    QString m_logFile;
};

// Loads OpenSSL's built-in modules without reading any configuration file.
void initializeOpenSsl();
