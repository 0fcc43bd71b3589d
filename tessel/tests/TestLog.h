#pragma once

// Logs a test program at debug level into its own log file and reads it back.

#include "LogInitializer.h"

#include <QFile>
#include <QString>

#include <memory>

class TestLog
{
public:
    explicit TestLog(const QString &name)
        : m_init(std::make_unique<LogInitializer>(name, 0, nullptr,
                                                  Log4Qt::Level(Log4Qt::Level::DEBUG_INT)))
    {
    }

    QString text() const
    {
        QFile file(m_init->logFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    std::unique_ptr<LogInitializer> m_init;
};
