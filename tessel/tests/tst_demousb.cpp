// The demo-mode dialog (stored choice and app message 16 through a broker
// played by FakeBroker), the trigger script's registration with the USB
// launch agent (the device manager on the test's bus), and the start it
// makes when the simulated phone is plugged in. The trigger script lies
// beside this program.
#include "CommonSettings.h"
#include "DemoDialog.h"
#include "FakeBroker.h"
#include "Invoke.h"
#include "TestLog.h"
#include "UsbHelper.h"
#include "platformintegration/LaunchAgentRegistry.h"
#include "qt/PhoneSim.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDialogButtonBox>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

constexpr int kWaitMs = 60000;
const char kAgent[] = "org.vantor.VantorDeviceManager";
const char kAgentPath[] = "/org/vantor/VantorDeviceManager";

// What the device manager says on the bus: the triggers it started and the
// phones' arrivals.
class AgentSignals : public QObject
{
    Q_OBJECT
public:
    AgentSignals()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.connect(kAgent, kAgentPath, "org.vantor.VantorDeviceManager.LaunchAgent",
                    "TriggerStarted", this, SLOT(onTriggerStarted(QString, QStringList, uint)));
        bus.connect(kAgent, kAgentPath, "org.vantor.VantorDeviceManager", "DeviceArrived", this,
                    SLOT(onDeviceArrived(qulonglong)));
        bus.connect(kAgent, kAgentPath, "org.vantor.VantorDeviceManager", "DeviceRemoved", this,
                    SLOT(onDeviceRemoved(qulonglong)));
    }
    QList<QStringList> started; // the argument vectors
    int arrivals = 0;
    int removals = 0;

public slots:
    void onTriggerStarted(const QString &, const QStringList &arguments, uint)
    {
        started << arguments;
    }
    void onDeviceArrived(qulonglong) { ++arrivals; }
    void onDeviceRemoved(qulonglong) { ++removals; }
};

} // namespace

class TestDemoUsb : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;

private slots:
    void initTestCase() { m_log = std::make_unique<TestLog>("tst_demousb"); }

    // The fixed form and the check box as stored.
    void dialogForm_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }
    void dialogForm()
    {
        QFETCH(bool, stored);
        CommonSettings::setDemoMode(stored);
        DemoDialog dialog(nullptr);
        QCOMPARE(dialog.windowTitle(), QString("Demo mode"));
        QCOMPARE(dialog.minimumSize(), QSize(154, 103));
        QCOMPARE(dialog.maximumSize(), QSize(154, 103));
        auto *box = dialog.findChild<QCheckBox *>("checkBox");
        QVERIFY(box);
        QCOMPARE(box->text(), QString("Demo mode"));
        QCOMPARE(box->geometry(), QRect(30, 20, 121, 31));
        QCOMPARE(box->isChecked(), stored);
        auto *buttons = dialog.findChild<QDialogButtonBox *>("buttonBox");
        QVERIFY(buttons);
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok);
    }

    // Pressing OK stores the choice and tells the viewer through the broker.
    void acceptStoresAndSends_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::newRow("unchecked") << false;
        QTest::newRow("checked") << true;
    }
    void acceptStoresAndSends()
    {
        QFETCH(bool, checked);
        CommonSettings::setDemoMode(!checked);
        FakeBroker broker(0);
        Invoke invoke;
        QVERIFY(invoke.connectToServer(1, true));
        QSignalSpy launched(&invoke, &Invoke::signal_viewerLaunched);
        broker.send(InvokeClient::INVOKE_CMD_APP_LAUNCHED, {{"launched-app-proxy-client-id", 5}});
        QVERIFY(launched.wait(5000));

        DemoDialog dialog(&invoke);
        dialog.show();
        dialog.findChild<QCheckBox *>("checkBox")->setChecked(checked);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QPushButton *ok =
            dialog.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok);
        QTest::mouseClick(ok, Qt::LeftButton);
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(CommonSettings::demoMode(), checked);

        QJsonObject sent;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject &m : broker.received())
                    if (m.value("command").toInt() == InvokeClient::INVOKE_CMD_APP_MESSAGE)
                        sent = m;
                return !sent.isEmpty();
            }(),
            5000);
        QCOMPARE(sent.value("msg-id").toInt(), 16);
        QCOMPARE(sent.value("to").toInt(), 5);
        QCOMPARE(sent.value("demoMode"), QJsonValue(checked));
    }

    // The agent knows the script by its path with backslashes as separators.
    void triggerScriptPath_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "/opt/vantor/bin"
                               << "\\opt\\vantor\\bin\\com.zel.vantortessel.lua";
        QTest::newRow("trailing slash") << "/opt/vantor/bin/"
                                        << "\\opt\\vantor\\bin\\com.zel.vantortessel.lua";
        QTest::newRow("root") << "/"
                              << "\\com.zel.vantortessel.lua";
    }
    void triggerScriptPath()
    {
        QFETCH(QString, folder);
        QFETCH(QString, path);
        QCOMPARE(UsbHelper::triggerScriptPath(folder), path);
    }

    // Enabling registers the script for this user only; disabling takes it
    // off; disabling what is not registered only logs the error.
    void registerWithLaunchAgent()
    {
        using namespace LaunchAgentRegistry;
        const QString path = UsbHelper::triggerScriptPath(QCoreApplication::applicationDirPath());
        UsbHelper::setStartOnUsbConnect(true);
        QVERIFY(hasValueWithData(CurrentUser, kAdd, path));
        QVERIFY(!hasValueWithData(LocalMachine, kAdd, path));
        UsbHelper::setStartOnUsbConnect(false);
        QVERIFY(!hasValueWithData(CurrentUser, kAdd, path));
        QVERIFY(!m_log->text().contains("Failed to"));

        UsbHelper::setStartOnUsbConnect(false);
        QVERIFY(m_log->text().contains(
            QString("Failed to disable autolaunch. Error:  %1").arg(kNotFound)));
        QVERIFY(!hasValueWithData(CurrentUser, kRemove, path));
    }

    // With the trigger registered, plugging the phone in makes the agent
    // start the program beside the trigger with "--launchagent" (here a
    // stand-in for tessel that writes down its arguments); once the trigger
    // is taken off, the next plug starts nothing.
    void phoneArrivalStartsTessel()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(
            QFile::copy(QCoreApplication::applicationDirPath() + "/" + UsbHelper::kTriggerScript,
                        folder.filePath(UsbHelper::kTriggerScript)));
        const QString record = folder.filePath("arguments");
        QFile stub(folder.filePath("tessel"));
        QVERIFY(stub.open(QIODevice::WriteOnly));
        stub.write(QString("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '%1'\n").arg(record).toUtf8());
        stub.close();
        QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::ExeOwner));

        const QString trigger = UsbHelper::triggerScriptPath(folder.path());
        QCOMPARE(LaunchAgentRegistry::enable(trigger, false), 0);
        AgentSignals agent;
        PhoneSim phone;
        QVERIFY(phone.start({"--usb", "--usb-pin", "5E5E5E5E"}));
        QTRY_COMPARE_WITH_TIMEOUT(agent.arrivals, 1, kWaitMs);
        QCOMPARE(agent.started.size(), 1);
        QCOMPARE(agent.started.first(), (QStringList{folder.filePath("tessel"), "--launchagent"}));
        const auto recorded = [&record] {
            QFile file(record);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(recorded(), QString("--launchagent\n"), kWaitMs);

        // Off: unplug and plug again. The arrival comes after whatever its
        // triggers started, so none started.
        QCOMPARE(LaunchAgentRegistry::disable(trigger, false), 0);
        QVERIFY(::kill(pid_t(phone.processId()), SIGUSR1) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.removals, 1, kWaitMs);
        QVERIFY(::kill(pid_t(phone.processId()), SIGUSR2) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.arrivals, 2, kWaitMs);
        QCOMPARE(agent.started.size(), 1);
        QCOMPARE(recorded(), QString("--launchagent\n"));
    }
};

QTEST_MAIN(TestDemoUsb)
#include "tst_demousb.moc"
