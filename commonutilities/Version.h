#pragma once

#include <QString>

// A four-part version number (major.minor.build.revision).
class Version
{
public:
    Version() = default;
    Version(int major, int minor, int build, int revision)
        : m_major(major), m_minor(minor), m_build(build), m_revision(revision)
    {
    }
    // The dotted form; anything but exactly four parts gives 0.0.0.0, and a part
    // that is not a number counts as 0.
    explicit Version(const QString &text);

    int major() const { return m_major; }
    int minor() const { return m_minor; }
    int build() const { return m_build; }
    int revision() const { return m_revision; }

    bool operator==(const Version &other) const;
    bool operator!=(const Version &other) const { return !(*this == other); }
    bool operator<(const Version &other) const;
    bool sameMajorMinor(const Version &other) const;
    bool majorIs127() const { return m_major == 127; }
    QString toString() const;

    // Tessel's own version.
    static Version applicationVersion();

private:
    int m_major = 0;
    int m_minor = 0;
    int m_build = 0;
    int m_revision = 0;
};
