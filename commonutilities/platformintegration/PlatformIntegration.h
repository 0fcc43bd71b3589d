#pragma once

#include <QObject>
#include <QString>

class QWidget;
class PlatformIntegrationPrivate;

// The desktop's session and network events for the application.
//
// Lock and unlock of the user's session arrive from logind (the session's Lock
// and Unlock signals on the system bus) and from a screen saver on the session
// bus (ActiveChanged of org.freedesktop.ScreenSaver or org.gnome.ScreenSaver),
// whichever are present; each change is reported once.
class PlatformIntegration : public QObject
{
    Q_OBJECT
public:
    static constexpr int kRouteWaitMs = 15000;

    explicit PlatformIntegration(QObject *parent = nullptr);
    ~PlatformIntegration() override;

    // Called before a dialog is raised; nothing to do here.
    static void activateApplication();

    // Blocks until this computer's own address on the phone's link (an IPv4
    // address in dotted form) is assigned to an interface and the kernel routes
    // that link through the same interface, or until the phone's own address
    // on a link of ours is routed directly (no gateway) through an interface
    // holding an address of ours, or until timeoutMs passed. Never call it on
    // the GUI thread.
    static bool waitForNetworkRoute(const QString &address, int timeoutMs = kRouteWaitMs);

signals:
    void dockClicked();
    void workstationLocked();
    void workstationUnlocked();

public slots:
    void requestAttention() {}
    void onCloseAction() {}
    void onMinimizeAction() {}
    void onZoomAction() {}
    void onFocusChanged(QWidget *old, QWidget *now)
    {
        Q_UNUSED(old);
        Q_UNUSED(now);
    }

private:
    friend class PlatformIntegrationPrivate;
    PlatformIntegrationPrivate *d;
};
