// End to end on the USB road, with no stand-in between the programs of this
// system: the simulated phone attached through the USB device-manager stand-in,
// Meshkeeper and Burrowd (with the simulated cloud and its account signed in),
// Tessel under Xvfb with a tray host, Courierd, which Tessel starts from its
// own folder, and the viewer Courierd starts: Glasspane with its Glassling, or
// Leafpane placed under that name (VANTOR_USBROAD_VIEWER=leafpane). The test
// answers the connection page as a person would: it accepts the passkey and
// types the phone's password. The phone's dashboard then shows in the
// viewer's window, and the unplugged phone closes it.

#include "UsbRoad.h"

#include <QDirIterator>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sys/stat.h>

namespace {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

// The user's own folders: the home folder and the XDG ones.
QStringList userFolders()
{
    QStringList folders{QDir::homePath()};
    for (const char *name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QString folder = qEnvironmentVariable(name);
        if (!folder.isEmpty() && !folders.contains(folder))
            folders << folder;
    }
    return folders;
}

// Tessel's line for a viewer's window that faded in (app message 1).
const char kViewerShown[] = "[onViewerMessage] msgId = 1";

// The dashboard page's colour (phonesim's web applications).
const QRgb kDashboardColour = qRgb(0x15, 0x65, 0xc0);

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

// The visible windows of a process, by their place on the screen.
QList<QRect> windowsOf(qint64 pid)
{
    const auto run = [](const QStringList &args) {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), args);
        return xdotool.waitForFinished(10000) ? QString::fromUtf8(xdotool.readAllStandardOutput())
                                              : QString();
    };
    QList<QRect> windows;
    const QString ids = run({"search", "--onlyvisible", "--pid", QString::number(pid)});
    for (const QString &id : ids.split('\n', Qt::SkipEmptyParts)) {
        QMap<QString, int> values;
        const QString shell = run({"getwindowgeometry", "--shell", id});
        for (const QString &line : shell.split('\n', Qt::SkipEmptyParts))
            values.insert(line.section('=', 0, 0), line.section('=', 1).toInt());
        windows << QRect(values.value("X"), values.value("Y"), values.value("WIDTH"),
                         values.value("HEIGHT"));
    }
    return windows;
}

// The screen saved beside the test, for a person to look at.
void saveScreen(const QString &name)
{
    const QString file = QDir::current().absoluteFilePath(name);
    if (UsbRoad::saveScreenshot(file))
        qInfo("screenshot: %s", qPrintable(file));
    else
        qWarning("cannot save the screenshot %s", qPrintable(file));
}

// The notification page's colour (phonesim's web applications).
const QRgb kNotificationsColour = qRgb(0xc6, 0x28, 0x28);

// The phone's web applications, at its tunnel address.
QString tesselcore(const UsbRoad &road)
{
    return QStringLiteral("https://[%1]:2708/tesselcore/").arg(road.phoneAddress());
}

} // namespace

class TestUsbRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pairsLogsInAndShowsTheDashboard();
    void aSecondStartHandsOverAndQuits();
    void secretsAreTheUsersAlone();
    void cleanupTestCase();

private:
    // Courierd killed while a phone is connected: Tessel starts it again,
    // tells it what it knew, asks for the viewer again, and writes nothing to
    // the dead socket. An empty answer when all of that happened.
    QString courierdComesBack();
    // The device manager killed while a phone is connected: Tessel sees the
    // phone go, and after a re-plug comes back to it and connects; the old
    // viewer closing after that login makes way for the next one.
    QString deviceManagerComesBack();
    // The flow, at a paired phone, logs in again with the password.
    QString logsInAgain(const QString &after);
    void checkViewerShown(QStringList &problems);
    void checkPages(QStringList &problems);
    void checkToast(QStringList &problems);
    // A day of the calendar opened from the dashboard: the main window's
    // other view shows it. An empty answer when it did.
    QString openCalendarDay();
    // How often the viewer's main window brought its other view forward.
    int otherViewsShown() const;
    // Waits until the calendar's day loaded (phonesim's page log from that
    // entry on) and the other view came forward since that count.
    bool calendarDayShown(int pageLogAt, int otherViewsShownAt);
    // The phone's heartbeat stops: Tessel takes the link for dead and drops
    // the phone.
    QString heartStops();
    // After a dead link the viewer closes with what it showed; logged in
    // again, the next viewer shows the same (the calendar's day).
    QString deadLinkRestoresTheViewer(int &shown);
    // Waits until Tessel saw a viewer's window show that many times.
    QString awaitViewerAgain(int shown);
    void checkViewerClosed(QStringList &problems);

    UsbRoad m_road;
    QString m_viewer; // "Glasspane" or "Leafpane"
    // Where the viewer's, Courierd's and Tessel's logs stood before the unplug.
    int m_viewerLogAt = 0;
    int m_courierdLogAt = 0;
    int m_tesselLogAt = 0;
};

QString TestUsbRoad::courierdComesBack()
{
    const qint64 killed = m_road.programPid(QStringLiteral("courierd"));
    if (killed == 0)
        return QStringLiteral("no courierd runs from the programs' folder");
    const auto count = [](const QString &log, const char *line) {
        return log.count(QLatin1String(line));
    };
    const char *launch = "Launching new viewer process with args: ";
    const char *credentials = "InvokeBrokerClient::nginxCredentialsChanged";
    const QString before = m_road.courierdLog();
    ::kill(pid_t(killed), SIGKILL);

    QElapsedTimer took;
    took.start();
    qint64 successor = 0;
    // Start-up's bounds: three tries, 3 s, five tries, a second apart.
    if (!waitUntil(
            [&] {
                successor = m_road.programPid(QStringLiteral("courierd"));
                return successor != 0 && successor != killed;
            },
            20000))
        return QStringLiteral("no new courierd within 20 s");
    if (!waitUntil(
            [&] {
                const QString log = m_road.courierdLog();
                return count(log, credentials) > count(before, credentials) &&
                       count(log, launch) > count(before, launch);
            },
            20000))
        return QStringLiteral("the new courierd was not told the credentials or asked for the "
                              "viewer:\n") +
               m_road.courierdLog().mid(before.size());
    qInfo("a new Courierd (%lld) served Tessel again %lld ms after the old one was killed",
          successor, took.elapsed());
    const QString tessel = m_road.tesselLog();
    if (!tessel.contains(QLatin1String("Courierd answers again")))
        return QStringLiteral("Tessel did not log the new link");
    if (tessel.contains(QLatin1String("device not open")))
        return QStringLiteral("Tessel wrote to the dead socket");
    // The lock file of the service the killed one registered went at the new
    // one's start.
    const QStringList left =
        QDir(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/vantor"))
            .entryList({QStringLiteral("p2psvc-%1-*.lock").arg(killed)}, QDir::Files);
    if (!left.isEmpty())
        return QStringLiteral("the killed Courierd's lock files stayed: ") + left.join(", ");
    return QString();
}

QString TestUsbRoad::deviceManagerComesBack()
{
    const qint64 killed = UsbRoad::deviceManagerPid();
    if (killed == 0)
        return QStringLiteral("no device manager on the bus");
    const auto plugged = [this] {
        return m_road.tesselLog().count(QLatin1String("Mux device connected..."));
    };
    const int pluggedBefore = plugged();
    // The phone's invoke service withdrawn first: with USB its only way left,
    // the device manager's end must take the phone from Tessel.
    const auto usbOnly = [this] {
        return m_road.tesselLog().count(QLatin1String("Supported transport: 1,"));
    };
    const int usbOnlyBefore = usbOnly();
    if (!m_road.withdrawPhoneService())
        return QStringLiteral("cannot withdraw the phone's invoke service: ") + m_road.error();
    if (!waitUntil([&] { return usbOnly() > usbOnlyBefore; }, 30000))
        return QStringLiteral("Tessel did not see the phone's invoke service go");
    if (m_road.pageState() != QLatin1String("device-connected"))
        return QStringLiteral("Tessel left the phone over USB when its invoke service went: ") +
               m_road.pageState();
    // The viewer held still until the phone is connected again, as a loaded
    // desktop may have it: told to close, it closes only after the new login.
    const qint64 viewer = m_road.programPid(QStringLiteral("glasspane"));
    if (viewer == 0)
        return QStringLiteral("no viewer runs from the programs' folder");
    ::kill(pid_t(viewer), SIGSTOP);
    const auto resume = qScopeGuard([viewer] { ::kill(pid_t(viewer), SIGCONT); });
    ::kill(pid_t(killed), SIGKILL);
    // The phone is gone with it: the flow leaves the connection.
    if (!m_road.waitForState({"connect-error"}, 30000))
        return QStringLiteral("Tessel did not see the phone go: ") + m_road.error();
    // Started again by the USB library, without anyone plugging anything.
    if (!waitUntil(
            [&] {
                const qint64 now = UsbRoad::deviceManagerPid();
                return now != 0 && now != killed;
            },
            15000))
        return QStringLiteral("the device manager was not started again");
    if (!m_road.replugPhone())
        return QStringLiteral("cannot plug the phone in again");
    if (!waitUntil([&] { return plugged() > pluggedBefore; }, 20000))
        return QStringLiteral("Tessel did not see the phone plugged in again");
    return logsInAgain(QStringLiteral("the re-plug"));
}

QString TestUsbRoad::logsInAgain(const QString &after)
{
    // Paired already: the flow logs in again, with the password.
    if (!m_road.waitForState({"password-challenge", "device-connected"}, 90000))
        return QStringLiteral("no login after %1: ").arg(after) + m_road.error();
    if (m_road.pageState() == QLatin1String("password-challenge") && !m_road.enterPassword())
        return QStringLiteral("cannot answer the password: ") + m_road.error();
    if (!m_road.waitUntilConnected(90000))
        return QStringLiteral("not connected again after %1: ").arg(after) + m_road.error();
    return QString();
}

void TestUsbRoad::initTestCase()
{
    QVERIFY2(m_road.prepare(true), qUtf8Printable(m_road.error()));
    m_viewer = qEnvironmentVariable("VANTOR_USBROAD_VIEWER") == QLatin1String("leafpane")
                   ? QStringLiteral("Leafpane")
                   : QStringLiteral("Glasspane");
    QVERIFY2(m_road.placeViewer(UsbRoad::binFolder() + "/" + m_viewer.toLower(),
                                m_viewer + QStringLiteral(".log")),
             qUtf8Printable(m_road.error()));
    QVERIFY2(m_road.startTessel(), qUtf8Printable(m_road.error()));
}

// Courierd started the viewer, which confirmed its launch and got the phone's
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
        problems << m_viewer + QStringLiteral(" did not go from its credentials to its window:\n") +
                        m_road.viewerLog().right(3000);

    // The viewer's window shows the dashboard's colour (the page's own), once
    // the window manager and the page painted it.
    qint64 dashboard = 0;
    const auto painted = [&dashboard] {
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        dashboard = 0;
        for (int y = 0; y < screen.height(); y += 2) {
            const QRgb *line = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
            for (int x = 0; x < screen.width(); x += 2)
                dashboard += (line[x] & 0xffffff) == (kDashboardColour & 0xffffff);
        }
        return dashboard * 4 >= 200000;
    };
    if (!waitUntil(painted, 20000))
        problems << QStringLiteral("the screen shows %1 pixels of the dashboard's colour")
                        .arg(dashboard * 4);
}

// The dashboard came from the phone's tunnel address (its port 2708 lets in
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
    if (!load.value("url").toString().startsWith(tesselcore(m_road)) ||
        load.value("title").toString() != QLatin1String("Dashboard - phonesim"))
        problems << QStringLiteral("the dashboard did not load from the phone's tunnel address: ") +
                        QJsonDocument(load).toJson(QJsonDocument::Compact);

    const QJsonObject objects =
        find([](const QJsonObject &e) { return e.value("kind") == "objects"; })
            .value("objects")
            .toObject();
    // Leafpane's objects are Qt objects, members with their signatures;
    // Glassling's are a page script's, members by name.
    const QMap<QString, QStringList> members =
        m_viewer == QLatin1String("Leafpane")
            ? QMap<QString, QStringList>{{"qtWindow",
                                          {"dashboardIsLoaded", "moduleStart(QString)",
                                           "navigateToRoute(QString,QString)",
                                           "openUrlInDevedazBrowser(QString)", "locale"}},
                                         {"qtPage",
                                          {"httpLinkClicked(QString)", "urlsDropped(QList<QUrl>)"}},
                                         {"qtSettings",
                                          {"getSetting(QString)",
                                           "setSetting(QString,QString,bool)", "autostart"}},
                                         {"qtBrowser",
                                          {"start(QString,QString,QString)", "stop()",
                                           "openUrl(QString)", "active"}}}
            : QMap<QString, QStringList>{
                  {"qtWindow",
                   {"dashboardIsLoaded", "moduleStart", "navigateToRoute",
                    "openUrlInDevedazBrowser", "locale", "limitedConnectivity"}},
                  {"qtPage", {"httpLinkClicked"}},
                  {"qtSettings", {"getSetting", "setSetting"}},
                  {"qtBrowser", {"start", "stop", "openUrl", "active"}}};
    if (objects.keys() != members.keys())
        problems << QStringLiteral("the dashboard saw the objects ") + objects.keys().join(", ");
    for (auto it = members.begin(); it != members.end(); ++it) {
        const QJsonArray has = objects.value(it.key()).toArray();
        for (const QString &member : it.value())
            if (!has.contains(member))
                problems << it.key() + QStringLiteral(" lacks ") + member;
    }
    const QJsonObject version = find([](const QJsonObject &e) {
        return e.value("method") == "getSetting" &&
               e.value("args").toArray() == QJsonArray{"version"};
    });
    if (version.value("result").toString() != QLatin1String("1.2.0.50"))
        problems << QStringLiteral("qtSettings gave the version ") +
                        version.value("result").toString();
    const QJsonObject loaded =
        find([](const QJsonObject &e) { return e.value("property") == "dashboardIsLoaded"; });
    if (loaded.value("value") != QJsonValue(true))
        problems << QStringLiteral("the dashboard did not mark itself loaded");
}

// The notification page shows its toast, as when the phone has news: it asks
// for its height (Glassling's default of 300 without a number) and calls
// show. The toast stands 40 pixels from the right and 40 above the bottom of
// the primary screen's available area, 300 wide and as high as asked (scale
// 1 here), with the page in it.
void TestUsbRoad::checkToast(QStringList &problems)
{
    PageRemote page;
    if (!m_road.attachViewerPage(page, tesselcore(m_road) + QStringLiteral("notifications"),
                                 30000)) {
        problems << m_road.error();
        return;
    }
    QString error;
    if (!waitUntil(
            [&] {
                return page.evaluate(QStringLiteral("typeof qtNotificationWindow === 'object' && "
                                                    "typeof showPopup === 'function'"),
                                     &error) == QJsonValue(true);
            },
            30000)) {
        problems << QStringLiteral("the notification page did not get its window object ") + error;
        return;
    }
    page.evaluate(QStringLiteral("showParts(['trayNotifications']); showPopup(); true"), &error);
    if (!error.isEmpty()) {
        problems << QStringLiteral("the notification page could not show its toast: ") + error;
        return;
    }

    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect expected(area.x() + area.width() - 40 - 300, area.y() + area.height() - 40 - 300,
                         300, 300);
    const qint64 glasspane = m_road.programPid(QStringLiteral("glasspane"));
    QList<QRect> windows;
    const auto placed = [&] {
        windows = windowsOf(glasspane);
        if (!windows.contains(expected))
            return false;
        // The page painted the toast: its notifications at the top left.
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return (screen.pixel(expected.topLeft() + QPoint(5, 5)) & 0xffffff) ==
               (kNotificationsColour & 0xffffff);
    };
    if (!waitUntil(placed, 20000)) {
        QStringList seen;
        for (const QRect &window : windows)
            seen << QStringLiteral("%1,%2 %3x%4")
                        .arg(window.x())
                        .arg(window.y())
                        .arg(window.width())
                        .arg(window.height());
        problems << QStringLiteral("no painted toast at %1,%2 300x300; Glasspane's windows: %3")
                        .arg(expected.x())
                        .arg(expected.y())
                        .arg(seen.join(QStringLiteral("; ")));
    }
    saveScreen(QStringLiteral("usbroad-glasspane-toast.png"));
}

namespace {

const char kCalendarDay[] = "calendar/index.html#day/2024-05-01";

// Whether phonesim's page log, from that entry on, holds a load of the page.
bool pageLoaded(const QJsonArray &log, int from, const QString &url)
{
    for (int i = from; i < log.size(); ++i)
        if (log.at(i).toObject().value("kind") == QLatin1String("load") &&
            log.at(i).toObject().value("url").toString() == url)
            return true;
    return false;
}

} // namespace

int TestUsbRoad::otherViewsShown() const
{
    return m_road.viewerLog().count(QLatin1String("MainWindow::showWebView other at"));
}

bool TestUsbRoad::calendarDayShown(int pageLogAt, int otherViewsShownAt)
{
    const std::unique_ptr<PhoneControl> phone = m_road.phoneControl();
    return waitUntil(
        [&] {
            return otherViewsShown() > otherViewsShownAt &&
                   pageLoaded(phone->pageLog(), pageLogAt, tesselcore(m_road) + kCalendarDay);
        },
        30000);
}

QString TestUsbRoad::openCalendarDay()
{
    PageRemote dashboard;
    if (!m_road.attachViewerPage(dashboard, tesselcore(m_road), 30000))
        return m_road.error();
    const int pageLogAt = m_road.phoneControl()->pageLog().size();
    const int otherViewsShownAt = otherViewsShown();
    QString error;
    dashboard.evaluate(QStringLiteral("document.getElementById('calendar-fragment').click(); true"),
                       &error);
    if (!error.isEmpty())
        return QStringLiteral("cannot click the calendar's day: ") + error;
    if (!calendarDayShown(pageLogAt, otherViewsShownAt))
        return QStringLiteral("the calendar's day did not open from the dashboard");
    return QString();
}

QString TestUsbRoad::heartStops()
{
    const std::unique_ptr<PhoneControl> phone = m_road.phoneControl();
    const auto pushed = [&] {
        return phone->request("GET", QStringLiteral("/phonesim/push"))
            .value(QLatin1String("devicePushes"))
            .toInt(-1);
    };
    // A second's beat, told to Tessel by a push sent after the change; then
    // no beat at all: limited after one and a half seconds, dead after three.
    if (phone->request("POST", QStringLiteral("/phonesim/push"), R"({"period": 1000})").isEmpty())
        return QStringLiteral("phonesim did not take the heartbeat's period");
    const int before = pushed();
    if (before < 0 || !waitUntil([&] { return pushed() > before; }, 30000))
        return QStringLiteral("phonesim sent no heartbeat with the new period");
    const auto killing = [this] {
        return m_road.tesselLog().count(QLatin1String("killing the viewer (heart stopped)"));
    };
    const int killedBefore = killing();
    if (phone->request("POST", QStringLiteral("/phonesim/push"), R"({"silent": true})").isEmpty())
        return QStringLiteral("phonesim's heart did not stop");
    const bool dead = waitUntil([&] { return killing() > killedBefore; }, 60000);
    // The phone answers again, at its old pace, for the next login.
    phone->request("POST", QStringLiteral("/phonesim/push"),
                   R"({"silent": false, "period": 30000})");
    if (!dead)
        return QStringLiteral("Tessel did not take the silent phone for dead:\n") +
               m_road.tesselLog().right(3000);
    return QString();
}

QString TestUsbRoad::deadLinkRestoresTheViewer(int &shown)
{
    if (const QString error = openCalendarDay(); !error.isEmpty())
        return error;
    // Only the viewer after the dead link loads and shows it from here on.
    const int pageLogAt = m_road.phoneControl()->pageLog().size();
    const int otherViewsShownAt = otherViewsShown();
    const int closedAt =
        m_road.viewerLog().count(QLatin1String("sending message to launcher with id: 3"));
    if (const QString error = heartStops(); !error.isEmpty())
        return error;
    // The viewer closed with its state, and the flow logs in again.
    if (!waitUntil(
            [&] {
                return m_road.viewerLog().count(
                           QLatin1String("sending message to launcher with id: 3")) > closedAt;
            },
            30000))
        return QStringLiteral("the viewer did not close on the dead link");
    if (const QString error = logsInAgain(QStringLiteral("the dead link")); !error.isEmpty())
        return error;
    if (const QString error = awaitViewerAgain(++shown); !error.isEmpty())
        return error;
    if (!calendarDayShown(pageLogAt, otherViewsShownAt)) {
        static const QRegularExpression lines(
            QStringLiteral("^.*(viewer state|[Dd]ead|Beat|MainWindow::load|stateAtDisconnect|"
                           "launcher with id: 3|Launching).*$"),
            QRegularExpression::MultilineOption);
        QStringList seen;
        for (const QString &log : {m_road.tesselLog(), m_road.viewerLog(), m_road.courierdLog()}) {
            auto it = lines.globalMatch(log);
            while (it.hasNext())
                seen << it.next().captured(0).left(300);
        }
        return QStringLiteral("the viewer started after the dead link did not show the "
                              "calendar's day again:\n") +
               seen.join('\n');
    }
    return QString();
}

QString TestUsbRoad::awaitViewerAgain(int shown)
{
    if (!waitUntil([&] { return m_road.tesselLog().count(QLatin1String(kViewerShown)) >= shown; },
                   60000))
        return QStringLiteral("the viewer's window did not show again");
    return QString();
}

// Unplugged, Tessel closed the viewer: it sent its close message (with its
// window's geometry, tst_leafpane and tst_glasspaneapplication) once, and ended with 0, which
// Courierd does not take for a crash.
void TestUsbRoad::checkViewerClosed(QStringList &problems)
{
    const auto viewer = [this] { return m_road.viewerLog().mid(m_viewerLogAt); };
    const auto courierd = [this] { return m_road.courierdLog().mid(m_courierdLogAt); };
    const auto tessel = [this] { return m_road.tesselLog().mid(m_tesselLogAt); };
    if (!loggedInOrder(viewer, {QStringLiteral("app message 13"),
                                QStringLiteral("sending message to launcher with id: 3"),
                                m_viewer == QLatin1String("Glasspane")
                                    ? QStringLiteral("About to shut down")
                                    : QStringLiteral("Closing rc=")}))
        problems << m_viewer + QStringLiteral(" did not close on Tessel's word:\n") +
                        viewer().right(3000);
    if (!loggedInOrder(courierd, {QStringLiteral("Viewer exited with code  0")}))
        problems << QStringLiteral("Courierd did not see the viewer end with 0");
    const QString closing = tessel();
    const int at = closing.indexOf(QLatin1String("[onViewerMessage] msgId = 3"));
    if (viewer().count(QLatin1String("sending message to launcher with id: 3")) != 1 || at < 0 ||
        closing.indexOf(QLatin1String("[onViewerMessage] msgId = 3"), at + 1) >= 0)
        problems << QStringLiteral("the close message did not go exactly once");
    // The close message's viewer state (the pages the user had open) is
    // kept, never logged.
    if (closing.contains(QLatin1String("\"mailroom\"")))
        problems << QStringLiteral("Tessel logged the viewer state");
    const QSettings viewerSettings(QStringLiteral("Vantor"), QStringLiteral("Viewer"));
    if (viewerSettings.value(QStringLiteral("safeMode"), false).toBool())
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
        case UsbRoad::StageViewer: {
            checkViewerShown(problems);
            saveScreen(QStringLiteral("usbroad-%1-dashboard.png").arg(m_viewer.toLower()));
            checkPages(problems);
            // Leafpane's toasts: tst_leafpanepopups.
            if (m_viewer == QLatin1String("Glasspane")) {
                checkToast(problems);
                // Courierd told the engine the phone's key: no connection to
                // the phone failed its first handshake on the phone's
                // certificate.
                if (m_road.phoneLog().contains(QLatin1String("certificate unknown")))
                    problems << QStringLiteral("Glasspane refused the phone's certificate "
                                               "before it took it:\n") +
                                    m_road.phoneLog().right(2000);
            }
            // Courierd and the device manager each die and come back; the
            // viewer goes with them and comes back too.
            int shown = m_road.tesselLog().count(QLatin1String(kViewerShown));
            const auto problem = [&problems](const QString &text) {
                if (!text.isEmpty())
                    problems << text;
            };
            problem(courierdComesBack());
            problem(awaitViewerAgain(++shown));
            problem(deviceManagerComesBack());
            problem(awaitViewerAgain(++shown));
            // Leafpane keeps no state across a dead link.
            if (m_viewer == QLatin1String("Glasspane"))
                problem(deadLinkRestoresTheViewer(shown));
            m_viewerLogAt = m_road.viewerLog().size();
            m_courierdLogAt = m_road.courierdLog().size();
            m_tesselLogAt = m_road.tesselLog().size();
            break;
        }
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

// What the road left in the user's folders: every file is listed with its
// mode; those holding a secret (a settings store, a key, a pass phrase, a
// token) are the user's alone, in folders only the user enters.
void TestUsbRoad::secretsAreTheUsersAlone()
{
    static const QRegularExpression secret(QStringLiteral("PRIVATE KEY|^quid3=|^l?token\\d*="),
                                           QRegularExpression::MultilineOption);
    const auto mode = [](const QString &path) {
        struct stat info;
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777)
                                                                       : -1;
    };
    QStringList exposed;
    int secrets = 0;
    for (const QString &folder : userFolders()) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            const bool store =
                path.endsWith(QLatin1String(".conf")) && path.contains(QLatin1String("/Vantor/"));
            const bool holdsSecret =
                store || (file.open(QIODevice::ReadOnly) &&
                          secret.match(QString::fromUtf8(file.read(1 << 20))).hasMatch());
            const QString folderOf = QFileInfo(path).path();
            qInfo("%03o %s%s", unsigned(mode(path)), qPrintable(path),
                  holdsSecret ? " (secret)" : "");
            if (!holdsSecret)
                continue;
            ++secrets;
            if (mode(path) != 0600 || mode(folderOf) != 0700)
                exposed << QStringLiteral("%1 (%2 in a folder of %3)")
                               .arg(path)
                               .arg(mode(path), 0, 8)
                               .arg(mode(folderOf), 0, 8);
        }
    }
    // Courierd's store and key, Tessel's and the viewers' stores at least.
    QVERIFY2(secrets >= 4, qPrintable(QString::number(secrets)));
    QVERIFY2(exposed.isEmpty(), qPrintable(exposed.join('\n')));
}

void TestUsbRoad::cleanupTestCase()
{
    m_road.stop();
}

QTEST_MAIN(TestUsbRoad)
#include "tst_usbroad.moc"
