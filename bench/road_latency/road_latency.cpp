// road_latency: from plugging a phone in to the viewer's window on the screen,
// on the USB road with the real programs (the simulated phone and cloud,
// usbdevmgr, Meshkeeper, Burrowd, Tessel, Courierd and the viewer), every
// question answered as soon as the connection page asks it.
//
// First a phone never paired: plugged in, the passkey accepted, the password
// given. Then the paired phone, unplugged and plugged in again, --runs times
// (3 by default): the password given. For each it prints when each stage came,
// counted from the plug: the phone listed by Tessel, the login begun, the
// phone connected, the viewer's window shown (its fade-in done). The last line
// is "ratio: X", X = 5 s / the median time from the plug to the viewer's window
// for the paired phone.
//
//   road_latency [--runs N] [--viewer glasspane|leafpane]
//
// Runs itself again in a private user, network and mount namespace (the
// phone's addresses and ports, Burrowd's TAP device) with a display and tray
// host of its own and its own HOME (scripts/run-test, scripts/in-netns). What
// the programs print goes to a log, shown only when the run failed; the
// figures come after everything has ended. VANTOR_KEEP_TEST_HOME keeps the
// run's folders.

#include "UsbRoad.h"

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr double kGoalMs = 5000;

// The stages of one plug, each a line of Tessel's log (the first after the plug).
struct LogStage
{
    const char *name;
    const char *line;
};
const LogStage kStages[] = {
    {"device listed", "Mux device connected..."},
    {"login", "[login] login requested for device"},
    {"connected", "[TesselDeviceManager::deviceAuthenticated] Device connected"},
    {"viewer window shown", "[onViewerMessage] msgId = 1"},
};

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// When Tessel logged the first line holding text, from the offset on; -1 when
// it did not.
qint64 loggedAt(const QString &log, int from, const QString &text)
{
    const int at = log.indexOf(text, from);
    if (at < 0)
        return -1;
    const int start = log.lastIndexOf(QLatin1Char('\n'), at) + 1;
    const QDateTime when =
        QDateTime::fromString(log.mid(start, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return when.isValid() ? when.toMSecsSinceEpoch() : -1;
}

// The road, with the page's buttons at hand.
class BenchRoad : public UsbRoad
{
public:
    using UsbRoad::UsbRoad;

    // Waits for the first screen and chooses USB; Tessel then asks for a phone.
    bool chooseUsb()
    {
        return waitForState({"choose-usb-vexid"}, 60000) &&
               waitForScript(QStringLiteral("!!document.getElementById('choose-usb')"), 10000) &&
               click(QStringLiteral("choose-usb")) && waitForState({"attach-usb-device"}, 15000);
    }

    // Plugs the phone in and answers every question at once until its viewer's
    // window showed; the stages' times from the plug, in ms, into times.
    bool plugAndFollow(QList<qint64> &times)
    {
        const QString before = tesselLog();
        const int shownBefore = before.count(QLatin1String(kStages[3].line));
        const qint64 plugged = QDateTime::currentMSecsSinceEpoch();
        if (!plugPhone())
            return fail(QStringLiteral("cannot plug the phone in"));
        const QDeadlineTimer deadline(120000);
        QString answered;
        for (;;) {
            if (deadline.hasExpired() || !tesselRunning())
                return fail(QStringLiteral("no viewer window within 120 s; states seen: ") +
                            statesSeen().join(QStringLiteral(", ")));
            const QString log = tesselLog();
            if (log.count(QLatin1String(kStages[3].line)) > shownBefore)
                break;
            const QString state = pageState();
            // A challenge asked again (the flow logged in anew) is answered again.
            if (state != QLatin1String("pairing-challenge") &&
                state != QLatin1String("password-challenge"))
                answered.clear();
            if (state != answered) {
                if (state == QLatin1String("pairing-challenge") &&
                    run(QStringLiteral("(function () { var b = "
                                       "document.getElementById('pair-accept');"
                                       " if (!b) return false; b.click(); return true; })()")))
                    answered = state;
                else if (state == QLatin1String("password-challenge") && enterPassword())
                    answered = state;
            }
            pause(20);
        }
        const QString log = tesselLog();
        times.clear();
        for (const LogStage &stage : kStages) {
            const qint64 at = loggedAt(log, before.size(), QLatin1String(stage.line));
            times << (at < 0 ? -1 : at - plugged);
        }
        return true;
    }

    bool unplugAndRest() { return unplugPhone() && waitForState({"connect-error"}, 30000); }
};

QString figure(qint64 ms)
{
    return ms < 0 ? QStringLiteral("-") : QString::number(double(ms) / 1000.0, 'f', 3) + " s";
}

void printPlug(QTextStream &out, const QString &title, const QList<qint64> &times)
{
    out << title << ":\n";
    out << QStringLiteral("  %1 %2\n").arg(QStringLiteral("plug"), -22).arg(figure(0));
    for (int i = 0; i < times.size(); ++i)
        out << QStringLiteral("  %1 %2\n")
                   .arg(QLatin1String(kStages[i].name), -22)
                   .arg(figure(times[i]));
}

int inside(const QString &figuresFile, int runs, const QString &viewer)
{
    QFile figures(figuresFile);
    if (!figures.open(QIODevice::WriteOnly))
        return 2;
    QTextStream out(&figures);
    BenchRoad road;
    const QString name = viewer == QLatin1String("leafpane") ? QStringLiteral("Leafpane")
                                                             : QStringLiteral("Glasspane");
    road.setPhoneStartsUnplugged(true);
    QList<qint64> times;
    QList<qint64> paired;
    bool ok = road.prepare(true) &&
              road.placeViewer(UsbRoad::binFolder() + QLatin1Char('/') + viewer,
                               name + QStringLiteral(".log")) &&
              road.startTessel() && road.chooseUsb() && road.startPhone() &&
              road.plugAndFollow(times);
    if (ok) {
        printPlug(
            out,
            QStringLiteral("never paired (%1; passkey and password answered at once)").arg(name),
            times);
        for (int run = 1; ok && run <= runs; ++run) {
            ok = road.unplugAndRest() && road.plugAndFollow(times);
            if (!ok)
                break;
            printPlug(out, QStringLiteral("paired, plug %1 (password answered at once)").arg(run),
                      times);
            paired << times.last();
        }
    }
    // The phone's own log, beside the others.
    QFile phoneLog(qEnvironmentVariable("VANTOR_TEST_HOME") + QStringLiteral("/phonesim.log"));
    if (phoneLog.open(QIODevice::WriteOnly))
        phoneLog.write(road.phoneLog().toUtf8());
    if (!ok) {
        std::fprintf(stderr, "road_latency: %s\n", qPrintable(road.error()));
        return 1;
    }
    road.stop();
    std::sort(paired.begin(), paired.end());
    const qint64 median = paired.at(paired.size() / 2);
    out << "median plug to viewer window, paired: " << figure(median) << "\n";
    out << "ratio: " << QString::number(median > 0 ? kGoalMs / double(median) : 0, 'f', 2) << "\n";
    return 0;
}

// Runs this program again inside its namespace and display; prints its
// figures, or its log when it failed.
int outside(const QStringList &arguments)
{
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/road_latency.XXXXXX"));
    if (!folder.isValid())
        return 2;
    // VANTOR_KEEP_TEST_HOME keeps the run's folders (logs included) for a look.
    if (qEnvironmentVariableIsSet("VANTOR_KEEP_TEST_HOME")) {
        folder.setAutoRemove(false);
        std::fprintf(stderr, "road_latency: keeping %s\n", qPrintable(folder.path()));
    }
    const QString figures = folder.filePath(QStringLiteral("figures"));
    const QString source = QStringLiteral(VANTOR_SOURCE_DIR);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VANTOR_TEST_ROOT"), folder.path());
    environment.insert(QStringLiteral("VANTOR_SOURCE_DIR"), source);
    environment.insert(QStringLiteral("VANTOR_BIN_DIR"), QStringLiteral(VANTOR_BIN_DIR));
    environment.insert(QStringLiteral("VANTOR_DBUS_SERVICE_DIR"),
                       QStringLiteral(VANTOR_DBUS_SERVICE_DIR));
    environment.remove(QStringLiteral("VANTOR_MESHKEEPER_BUS_NAME"));
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setStandardOutputFile(folder.filePath(QStringLiteral("run.log")));
    run.start(source + QStringLiteral("/scripts/run-test"),
              QStringList{"--own-xvfb", "--", source + QStringLiteral("/scripts/in-netns"),
                          "--sysfs", QCoreApplication::applicationFilePath(), "--inside", figures} +
                  arguments);
    if (!run.waitForFinished(15 * 60 * 1000))
        run.kill();
    run.waitForFinished(10000);
    QFile shown(run.exitCode() == 0 && run.exitStatus() == QProcess::NormalExit
                    ? figures
                    : folder.filePath(QStringLiteral("run.log")));
    if (!shown.open(QIODevice::ReadOnly))
        return 2;
    std::fputs(shown.readAll().constData(), run.exitCode() == 0 ? stdout : stderr);
    return run.exitCode() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const int runsAt = arguments.indexOf(QStringLiteral("--runs"));
    const int runs = runsAt >= 0 ? qMax(1, arguments.value(runsAt + 1).toInt()) : 3;
    const int viewerAt = arguments.indexOf(QStringLiteral("--viewer"));
    const QString viewer =
        viewerAt >= 0 ? arguments.value(viewerAt + 1) : QStringLiteral("glasspane");
    if (viewer != QLatin1String("glasspane") && viewer != QLatin1String("leafpane")) {
        std::fprintf(stderr, "usage: road_latency [--runs N] [--viewer glasspane|leafpane]\n");
        return 2;
    }
    if (arguments.value(0) != QLatin1String("--inside")) {
        QCoreApplication app(argc, argv);
        return outside(arguments);
    }
    QApplication app(argc, argv);
    return inside(arguments.value(1), runs, viewer);
}
