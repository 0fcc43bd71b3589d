#pragma once

#include <QString>

namespace Log4Qt {

// Log levels with the numbers programs and configuration files use.
class Level
{
public:
    enum Value
    {
        NULL_INT = 0,
        ALL_INT = 32,
        TRACE_INT = 64,
        DEBUG_INT = 96,
        INFO_INT = 128,
        WARN_INT = 150,
        ERROR_INT = 182,
        FATAL_INT = 214,
        OFF_INT = 255
    };

    Level(Value value = NULL_INT) : m_value(value) {}

    Value value() const { return m_value; }
    QString toString() const;

    // Exact, upper-case level names ("ALL", "TRACE", "DEBUG", "INFO", "WARN",
    // "ERROR", "FATAL", "OFF"). Any other text, "NULL" among them, gives the null
    // level and sets *ok to false.
    static Level fromString(const QString &name, bool *ok = nullptr);

    bool operator==(const Level &other) const { return m_value == other.m_value; }
    bool operator!=(const Level &other) const { return m_value != other.m_value; }
    bool operator<(const Level &other) const { return m_value < other.m_value; }
    bool operator>=(const Level &other) const { return m_value >= other.m_value; }

private:
    Value m_value;
};

} // namespace Log4Qt
