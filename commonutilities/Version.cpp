/*
 * Parses, compares and prints four-part version numbers, and holds the program's own version as a
 * constant that goes through the same parser.
 */
#include "Version.h"

#include <QStringList>

#include <tuple>

Version::Version(const QString &text)
{
    // Empty parts are kept and count as 0, so "1..2.3" still has four parts and gives 1.0.2.3.
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4)
        return;
    m_major = parts[0].toInt();
    m_minor = parts[1].toInt();
    m_build = parts[2].toInt();
    m_revision = parts[3].toInt();
}

bool Version::operator==(const Version &o) const
{
    return std::tie(m_major, m_minor, m_build, m_revision) ==
           std::tie(o.m_major, o.m_minor, o.m_build, o.m_revision);
}

bool Version::operator<(const Version &o) const
{
    return std::tie(m_major, m_minor, m_build, m_revision) <
           std::tie(o.m_major, o.m_minor, o.m_build, o.m_revision);
}

bool Version::sameMajorMinor(const Version &o) const
{
    return m_major == o.m_major && m_minor == o.m_minor;
}

QString Version::toString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(m_major).arg(m_minor).arg(m_build).arg(m_revision);
}

Version Version::applicationVersion()
{
    return Version(QStringLiteral("1.2.0.50"));
}
