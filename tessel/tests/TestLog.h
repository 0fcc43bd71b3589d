#pragma once

// Logs a test program at debug level into its own log file and reads it back.

#include <QString>

#include <memory>

class LogInitializer;

class TestLog
{
public:
    explicit TestLog(const QString &name);
    ~TestLog();

    QString text() const;

private:
    std::unique_ptr<LogInitializer> m_init;
};
