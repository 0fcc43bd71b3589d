#include "Tray.h"

#include "AllStrings.h"
#include "AppSettings.h"
#include "AutoUpdate.h"
#include "CommonSettings.h"
#include "Invoke.h"
#include "Resources.h"
#include "TesselDeviceManager.h"
#include "Tracebag.h"
#include "UsbHelper.h"
#include "platformintegration/PlatformIntegration.h"

#include <QAction>
#include <QDebug>
#include <QDesktopServices>
#include <QIcon>
#include <QMenu>
#include <QUrl>

Tray::Tray(Invoke *invoke, TesselDeviceManager *deviceManager, AutoUpdate *updateChecker,
           QObject *parent)
    : QObject(parent), m_invoke(invoke), m_deviceManager(deviceManager),
      m_aboutDialog(QString::fromLatin1(kVersionText)), m_demoDialog(invoke),
      m_updateChecker(updateChecker)
{
    registerTesselResources();
    createMenu();

    if (m_invoke)
        connect(m_invoke, &LocalClient::stateChanged, this, &Tray::invokeStateChanged);
    if (m_deviceManager)
        connect(m_deviceManager, &TesselDeviceManager::signal_deviceConnected, this,
                &Tray::showDeviceConnectedMessage);
    if (m_updateChecker)
        connect(m_updateChecker, &AutoUpdate::signal_UpdatesReady, this, &Tray::updatesReady);

    m_updateTimer.setSingleShot(true);
    m_updateTimer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_updateTimer, &QTimer::timeout, this, &Tray::doGetUpdates);
    m_updateTimer.setInterval(kFirstUpdateCheckMs);
    m_updateTimer.start();

    m_platformIntegration = new PlatformIntegration(this);
    connect(m_platformIntegration, &PlatformIntegration::dockClicked, this, &Tray::dockClicked,
            Qt::QueuedConnection);
}

Tray::~Tray()
{
    delete m_menu;
}

void Tray::createMenu()
{
    auto *openAction = new QAction(AllStrings::Open(), this);
    connect(openAction, &QAction::triggered, this, &Tray::openWindowClicked);
    auto *aboutAction = new QAction(AllStrings::AboutTessel(), this);
    connect(aboutAction, &QAction::triggered, this, &Tray::showAboutDialog);
    m_updateAction = new QAction(AllStrings::AutoUpdateMenuItem(), this);
    connect(m_updateAction, &QAction::triggered, this, &Tray::doAutoUpdate);
    m_updateAction->setVisible(false);
    auto *closeAction = new QAction(AllStrings::CloseTessel(), this);
    connect(closeAction, &QAction::triggered, this, &Tray::close);

    m_menu = new QMenu;
    m_menu->addAction(m_updateAction);
    m_menu->addAction(openAction);
    m_menu->addAction(closeAction);
    // The demo dialog has read the previous run's choice; the viewer starts
    // without demo mode until the dialog's choice is sent again.
    CommonSettings::setDemoMode(false);
    m_menu->addSeparator();

    auto *startOnConnect = m_menu->addAction(AllStrings::StartOnUsbDeviceConnection());
    startOnConnect->setCheckable(true);
    startOnConnect->setChecked(AppSettings::instance().launchOnConnect());
    connect(startOnConnect, &QAction::toggled, this, &Tray::toggleStartOnConnect);

    m_menu->addSeparator();
    auto *collectLogsAction = m_menu->addAction(AllStrings::CollectLogs());
    connect(collectLogsAction, &QAction::triggered, this, &Tray::collectLogs);

    // The two dialogs the tray holds.
    m_menu->addSeparator();
    m_menu->addAction(aboutAction);
    auto *demoAction = m_menu->addAction(DemoDialog::tr("Demo mode"));
    connect(demoAction, &QAction::triggered, this, &Tray::configDemo);

    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setContextMenu(m_menu);
    setNormalOrErrorTrayIcon(!m_invoke || m_invoke->state() != QLocalSocket::ConnectedState);
    m_trayIcon->setToolTip(AllStrings::TrayIconToolTip());
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &Tray::openWindowClicked);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &Tray::onTrayIconActivated);
}

QRect Tray::iconGeometry() const
{
    return m_trayIcon->geometry();
}

void Tray::applyDemoMode()
{
    m_demoDialog.on_buttonBox_accepted();
    emit enableTrayNotifications(true);
}

void Tray::show()
{
    m_trayIcon->show();
}

void Tray::setNormalOrErrorTrayIcon(bool error)
{
    // One icon for both: a lost broker link shows nothing different.
    Q_UNUSED(error)
    m_trayIcon->setIcon(QIcon(QString::fromLatin1(kIcon)));
}

void Tray::invokeStateChanged(QLocalSocket::LocalSocketState newState)
{
    qDebug() << "Tray::invokeStateChanged"
             << "with newState" << newState;
    setNormalOrErrorTrayIcon(newState != QLocalSocket::ConnectedState);
}

void Tray::openWindowClicked()
{
    qDebug("Tray::openWindowClicked");
    emit openWindowRequested();
}

void Tray::onTrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        openWindowClicked();
}

void Tray::showDeviceConnectedMessage(const TesselDevice &device)
{
    if (!m_trayIcon->isVisible())
        return;
    m_trayIcon->showMessage(AllStrings::VantorLoom(),
                            AllStrings::SuccessfullyConnectedToFormat1().arg(device.displayName()),
                            QSystemTrayIcon::Information, kBalloonMs);
}

void Tray::toggleStartOnConnect(bool enable)
{
    AppSettings::instance().setLaunchOnConnect(enable);
    UsbHelper::setStartOnUsbConnect(enable);
}

void Tray::collectLogs()
{
    Tracebag::launchTracebag();
}

void Tray::doGetUpdates()
{
    if (m_updateChecker)
        emit m_updateChecker->getUpdates();
}

void Tray::updatesReady()
{
    const UpdateInfo update = m_updateChecker->availableUpdate();
    m_updateAvailable = update.valid;
    m_updateAction->setVisible(m_updateAvailable);
    if (m_updateAvailable && m_trayIcon->isVisible()) {
        m_trayIcon->show();
        m_trayIcon->showMessage(QString(), AllStrings::AutoUpdateBalloon(),
                                QSystemTrayIcon::Information, kBalloonMs);
        m_trayIcon->setIcon(QIcon(QString::fromLatin1(kUpdateIcon)));
    }
    m_updateTimer.setInterval(kUpdateCheckIntervalMs);
    m_updateTimer.start();
}

void Tray::doAutoUpdate()
{
    const UpdateInfo update = m_updateChecker ? m_updateChecker->availableUpdate() : UpdateInfo();
    if (update.valid)
        QDesktopServices::openUrl(QUrl(update.displayUrl));
}

void Tray::toggleDoNotDisturb()
{
    auto *action = qobject_cast<QAction *>(sender());
    if (action)
        AppSettings::instance().setDoNotDisturb(action->isChecked());
}

void Tray::showAboutDialog()
{
    PlatformIntegration::activateApplication();
    m_aboutDialog.showNormal();
    m_aboutDialog.raise();
    m_aboutDialog.activateWindow();
}

void Tray::configDemo()
{
    PlatformIntegration::activateApplication();
    m_demoDialog.showNormal();
    m_demoDialog.raise();
    m_demoDialog.activateWindow();
}
