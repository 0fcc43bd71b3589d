#pragma once

#include <QString>

namespace Log4Qt {

// Process-wide control of the logging system.
class LogManager
{
public:
    // The library's own start-up configuration: when "log4qt.properties" exists
    // in the current folder it configures the loggers, else nothing is logged
    // until a program sets up its appenders.
    static void startup();

    // Routes Qt's own debug, warning and critical messages into the logger "Qt".
    static void setHandleQtMessages(bool handle);
    static bool handleQtMessages();

    // Reads a properties file written with the log4j/Log4Qt key names
    // ("log4j.rootLogger", "log4j.appender.X", "log4j.logger.Y").
    static bool configureFromFile(const QString &path);

    // Flushes and closes every appender; loggers stay usable but write nothing.
    static void shutdown();
};

} // namespace Log4Qt
