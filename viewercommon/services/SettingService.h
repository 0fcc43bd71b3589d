#pragma once

#include <QHash>
#include <QObject>
#include <QString>

// "qtSettings" of the phone's pages: settings that outlive the viewer. Reads
// come from the local cache (when this service keeps one) and else from the
// untrusted settings that Courierd writes; stores only update the cache and
// announce the value, which the viewer application forwards to Courierd.
class SettingService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool autostart READ autostart WRITE setAutostart)
public:
    explicit SettingService(bool localCache, QObject *parent = nullptr);

    Q_INVOKABLE QString getSetting(const QString &key);
    Q_INVOKABLE void setSetting(const QString &key, const QString &value, bool local);
    Q_INVOKABLE void setSetting(const QString &key, const QString &value);

    bool autostart();
    void setAutostart(bool on);

signals:
    void settingSet(const QString &key, const QString &value, bool local);

private:
    bool m_localCache;
    QHash<QString, QString> m_cache;
};
