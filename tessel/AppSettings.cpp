/*
 * Keeps settings in two INI files and gives typed access to them. The typed getters and setters go
 * through read() and write(), which open a new QSettings for each call while holding m_mutex;
 * removeGroup() does the same by itself. Nothing read is cached here, so a getter sees what an
 * earlier setter stored. One mutex covers both files, and it is not recursive: code that holds it
 * must not call read() or write().
 */
#include "AppSettings.h"

#include "CommonSettings.h"
#include "PrivateFiles.h"

#include <QFile>
#include <QMutexLocker>
#include <QSettings>
#include <QUrl>

#if !defined(TESSEL_HELP_URL) || !defined(TESSEL_TROUBLESHOOTING_URL)
#error "TESSEL_HELP_URL and TESSEL_TROUBLESHOOTING_URL must be defined by the build"
#endif

namespace {

const QString kAllDevices = QStringLiteral("alldevices");

QString groupedKey(const QString &group, const QString &key)
{
    // The two-argument arg() fills both places in one pass, so a "%2" inside the group name is not
    // replaced by the key.
    return QStringLiteral("%1/%2").arg(group, key);
}

// Key for reading only: an empty group with "notifications" gives "alldevices/notifications". The
// setters use groupedKey() and so must be given the group by name.
QString readerKey(const QString &group, const QString &key)
{
    return groupedKey(group.isEmpty() ? kAllDevices : group, key);
}

} // namespace

AppSettings &AppSettings::instance()
{
    static AppSettings settings;
    return settings;
}

// The default is returned only when the key is absent; a stored value comes back as it is, even if
// the caller's conversion cannot use it.
QVariant AppSettings::read(const QString &store, const QString &key,
                           const QVariant &defaultValue) const
{
    QMutexLocker lock(&m_mutex);
    return QSettings(store, QSettings::IniFormat).value(key, defaultValue);
}

void AppSettings::write(const QString &store, const QString &key, const QVariant &value)
{
    QMutexLocker lock(&m_mutex);
    // The store holds the devices' encrypted tokens.
    PrivateFiles::prepare(store);
    QSettings settings(store, QSettings::IniFormat);
    settings.setValue(key, value);
    // setValue() changes only the copy in memory. sync() writes the file, so status() can report a
    // failed write only after it.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qWarning("[%s] could not write %s", __FUNCTION__, qUtf8Printable(store));
}

// Stored text that is no number gives 0 and not defaultValue, because toInt() runs after the
// default has been chosen.
int AppSettings::intValue(const QString &group, const QString &key, int defaultValue) const
{
    return read(CommonSettings::applicationStorePath(), readerKey(group, key), defaultValue)
        .toInt();
}

void AppSettings::setIntValue(const QString &group, const QString &key, int value)
{
    write(CommonSettings::applicationStorePath(), groupedKey(group, key), value);
}

QString AppSettings::stringValue(const QString &group, const QString &key,
                                 const QString &defaultValue) const
{
    return read(CommonSettings::applicationStorePath(), readerKey(group, key), defaultValue)
        .toString();
}

void AppSettings::setStringValue(const QString &group, const QString &key, const QString &value)
{
    write(CommonSettings::applicationStorePath(), groupedKey(group, key), value);
}

void AppSettings::removeGroup(const QString &group)
{
    // QSettings::remove() takes an empty name to mean all keys, so without this check the whole
    // store would be wiped.
    if (group.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    PrivateFiles::prepare(CommonSettings::applicationStorePath());
    QSettings settings(CommonSettings::applicationStorePath(), QSettings::IniFormat);
    settings.remove(group);
    settings.sync();
}

bool AppSettings::launchOnConnect() const
{
    return intValue(kAllDevices, QStringLiteral("launchOnConnect"), 0) != 0;
}

void AppSettings::setLaunchOnConnect(bool on)
{
    setIntValue(kAllDevices, QStringLiteral("launchOnConnect"), on ? 1 : 0);
}

QString AppSettings::defaultHost() const
{
    return read(CommonSettings::applicationStorePath(), QStringLiteral("defaultHost"), QString())
        .toString()
        .toUpper();
}

// Stores the pin as passed. The upper-casing is done on reading, so "2bc4" in the file still comes
// back as "2BC4".
void AppSettings::setDefaultHost(const QString &pin)
{
    write(CommonSettings::applicationStorePath(), QStringLiteral("defaultHost"), pin);
}

bool AppSettings::proxySupportEnabled() const
{
    return read(CommonSettings::applicationStorePath(), QStringLiteral("proxySupportEnabled"), true)
        .toBool();
}

unsigned AppSettings::proxyQueryTimeoutSec() const
{
    return read(CommonSettings::applicationStorePath(), QStringLiteral("proxyQueryTimeoutSec"), 8u)
        .toUInt();
}

// A missing or blank entry gives the built-in address silently; an unusable one gives it with a
// warning. Unusable are an ftp address, a bare host name without a scheme, or an https address
// without a host.
QString AppSettings::webAddress(const QString &key, const char *builtIn) const
{
    const QString value =
        read(CommonSettings::applicationStorePath(), key, QString()).toString().trimmed();
    if (value.isEmpty())
        return QString::fromLatin1(builtIn);
    // Strict mode makes an address with a raw space invalid, where the tolerant mode would repair
    // it.
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && !url.host().isEmpty() &&
        (scheme == QLatin1String("https") || scheme == QLatin1String("http")))
        return url.toString(QUrl::FullyEncoded);
    qWarning("[AppSettings] \"%s\" is no web address; using the built-in one", qUtf8Printable(key));
    return QString::fromLatin1(builtIn);
}

QString AppSettings::helpUrl() const
{
    return webAddress(QStringLiteral("helpUrl"), TESSEL_HELP_URL);
}

QString AppSettings::troubleshootingUrl() const
{
    return webAddress(QStringLiteral("troubleshootingUrl"), TESSEL_TROUBLESHOOTING_URL);
}

// Defaults to true, so a store without the key counts as a first launch until
// setFirstLaunch(false) is called.
bool AppSettings::firstLaunch() const
{
    return read(CommonSettings::applicationStorePath(), QStringLiteral("firstLaunch"), true)
        .toBool();
}

void AppSettings::setFirstLaunch(bool first)
{
    write(CommonSettings::applicationStorePath(), QStringLiteral("firstLaunch"), first);
}

int AppSettings::notifications() const
{
    return intValue(kAllDevices, QStringLiteral("notifications"), 1);
}

int AppSettings::notificationType() const
{
    return intValue(kAllDevices, QStringLiteral("notificationType"), 0);
}

int AppSettings::notificationDirectResponseMode() const
{
    return intValue(kAllDevices, QStringLiteral("notificationDirectResponseMode"), 1);
}

// A switch that was never stored is on; it takes a stored 0 to turn it off.
bool AppSettings::flag(const QString &name) const
{
    return intValue(kAllDevices, name, 1) != 0;
}

// Safe mode and its warning live in the viewer store, not in the application store used by the
// settings above.
bool AppSettings::safeMode() const
{
    return read(CommonSettings::viewerStorePath(), QLatin1String(CommonSettings::kSafeMode), false)
        .toBool();
}

void AppSettings::setSafeMode(bool on)
{
    write(CommonSettings::viewerStorePath(), QLatin1String(CommonSettings::kSafeMode), on);
}

bool AppSettings::safeModeWarning() const
{
    return read(CommonSettings::viewerStorePath(), QLatin1String(CommonSettings::kSafeModeWarning),
                false)
        .toBool();
}

void AppSettings::setSafeModeWarning(bool on)
{
    write(CommonSettings::viewerStorePath(), QLatin1String(CommonSettings::kSafeModeWarning), on);
}
