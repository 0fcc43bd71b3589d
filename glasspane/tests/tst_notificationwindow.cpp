// Glasspane's toasts on a 1920 x 1040 screen of their own, on the fake engine:
// their geometry as the page asks for it, the page's show, hide, clicks and
// height driving them, the token messages, and the desktop's mouse relayed to
// the page only while no window of the program is active.
#include "FakeBrowserEngine.h"
#include "MouseEvents.h"
#include "QtWindowHelper.h"
#include "ReminderWindow.h"
#include "qt/OwnDisplay.h"
#include "viewers/DesktopPointer.h"

#include <QApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

constexpr int kPatienceMs = 30000;

} // namespace

class TestNotificationWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeBrowserEngine> m_engine;
    QtWindowHelper m_helper;

    // A toast with its page; deleted at the end of each test.
    template <typename Window> std::unique_ptr<Window> make()
    {
        // Window is NotificationWindow or ReminderWindow. The handler is given the window as its
        // callback by plain pointer, so the toast has to outlive the calls its page makes.
        auto window = std::make_unique<Window>(&m_helper, nullptr);
        // The unique_ptr owns the toast; with delete-on-close set, closing it would delete it
        // behind the owner's back and the unique_ptr would then delete it again.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        auto handler = std::make_shared<NotificationsClientHandler>(
            window.get(), QStringLiteral("fd00::1"), nullptr);
        window->createBrowser(handler);
        return window;
    }
    std::shared_ptr<FakeBrowser> page(NotificationWindow *window) const
    {
        return m_engine->fakeBrowser(window->view()->browserId());
    }

private slots:
    void initTestCase()
    {
        // The expected rectangles below are worked out for this screen, so a different one stops
        // the run here instead of failing each row.
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1920, 1040));
        m_engine = std::make_unique<FakeBrowserEngine>();
        m_helper.setPhoneHost(QStringLiteral("fd00::1"));
    }

    void geometry_data()
    {
        QTest::addColumn<bool>("reminder");
        QTest::addColumn<int>("height");
        QTest::addColumn<float>("scale");
        QTest::addColumn<QRect>("expected");
        // At scale 1 a toast is 300 wide and keeps 40 pixels from the right edge; a notification
        // also keeps 40 from the bottom, a reminder 40 from the top. For height 120: x = 1920 - 40
        // - 300 = 1580 and y = 1040 - 40 - 120 = 880.
        QTest::newRow("notification at 1.0") << false << 120 << 1.0f << QRect(1580, 880, 300, 120);
        QTest::newRow("reminder at 1.0") << true << 120 << 1.0f << QRect(1580, 40, 300, 120);
        QTest::newRow("1.5") << false << 100 << 1.5f << QRect(1920 - 490, 850, 450, 150);
        QTest::newRow("1.25 stays whole") << false << 100 << 1.25f << QRect(1505, 875, 375, 125);
        // 1.33f is a little more than 1.33: each value is truncated on its own.
        QTest::newRow("1.33 truncated") << false << 100 << 1.33f << QRect(1480, 866, 399, 133);
        QTest::newRow("reminder at 1.5") << true << 100 << 1.5f << QRect(1430, 40, 450, 150);
        // The height is limited to 1000, the screen less the 40-pixel margin, so the notification
        // starts at y = 0 and the reminder, starting at 40, ends at the lower edge.
        QTest::newRow("taller than the screen")
            << false << 5000 << 1.0f << QRect(1580, 0, 300, 1000);
        QTest::newRow("reminder taller than the screen")
            << true << 5000 << 1.0f << QRect(1580, 40, 300, 1000);
        QTest::newRow("wider than the screen") << false << 10 << 10.0f << QRect(0, 900, 1880, 100);
    }

    void geometry()
    {
        QFETCH(bool, reminder);
        QFETCH(int, height);
        QFETCH(float, scale);
        QFETCH(QRect, expected);
        std::unique_ptr<NotificationWindow> window;
        if (reminder)
            window = make<ReminderWindow>();
        else
            window = make<NotificationWindow>();
        // For 1.33 the width is truncated to 399, but x comes from the untruncated value: 1880
        // minus a little over 399 gives 1480, not 1481, so the gap on the right can be one pixel
        // wider than 40.
        window->requestHeight(height, scale);
        QCOMPARE(window->geometry(), expected);
    }

    // What the page cannot mean leaves the toast where it was.
    void refusedSizes()
    {
        const auto window = make<NotificationWindow>();
        window->requestHeight(120, 1.0f);
        const QRect before = window->geometry();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        // Heights of zero or less, and scales that are not finite or not above zero, are refused
        // whole: the earlier rectangle stays, with no part of the request applied.
        for (const auto &[height, scale] : QList<QPair<int, float>>{
                 {-120, 1.0f}, {0, 1.0f}, {120, nan}, {120, inf}, {120, -1.0f}, {120, 0.0f}}) {
            window->requestHeight(height, scale);
            QCOMPARE(window->geometry(), before);
        }
    }

    // A change of the primary screen keeps the height and goes back to the
    // width of scale 1; another screen changes nothing.
    void screenChange()
    {
        const auto notification = make<NotificationWindow>();
        const auto reminder = make<ReminderWindow>();
        notification->requestHeight(100, 1.5f);
        reminder->requestHeight(100, 1.5f);
        // The slot is looked up by name at run time, so renaming it still compiles and fails here.
        QVERIFY(QMetaObject::invokeMethod(notification.get(), "onDevedazResized", Q_ARG(int, 1)));
        QCOMPARE(notification->geometry(), QRect(1430, 850, 450, 150));
        QScreen *primary = QGuiApplication::primaryScreen();
        // The geometry sent is the one in force; the signal alone makes the toasts lay themselves
        // out again. The height stays at the scaled 150 while the width drops from 450 to 300,
        // hence x moves from 1430 to 1580.
        emit primary->availableGeometryChanged(primary->availableGeometry());
        QCOMPARE(notification->geometry(), QRect(1580, 850, 300, 150));
        QCOMPARE(reminder->geometry(), QRect(1580, 40, 300, 150));
    }

    // The page's "show", "requestHeight", "itemClicked" and "hide" drive the toast.
    void pageDrivesTheToast()
    {
        const auto window = make<NotificationWindow>();
        QSignalSpy shown(window.get(), &NotificationWindow::aboutToShow);
        QSignalSpy clicked(window.get(), &NotificationWindow::notificationUrlClicked);
        const auto fake = page(window.get());
        QVERIFY(fake);
        QVERIFY(!window->isVisible());

        fake->pageSend(BridgeMessage(QStringLiteral("requestHeight")).add(qint32(120)).add("1.0"));
        fake->pageSend(BridgeMessage(QStringLiteral("show")));
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(window->geometry(), QRect(1580, 880, 300, 120));
        // A repeated "show" on a visible toast must not announce it again. The click sent after it
        // acts as a marker: once it has arrived the second "show" has been handled, so one
        // aboutToShow is the final count.
        fake->pageSend(BridgeMessage(QStringLiteral("show")));
        fake->pageSend(BridgeMessage(QStringLiteral("itemClicked"))
                           .add("https://fd00::1:2708/tesselcore/messages#/thread/4")
                           .add(false));
        QTRY_COMPARE(clicked.size(), 1);
        QCOMPARE(shown.size(), 1);
        QVERIFY(window->isVisible());
        QCOMPARE(clicked.at(0).at(0).toUrl(),
                 QUrl("https://fd00::1:2708/tesselcore/messages#/thread/4"));

        fake->pageSend(BridgeMessage(QStringLiteral("itemClicked")).add("/x").add(true));
        QTRY_COMPARE(clicked.size(), 2);
        QVERIFY(!window->isVisible());
        fake->pageSend(BridgeMessage(QStringLiteral("show")));
        QTRY_COMPARE(shown.size(), 2);
        fake->pageSend(BridgeMessage(QStringLiteral("hide")));
        fake->pageSend(BridgeMessage(QStringLiteral("hide")));
        QTRY_VERIFY(!window->isVisible());
    }

    void tokenMessagesReachThePage()
    {
        const auto window = make<ReminderWindow>();
        const auto fake = page(window.get());
        QVERIFY(fake);
        emit m_helper.authTokenPersonalRenewed();
        emit m_helper.authTokenEnterpriseExpiryWarning(90000);
        emit m_helper.authTokenEnterpriseRenewed(QStringLiteral("secret"));
        emit m_helper.authTokenEnterpriseExpired();
        // Four signals make four messages; the page holds one earlier message as well, which
        // mid(1) skips.
        QTRY_COMPARE(fake->pageReceived().size(), 5);
        const QList<BridgeMessage> got = fake->pageReceived().mid(1);
        QCOMPARE(got.at(0).name(), QStringLiteral("authTokenPersonalRenewed"));
        QCOMPARE(got.at(0).size(), 0);
        QCOMPARE(got.at(1).name(), QStringLiteral("authTokenEnterpriseExpiryWarning"));
        QCOMPARE(got.at(1).intAt(0), 90000);
        // The token itself never goes to the toasts.
        QCOMPARE(got.at(2).name(), QStringLiteral("authTokenEnterpriseRenewed"));
        QCOMPARE(got.at(2).size(), 0);
        QCOMPARE(got.at(3).name(), QStringLiteral("authTokenEnterpriseExpired"));
    }

    // While no window of the program is active, moves over the toast and the
    // first one off it reach the page, and so do presses on it; nothing does
    // while one of the program's windows is active.
    void desktopMouse()
    {
        const auto window = make<NotificationWindow>();
        window->requestHeight(200, 1.0f);
        window->showNotification();
        QTRY_VERIFY(window->isVisible());
        QVERIFY(QApplication::activeWindow() == nullptr);
        const QRect toast = window->geometry();
        QWidget *target = page(window.get())->view();
        QVERIFY(target);
        // As the engine's view does, the fake one follows the mouse.
        target->setMouseTracking(true);
        SyntheticMouse recorder;
        target->installEventFilter(&recorder);
        QSignalSpy activity(window.get(), &NotificationWindow::applicationActivityDetected);
        DesktopPointer pointer(kPatienceMs);
        // Counts recorded events whose position lies off the toast; the test uses it to show that
        // exactly one such move is passed on.
        const auto outside = [&] {
            int n = 0;
            for (const auto &e : qAsConst(recorder.events))
                n += toast.contains(e.second) ? 0 : 1;
            return n;
        };

        // Nothing can be relayed before the hook is in place. Waiting for it may itself cause
        // events, so both recorders are emptied before the measured moves.
        QVERIFY(pointer.waitForHook());
        recorder.events.clear();
        activity.clear();
        QVERIFY(pointer.moveTo(toast.x() + 50, toast.y() + 50));
        QVERIFY(pointer.moveTo(toast.x() + 60, toast.y() + 70));
        QVERIFY(!recorder.events.isEmpty());
        QCOMPARE(recorder.events.last(),
                 qMakePair(QEvent::MouseMove, QPoint(toast.x() + 60, toast.y() + 70)));
        QCOMPARE(outside(), 0);
        QVERIFY(pointer.moveTo(300, 300));
        QVERIFY(pointer.moveTo(310, 320));
        // The move to (300, 300) leaves the toast and is still relayed, which lets the page see
        // the mouse go; the next one, also outside, is not.
        QCOMPARE(outside(), 1);
        // One activity signal goes with each relayed event, the move off the toast included.
        QCOMPARE(activity.size(), recorder.events.size());

        recorder.events.clear();
        QVERIFY(pointer.moveTo(toast.x() + 20, toast.y() + 30));
        QVERIFY(pointer.click());
        QCOMPARE(recorder.events.last(),
                 qMakePair(QEvent::MouseButtonPress, QPoint(toast.x() + 20, toast.y() + 30)));

        // A window of the program is active: nothing is passed on.
        QWidget other;
        // Placed far from the toast, so the later moves over the toast cannot land on this window;
        // only its being active matters.
        other.setGeometry(50, 50, 200, 120);
        other.show();
        other.activateWindow();
        // Activation is granted by the window system some time after the request; without the wait
        // the moves could still be relayed.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == &other, kPatienceMs);
        recorder.events.clear();
        QVERIFY(pointer.moveTo(toast.x() + 30, toast.y() + 40));
        QVERIFY(pointer.moveTo(toast.x() + 40, toast.y() + 60));
        QVERIFY(pointer.moveTo(400, 400));
        QVERIFY(recorder.events.isEmpty());
        target->removeEventFilter(&recorder);
    }

    void cleanupTestCase()
    {
        MouseEvents::shutdown();
        m_engine.reset();
    }
};

int main(int argc, char **argv)
{
    // The display must exist before QApplication, which connects to it on construction, and being
    // declared first it is taken down after the application object.
    OwnDisplay display("1920x1040x24");
    if (!display.ok()) {
        std::fprintf(stderr, "no Xvfb of our own\n");
        return 1;
    }
    QApplication app(argc, argv);
    TestNotificationWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_notificationwindow.moc"
