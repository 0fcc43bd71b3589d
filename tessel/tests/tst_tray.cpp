// The tray under Xvfb with trayer as the tray host: its menu, the start-on-USB
// switch with the launch agent's entries, balloons, clicks, the broker link's
// state and the update check against a feed served on loopback (named by
// debug.json beside this program, which has a folder of its own for that).
#include "AllStrings.h"
#include "AppSettings.h"
#include "AutoUpdate.h"
#include "FakeBroker.h"
#include "Invoke.h"
#include "TesselDeviceManager.h"
#include "TestLog.h"
#include "Tray.h"
#include "UsbHelper.h"
#include "WebServers.h"
#include "debugconfig/TesselConfig.h"
#include "platformintegration/LaunchAgentRegistry.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QByteArray feedOffering(const char *tesselVersion)
{
    return QByteArray("<?xml version=\"1.0\"?><TesselUpgrader><Group><Download Platform=\"win\" "
                      "DownloadURL=\"https://example.invalid/setup.exe\" "
                      "DisplayURL=\"https://example.invalid/notes\" InstallerVersion=\"10.3.0.1\" "
                      "DriverVersion=\"2.0.0.0\" TesselVersion=\"") +
           tesselVersion + "\"/></Group></TesselUpgrader>";
}

QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The texts of the visible balloons.
QStringList balloonTexts()
{
    QStringList texts;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (!widget->inherits("QBalloonTip") || !widget->isVisible())
            continue;
        for (QLabel *label : widget->findChildren<QLabel *>())
            if (!label->text().isEmpty())
                texts << label->text();
    }
    return texts;
}

void closeBalloons()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->inherits("QBalloonTip"))
            widget->close();
}

} // namespace

class TestTray : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    QTemporaryDir m_files;
    WebServer m_origin;
    std::unique_ptr<TesselDeviceManager> m_deviceManager;

    void writeFeed(const QByteArray &content)
    {
        QFile file(m_files.filePath("feed.xml"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    static QStringList visibleEntries(QMenu *menu)
    {
        QStringList entries;
        for (QAction *action : menu->actions()) {
            if (!action->isVisible())
                continue;
            entries << (action->isSeparator()
                            ? QString("--")
                            : action->text() + (action->isCheckable() ? " [x]" : ""));
        }
        return entries;
    }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<TestLog>("tst_tray");
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY(m_origin.start({"origin", m_files.path()}));
        QFile debug(TesselConfig::filePath());
        QVERIFY(debug.open(QIODevice::WriteOnly | QIODevice::Truncate));
        debug.write("{\"debug-autoupdate-url\": \"" + m_origin.url("/feed.xml").toLatin1() + "\"}");
        debug.close();
        m_deviceManager = std::make_unique<TesselDeviceManager>(nullptr, nullptr, nullptr, nullptr);
    }

    void cleanupTestCase() { QFile::remove(TesselConfig::filePath()); }

    void cleanup() { closeBalloons(); }

    // Open, Close, the start-on-USB switch, Collect logs, About and Demo
    // mode; no update entry until an update is found; the icon and its tool tip.
    void menuAndIcon()
    {
        Tray tray(nullptr, m_deviceManager.get(), nullptr);
        QCOMPARE(
            visibleEntries(tray.menu()),
            QStringList({AllStrings::Open(), AllStrings::CloseTessel(), "--",
                         AllStrings::StartOnUsbDeviceConnection() + " [x]", "--",
                         AllStrings::CollectLogs(), "--", AllStrings::AboutTessel(), "Demo mode"}));
        QCOMPARE(tray.menu()->actions().first()->text(), AllStrings::AutoUpdateMenuItem());
        QVERIFY(!tray.menu()->actions().first()->isVisible());
        QCOMPARE(tray.trayIcon()->contextMenu(), tray.menu());
        QCOMPARE(tray.trayIcon()->toolTip(), AllStrings::TrayIconToolTip());
        QCOMPARE(iconImage(tray.trayIcon()->icon()), iconImage(QIcon(Tray::kIcon)));
        QVERIFY(!tray.trayIcon()->isVisible());
        tray.show();
        QVERIFY(tray.trayIcon()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(tray.iconGeometry().isValid(), 5000);

        // Close is the tray's close signal.
        QSignalSpy closed(&tray, &Tray::close);
        tray.menu()->actions().at(2)->trigger();
        QCOMPARE(closed.count(), 1);
    }

    // The switch shows the stored choice; toggling stores it and registers the
    // trigger script beside the program with the launch agent, or takes it off.
    void startOnUsbSwitch_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }
    void startOnUsbSwitch()
    {
        QFETCH(bool, stored);
        AppSettings::instance().setLaunchOnConnect(stored);
        Tray tray(nullptr, m_deviceManager.get(), nullptr);
        QAction *toggle = nullptr;
        for (QAction *action : tray.menu()->actions())
            if (action->isCheckable())
                toggle = action;
        QVERIFY(toggle);
        QCOMPARE(toggle->isChecked(), stored);

        const QString path = UsbHelper::triggerScriptPath(QCoreApplication::applicationDirPath());
        QVERIFY(path.endsWith("\\com.zel.vantortessel.lua"));
        QVERIFY(!path.contains('/'));
        toggle->trigger();
        QCOMPARE(AppSettings::instance().launchOnConnect(), !stored);
        QCOMPARE(LaunchAgentRegistry::hasValueWithData(LaunchAgentRegistry::CurrentUser,
                                                       LaunchAgentRegistry::kAdd, path),
                 !stored);
        toggle->trigger();
        QCOMPARE(AppSettings::instance().launchOnConnect(), stored);
        QCOMPARE(LaunchAgentRegistry::hasValueWithData(LaunchAgentRegistry::CurrentUser,
                                                       LaunchAgentRegistry::kAdd, path),
                 stored);
    }

    // A connected phone gets a balloon only while the icon is shown.
    void connectedBalloonOnlyWhenVisible()
    {
        Tray tray(nullptr, m_deviceManager.get(), nullptr);
        TesselDevice device;
        device.pin = "2A3B4C5D";
        device.name = "Pixel & Co";
        emit m_deviceManager->signal_deviceConnected(device);
        QTest::qWait(200);
        QVERIFY(balloonTexts().isEmpty());

        tray.show();
        emit m_deviceManager->signal_deviceConnected(device);
        QTRY_VERIFY_WITH_TIMEOUT(
            balloonTexts().contains(AllStrings::SuccessfullyConnectedToFormat1().arg("Pixel & Co")),
            5000);
        QVERIFY(balloonTexts().contains(AllStrings::VantorLoom()));
    }

    // One click on the icon or on a balloon opens the window; other activations do nothing.
    void clicksOpenTheWindow()
    {
        Tray tray(nullptr, m_deviceManager.get(), nullptr);
        QSignalSpy open(&tray, &Tray::openWindowRequested);
        emit tray.trayIcon()->activated(QSystemTrayIcon::Trigger);
        QCOMPARE(open.count(), 1);
        emit tray.trayIcon()->activated(QSystemTrayIcon::DoubleClick);
        emit tray.trayIcon()->activated(QSystemTrayIcon::Context);
        emit tray.trayIcon()->activated(QSystemTrayIcon::MiddleClick);
        QCOMPARE(open.count(), 1);
        emit tray.trayIcon()->messageClicked();
        QCOMPARE(open.count(), 2);
        // The Open entry too.
        tray.menu()->actions().at(1)->trigger();
        QCOMPARE(open.count(), 3);
    }

    // The broker link going away leaves the icon as it was.
    void brokerLinkDropKeepsIcon()
    {
        auto broker = std::make_unique<FakeBroker>(0);
        Invoke invoke;
        QVERIFY(invoke.connectToServer(1, true));
        Tray tray(&invoke, m_deviceManager.get(), nullptr);
        tray.show();
        const QImage before = iconImage(tray.trayIcon()->icon());
        QSignalSpy state(&invoke, &LocalClient::stateChanged);
        broker.reset();
        QTRY_VERIFY_WITH_TIMEOUT(invoke.state() == QLocalSocket::UnconnectedState, 5000);
        QVERIFY(m_log->text().contains("Tray::invokeStateChanged"));
        QCOMPARE(iconImage(tray.trayIcon()->icon()), before);
        QCOMPARE(before, iconImage(QIcon(Tray::kIcon)));
    }

    // The first check follows the start; an update shows its entry first in
    // the menu, a balloon and the update icon; the next check comes 48 hours later.
    void updateCheck_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<bool>("available");
        QTest::newRow("newer") << feedOffering("1.2.0.51") << true;
        QTest::newRow("same") << feedOffering("1.2.0.50") << false;
    }
    void updateCheck()
    {
        QFETCH(QByteArray, feed);
        QFETCH(bool, available);
        writeFeed(feed);
        AutoUpdate updateChecker;
        Tray tray(nullptr, m_deviceManager.get(), &updateChecker);
        tray.show();
        QCOMPARE(tray.updateTimer()->interval(), Tray::kFirstUpdateCheckMs);
        QVERIFY(tray.updateTimer()->isActive());
        QVERIFY(tray.updateTimer()->isSingleShot());
        QSignalSpy ready(&updateChecker, &AutoUpdate::signal_UpdatesReady);
        QVERIFY(ready.wait(10000));
        QCoreApplication::processEvents();
        QCOMPARE(tray.updateAvailable(), available);
        QCOMPARE(tray.menu()->actions().first()->isVisible(), available);
        if (available)
            QCOMPARE(tray.menu()->actions().first()->text(), AllStrings::AutoUpdateMenuItem());
        QCOMPARE(iconImage(tray.trayIcon()->icon()),
                 iconImage(QIcon(available ? Tray::kUpdateIcon : Tray::kIcon)));
        if (available)
            QTRY_VERIFY_WITH_TIMEOUT(balloonTexts().contains(AllStrings::AutoUpdateBalloon()),
                                     5000);
        else
            QVERIFY(balloonTexts().isEmpty());
        QCOMPARE(tray.updateTimer()->interval(), Tray::kUpdateCheckIntervalMs);
        QVERIFY(tray.updateTimer()->isActive());
    }

    // An update found while the icon is hidden shows no balloon and keeps the icon.
    void updateWhileHidden()
    {
        writeFeed(feedOffering("1.2.0.51"));
        AutoUpdate updateChecker;
        Tray tray(nullptr, m_deviceManager.get(), &updateChecker);
        QSignalSpy ready(&updateChecker, &AutoUpdate::signal_UpdatesReady);
        QVERIFY(ready.wait(10000));
        QCoreApplication::processEvents();
        QVERIFY(tray.menu()->actions().first()->isVisible());
        QCOMPARE(iconImage(tray.trayIcon()->icon()), iconImage(QIcon(Tray::kIcon)));
        QVERIFY(balloonTexts().isEmpty());
    }

    // The menu, popped up and clicked, opens the About box and the demo
    // dialog as windows of their own.
    void menuOpensDialogs()
    {
        Tray tray(nullptr, m_deviceManager.get(), nullptr);
        const auto choose = [&tray](const QString &text) {
            QMenu *menu = tray.menu();
            menu->popup(QPoint(20, 20));
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            QAction *entry = nullptr;
            for (QAction *action : menu->actions())
                if (action->text() == text)
                    entry = action;
            QVERIFY(entry);
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier,
                              menu->actionGeometry(entry).center());
            QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), 5000);
        };
        choose(AllStrings::AboutTessel());
        QVERIFY(QTest::qWaitForWindowExposed(tray.aboutDialog()));
        QVERIFY(!tray.demoDialog()->isVisible());
        tray.aboutDialog()->close();

        choose("Demo mode");
        QVERIFY(QTest::qWaitForWindowExposed(tray.demoDialog()));
        QCOMPARE(tray.demoDialog()->windowTitle(), QString("Demo mode"));
        QVERIFY(!tray.aboutDialog()->isVisible());
        tray.demoDialog()->close();
    }

    // Demo mode from the window controller: the dialog's choice goes out and
    // notifications are switched on.
    void applyDemoMode()
    {
        Tray tray(nullptr, m_deviceManager.get(), nullptr);
        QSignalSpy notifications(&tray, &Tray::enableTrayNotifications);
        tray.applyDemoMode();
        QCOMPARE(notifications.count(), 1);
        QCOMPARE(notifications.first().at(0).toBool(), true);
    }
};

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
