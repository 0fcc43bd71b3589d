// The demo of the USB and LAN roads on the real programs, with Glasspane as the
// viewer (scripts/demo runs the USB road in a private user and network
// namespace, the LAN road as root in a network and mount namespace):
//   tessel-demo --screenshots DIR   goes the USB road by itself and saves a
//                                   picture of the screen at each stage into DIR
//   tessel-demo --lan --screenshots DIR  the same on the LAN road: the phone
//                                   found by DNS-SD, logged in through the tunnel
//   tessel-demo --interactive       opens Tessel on the display for a person and
//                                   plugs the simulated phone in; ends when
//                                   Tessel ends or on Ctrl-C
//   ... --leafpane                  with Leafpane as the viewer instead

#include "LanRoad.h"
#include "UsbRoad.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int gSignalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
}

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Courierd starts the viewer it finds beside itself: Glasspane, or Leafpane
// placed under its name, both built beside Tessel.
bool gLeafpane = false;
// The LAN road rather than the USB road.
bool gLan = false;

bool placeViewer(UsbRoad &road)
{
    const QString viewer = gLeafpane ? QStringLiteral("Leafpane") : QStringLiteral("Glasspane");
    return road.placeViewer(UsbRoad::binFolder() + "/" + viewer.toLower(),
                            viewer + QStringLiteral(".log"));
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A picture of the screen once the page settled (it animates from screen to
// screen), named by its road, number and stage.
void picture(UsbRoad &road, const QString &folder, const QString &stage)
{
    static int number = 0;
    pause(700);
    const QString file = QDir(folder).filePath(QStringLiteral("%1-%2-%3.png")
                                                   .arg(QLatin1String(gLan ? "lan" : "usb"))
                                                   .arg(++number)
                                                   .arg(stage));
    const bool saved = UsbRoad::saveScreenshot(file);
    out() << "tessel-demo: " << (gLan ? "lan: " : "") << stage << " (" << road.pageState() << ")"
          << (saved ? "" : ", no picture") << Qt::endl;
}

int failed(UsbRoad &road)
{
    out() << "tessel-demo: " << road.error() << Qt::endl;
    return 1;
}

int screenshots(UsbRoad &road, const QString &folder)
{
    if (!QDir().mkpath(folder)) {
        out() << "tessel-demo: cannot make " << folder << Qt::endl;
        return 1;
    }
    if (!road.prepare(true) || !placeViewer(road) || !road.startTessel())
        return failed(road);
    const bool done = road.drive([&](UsbRoad::Stage stage) {
        picture(road, folder, UsbRoad::stageName(stage));
        return true;
    });
    if (!done) {
        out() << "tessel-demo: " << road.error() << Qt::endl;
        return 1;
    }
    road.stop();
    return 0;
}

// The LAN road: the phone plugged in and paired (its tunnel certificate handed
// to the connection manager, as Tessel's USB pairing does), announced on the
// LAN by DNS-SD and unplugged; Tessel, on its network path, pairs with it by
// passkey and logs in through Burrowd's tunnel, and the viewer shows its
// dashboard.
int lanScreenshots(LanRoad &road, const QString &folder)
{
    if (!QDir().mkpath(folder)) {
        out() << "tessel-demo: cannot make " << folder << Qt::endl;
        return 1;
    }
    if (!road.prepare(true) || !placeViewer(road) || !road.signIn() || !road.startTessel() ||
        !road.startPhone() || !road.pairByHand() || !road.announcePhone() || !road.unplugPhone())
        return failed(road);
    out() << "tessel-demo: lan: the phone at " << road.tunnelAddress()
          << ", announced by DNS-SD, unplugged" << Qt::endl;
    if (!road.connectOverNetwork(120000))
        return failed(road);
    out() << "tessel-demo: lan: transport " << road.pageTransportCode() << " (3: network)"
          << Qt::endl;
    picture(road, folder, QStringLiteral("connected"));
    const QDeadlineTimer deadline(60000);
    while (!road.tesselLog().contains(QLatin1String("[onViewerMessage] msgId = 1"))) {
        if (deadline.hasExpired()) {
            out() << "tessel-demo: lan: the viewer's window did not show" << Qt::endl;
            return 1;
        }
        pause(100);
    }
    picture(road, folder, QStringLiteral("viewer"));
    road.stop();
    return 0;
}

int interactive(UsbRoad &road, QApplication &app)
{
    // Tessel needs a system tray: a desktop without one gets trayer.
    QProcess trayer;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        trayer.start(QStringLiteral("trayer"),
                     {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                      "--heighttype", "pixel", "--height", "32"});
        out() << "tessel-demo: this desktop has no system tray: trayer plays one (top right)"
              << Qt::endl;
        QElapsedTimer waited;
        waited.start();
        while (!QSystemTrayIcon::isSystemTrayAvailable() && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (!road.prepare(false) || !placeViewer(road) || !road.startTessel() || !road.startPhone())
        return failed(road);
    out() << "tessel-demo: Tessel runs (pid " << road.tesselPid()
          << ") with the simulated phone plugged in by USB (pid " << road.phonePid() << ").\n"
          << "  Choose USB, accept the passkey and give the phone's password \""
          << UsbRoad::kPassword << "\".\n"
          << "  Unplug the phone: kill -USR1 " << road.phonePid()
          << "; plug it back in: kill -USR2 " << road.phonePid() << "\n"
          << "  Tessel's tray menu \"Close\" or Ctrl-C ends the demo." << Qt::endl;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (!road.tesselRunning())
            app.quit();
    });
    watch.start(200);
    app.exec();
    road.stop();
    if (trayer.state() != QProcess::NotRunning) {
        trayer.terminate();
        trayer.waitForFinished(3000);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();

    // The LAN road goes by itself only.
    gLan = args.contains(QStringLiteral("--lan")) && args.contains(QStringLiteral("--screenshots"));
    const std::unique_ptr<UsbRoad> roadOwner =
        gLan ? std::make_unique<LanRoad>() : std::make_unique<UsbRoad>();
    UsbRoad &road = *roadOwner;

    // Ctrl-C and SIGTERM end the demo and what it started.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalPipe) != 0)
        return 1;
    QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(gSignalPipe[0], &byte, 1);
        road.stop();
        app.quit();
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    gLeafpane = args.contains(QStringLiteral("--leafpane"));
    const int at = args.indexOf(QStringLiteral("--screenshots"));
    if (at > 0 && at + 1 < args.size() && gLan)
        return lanScreenshots(static_cast<LanRoad &>(road), args.at(at + 1));
    if (at > 0 && at + 1 < args.size())
        return screenshots(road, args.at(at + 1));
    if (args.contains(QStringLiteral("--interactive")))
        return interactive(road, app);
    out() << "usage: tessel-demo [--lan] --screenshots DIR | --interactive [--leafpane]"
          << Qt::endl;
    return 2;
}
