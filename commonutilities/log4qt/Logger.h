#pragma once

#include "Level.h"

#include <QString>

namespace log4cplus {
class Logger;
}

namespace Log4Qt {

// A named logger ("Main", "USBMUX", "P2PAPI", ...). Loggers live for the whole
// process and are shared: logger() returns the same object for the same name.
// Messages are either ready texts or printf-style formats.
class Logger
{
public:
    static Logger *logger(const QString &name);
    static Logger *rootLogger();

    QString name() const { return m_name; }
    Level level() const;
    void setLevel(Level level);
    bool isEnabledFor(Level level) const;

    void log(Level level, const QString &message) const;

    void trace(const QString &message) const { log(Level::TRACE_INT, message); }
    void debug(const QString &message) const { log(Level::DEBUG_INT, message); }
    void info(const QString &message) const { log(Level::INFO_INT, message); }
    void warn(const QString &message) const { log(Level::WARN_INT, message); }
    void error(const QString &message) const { log(Level::ERROR_INT, message); }
    void fatal(const QString &message) const { log(Level::FATAL_INT, message); }

    void trace(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void warn(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void fatal(const char *format, ...) const __attribute__((format(printf, 2, 3)));

    ~Logger();

private:
    explicit Logger(const QString &name);
    void logFormatted(Level level, const char *format, va_list args) const;

    QString m_name;
    log4cplus::Logger *m_impl;
};

} // namespace Log4Qt
