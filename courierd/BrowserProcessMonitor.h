#pragma once

#include "WorkspaceFlag.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The work browser that viewers ask Courierd to run: the desktop's chromium
// with a new profile per run, told on its command line to send every request
// through the phone's proxy, and given the proxy extension (which would also
// answer the proxy's authentication) and the theme, with Springboard as the
// proxy extension's native-messaging host. Also keeps the workspace-unlocked
// flag that Springboard reads from shared memory.
//
// A run's files live in a private temporary folder that goes with the run:
// the profile, the extensions, the host manifests and the proxy credentials.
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
        ExtensionsFailed = 5,
        // The browser program was found but could not be executed.
        BrowserNotExecuted = 6
    };
    Q_ENUM(BrowserLaunchError)

    static constexpr int ProxyPort = 2713;
    static constexpr char HostName[] = "com.vantor.tessel";

    // Creates the workspace flag, "0" at first.
    explicit BrowserProcessMonitor(QObject *parent = nullptr);
    ~BrowserProcessMonitor() override;

    bool isActive() const { return m_active; }
    bool workspaceUnlocked() const { return m_workspaceUnlocked; }

    // Starts the browser through the proxy at proxyAddress, opening url when
    // given. LaunchStarted means the process is being started: activeChanged
    // follows, or launchFailed when it cannot be executed.
    Q_INVOKABLE BrowserLaunchError start(const QString &proxyAddress,
                                         const QString &user = QString(),
                                         const QString &pass = QString(),
                                         const QString &url = QString());
    Q_INVOKABLE void stop();
    // A new tab of the running browser.
    Q_INVOKABLE void openUrl(const QString &url);
    void setWorkspaceUnlocked(bool unlocked);

    // The browser program on PATH; empty when there is none.
    static QString getChromePath();
    static bool copyDir(const QString &from, const QString &to);
    // The browser's proxy for the phone's proxy address ("http://HOST:2713",
    // IPv6 addresses in brackets); empty for anything but a host name or an
    // IP address.
    static QString proxyServer(const QString &address);
    // Copies the extensions into folder and writes the run's files there.
    bool initExtensions(const QString &folder);
    static QStringList extensionPaths(const QString &folder);

    // The 32-letter id the browser derives from an extension's public key
    // (the "key" of its manifest: Base64 of the DER form).
    static QString extensionId(const QByteArray &publicKeyBase64);
    // text as a double-quoted JavaScript string literal.
    static QString javaScriptString(const QString &text);

signals:
    void activeChanged(bool active);
    // The browser of a start that answered LaunchStarted could not be executed.
    void launchFailed(BrowserLaunchError error);

private slots:
    void onStarted();
    void onStopped();
    void onProcessError(QProcess::ProcessError error);

private:
    void setActive(bool active);
    // Forgets the process and removes the run's folder.
    void endRun();
    bool writeHostManifest(const QString &path, const QString &origin);
    bool writeProxySettings(const QString &path);

    QProcess *m_process = nullptr;
    std::unique_ptr<QTemporaryDir> m_folder;
    bool m_active = false;
    QString m_proxyAddress;
    QString m_user;
    QString m_pass;
    bool m_workspaceUnlocked = false;
    WorkspaceFlag m_workspaceFlag;
};
