#pragma once

#include <QObject>
#include <QString>

// The work browser that viewers ask Courierd to run.
//
// The launcher itself (profile, extensions, the workspace flag in shared
// memory) is not built yet: start() answers ChromeNotFound, stop() and
// openUrl() find no browser, and the workspace value is only kept.
class BrowserProcessMonitor : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
public:
    enum BrowserLaunchError
    {
        LaunchStarted = 0,
        ChromeNotFound = 1,
        NoProxyAddress = 2,
        AlreadyRunning = 3,
        TemporaryFolderFailed = 4,
        ExtensionsFailed = 5
    };
    Q_ENUM(BrowserLaunchError)

    explicit BrowserProcessMonitor(QObject *parent = nullptr);

    bool isActive() const { return m_active; }
    bool workspaceUnlocked() const { return m_workspaceUnlocked; }

    Q_INVOKABLE virtual BrowserLaunchError start(const QString &proxyAddress,
                                                 const QString &user = QString(),
                                                 const QString &pass = QString(),
                                                 const QString &url = QString());
    Q_INVOKABLE virtual void stop();
    virtual void openUrl(const QString &url);
    virtual void setWorkspaceUnlocked(bool unlocked);

signals:
    void activeChanged(bool active);

protected:
    bool m_active = false;
    bool m_workspaceUnlocked = false;
};
