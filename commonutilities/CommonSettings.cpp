/*
 * Gives typed access to three INI stores in the user's configuration folder. The functions pair a
 * store path with a key, and a QSettings object is opened afresh for each call, so no value is
 * cached here between calls. Reads fall back to a default when a key is missing; writes go through
 * one helper that prepares the file, flushes it and logs a failure. The untrusted store differs in
 * that its keys come from the caller instead of from constants.
 */
#include "CommonSettings.h"

#include "PrivateFiles.h"

#include <QDebug>
#include <QSettings>
#include <QStandardPaths>

namespace CommonSettings {

const char *const kOrganization = "Vantor";
const char *const kApplication = "Tessel";
const char *const kViewer = "Viewer";
const char *const kUntrusted = "untrusted";

const char *const kViewerMode = "viewerMode";
const char *const kLocaleOverride = "localeOverride";
const char *const kVersion = "version";
const char *const kDemoMode = "demoMode";
const char *const kIsRemindersEnabled = "isRemindersEnabled";
const char *const kClearCacheOnStartup = "clearCacheOnStartup";
const char *const kSafeMode = "safeMode";
const char *const kSafeModeWarning = "safeModeWarning";

const char *const kTokenKeyText = "tokenKeyText";
const char *const kTokenKeySaltA = "tokenKeySaltA";
const char *const kTokenKeySaltB = "tokenKeySaltB";

namespace {

// The values the programs were built with; a setting of the same name overrides them.
const char kBuiltInKeyText[] = "Vq7pL2mZr9xT4eHs1Kd8"; // 20 characters
constexpr quint32 kBuiltInSaltA = 0x5A1C93E7u;
constexpr quint32 kBuiltInSaltB = 0x2F64B80Du;

QString configRoot()
{
    // The generic location carries no organization or application name, so programs with different
    // names still arrive at the same files.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

QString storePath(const QString &relative)
{
    return configRoot() + QLatin1Char('/') + relative;
}

// Every store is opened for one read or write, so what another process wrote
// just before is what we see.
QVariant read(const QString &path, const char *key, const QVariant &fallback)
{
    return QSettings(path, QSettings::IniFormat).value(QLatin1String(key), fallback);
}

void write(const QString &path, const QString &key, const QVariant &value)
{
    // The stores may hold tokens the viewers keep.
    PrivateFiles::prepare(path);
    QSettings store(path, QSettings::IniFormat);
    store.setValue(key, value);
    // setValue changes only the copy in memory. sync writes the file now and makes the status
    // below meaningful; a failure is logged, as the setters return nothing.
    store.sync();
    if (store.status() != QSettings::NoError)
        qWarning("[%s] could not write %s", __FUNCTION__, qUtf8Printable(path));
}

} // namespace

QString applicationStorePath()
{
    return storePath(QStringLiteral("%1/%2.conf").arg(kOrganization, kApplication));
}

QString viewerStorePath()
{
    return storePath(QStringLiteral("%1/%2.conf").arg(kOrganization, kViewer));
}

QString untrustedStorePath()
{
    // A file of its own, so a key given to setUntrustedValue cannot replace a setting of the other
    // two stores.
    return storePath(QStringLiteral("%1/%2/%3.conf").arg(kOrganization, kApplication, kUntrusted));
}

QString localeOverride()
{
    return read(applicationStorePath(), kLocaleOverride, QString()).toString();
}

void setViewerMode(ViewerMode mode)
{
    qDebug("Setting viewer mode to %d", static_cast<int>(mode));
    // The mode is stored as its number, 2 for ViewerModeWebEngine, so renumbering the enum would
    // change the meaning of existing files.
    write(applicationStorePath(), QLatin1String(kViewerMode), static_cast<int>(mode));
}

QString viewerCacheVersion()
{
    return read(viewerStorePath(), kVersion, QString()).toString();
}

void setViewerCacheVersion(const QString &version)
{
    write(viewerStorePath(), QLatin1String(kVersion), version);
}

bool demoMode()
{
    return read(viewerStorePath(), kDemoMode, false).toBool();
}

void setDemoMode(bool on)
{
    write(viewerStorePath(), QLatin1String(kDemoMode), on);
}

bool isRemindersEnabled()
{
    return read(viewerStorePath(), kIsRemindersEnabled, false).toBool();
}

bool clearCacheOnStartup()
{
    return read(viewerStorePath(), kClearCacheOnStartup, false).toBool();
}

void setClearCacheOnStartup(bool on)
{
    write(viewerStorePath(), QLatin1String(kClearCacheOnStartup), on);
}

QString untrustedValue(const QString &key)
{
    // A missing key gives an empty string, the same as a stored empty value.
    return QSettings(untrustedStorePath(), QSettings::IniFormat).value(key).toString();
}

void setUntrustedValue(const QString &key, const QString &value)
{
    // The key names a value inside the one store file; it never picks a file.
    write(untrustedStorePath(), key, value);
}

QHash<QString, QString> untrustedValues()
{
    QSettings store(untrustedStorePath(), QSettings::IniFormat);
    QHash<QString, QString> values;
    const QStringList keys = store.allKeys();
    // allKeys lists keys inside groups by their full name, such as "a/b", so each key of the hash
    // can be passed to untrustedValue as it is.
    for (const QString &key : keys)
        values.insert(key, store.value(key).toString());
    return values;
}

QString tokenKeyText()
{
    // The fallback covers a missing key; text needs no conversion that could fail, unlike the
    // salts below.
    return read(applicationStorePath(), kTokenKeyText, QString::fromLatin1(kBuiltInKeyText))
        .toString();
}

quint32 tokenKeySaltA()
{
    bool ok = false;
    // The fallback covers a missing key, ok a value that is present but no decimal number. A
    // stored 0 converts and is kept.
    const quint32 v = read(applicationStorePath(), kTokenKeySaltA, kBuiltInSaltA).toUInt(&ok);
    return ok ? v : kBuiltInSaltA;
}

quint32 tokenKeySaltB()
{
    bool ok = false;
    // Checked apart from salt A, so one malformed entry does not change the other salt.
    const quint32 v = read(applicationStorePath(), kTokenKeySaltB, kBuiltInSaltB).toUInt(&ok);
    return ok ? v : kBuiltInSaltB;
}

} // namespace CommonSettings
