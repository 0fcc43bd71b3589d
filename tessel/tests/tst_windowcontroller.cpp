// The window controller and the main window under Xvfb: a real MainWindow, the
// tray, the connection flow and the invoke link to a broker played by
// FakeBroker, which also plays the viewer's side of the app messages. A second
// start's raise request comes from a second process of this program.
#include "AllStrings.h"
#include "CommonSettings.h"
#include "ConnectStateMachine.h"
#include "ConnectionProperties.h"
#include "DeviceSelectorModel.h"
#include "FakeBroker.h"
#include "GlobalConnectionState.h"
#include "Invoke.h"
#include "LeafpaneIds.h"
#include "MainWindow.h"
#include "QtSingleApplication.h"
#include "TesselDeviceManager.h"
#include "TestLog.h"
#include "Tray.h"
#include "VexidLoginService.h"
#include "WindowController.h"
#include "widgets/WebView.h"
#include "widgets/helpers/NetworkAccessManager.h"
#include "widgets/helpers/OverlayContentHelper.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QProcess>
#include <QSignalSpy>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#include <QtTest>

#include <cstring>
#include <memory>

namespace {

// Both processes must use the same id, as this is how the second one finds the running instance.
const char kAppId[] = "tst_windowcontroller-raise";
// The match is case-sensitive: secondInstanceRaise also sends this text in lower case and expects
// nothing to happen.
const char kRaiseRequest[] = "SingleApp-Raise-Window-Req";
// The client id the fake broker gives the launched viewer. Messages meant for the viewer must
// carry it in "to".
constexpr int kViewerId = 7;
// A page of our own: the connection page would start the flow.
const char kStartPage[] = "data:text/html,<html><body style='background:%23224'>main</body></html>";

// Catches what the window hands to the desktop's default handler.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Has to be a slot taking one QUrl, since QDesktopServices calls it by the name given to
    // setUrlHandler.
    void open(const QUrl &url) { opened << url; }
};

} // namespace

// Each test gets a fresh set of objects from init. A test emits a signal of the flow or the tray,
// or lets the broker play the viewer, then calls settle and reads what reached the broker. Signals
// emitted here run their slots directly on the same thread, so window state can be checked at
// once, while anything that crosses the broker link, a page load or the window manager has to be
// waited for.
class TestWindowController : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    std::unique_ptr<FakeBroker> m_broker;
    std::unique_ptr<Invoke> m_invoke;
    std::unique_ptr<GlobalConnectionState> m_connectionState;
    std::unique_ptr<TesselDeviceManager> m_deviceManager;
    std::unique_ptr<DeviceSelectorModel> m_selector;
    // A plain pointer because the thread must be stopped and waited for before it is deleted,
    // which cleanup does step by step.
    QThread *m_signInThread = nullptr;
    VexidLoginService *m_loginService = nullptr;
    std::unique_ptr<ConnectStateMachine> m_flow;
    std::unique_ptr<Tray> m_tray;
    std::unique_ptr<NetworkAccessManager> m_nam;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<WindowController> m_controller;
    // Index of the first entry in the broker's received list that no test has looked at yet. Both
    // readers below start here and move it to the end.
    int m_seen = 0;

    // The app messages the broker got since the last call: (msg-id, members).
    QList<QJsonObject> newViewerMessages()
    {
        const QList<QJsonObject> all = m_broker->received();
        QList<QJsonObject> result;
        for (int i = m_seen; i < all.size(); ++i) {
            if (all[i].value("command").toInt() == InvokeClient::INVOKE_CMD_APP_MESSAGE)
                result << all[i];
        }
        // The index passes entries of other commands as well, so those are no longer seen by a
        // later newCommands call unless the caller puts m_seen back first.
        m_seen = all.size();
        return result;
    }
    // Like newViewerMessages but for one command of the caller's choice. It moves the same index,
    // so a test that wants both kinds from one stretch must save m_seen and restore it between the
    // two reads, as viewerAskedToCloseMakesWayForTheNext does.
    QList<QJsonObject> newCommands(int command)
    {
        const QList<QJsonObject> all = m_broker->received();
        QList<QJsonObject> result;
        for (int i = m_seen; i < all.size(); ++i) {
            if (all[i].value("command").toInt() == command)
                result << all[i];
        }
        m_seen = all.size();
        return result;
    }
    // Waits until the broker has everything sent so far: a marked hello sent
    // now reaches it after all of that.
    void settle()
    {
        // Marks start at 1 because a message without a "settle" member reads as 0 and must not
        // match. Being static, the counter gives every round its own mark, so an older hello
        // cannot end a later wait.
        static int round = 0;
        const int mark = ++round;
        m_invoke->sendCommand(InvokeClient::INVOKE_CMD_HELLO, {{"settle", mark}});
        // The lambda is called on the spot and the macro evaluates the whole expression again on
        // each try, running the event loop in between so that the link can make progress. On a
        // timeout the macro returns from settle alone; the failure is recorded, but the calling
        // test carries on.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject &m : m_broker->received())
                    if (m.value("settle").toInt() == mark)
                        return true;
                return false;
            }(),
            5000);
    }
    // Makes the broker announce a viewer with kViewerId and waits until Invoke has taken it in.
    // Tests that want to see what the launch itself triggers must not use this, because it skips
    // those messages.
    void startViewer()
    {
        // The spy exists before the broker sends, so the signal cannot be missed.
        QSignalSpy launched(m_invoke.get(), &Invoke::signal_viewerLaunched);
        m_broker->send(InvokeClient::INVOKE_CMD_APP_LAUNCHED,
                       {{"launched-app-proxy-client-id", kViewerId}});
        QVERIFY(launched.wait(5000));
        QVERIFY(m_invoke->isViewerRunning());
        // What the launch made us send is past.
        settle();
        // Skips the tray rectangle and anything else sent on launch, so the test that follows sees
        // just its own messages.
        m_seen = m_broker->received().size();
    }
    // Plays one app message from the viewer and returns once Invoke has signalled it. The message
    // id is put in last, so it wins over a "msg-id" among the members.
    void viewerSends(int msgId, QJsonObject members = {})
    {
        QSignalSpy spy(m_invoke.get(), &Invoke::signal_viewerMessage);
        members.insert("msg-id", msgId);
        m_broker->send(InvokeClient::INVOKE_CMD_APP_MESSAGE, members);
        QVERIFY(spy.wait(5000));
    }
    // Returns the one message if the list holds exactly one with this id and recipient, otherwise
    // an empty object and a warning saying what came instead. Callers therefore test for
    // !isEmpty(). A message without a "to" member reads as recipient 0, so passing 0 accepts both
    // forms.
    static QJsonObject expectMessage(const QList<QJsonObject> &messages, int msgId, int to)
    {
        if (messages.size() != 1) {
            qWarning("%d messages", int(messages.size()));
            return {};
        }
        const QJsonObject m = messages.first();
        if (m.value("msg-id").toInt() != msgId || m.value("to").toInt() != to) {
            qWarning("unexpected %s", QJsonDocument(m).toJson(QJsonDocument::Compact).constData());
            return {};
        }
        return m;
    }
    bool overlayShown() const
    {
        // The overlay view may not exist yet, and a null one counts as not shown.
        return m_window->overlayView() && m_window->overlayView()->isVisible();
    }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<TestLog>("tst_windowcontroller");
        // Without a tray host on the display the wait for the icon's position in init could not
        // succeed, so the run stops here with a clear reason.
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    }

    // Builds the objects from the bottom up, since the later ones are handed pointers to the
    // earlier ones: broker, link, connection state, devices, sign-in, flow, tray, window and
    // finally the controller. Cleanup takes them down in roughly the opposite order.
    void init()
    {
        // The broker must exist before Invoke connects to it two lines further on.
        m_broker = std::make_unique<FakeBroker>(0);
        m_invoke = std::make_unique<Invoke>();
        QVERIFY(m_invoke->connectToServer(1, true));
        m_connectionState = std::make_unique<GlobalConnectionState>();
        m_deviceManager = std::make_unique<TesselDeviceManager>(nullptr, nullptr, nullptr, nullptr);
        m_selector = std::make_unique<DeviceSelectorModel>(m_deviceManager.get());
        m_signInThread = new QThread;
        m_loginService = new VexidLoginService(m_connectionState.get(), m_signInThread);
        // Started once the service has been given the thread. Its event loop has to be running for
        // the blocking stop call in cleanup to return.
        m_signInThread->start();
        m_flow = std::make_unique<ConnectStateMachine>(m_selector.get(), m_deviceManager.get(),
                                                       m_loginService, m_invoke.get());
        m_tray = std::make_unique<Tray>(m_invoke.get(), m_deviceManager.get(), nullptr);
        m_tray->show();
        // The tray host has placed the icon.
        QTRY_VERIFY_WITH_TIMEOUT(m_tray->iconGeometry().topLeft() != QPoint(0, 0), 5000);
        m_nam = std::make_unique<NetworkAccessManager>();
        m_window = std::make_unique<MainWindow>(QUrl(kStartPage), m_nam.get(),
                                                QRect(200, 150, 800, 560), m_flow.get());
        // Comes last because it is given the window, the link, the flow and the tray, which must
        // all exist by now.
        m_controller = std::make_unique<WindowController>(m_window.get(), m_invoke.get(),
                                                          m_flow.get(), m_tray.get(), qApp);
        m_controller->start();
        // The start page loaded shows the window.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 10000);
        // Start-up traffic is flushed and then skipped, so each test begins with nothing unread.
        settle();
        m_seen = m_broker->received().size();
    }

    void cleanup()
    {
        // The controller goes first, while the objects it was given pointers to are still alive.
        // The window follows before the network manager and the flow that it was built with.
        m_controller.reset();
        m_window.reset();
        m_nam.reset();
        m_tray.reset();
        m_flow.reset();
        // Waits until stop has run on the sign-in thread, so the event loop is not ended with that
        // call still queued. A blocking queued call would deadlock if the service lived on this
        // thread.
        QMetaObject::invokeMethod(m_loginService, "stop", Qt::BlockingQueuedConnection);
        m_signInThread->quit();
        // Deleting a QThread that still runs aborts the program, so the wait must succeed before
        // the delete. If it times out, the macro leaves cleanup at this point.
        QVERIFY(m_signInThread->wait(5000));
        delete m_signInThread;
        m_selector.reset();
        m_deviceManager.reset();
        m_connectionState.reset();
        m_invoke.reset();
        m_broker.reset();
    }

    // The window carries the flow's page objects and the tray's rectangle.
    void windowCarriesPageObjectsAndTrayRectangle()
    {
        QWebFrame *frame = m_window->webView()->page()->mainFrame();
        // A name that was not put into the page would give "undefined" here.
        for (const char *name : {"qtProperties", "qtStates", "qtStrings", "qtWindow", "qtPage"})
            QCOMPARE(frame->evaluateJavaScript(QString("typeof %1").arg(name)).toString(),
                     QString("object"));
        QCOMPARE(frame->evaluateJavaScript("qtStrings.VantorLoom").toString(),
                 AllStrings::VantorLoom());
        // Can be compared exactly because init has waited for the tray host to place the icon
        // before the window was built.
        QCOMPARE(m_window->trayGeometry(), m_tray->iconGeometry());
    }

    // Plain http links go to the desktop's handler; other links, https among
    // them, take the base view's way (a foreign https link becomes the page's
    // httpLinkClicked).
    void linksByScheme()
    {
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler("http", &catcher, "open");
        // Registered to show that the https link does not arrive here: the catcher must end up
        // with the http address alone.
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        QSignalSpy pageLinks(m_window->webView(), &WebView::httpLinkClicked);
        // Called by name, so handleLinkClicked has to stay known to the meta-object system. On the
        // same thread the call is direct, and the catcher is filled when it returns.
        QMetaObject::invokeMethod(m_window.get(), "handleLinkClicked",
                                  Q_ARG(QUrl, QUrl("http://example.invalid/a")));
        QMetaObject::invokeMethod(m_window.get(), "handleLinkClicked",
                                  Q_ARG(QUrl, QUrl("https://example.invalid/b")));
        // The handlers are global to the process and the catcher is a local, so they must be
        // removed before it goes out of scope.
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl("http://example.invalid/a")});
        QCOMPARE(pageLinks.count(), 1);
        QCOMPARE(pageLinks.first().at(0).toString(), QString("https://example.invalid/b"));
    }

    // The flow's sign-in page appears in the window's grid below the main view.
    void signInViewShownAndHidden()
    {
        QWebPage page;
        emit m_flow->signal_raiseVexidLogin(&page);
        QVERIFY(m_window->signInView()->isVisible());
        QCOMPARE(m_window->signInView()->page(), &page);
        auto *grid = m_window->findChild<QGridLayout *>("WebViewGrid");
        QVERIFY(grid);
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(m_window->signInView()), &row, &column, &rowSpan,
                              &columnSpan);
        // Row 1, column 0, one cell in size: directly below the main view, not on top of it.
        QCOMPARE(QList<int>({row, column, rowSpan, columnSpan}), QList<int>({1, 0, 1, 1}));
        emit m_flow->signal_closeVexidLogin();
        QVERIFY(!m_window->signInView()->isVisible());
        // The page is a local of this test while the view lives until cleanup, so the view has to
        // let go of it first.
        m_window->signInView()->setPage(nullptr);
    }

    // The flow's requests: launch the viewer or raise it; close it only while it runs.
    void flowRaisesOrLaunchesTheViewer()
    {
        // No viewer runs yet: the raise has to turn into one launch command, and the close has to
        // send nothing.
        emit m_flow->signal_raiseViewer();
        emit m_flow->signal_closeViewer();
        settle();
        const QList<QJsonObject> launches = newCommands(InvokeClient::INVOKE_CMD_LAUNCH_APP);
        QCOMPARE(launches.size(), 1);
        QCOMPARE(launches.first().value("args").toObject().value("url").toString(),
                 QString("/tesselcore"));
        QVERIFY(newViewerMessages().isEmpty());

        startViewer();
        m_seen = m_broker->received().size();
        // The same request as above, now with a viewer running, has to become a message to it.
        emit m_flow->signal_raiseViewer();
        settle();
        QVERIFY(!expectMessage(newViewerMessages(), Leafpane::MsgRaiseWindow, kViewerId).isEmpty());
        emit m_flow->signal_closeViewer();
        settle();
        QVERIFY(!expectMessage(newViewerMessages(), Leafpane::MsgDisconnect, kViewerId).isEmpty());
        QVERIFY(newCommands(InvokeClient::INVOKE_CMD_LAUNCH_APP).isEmpty());
    }

    // Connected again while the last viewer fades out on the flow's word: no
    // raise goes to the closing viewer, the next one starts once it has gone,
    // however it went, and its going does not end the new connection.
    void viewerAskedToCloseMakesWayForTheNext_data()
    {
        // Each row is one way for the viewer to go: it says goodbye itself, or the broker reports
        // its client as removed.
        QTest::addColumn<int>("command");
        QTest::addColumn<QJsonObject>("members");
        QTest::newRow("close message")
            << int(InvokeClient::INVOKE_CMD_APP_MESSAGE)
            << QJsonObject{{"msg-id", Leafpane::MsgViewerClosing}, {"win-width", 800}};
        QTest::newRow("client removed") << int(InvokeClient::INVOKE_CMD_CLIENT_REMOVED)
                                        << QJsonObject{{"proxy-client-id", kViewerId}};
    }
    void viewerAskedToCloseMakesWayForTheNext()
    {
        QFETCH(int, command);
        QFETCH(QJsonObject, members);
        startViewer();
        // This signal must stay silent, since an end the flow asked for must not pass for the user
        // closing the viewer.
        QSignalSpy userClosed(m_invoke.get(), &Invoke::signal_viewerDisconnected);
        QSignalSpy ended(m_invoke.get(), &Invoke::signal_viewerEnded);
        emit m_flow->signal_closeViewer();
        // Arrives while the viewer has been told to go but has not gone. The request has to be
        // remembered, with neither a raise message nor a launch yet.
        emit m_flow->signal_raiseViewer();
        settle();
        const int from = m_seen;
        QVERIFY(!expectMessage(newViewerMessages(), Leafpane::MsgDisconnect, kViewerId).isEmpty());
        // The read above moved the index past everything, so it is put back to search the same
        // stretch for launch commands.
        m_seen = from;
        QVERIFY(newCommands(InvokeClient::INVOKE_CMD_LAUNCH_APP).isEmpty());

        m_broker->send(command, members);
        QVERIFY(ended.wait(5000));
        settle();
        const QList<QJsonObject> launches = newCommands(InvokeClient::INVOKE_CMD_LAUNCH_APP);
        // Exactly one launch, and it comes after the old viewer's end: this is the raise that was
        // held back.
        QCOMPARE(launches.size(), 1);
        QCOMPARE(userClosed.count(), 0);
        // The next viewer has been asked for, but the broker has not announced one, so none counts
        // as running.
        QVERIFY(!m_invoke->isViewerRunning());
    }

    void connectionQuality_data()
    {
        QTest::addColumn<bool>("viewer");
        QTest::addColumn<int>("quality");
        QTest::addColumn<bool>("message");
        QTest::addColumn<bool>("overlay");
        // Without a viewer a quality report has no effect at all, however bad it is. With one,
        // good and limited are passed on as a message, while dead sends nothing and brings up the
        // overlay in Tessel's window instead.
        QTest::newRow("no viewer, limited") << false << 2 << false << false;
        QTest::newRow("no viewer, dead") << false << 3 << false << false;
        QTest::newRow("good") << true << 0 << true << false;
        QTest::newRow("limited") << true << 2 << true << false;
        QTest::newRow("dead") << true << 3 << false << true;
    }
    void connectionQuality()
    {
        QFETCH(bool, viewer);
        QFETCH(int, quality);
        QFETCH(bool, message);
        QFETCH(bool, overlay);
        if (viewer)
            startViewer();
        m_seen = m_broker->received().size();
        // The name contains markup on purpose. It must reach the viewer and the overlay page as
        // plain text; if the page parsed it as HTML, the text content read back below would lack
        // the "<b>".
        emit m_flow->signal_connectQuality("Pixel <b>", Leafpane::ConnectionQuality(quality));
        settle();
        const QList<QJsonObject> messages = newViewerMessages();
        if (message) {
            const QJsonObject m =
                expectMessage(messages, Leafpane::MsgConnectionQuality, kViewerId);
            // The default of -1 keeps a missing member from passing as quality 0, which is the
            // "good" row.
            QCOMPARE(m.value("connection-quality").toInt(-1), quality);
            QCOMPARE(m.value("device-name").toString(), QString("Pixel <b>"));
        } else {
            QVERIFY(messages.isEmpty());
        }
        QCOMPARE(overlayShown(), overlay);
        if (overlay) {
            // The view is visible at once but its page loads later, so the address and the page's
            // content are polled.
            QTRY_COMPARE_WITH_TIMEOUT(m_window->overlayView()->url(),
                                      QUrl("qrc:/www/connection_drop.html"), 5000);
            QCOMPARE(m_window->overlayHelper()->deviceName(), QString("Pixel <b>"));
            // The page from the resources shows the status and the device name.
            QWebFrame *frame = m_window->overlayView()->page()->mainFrame();
            QTRY_COMPARE_WITH_TIMEOUT(
                frame->evaluateJavaScript("document.getElementById('device').textContent")
                    .toString(),
                QString("Pixel <b>"), 5000);
            QCOMPARE(frame->evaluateJavaScript("document.getElementById('status').textContent")
                         .toString(),
                     AllStrings::ConnectionLost());
        }
    }

    // While the drop overlay is up, activating the window asks the flow to
    // reconnect; a connect error after that hides the overlay.
    void dropOverlayRetriesOnActivation()
    {
        startViewer();
        ConnectionProperties *props = m_flow->properties();
        // Being signed in matters: when signed out, a connect error takes the overlay down, as the
        // "error, signed out" row of dropOverlayStates shows.
        props->setVexidSignedIn(true);
        emit m_flow->signal_connectQuality("Phone", Leafpane::QualityDead);
        QVERIFY(overlayShown());
        // A connect error without a retry keeps the notice, with both buttons.
        props->setState("connect-error");
        QVERIFY(overlayShown());
        QCOMPARE(m_window->overlayHelper()->connectionStatus(), AllStrings::ConnectionLost());
        QCOMPARE(m_window->overlayHelper()->reconnectButtonState(), 3);
        // An error alone must not count as a retry, or the notice would vanish at the next error
        // without the user having done anything.
        QVERIFY(!m_controller->retryRequested());

        // Another window takes the focus, then ours gets it back.
        QWidget other;
        // The window must really lose the focus first, because activating a window that is already
        // active brings no activation event.
        other.setGeometry(50, 50, 200, 100);
        other.show();
        other.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(other.isActiveWindow(), 5000);
        // The log may hold this line from earlier on, so what counts is that the number grows
        // after the activation.
        const int before = m_log->text().count("Posting event: 2097152");
        m_window->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->retryRequested(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_log->text().count("Posting event: 2097152") > before, 5000);

        // The same state as before now hides the overlay. The difference is the retry requested in
        // between.
        props->setState("connect-error");
        QVERIFY(!overlayShown());
        QVERIFY(!m_controller->isOverlayShown());
    }

    // The overlay's states and buttons.
    void dropOverlayStates_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("shown");
        QTest::newRow("connecting") << "device-connecting" << true;
        QTest::newRow("connected") << "device-connected" << false;
        QTest::newRow("password") << "password-challenge" << false;
        // These tests never sign in, so here the error closes the overlay, unlike in
        // dropOverlayRetriesOnActivation.
        QTest::newRow("error, signed out") << "connect-error" << false;
        // Stands for states the overlay has no rule for: they leave it as it is.
        QTest::newRow("other state") << "choose-device" << true;
        QTest::newRow("cancel button") << "cancel" << false;
        // Pressing reconnect asks for a retry but keeps the overlay up until the flow reports how
        // it went.
        QTest::newRow("reconnect button") << "reconnect" << true;
    }
    void dropOverlayStates()
    {
        QFETCH(QString, step);
        QFETCH(bool, shown);
        startViewer();
        emit m_flow->signal_connectQuality("Phone", Leafpane::QualityDead);
        QVERIFY(overlayShown());
        // The button can be clicked only once the page has loaded, so wait for the element to
        // exist. Before that the script would fail on a null element and the click would be lost.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_window->overlayView()
                ->page()
                ->mainFrame()
                ->evaluateJavaScript("document.getElementById('reconnect') !== null")
                .toBool(),
            5000);
        ConnectionProperties *props = m_flow->properties();
        // Two of the step names are the ids of buttons in the page; the rest are states set on the
        // flow's properties.
        if (step == "cancel" || step == "reconnect") {
            // The user presses the page's button.
            m_window->overlayView()->page()->mainFrame()->evaluateJavaScript(
                QString("document.getElementById('%1').click()").arg(step));
            QCOMPARE(m_controller->retryRequested(), step == "reconnect");
        } else {
            props->setState(step);
        }
        QCOMPARE(overlayShown(), shown);
        if (step == "device-connecting") {
            QCOMPARE(m_window->overlayHelper()->connectionStatus(),
                     AllStrings::ConnectionLostReconnecting());
            QCOMPARE(m_window->overlayHelper()->reconnectButtonState(),
                     int(OverlayContentHelper::CancelButton));
        }
        settle();
        // Whatever happens to the overlay stays in this window: the viewer is told nothing in any
        // of the rows.
        QVERIFY(newViewerMessages().isEmpty());
    }

    // The tray: open raises the viewer when it runs, else shows the window;
    // notifications go to the viewer; close always tells the viewer.
    void trayRequests()
    {
        // Hidden first, so that being visible afterwards proves the tray request showed it.
        m_window->hide();
        emit m_tray->openWindowRequested();
        QVERIFY(m_window->isVisible());
        emit m_tray->openNotifications();
        emit m_tray->close();
        settle();
        // Recipient 0, as there is no viewer to address. That this is the one message also proves
        // that the notifications request before it sent nothing.
        QVERIFY(!expectMessage(newViewerMessages(), Leafpane::MsgDisconnect, 0).isEmpty());

        startViewer();
        m_window->hide();
        m_seen = m_broker->received().size();
        emit m_tray->openWindowRequested();
        emit m_tray->openNotifications();
        settle();
        const QList<QJsonObject> messages = newViewerMessages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0].value("msg-id").toInt(), int(Leafpane::MsgRaiseWindow));
        QCOMPARE(messages[1].value("msg-id").toInt(), int(Leafpane::MsgShowNotifications));
        // With a viewer running, the request goes to it and Tessel's own window stays hidden.
        QVERIFY(!m_window->isVisible());
    }

    // A launched viewer learns where the tray icon is.
    void viewerLaunchedGetsTrayRectangle()
    {
        // Done by hand instead of through startViewer, which would skip the very message this test
        // is after.
        QSignalSpy launched(m_invoke.get(), &Invoke::signal_viewerLaunched);
        m_broker->send(InvokeClient::INVOKE_CMD_APP_LAUNCHED,
                       {{"launched-app-proxy-client-id", kViewerId}});
        QVERIFY(launched.wait(5000));
        settle();
        const QJsonObject m =
            expectMessage(newViewerMessages(), Leafpane::MsgTrayRectangle, kViewerId);
        const QRect rect = m_tray->iconGeometry();
        // The default of -1 makes a missing member show up, where 0 could be mistaken for a real
        // coordinate.
        QCOMPARE(m.value("rect-x").toInt(-1), rect.x());
        QCOMPARE(m.value("rect-y").toInt(-1), rect.y());
        QCOMPARE(m.value("rect-width").toInt(-1), rect.width());
        QCOMPARE(m.value("rect-height").toInt(-1), rect.height());
    }

    // The viewer's first content: Tessel's window fades out, reports its
    // geometry and closes the overlay; once shown, the window hides and the
    // demo choice goes to the viewer.
    void viewerContentTakesOver()
    {
        startViewer();
        emit m_flow->signal_connectQuality("Phone", Leafpane::QualityDead);
        QVERIFY(overlayShown());
        // Differs from the rectangle given in init, so the geometry reported below must be the
        // current one.
        m_window->setGeometry(210, 160, 700, 500);
        // Set ahead of the takeover, because the choice is sent when the viewer reports its
        // content as shown.
        m_tray->demoDialog()->setDemoModeChecked(true);
        m_seen = m_broker->received().size();
        // Created before the message goes out, as the fade starts on it. The overlay has to be
        // gone right away, but the end of the fade is waited for.
        QSignalSpy hidden(m_window.get(), &MainWindow::contentHidden);
        viewerSends(Leafpane::MsgLoadFinished);
        QVERIFY(!overlayShown());
        QVERIFY(hidden.wait(5000));
        settle();
        // Exactly one message is accepted, so the demo choice must not have been sent at this
        // stage.
        QJsonObject m = expectMessage(newViewerMessages(), Leafpane::MsgWindowGeometry, kViewerId);
        QCOMPARE(QRect(m.value("win-x").toInt(), m.value("win-y").toInt(),
                       m.value("win-width").toInt(), m.value("win-height").toInt()),
                 m_window->geometry());
        QCOMPARE(m.value("win-maximized"), QJsonValue(false));

        viewerSends(Leafpane::MsgContentShown);
        QVERIFY(!m_window->isVisible());
        settle();
        m = expectMessage(newViewerMessages(), Leafpane::MsgDemoMode, kViewerId);
        QCOMPARE(m.value("demoMode"), QJsonValue(true));
        QCOMPARE(CommonSettings::demoMode(), true);

        // Shown again so that the next message has something to hide.
        m_window->show();
        viewerSends(Leafpane::MsgCloseAnimationFinished);
        QVERIFY(!m_window->isVisible());
    }

    // The viewer closing hands the content back at its last geometry.
    void viewerClosingRestoresWindow_data()
    {
        QTest::addColumn<QJsonObject>("members");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("maximized");
        // Fractions are cut off, not rounded: 120.9 becomes 120 and 900.5 becomes 900.
        QTest::newRow("normal") << QJsonObject{{"win-x", 120.9},
                                               {"win-y", 130.2},
                                               {"win-width", 900.5},
                                               {"win-height", 700},
                                               {"win-maximized", false}}
                                << QRect(120, 130, 900, 700) << false;
        // The rectangle stays empty because it is not compared for a maximized window, whose size
        // the window manager decides.
        QTest::newRow("maximized") << QJsonObject{{"win-x", 100},
                                                  {"win-y", 100},
                                                  {"win-width", 600},
                                                  {"win-height", 400},
                                                  {"win-maximized", true}}
                                   << QRect() << true;
    }
    void viewerClosingRestoresWindow()
    {
        QFETCH(QJsonObject, members);
        QFETCH(QRect, geometry);
        QFETCH(bool, maximized);
        startViewer();
        m_window->hide();
        viewerSends(Leafpane::MsgViewerClosing, members);
        QVERIFY(m_window->isVisible());
        QVERIFY(!m_invoke->isViewerRunning());
        // The window manager answers a change of the maximized state later, hence the polling.
        QTRY_COMPARE_WITH_TIMEOUT(m_window->isMaximized(), maximized, 5000);
        if (!maximized)
            QCOMPARE(m_window->geometry(), geometry);
        // Requests fall back to Tessel's window now.
        m_seen = m_broker->received().size();
        emit m_flow->signal_raiseViewer();
        settle();
        QCOMPARE(newCommands(InvokeClient::INVOKE_CMD_LAUNCH_APP).size(), 1);
    }

    // A dock click while the viewer runs ends with the viewer raised.
    void dockClickWithViewerRaisesViewer()
    {
        startViewer();
        m_window->hide();
        emit m_tray->dockClicked();
        // Gathers ids over several tries: each newViewerMessages call uses up what it returns, so
        // a message seen in an earlier try would otherwise be lost.
        QList<int> ids;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject &m : newViewerMessages())
                    ids << m.value("msg-id").toInt();
                return ids.contains(Leafpane::MsgRaiseWindow);
            }(),
            5000);
        // The raise may be followed by other messages but must be the first to go out.
        QCOMPARE(ids.first(), int(Leafpane::MsgRaiseWindow));
        QVERIFY(!m_window->isVisible());
    }

    void closeAnimationHidesWindow()
    {
        // Closing plays an animation first, so the window counts as hidden only after this signal.
        QSignalSpy finished(m_window.get(), &TesselWindow::closeAnimationFinished);
        m_window->close();
        QVERIFY(finished.wait(5000));
        QVERIFY(!m_window->isVisible());
    }

    // A second start of the program sends its raise request from another process.
    void secondInstanceRaise_data()
    {
        QTest::addColumn<bool>("viewer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("raises");
        QTest::newRow("viewer runs") << true << kRaiseRequest << true;
        QTest::newRow("no viewer") << false << kRaiseRequest << true;
        // A request in the wrong case is still delivered, but neither the viewer nor the window
        // may react.
        QTest::newRow("other case") << true << QString(kRaiseRequest).toLower() << false;
    }
    void secondInstanceRaise()
    {
        QFETCH(bool, viewer);
        QFETCH(QString, message);
        QFETCH(bool, raises);
        if (viewer)
            startViewer();
        m_window->hide();
        m_seen = m_broker->received().size();
        // Works because main creates the application as a QtSingleApplication; a plain
        // QApplication would give null here.
        auto *app = qobject_cast<QtSingleApplication *>(qApp);
        QSignalSpy received(app, &QtSingleApplication::messageReceived);
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        // Waited for with the event loop running: this instance answers the message.
        QSignalSpy finished(&second, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        // Starts this same program again, where main takes the "--send" branch and runs no tests.
        second.start(QCoreApplication::applicationFilePath(), {"--send", message});
        QVERIFY(finished.wait(10000));
        // The sender's own exit codes tell failures apart: 2 means it found no running instance, 3
        // that the message was not delivered.
        QCOMPARE(second.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
        settle();
        const QList<QJsonObject> messages = newViewerMessages();
        if (viewer && raises)
            QVERIFY(!expectMessage(messages, Leafpane::MsgRaiseWindow, kViewerId).isEmpty());
        else
            QVERIFY(messages.isEmpty());
        // The window comes up in one case only, a proper request with no viewer running. With a
        // viewer the request goes there instead.
        QCOMPARE(m_window->isVisible(), !viewer && raises);
    }
};

// The program plays two parts. With "--send" and a message it is the second start, which passes
// the message on and exits; otherwise it is the first instance and runs the tests.
int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--send") == 0) {
        // The application keeps a reference to its argument count, so this must be a variable that
        // outlives it. A count of 1 hides "--send" and the message from Qt's own argument parsing.
        int one = 1;
        QtSingleApplication app(kAppId, one, argv);
        if (!app.isRunning())
            return 2;
        return app.sendMessage(QString::fromUtf8(argv[2]), 5000) ? 0 : 3;
    }
    QtSingleApplication app(kAppId, argc, argv);
    // Another run under the same id would receive the messages meant for this one, so give up
    // before the first test.
    if (app.isRunning())
        return 4;
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestWindowController test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowcontroller.moc"
