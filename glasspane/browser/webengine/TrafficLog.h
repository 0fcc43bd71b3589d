#pragma once

#include <QFile>
#include <QMutex>
#include <QString>

// The engine's debug log, "debug.log", with the "debug-http-traffic" switch:
// what Glasspane's hooks into the engine see of the pages' traffic (every
// request with the headers the viewer adds, loads and how they end,
// certificate errors and their answers, client certificate requests, render
// processes that end), one line each in the engine's own log form:
//
//   [pid:tid:MMDD/HHMMSS.mmm:VERBOSE1:file(line)] text
//
// A new log replaces the last one; the file is the user's alone. Lines may
// come from any thread.
class TrafficLog
{
public:
    explicit TrafficLog(const QString &path);
    TrafficLog(const TrafficLog &) = delete;
    TrafficLog &operator=(const TrafficLog &) = delete;

    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_file.fileName(); }
    // file: the source file the line comes from (its folders are dropped).
    void write(const char *file, int line, const QString &text);

private:
    QMutex m_mutex;
    QFile m_file;
};

// One line of the traffic log, when there is one.
#define TRAFFIC_LOG(log, text)                                                                     \
    do {                                                                                           \
        if (log)                                                                                   \
            (log)->write(__FILE__, __LINE__, (text));                                              \
    } while (false)
