/*
 * The logger lives as long as this object; text() rereads the whole file at each call and is empty
 * when it cannot be opened.
 */
#include "TestLog.h"

#include "LogInitializer.h"

#include <QFile>

TestLog::TestLog(const QString &name)
    : m_init(std::make_unique<LogInitializer>(name, 0, nullptr,
                                              Log4Qt::Level(Log4Qt::Level::DEBUG_INT)))
{
}

TestLog::~TestLog() = default;

QString TestLog::text() const
{
    QFile file(m_init->logFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
