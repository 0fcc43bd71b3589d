// End to end on the USB road, with no stand-in between the programs of this
// system: the simulated phone attached through the USB device-manager stand-in,
// the fake connection manager (outside this system), Tessel under Xvfb with a
// tray host, Courierd, which Tessel starts from its own folder, and Leafpane,
// placed there as the viewer Courierd starts. The test answers the connection
// page as a person would: it accepts the passkey and types the phone's
// password. The phone's dashboard then shows in Leafpane's window, and the
// unplugged phone closes it.

#include "PhoneNetns.h"
#include "UsbRoad.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSettings>
#include <QtTest>

#include <algorithm>

namespace {

// The dashboard page's colour (phonesim's web applications).
const QRgb kDashboardColour = qRgb(0x15, 0x65, 0xc0);

QString binFolder()
{
    const QByteArray fromEnv = qgetenv("VANTOR_BIN_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(VANTOR_BIN_DIR) : QString::fromLocal8Bit(fromEnv);
}

// Waits until the text holds every line, in this order.
bool loggedInOrder(const std::function<QString()> &log, const QStringList &lines,
                   int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QString text = log();
        int at = 0;
        bool all = true;
        for (const QString &line : lines) {
            at = text.indexOf(line, at);
            if (at < 0) {
                all = false;
                break;
            }
            at += line.size();
        }
        if (all)
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
}

} // namespace

class TestUsbRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pairsLogsInAndShowsTheDashboard();
    void aSecondStartHandsOverAndQuits();
    void cleanupTestCase();

private:
    void checkViewerShown(QStringList &problems);
    void checkPages(QStringList &problems);
    void checkViewerClosed(QStringList &problems);

    UsbRoad m_road;
};

void TestUsbRoad::initTestCase()
{
    QVERIFY2(m_road.prepare(true), qUtf8Printable(m_road.error()));
    QVERIFY2(m_road.placeViewer(binFolder() + QStringLiteral("/leafpane"),
                                QStringLiteral("Leafpane.log")),
             qUtf8Printable(m_road.error()));
    QVERIFY2(m_road.startTessel(), qUtf8Printable(m_road.error()));
}

// Courierd started Leafpane, which confirmed its launch and got the phone's
// credentials; its dashboard loaded (app message 0), Tessel answered with its
// window's place (14), and the window faded in (1) with the dashboard in it.
void TestUsbRoad::checkViewerShown(QStringList &problems)
{
    const QString viewer = m_road.programFolder() + QStringLiteral("/glasspane");
    if (!loggedInOrder([this] { return m_road.courierdLog(); },
                       {QStringLiteral("Launching new viewer process with args: "),
                        QStringLiteral("re-assigning client id")}))
        problems << QStringLiteral("Courierd did not start the viewer %1").arg(viewer);
    if (!loggedInOrder([this] { return m_road.viewerLog(); },
                       {QStringLiteral("Leafpane <- InvokeClient::INVOKE_CMD_NGINX_CREDS"),
                        QStringLiteral("Main window content load succeeded"),
                        QStringLiteral("sending message to launcher with id: 0"),
                        QStringLiteral("app message 14"),
                        QStringLiteral("sending message to launcher with id: 1")}))
        problems << QStringLiteral("Leafpane did not go from its credentials to its window:\n") +
                        m_road.viewerLog().right(3000);

    // Leafpane's window shows the dashboard's colour (the page's own).
    QTest::qWait(700);
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    qint64 dashboard = 0;
    for (int y = 0; y < screen.height(); y += 2) {
        const QRgb *line = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
        for (int x = 0; x < screen.width(); x += 2)
            dashboard += (line[x] & 0xffffff) == (kDashboardColour & 0xffffff);
    }
    if (dashboard * 4 < 200000)
        problems << QStringLiteral("the screen shows %1 pixels of the dashboard's colour")
                        .arg(dashboard * 4);
}

// The dashboard came from the phone's fd00 address (its port 2708 lets in
// only the desktop's certificate, its pages only the session's cookie), saw
// the four objects with their members, and marked itself loaded.
void TestUsbRoad::checkPages(QStringList &problems)
{
    const std::unique_ptr<PhoneControl> phone = m_road.phoneControl();
    QList<QJsonObject> dashboard;
    QDeadlineTimer deadline(30000);
    const auto seen = [&](const char *kind) {
        return std::count_if(dashboard.begin(), dashboard.end(), [kind](const QJsonObject &e) {
            return e.value("kind").toString() == QLatin1String(kind);
        });
    };
    while (!deadline.hasExpired()) {
        dashboard.clear();
        for (const QJsonValue &v : phone->pageLog())
            if (v.toObject().value("page").toString() == QLatin1String("dashboard"))
                dashboard << v.toObject();
        if (seen("load") && seen("objects") && seen("read") >= 6 && seen("call"))
            break;
        QTest::qWait(200);
    }
    const auto find = [&](const std::function<bool(const QJsonObject &)> &match) {
        const auto it = std::find_if(dashboard.begin(), dashboard.end(), match);
        return it == dashboard.end() ? QJsonObject() : *it;
    };
    const QJsonObject load = find([](const QJsonObject &e) { return e.value("kind") == "load"; });
    if (!load.value("url").toString().startsWith(
            QStringLiteral("https://[%1]:2708/tesselcore/").arg(PhoneNetns::kTunnelIpv6)) ||
        load.value("title").toString() != QLatin1String("Dashboard - phonesim"))
        problems << QStringLiteral("the dashboard did not load from the phone's fd00 address: ") +
                        QJsonDocument(load).toJson(QJsonDocument::Compact);

    const QJsonObject objects =
        find([](const QJsonObject &e) { return e.value("kind") == "objects"; })
            .value("objects")
            .toObject();
    const QMap<QString, QStringList> members{
        {"qtWindow", {"dashboardIsLoaded", "moduleStart(QString)", "navigateToRoute(QString,QString)",
                      "openUrlInDevedazBrowser(QString)", "locale"}},
        {"qtPage", {"httpLinkClicked(QString)", "urlsDropped(QList<QUrl>)"}},
        {"qtSettings", {"getSetting(QString)", "setSetting(QString,QString,bool)", "autostart"}},
        {"qtBrowser", {"start(QString,QString,QString)", "stop()", "openUrl(QString)", "active"}}};
    if (objects.keys() != members.keys())
        problems << QStringLiteral("the dashboard saw the objects ") + objects.keys().join(", ");
    for (auto it = members.begin(); it != members.end(); ++it) {
        const QJsonArray has = objects.value(it.key()).toArray();
        for (const QString &member : it.value())
            if (!has.contains(member))
                problems << it.key() + QStringLiteral(" lacks ") + member;
    }
    const QJsonObject version = find([](const QJsonObject &e) {
        return e.value("method") == "getSetting" && e.value("args").toArray() == QJsonArray{"version"};
    });
    if (version.value("result").toString() != QLatin1String("1.2.0.50"))
        problems << QStringLiteral("qtSettings gave the version ") +
                        version.value("result").toString();
    const QJsonObject loaded = find([](const QJsonObject &e) {
        return e.value("property") == "dashboardIsLoaded";
    });
    if (loaded.value("value") != QJsonValue(true))
        problems << QStringLiteral("the dashboard did not mark itself loaded");
}

// Unplugged, Tessel closed the viewer: Leafpane sent its close message once,
// with its window's geometry, and ended with 0, which Courierd does not take
// for a crash.
void TestUsbRoad::checkViewerClosed(QStringList &problems)
{
    if (!loggedInOrder([this] { return m_road.viewerLog(); },
                       {QStringLiteral("app message 13"),
                        QStringLiteral("sending message to launcher with id: 3"),
                        QStringLiteral("Closing rc=")}))
        problems << QStringLiteral("Leafpane did not close on Tessel's word:\n") +
                        m_road.viewerLog().right(3000);
    if (!loggedInOrder([this] { return m_road.courierdLog(); },
                       {QStringLiteral("Viewer exited with code  0")}))
        problems << QStringLiteral("Courierd did not see the viewer end with 0");
    if (m_road.viewerLog().count(QLatin1String("sending message to launcher with id: 3")) != 1 ||
        m_road.tesselLog().count(QLatin1String("[onViewerMessage] msgId = 3")) != 1)
        problems << QStringLiteral("the close message did not go exactly once");
    const QSettings viewer(QStringLiteral("Vantor"), QStringLiteral("Viewer"));
    if (viewer.value(QStringLiteral("safeMode"), false).toBool())
        problems << QStringLiteral("the viewer's end was taken for a crash (safe mode)");
}

void TestUsbRoad::pairsLogsInAndShowsTheDashboard()
{
    QStringList problems;
    const bool done = m_road.drive([&](UsbRoad::Stage stage) {
        switch (stage) {
        case UsbRoad::StageStart:
            // Tessel could not have got here without its broker.
            if (!m_road.courierdLog().contains(QLatin1String("Courierd version:")))
                problems << QStringLiteral("Courierd was not started by Tessel");
            break;
        case UsbRoad::StageViewer:
            checkViewerShown(problems);
            checkPages(problems);
            break;
        case UsbRoad::StageUnplugged:
            checkViewerClosed(problems);
            break;
        default:
            break;
        }
        return true;
    });
    QVERIFY2(done, qUtf8Printable(m_road.error() + QStringLiteral("\n--- tessel output:\n") +
                                  m_road.tesselOutput()));
    QVERIFY2(problems.isEmpty(), qUtf8Printable(problems.join('\n')));
    QVERIFY(m_road.statesSeen().contains(QStringLiteral("pairing-challenge")));
}

void TestUsbRoad::aSecondStartHandsOverAndQuits()
{
    QElapsedTimer took;
    took.start();
    QCOMPARE(m_road.startSecondTessel(20000), 0);
    QVERIFY2(took.elapsed() >= 4500, "the second instance should wait 5 s before it quits");
    QVERIFY(m_road.tesselLog().contains(QLatin1String(
        "The single application with id {F92AA197-21A7-4996-844D-B9985FBCA15F} is already "
        "running.")));
    // The first instance took the raise request and runs on.
    QTRY_VERIFY(m_road.tesselLog().contains(
        QLatin1String("WindowController::onSingletonAppMessage: raise request")));
    QVERIFY(m_road.tesselRunning());
}

void TestUsbRoad::cleanupTestCase()
{
    m_road.stop();
}

QTEST_MAIN(TestUsbRoad)
#include "tst_usbroad.moc"
