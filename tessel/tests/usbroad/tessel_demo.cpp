// The demo of the USB road (scripts/demo runs it in a private user and network
// namespace, with a private session bus), with Glasspane as the viewer:
//   tessel-demo --screenshots DIR   goes the road by itself and saves a picture
//                                   of the screen at each stage into DIR
//   tessel-demo --interactive       opens Tessel on the display for a person and
//                                   plugs the simulated phone in; ends when
//                                   Tessel ends or on Ctrl-C
//   ... --leafpane                  with Leafpane as the viewer instead

#include "UsbRoad.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QTimer>

#include <csignal>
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

bool placeViewer(UsbRoad &road)
{
    const QString viewer = gLeafpane ? QStringLiteral("Leafpane") : QStringLiteral("Glasspane");
    return road.placeViewer(UsbRoad::binFolder() + "/" + viewer.toLower(),
                            viewer + QStringLiteral(".log"));
}

int screenshots(UsbRoad &road, const QString &folder)
{
    if (!QDir().mkpath(folder)) {
        out() << "tessel-demo: cannot make " << folder << Qt::endl;
        return 1;
    }
    if (!road.prepare(true) || !placeViewer(road) || !road.startTessel()) {
        out() << "tessel-demo: " << road.error() << Qt::endl;
        return 1;
    }
    int number = 0;
    const bool done = road.drive([&](UsbRoad::Stage stage) {
        // The page animates from screen to screen: let it settle.
        QEventLoop loop;
        QTimer::singleShot(700, &loop, &QEventLoop::quit);
        loop.exec();
        const QString file = QDir(folder).filePath(
            QStringLiteral("%1-%2.png").arg(++number).arg(UsbRoad::stageName(stage)));
        const bool saved = UsbRoad::saveScreenshot(file);
        out() << "tessel-demo: " << UsbRoad::stageName(stage) << " (" << road.pageState() << ")"
              << (saved ? "" : ", no picture") << Qt::endl;
        return true;
    });
    if (!done) {
        out() << "tessel-demo: " << road.error() << Qt::endl;
        return 1;
    }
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
    if (!road.prepare(false) || !placeViewer(road) || !road.startPhone() || !road.startTessel()) {
        out() << "tessel-demo: " << road.error() << Qt::endl;
        return 1;
    }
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

    UsbRoad road;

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
    if (at > 0 && at + 1 < args.size())
        return screenshots(road, args.at(at + 1));
    if (args.contains(QStringLiteral("--interactive")))
        return interactive(road, app);
    out() << "usage: tessel-demo --screenshots DIR | --interactive [--leafpane]" << Qt::endl;
    return 2;
}
