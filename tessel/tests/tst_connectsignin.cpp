// The connection flow's account sign-in steps: the sign-in page served on
// loopback by fixtures/webservers.py and loaded under Xvfb, the real sign-in
// service over the fake Meshkeeper, and the real device manager whose list
// comes from the broker (a fake one on the real local socket).
#include "ConnectStateMachine.h"
#include "ConnectionProperties.h"
#include "DeviceSelectorModel.h"
#include "FakeBroker.h"
#include "GlobalConnectionState.h"
#include "Invoke.h"
#include "TesselDeviceManager.h"
#include "TestLog.h"
#include "VantorP2P.h"
#include "VexidLoginService.h"
#include "WebServers.h"
#include "meshkeeper/FakeMeshkeeperControl.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include <memory>

class TestConnectSignIn : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    QTemporaryDir m_files;
    WebServer m_server;

    QStringList walk()
    {
        QStringList states;
        auto it = QRegularExpression("Entering: TesselState::(\\S+)").globalMatch(m_log->text());
        while (it.hasNext())
            states << it.next().captured(1);
        return states;
    }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<TestLog>("tst_connectsignin");
        VexidLoginService::registerMetaTypes();
        // A sign-in page that waits for the user.
        QFile page(m_files.filePath("signin.html"));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<html><body><p>Sign in</p></body></html>");
        page.close();
        QVERIFY(m_server.start({"origin", m_files.path()}));
        FakeMeshkeeperControl::writeScript(
            signInScript(m_server, "/signin.html", "?code=c0de&state=s1"));
        VantorP2P::instance()->initialize();
        QVERIFY(VantorP2P::instance()->waitForInitialization());
    }

    // Signed out, the network path signs in through the page, enables the
    // account, waits for the device list and connects the one device.
    void signInThenConnect()
    {
        GlobalConnectionState state;
        auto *thread = new QThread;
        thread->setObjectName("vexid thread");
        auto *service = new VexidLoginService(&state, thread);
        QSignalSpy enabled(service, &VexidLoginService::signal_enabled);
        thread->start();
        QVERIFY(enabled.wait(10000));
        QVERIFY(!service->isSignedIn());

        FakeBroker broker(0);
        Invoke invoke;
        QVERIFY(invoke.connectToServer(1, false));
        TesselDeviceManager manager(&invoke, nullptr, nullptr, nullptr);
        DeviceSelectorModel selector(&manager);
        ConnectStateMachine flow(&selector, &manager, service, &invoke);
        ConnectionProperties *props = flow.properties();

        // The user answers on the page the flow raises.
        QWebPage *raised = nullptr;
        connect(&flow, &ConnectStateMachine::signal_raiseVexidLogin, this,
                [&](QWebPage *page) { raised = page; });
        QSignalSpy closed(&flow, &ConnectStateMachine::signal_closeVexidLogin);
        // The device list arrives while the flow waits for it.
        connect(props, &ConnectionProperties::signal_StateChanged, this, [&] {
            if (props->state() == "vexid-device-wait") {
                broker.send(5,
                            {{"devices", QJsonArray{QJsonObject{
                                             {"Pin", "N1"}, {"Name", "Net"}, {"IP", "fd00::1"}}}}});
            }
        });

        flow.start();
        QTRY_COMPARE(props->state(), QString("choose-usb-vexid"));
        flow.connectViaUsb();
        QTRY_COMPARE(props->state(), QString("attach-usb-device"));
        flow.switchDevices(true);
        QTRY_COMPARE(props->state(), QString("choose-usb-vexid"));
        flow.connectViaWifi();
        QTRY_VERIFY_WITH_TIMEOUT(raised != nullptr, 15000);
        QTRY_COMPARE(props->state(), QString("vexid-signin-loaded"));
        QCOMPARE(props->backActionCode(), 1);
        QCOMPARE(props->forwardActionCode(), 0);
        raised->mainFrame()->evaluateJavaScript(
            QString("window.location.href = '%1';")
                .arg(m_server.url("/return?code=c0de&state=s1")));
        QTRY_COMPARE_WITH_TIMEOUT(props->state(), QString("device-connecting"), 15000);
        QCOMPARE(closed.count(), 1);
        QVERIFY(service->isSignedIn());
        QVERIFY(props->isVexidSignedIn());
        QCOMPARE(props->vexidEmail(), QString("ann@example.com"));
        QCOMPARE(manager.currentDevice().pin, QString("N1"));
        QCOMPARE(props->deviceFriendlyName(), QString("Net"));
        QCOMPARE(walk(), (QStringList{"choose-usb-vexid", "attach-usb-device", "choose-usb-vexid",
                                      "vexid-login", "vexid-signin-loaded", "vexid-enabling",
                                      "vexid-device-wait", "choose-device", "device-chosen",
                                      "device-login", "device-disconnected", "device-connecting"}));
        QVERIFY(
            m_log->text().contains("[ConnectStateMachine::onStateVexidDeviceWaitEntered] end: "));

        service->stop();
        QVERIFY(thread->wait(10000));
        delete thread;
    }
};

QTEST_MAIN(TestConnectSignIn)
#include "tst_connectsignin.moc"
