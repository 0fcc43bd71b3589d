#pragma once

#include "DemoDialog.h"
#include "TesselDevice.h"
#include "widgets/AboutDialog.h"

#include <QLocalSocket>
#include <QObject>
#include <QRect>
#include <QSystemTrayIcon>
#include <QTimer>

class AutoUpdate;
class Invoke;
class PlatformIntegration;
class QAction;
class QMenu;
class TesselDeviceManager;

// Tessel's presence in the system tray: the icon with its tool tip and menu,
// the balloon when a phone connects, the update check with its menu entry,
// the start-on-USB-connection switch, log collection, the About and Demo mode
// dialogs, and Close.
class Tray : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *kVersionText = "1.2.0.50";
    static constexpr const char *kIcon = ":/images/Tessel_16x16.png";
    static constexpr const char *kUpdateIcon = ":/images/Tessel_app_icon_splat_32x32.png";
    static constexpr int kFirstUpdateCheckMs = 100;
    static constexpr int kUpdateCheckIntervalMs = 172800000; // 48 hours
    static constexpr int kBalloonMs = 10000;

    Tray(Invoke *invoke, TesselDeviceManager *deviceManager, AutoUpdate *updateChecker,
         QObject *parent = nullptr);
    ~Tray() override;

    QRect iconGeometry() const;
    // Re-sends the demo dialog's choice to the viewer.
    void applyDemoMode();

    // For those who look at the tray from outside (tests, the window controller).
    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }
    QMenu *menu() const { return m_menu; }
    QTimer *updateTimer() { return &m_updateTimer; }
    bool updateAvailable() const { return m_updateAvailable; }
    DemoDialog *demoDialog() { return &m_demoDialog; }
    AboutDialog *aboutDialog() { return &m_aboutDialog; }

signals:
    void close();
    void openWindowRequested();
    void openNotifications();
    void enableTrayNotifications(bool enable);
    void dockClicked();

public slots:
    void show();
    void setNormalOrErrorTrayIcon(bool error);
    void setNormalOrErrorTrayIcon() { setNormalOrErrorTrayIcon(false); }

private slots:
    void openWindowClicked();
    void invokeStateChanged(QLocalSocket::LocalSocketState newState);
    void toggleDoNotDisturb();
    void showAboutDialog();
    void onTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void collectLogs();
    void showDeviceConnectedMessage(const TesselDevice &device);
    void configDemo();
    void toggleStartOnConnect(bool enable);
    void updatesReady();
    void doAutoUpdate();
    void doGetUpdates();

private:
    void createMenu();

    QSystemTrayIcon *m_trayIcon = nullptr;
    QMenu *m_menu = nullptr;
    Invoke *m_invoke;
    TesselDeviceManager *m_deviceManager;
    AboutDialog m_aboutDialog;
    DemoDialog m_demoDialog;
    AutoUpdate *m_updateChecker;
    QAction *m_updateAction = nullptr;
    QTimer m_updateTimer;
    bool m_updateAvailable = false;
    PlatformIntegration *m_platformIntegration = nullptr;
};
