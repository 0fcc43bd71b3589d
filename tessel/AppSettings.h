#pragma once

#include <QMutex>
#include <QString>
#include <QVariant>

// Tessel's own settings in the application store ("Vantor"/"Tessel") and the
// viewer store ("Vantor"/"Viewer"). A grouped key is "<group>/<key>"; the
// group is a device pin or "alldevices". Readers replace an empty group by
// "alldevices", writers do not. Safe to call from several threads.
class AppSettings
{
public:
    static AppSettings &instance();

    int intValue(const QString &group, const QString &key, int defaultValue) const;
    void setIntValue(const QString &group, const QString &key, int value);
    QString stringValue(const QString &group, const QString &key,
                        const QString &defaultValue) const;
    void setStringValue(const QString &group, const QString &key, const QString &value);
    // Removes every key of one group; an empty name is ignored.
    void removeGroup(const QString &group);

    bool launchOnConnect() const;
    void setLaunchOnConnect(bool on);
    // The default device's pin, upper-cased.
    QString defaultHost() const;
    void setDefaultHost(const QString &pin);
    bool proxySupportEnabled() const;
    unsigned proxyQueryTimeoutSec() const;
    // Where the connection page's help button and troubleshooting link lead:
    // "helpUrl" and "troubleshootingUrl", http or https addresses, else the
    // addresses Tessel was built with.
    QString helpUrl() const;
    QString troubleshootingUrl() const;

    bool firstLaunch() const;
    void setFirstLaunch(bool first);
    int notifications() const;
    int notificationType() const;
    int notificationDirectResponseMode() const;
    // Any named switch of the "alldevices" group, default 1.
    bool flag(const QString &name) const;
    bool safeMode() const;
    void setSafeMode(bool on);
    bool safeModeWarning() const;
    void setSafeModeWarning(bool on);

    bool doNotDisturb() const { return m_doNotDisturb; }
    void setDoNotDisturb(bool on) { m_doNotDisturb = on; }

private:
    AppSettings() = default;
    AppSettings(const AppSettings &) = delete;
    AppSettings &operator=(const AppSettings &) = delete;

    QVariant read(const QString &store, const QString &key, const QVariant &defaultValue) const;
    QString webAddress(const QString &key, const char *builtIn) const;
    void write(const QString &store, const QString &key, const QVariant &value);

    mutable QMutex m_mutex;
    bool m_doNotDisturb = false;
};
