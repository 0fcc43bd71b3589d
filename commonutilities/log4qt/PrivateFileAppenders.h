#pragma once

#include <string>

namespace Log4Qt {

// The file appenders a properties file names (FileAppender,
// RollingFileAppender, DailyRollingFileAppender, TimeBasedRollingFileAppender)
// are log4cplus's own, made private: the log file mode 0600 (an existing one
// tightened), and every descriptor of it close-on-exec, at its first opening
// and at every later one (a roll-over, a reopen after a failed write).
//
// Registers them under "Log4Qt::<class>" (once; later calls do nothing).
void registerPrivateFileAppenders();

// The class a properties file names for an appender, with log4cplus's file
// appenders replaced by the private ones; any other class as it is.
std::string privateAppenderClass(const std::string &className);

} // namespace Log4Qt
