// Leafpane's notification and reminder pop-ups on an Xvfb of the test's own,
// with the simulated phone's pop-up pages: the page shows them at its
// content's height, they hide on device loss and on a redirect, and the
// desktop's mouse (moved by xdotool) reaches the page while no window of the
// program is active.
#include "CommonSettings.h"
#include "MouseEvents.h"
#include "notificationview/NotificationWindow.h"
#include "notificationview/ReminderWindow.h"
#include "qt/OwnDisplay.h"
#include "services/SettingService.h"
#include "viewers/DesktopPointer.h"
#include "viewers/WebAppsFixture.h"
#include "widgets/WebView.h"

#include <QApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QSignalSpy>
#include <QWebFrame>
#include <QtTest>

namespace {

constexpr int kPatienceMs = WebAppsFixture::kPatienceMs;
const QRect kScreen(0, 0, 1280, 1024);

} // namespace

class TestPopups : public QObject
{
    Q_OBJECT

    WebAppsFixture m_phone;
    SettingService m_settings{true};
    std::unique_ptr<NotificationWindow> m_notifications;
    std::unique_ptr<ReminderWindow> m_reminders;
    std::unique_ptr<DesktopPointer> m_pointer;

    QVariant run(NotificationBaseWindow *window, const QString &script)
    {
        return window->webView()->page()->mainFrame()->evaluateJavaScript(script);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_phone.start());
        m_notifications = std::make_unique<NotificationWindow>(
            QUrl(m_phone.url("notifications")), m_phone.manager(), &m_settings, kScreen, false);
        m_reminders = std::make_unique<ReminderWindow>(
            QUrl(m_phone.url("reminders")), m_phone.manager(), &m_settings, kScreen, false);
        m_notifications->loadContent();
        m_reminders->loadContent();
        QVERIFY(m_phone.waitForEntries("notifications", "objects"));
        QVERIFY(m_phone.waitForEntries("reminders", "objects"));
        // Each page knows its window and the settings.
        const QJsonObject objects =
            m_phone.entries("notifications", "objects").last().value("objects").toObject();
        QCOMPARE(objects.keys(), (QStringList{"qtNotificationWindow", "qtSettings"}));
        for (const char *member :
             {"show()", "hide()", "itemClicked(QString,bool)", "requestHeight()",
              "requestSize(int)", "isMac", "trayNotificationsRequested(bool)", "aboutToShow()"})
            QVERIFY2(objects.value("qtNotificationWindow").toArray().contains(QString(member)),
                     member);
        QVERIFY(m_phone.waitForEntries([](const QJsonObject &e) {
            return e.value("page") == "notifications" && e.value("property") == "isMac" &&
                   e.value("value") == false;
        }));
        QVERIFY(QProcess::execute("xdotool", {"--version"}) == 0);
    }

    // The window takes the height of the first candidate the page shows, or of
    // the page's root when it shows none: 300 wide, 340 pixels left of the
    // screen's right edge, 40 above its bottom (notifications) or below its
    // top (reminders).
    void heights_data()
    {
        QTest::addColumn<bool>("reminder");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("tray") << false << "showParts(['trayNotifications'])"
                              << QRect(940, 804, 300, 180);
        QTest::newRow("locked first") << false << "showParts(['tesselLocked', 'trayNotifications'])"
                                      << QRect(940, 864, 300, 120);
        QTest::newRow("just in time")
            << false << "showParts(['jitNotifications'])" << QRect(940, 894, 300, 90);
        QTest::newRow("none: the root") << false << "showParts([])" << QRect(940, 924, 300, 60);
        // A candidate that is not there (empty computed display) is passed over.
        QTest::newRow("missing locked")
            << false
            << "var locked = document.getElementById('tesselLocked');"
               "var tray = document.getElementById('trayNotifications');"
               "locked.style.display = 'block'; locked.parentNode.removeChild(locked);"
               "tray.style.display = 'block'; void document.body.offsetHeight;"
               "qtNotificationWindow.requestHeight();"
               "tray.parentNode.insertBefore(locked, tray); locked.style.display = 'none';"
            << QRect(940, 804, 300, 180);
        QTest::newRow("reminder") << true << "showParts(['tesselUnlocked'])"
                                  << QRect(940, 40, 300, 150);
        QTest::newRow("reminder locked")
            << true << "showParts(['tesselLocked', 'tesselUnlocked'])" << QRect(940, 40, 300, 100);
        QTest::newRow("reminder none") << true << "showParts([])" << QRect(940, 40, 300, 50);
    }
    void heights()
    {
        QFETCH(bool, reminder);
        QFETCH(QString, script);
        QFETCH(QRect, geometry);
        NotificationBaseWindow *window =
            reminder ? static_cast<NotificationBaseWindow *>(m_reminders.get())
                     : m_notifications.get();
        run(window, script);
        QCOMPARE(window->geometry(), geometry);
    }

    // The page's show comes up at the content's height at once; a second show
    // only raises the window. The reminders show though the setting is off.
    void showAndHide()
    {
        const struct
        {
            NotificationBaseWindow *window;
            const char *part;
            int height;
        } popups[] = {{m_notifications.get(), "trayNotifications", 180},
                      {m_reminders.get(), "tesselUnlocked", 150}};
        for (const auto &popup : popups) {
            NotificationBaseWindow *window = popup.window;
            QSignalSpy shown(window, &NotificationBaseWindow::aboutToShow);
            QSignalSpy hidden(window, &NotificationBaseWindow::aboutToHide);
            window->hide();
            run(window, "showParts([])");
            QVERIFY(window->height() < popup.height);
            hidden.clear();
            run(window, QStringLiteral("document.getElementById('%1').style.display = 'block';"
                                       "showPopup(); showPopup()")
                            .arg(popup.part));
            QVERIFY(window->isVisible());
            QCOMPARE(window->height(), popup.height);
            QCOMPARE(shown.size(), 1);
            window->handleDeviceDisconnected();
            QVERIFY(!window->isVisible());
            window->handleDeviceDisconnected();
            QCOMPARE(hidden.size(), 1);
        }
        QVERIFY(!CommonSettings::isRemindersEnabled());
    }

    // Tessel's request for the notifications reaches the page, which shows
    // them; a clicked item hides the window when the page says so and is
    // handed on.
    void trayRequestAndItems()
    {
        QSignalSpy opened(m_notifications.get(), &NotificationBaseWindow::notificationOpened);
        run(m_notifications.get(), "showParts(['trayNotifications'])");
        m_notifications->showTrayNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(m_notifications->isVisible(), kPatienceMs);
        run(m_notifications.get(), "document.getElementById('item-calendar').click()");
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0][0].toString(), QStringLiteral("/calendar/index.html#day/2024-05-01"));
        QVERIFY(m_notifications->isVisible());
        run(m_notifications.get(), "document.getElementById('item-message').click()");
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened[1][0].toString(), QStringLiteral("/messages/index.html?id=3"));
        QVERIFY(!m_notifications->isVisible());
    }

    // A redirect hides the pop-up, and its new page is given the objects again.
    void redirectHidesAndRebinds()
    {
        run(m_reminders.get(), "showParts(['tesselUnlocked']); showPopup()");
        QVERIFY(m_reminders->isVisible());
        const int bound = m_phone.entries("reminders", "objects").size();
        m_reminders->redirect(QUrl(m_phone.url("reminders")));
        QVERIFY(!m_reminders->isVisible());
        QVERIFY(m_phone.waitForEntries("reminders", "objects", bound + 1));
        QCOMPARE(m_phone.entries("reminders", "objects").last().value("objects").toObject().keys(),
                 (QStringList{"qtReminderWindow", "qtSettings"}));
        run(m_reminders.get(), "showParts(['tesselUnlocked']); showPopup()");
        QVERIFY(m_reminders->isVisible());
        m_reminders->hide();
    }

    // While no window of the program is active, moves over the pop-up and the
    // first one off it reach the page, and so do presses on it; nothing does
    // while one of the program's windows is active.
    void desktopMouse()
    {
        m_pointer = std::make_unique<DesktopPointer>(kPatienceMs);
        run(m_notifications.get(), "showParts(['trayNotifications']); showPopup()");
        QVERIFY(m_notifications->isVisible());
        const QRect popup = m_notifications->geometry();
        QVERIFY(QApplication::activeWindow() == nullptr);
        SyntheticMouse synthetic;
        m_notifications->webView()->installEventFilter(&synthetic);
        const auto outside = [&] {
            int n = 0;
            for (const auto &e : qAsConst(synthetic.events))
                n += popup.contains(e.second) ? 0 : 1;
            return n;
        };

        QVERIFY(m_pointer->waitForHook());
        synthetic.events.clear();
        QVERIFY(m_pointer->moveTo(popup.x() + 50, popup.y() + 50));
        QVERIFY(m_pointer->moveTo(popup.x() + 60, popup.y() + 70));
        QVERIFY(!synthetic.events.isEmpty());
        QCOMPARE(synthetic.events.last(),
                 qMakePair(QEvent::MouseMove, QPoint(popup.x() + 60, popup.y() + 70)));
        QCOMPARE(outside(), 0);
        QVERIFY(m_pointer->moveTo(300, 300));
        QVERIFY(m_pointer->moveTo(310, 320));
        QVERIFY(m_pointer->moveTo(320, 340));
        QCOMPARE(outside(), 1);

        // A press on the pop-up reaches the page too (no release is made).
        synthetic.events.clear();
        QVERIFY(m_pointer->moveTo(popup.x() + 20, popup.y() + 30));
        QVERIFY(m_pointer->click());
        QCOMPARE(synthetic.events.last(),
                 qMakePair(QEvent::MouseButtonPress, QPoint(popup.x() + 20, popup.y() + 30)));

        // Another window of the program is active: nothing is passed on.
        QWidget other;
        other.setGeometry(50, 50, 200, 120);
        other.show();
        other.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == &other, kPatienceMs);
        synthetic.events.clear();
        QVERIFY(m_pointer->moveTo(popup.x() + 30, popup.y() + 40));
        QVERIFY(m_pointer->moveTo(popup.x() + 40, popup.y() + 60));
        QVERIFY(m_pointer->moveTo(400, 400));
        QVERIFY(synthetic.events.isEmpty());
        m_notifications->webView()->removeEventFilter(&synthetic);
        m_notifications->hide();
    }

    void cleanupTestCase()
    {
        m_pointer.reset();
        m_notifications.reset();
        m_reminders.reset();
        MouseEvents::shutdown();
    }
};

int main(int argc, char **argv)
{
    OwnDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "no Xvfb of our own\n");
        return 1;
    }
    QApplication app(argc, argv);
    TestPopups test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_leafpanepopups.moc"
