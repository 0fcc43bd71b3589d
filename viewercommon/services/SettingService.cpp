/*
 * Keeps settings as strings and announces each store through settingSet. The setSetting()
 * overloads meet in the one that takes local, which alone writes m_cache and emits; getSetting()
 * looks there only if m_localCache was set at construction. The autostart pair maps a bool to text
 * on top of these.
 */
#include "SettingService.h"

#include "CommonSettings.h"
#include "Version.h"

#include <QDebug>

namespace {

const char kAutostart[] = "autostart";

} // namespace

SettingService::SettingService(bool localCache, QObject *parent)
    : QObject(parent), m_localCache(localCache)
{
    qDebug("SettingService::SettingService");
    setSetting(QLatin1String(CommonSettings::kVersion), Version::applicationVersion().toString(),
               true);
}

QString SettingService::getSetting(const QString &key)
{
    if (m_localCache) {
        const auto cached = m_cache.constFind(key);
        if (cached != m_cache.constEnd())
            return *cached;
    }
    return CommonSettings::untrustedValue(key);
}

void SettingService::setSetting(const QString &key, const QString &value, bool local)
{
    if (local)
        m_cache.insert(key, value);
    emit settingSet(key, value, local);
}

void SettingService::setSetting(const QString &key, const QString &value)
{
    setSetting(key, value, true);
}

bool SettingService::autostart()
{
    // Only the exact text "true" means on; a missing or other value, such as "True", reads as off.
    return getSetting(QLatin1String(kAutostart)) == QLatin1String("true");
}

void SettingService::setAutostart(bool on)
{
    setSetting(QLatin1String(kAutostart), on ? QStringLiteral("true") : QStringLiteral("false"),
               true);
}
