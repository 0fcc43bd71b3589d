// The pop-up windows' client handler: the page's four window messages.
#include "NotificationsClientHandler.h"

#include <QtTest>

namespace {

class RecordingWindow : public NotificationWindowCallback
{
public:
    QStringList calls;
    void showNotification() override { calls << QStringLiteral("show"); }
    void hideNotification() override { calls << QStringLiteral("hide"); }
    void itemClicked(const QString &url, bool hide) override
    {
        calls << QStringLiteral("item %1 %2").arg(url).arg(hide);
    }
    void requestHeight(int height, float scale) override
    {
        // arg() prints the double in its shortest form, so a scale of 1.0 is logged as "1"; the
        // bool of itemClicked is logged as 0 or 1.
        calls << QStringLiteral("height %1 %2").arg(height).arg(double(scale));
    }
    QtWindowHelper *windowHelper() const override { return nullptr; }
};

} // namespace

class TestNotificationsClientHandler : public QObject
{
    Q_OBJECT

private slots:
    void windowMessages_data();
    void windowMessages();
};

void TestNotificationsClientHandler::windowMessages_data()
{
    QTest::addColumn<BridgeMessage>("message");
    QTest::addColumn<QString>("call");
    auto m = [](const char *name) { return BridgeMessage(QString::fromLatin1(name)); };
    QTest::newRow("show") << m("show") << "show";
    QTest::newRow("hide") << m("hide") << "hide";
    // Names match by exact case; an unmatched one makes no call, yet windowMessages() still
    // expects the handler to report the message as handled.
    QTest::newRow("capital S is another message") << m("Show") << "";
    QTest::newRow("item, window stays") << m("itemClicked").add("/x") << "item /x 0";
    QTest::newRow("item, window hides") << m("itemClicked").add("/x").add(true) << "item /x 1";
    // Missing arguments are treated by kind of message: a click without an address is dropped, a
    // missing hide flag counts as false, a missing height becomes 0 and a missing scale 1.
    QTest::newRow("item without arguments") << m("itemClicked") << "";
    QTest::newRow("height and scale")
        << m("requestHeight").add(qint32(240)).add("1.5") << "height 240 1.5";
    // A scale that does not parse to a finite number falls back to 1 and the height is still
    // passed on, here 240.
    QTest::newRow("scale not a number")
        << m("requestHeight").add(qint32(240)).add("big") << "height 240 1";
    QTest::newRow("scale not finite")
        << m("requestHeight").add(qint32(240)).add("inf") << "height 240 1";
    QTest::newRow("height alone") << m("requestHeight").add(qint32(240)) << "height 240 1";
    QTest::newRow("no height") << m("requestHeight") << "height 0 1";
}

void TestNotificationsClientHandler::windowMessages()
{
    QFETCH(BridgeMessage, message);
    QFETCH(QString, call);

    RecordingWindow window;
    NotificationsClientHandler handler(&window, QStringLiteral("fd00::1"), nullptr);
    // Direct call without an engine: the browser argument is null, so this path must not use it.
    QVERIFY(handler.onProcessMessageReceived(nullptr, message));
    QCOMPARE(window.calls, call.isEmpty() ? QStringList() : QStringList{call});
}

QTEST_MAIN(TestNotificationsClientHandler)
#include "tst_notificationsclienthandler.moc"
