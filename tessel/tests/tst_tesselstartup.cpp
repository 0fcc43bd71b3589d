// Tessel's start-up as a process: the real tessel program, copied with what
// it starts into a folder of the test's own, run under the run's Xvfb with
// trayer as tray host (or without a tray), with a broker played by FakeBroker
// in this process, by the real courierd, or by a program that never answers.
#include "AppSettings.h"
#include "FakeBroker.h"
#include "InvokeClient.h"
#include "Startup.h"
#include "UsbHelper.h"
#include "commonutilities/StalledSenders.h"
#include "platformintegration/LaunchAgentRegistry.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

const char kTrayMissing[] = "I couldn't detect any system tray on this system.";

// How long a process or a log line may take to come on a loaded machine.
constexpr int kWaitMs = 60000;

QString binDir()
{
    return QProcessEnvironment::systemEnvironment().value("VANTOR_BIN_DIR");
}

// The shared log folder's Tessel log, read from an offset on.
class NotificationsLog
{
public:
    static QString path()
    {
        return QProcessEnvironment::systemEnvironment().value("XDG_DATA_HOME") +
               "/Vantor/Tessel/Logs/Notifications.log";
    }
    void mark() { m_offset = QFileInfo(path()).size(); }
    QString text() const
    {
        QFile file(path());
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        file.seek(m_offset);
        return QString::fromUtf8(file.readAll());
    }

private:
    qint64 m_offset = 0;
};

bool copyExecutable(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Ids of this user's processes running the given executable file.
QList<qint64> processesOf(const QString &executable)
{
    QList<qint64> pids;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && QFileInfo("/proc/" + entry + "/exe").symLinkTarget() == executable)
            pids << pid;
    }
    return pids;
}

} // namespace

class TestTesselStartup : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    NotificationsLog m_log;
    QString m_tessel;

    // A start of tessel from the test's folder; environment changes on top of ours.
    void start(QProcess &process, const QStringList &arguments,
               const QMap<QString, QString> &environment = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = environment.begin(); it != environment.end(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        // Started from elsewhere: only the program's own folder counts.
        process.setWorkingDirectory(QDir::tempPath());
        process.start(m_tessel, arguments);
        QVERIFY(process.waitForStarted(kWaitMs));
    }
    static void finish(QProcess &process)
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }
    bool logShows(const QString &text, int timeoutMs = kWaitMs)
    {
        if (QTest::qWaitFor([&] { return m_log.text().contains(text); }, timeoutMs))
            return true;
        qWarning("log lacks \"%s\"; it has:\n%s", qPrintable(text), qPrintable(m_log.text()));
        return false;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/tessel-XXXXXX");
        QVERIFY(m_dir->isValid());
        m_tessel = m_dir->filePath("tessel");
        QVERIFY(copyExecutable(binDir() + "/tessel", m_tessel));
        QVERIFY(QFile::copy(binDir() + "/com.zel.vantortessel.lua",
                            m_dir->filePath("com.zel.vantortessel.lua")));
        // The update check goes to a closed loopback port.
        QFile debug(m_dir->filePath("debug.json"));
        QVERIFY(debug.open(QIODevice::WriteOnly));
        debug.write("{\"debug-autoupdate-url\": \"http://127.0.0.1:1/feed.xml\"}");
        debug.close();
        AppSettings::instance().setLaunchOnConnect(false);
        m_log.mark();
    }

    void cleanup() { m_dir.reset(); }

    // Started by the launch agent while start on USB connection is off, Tessel
    // takes its trigger script off the agent and ends with 0 at once; with the
    // switch on it goes on (here to the missing tray).
    void launchAgentStart_data()
    {
        QTest::addColumn<bool>("switchOn");
        QTest::newRow("switch off") << false;
        QTest::newRow("switch on") << true;
    }
    void launchAgentStart()
    {
        QFETCH(bool, switchOn);
        const QString script = UsbHelper::triggerScriptPath(m_dir->path());
        QCOMPARE(LaunchAgentRegistry::enable(script, false), 0);
        AppSettings::instance().setLaunchOnConnect(switchOn);
        QProcess tessel;
        start(tessel, {"--launchagent"}, {{"QT_QPA_PLATFORM", "offscreen"}});
        QVERIFY(tessel.waitForFinished(kWaitMs));
        QCOMPARE(tessel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tessel.exitCode(), switchOn ? 1 : 0);
        QCOMPARE(m_log.text().contains("Invalid launchagent start request."), !switchOn);
        QCOMPARE(LaunchAgentRegistry::hasValueWithData(LaunchAgentRegistry::CurrentUser,
                                                       LaunchAgentRegistry::kAdd, script),
                 switchOn);
        LaunchAgentRegistry::disable(script, false);
    }

    // Without a system tray Tessel ends with 1 before it looks for the broker.
    void noTrayExitsWithOne()
    {
        FakeBroker broker(0);
        QProcess tessel;
        start(tessel, {}, {{"QT_QPA_PLATFORM", "offscreen"}});
        QVERIFY(tessel.waitForFinished(kWaitMs));
        QCOMPARE(tessel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tessel.exitCode(), 1);
        QVERIFY(m_log.text().contains(kTrayMissing));
        QCOMPARE(broker.connections(), 0);
    }

    // "--log-level": exact names of the logging library; anything else keeps
    // DEBUG and says so on standard output. The log is Notifications.log in
    // the shared log folder.
    void logLevel_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("complaint");
        QTest::addColumn<bool>("debugShown");
        QTest::addColumn<bool>("infoShown");
        QTest::newRow("default") << QStringList{} << false << true << true;
        QTest::newRow("WARN") << QStringList{"--log-level", "WARN"} << false << false << false;
        QTest::newRow("INFO") << QStringList{"--log-level", "INFO"} << false << false << true;
        QTest::newRow("lower case") << QStringList{"--log-level", "debug"} << true << true << true;
        QTest::newRow("NULL") << QStringList{"--log-level", "NULL"} << true << true << true;
        QTest::newRow("unknown") << QStringList{"--log-level", "LOUD"} << true << true << true;
        QTest::newRow("last argument") << QStringList{"--log-level"} << false << true << true;
    }
    void logLevel()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, complaint);
        QFETCH(bool, debugShown);
        QFETCH(bool, infoShown);
        QProcess tessel;
        // The launch agent's path: one debug line, then the end.
        start(tessel, QStringList{"--launchagent"} + arguments, {{"QT_QPA_PLATFORM", "offscreen"}});
        QVERIFY(tessel.waitForFinished(kWaitMs));
        QCOMPARE(tessel.exitCode(), 0);
        QCOMPARE(tessel.readAllStandardOutput().contains("Invalid log level requested\n"),
                 complaint);
        QVERIFY(QFileInfo::exists(NotificationsLog::path()));
        const QString log = m_log.text();
        QCOMPARE(log.contains("Invalid launchagent start request."), debugShown);
        QCOMPARE(log.contains("Application Started"), infoShown);
    }

    // A running broker answers the first try: one connection, no start of
    // the program beside Tessel, and Tessel goes on to its window.
    void courierdAlreadyRunning()
    {
        const QString marker = m_dir->filePath("courierd-started");
        QFile stub(m_dir->filePath("courierd"));
        QVERIFY(stub.open(QIODevice::WriteOnly));
        stub.write(QString("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
        stub.close();
        QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::ExeOwner));

        FakeBroker broker(0);
        QProcess tessel;
        start(tessel, {});
        const auto commands = [&broker](int command) {
            int n = 0;
            for (const QJsonObject &m : broker.received())
                n += m.value("command").toInt() == command;
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(commands(InvokeClient::INVOKE_CMD_REFRESH_PEER_DEVICES) == 1,
                                 kWaitMs);
        QVERIFY(logShows("Courierd was already running"));
        QVERIFY(logShows("TesselWindow::raise"));
        QCOMPARE(tessel.state(), QProcess::Running);
        QCOMPARE(broker.connections(), 1);
        QCOMPARE(commands(InvokeClient::INVOKE_CMD_HELLO), 1);
        QVERIFY(!QFile::exists(marker));
        QVERIFY(!m_log.text().contains("Env is"));
        finish(tessel);
    }

    // Without a broker Tessel starts courierd from its own folder, with that
    // folder as working directory, and connects to it. The environment it
    // logs on the way shows no secrets.
    void courierdStartedFromOwnFolder()
    {
        const QString courierd = m_dir->filePath("courierd");
        QVERIFY(copyExecutable(binDir() + "/courierd", courierd));
        QProcess tessel;
        start(tessel, {},
              {{"VANTOR_TEST_PLAIN", "plain-value-1"},
               {"VANTOR_API_TOKEN", "secret-value-2"},
               {"ftp_proxy", "http://proxyuser:secret-value-3@127.0.0.1:1"},
               {"VANTOR_MIRROR", "https://mirror-user:secret-value-4@127.0.0.1/x"}});
        QVERIFY(logShows("Courierd is not running, starting it from " + courierd));
        QVERIFY(logShows("TesselWindow::raise"));
        QCOMPARE(tessel.state(), QProcess::Running);
        const QList<qint64> pids = processesOf(courierd);
        QCOMPARE(pids.size(), 1);
        QCOMPARE(QFileInfo(QString("/proc/%1/cwd").arg(pids.first())).symLinkTarget(),
                 m_dir->path());

        const QString log = m_log.text();
        QVERIFY(log.contains("Env is"));
        QVERIFY(log.contains("VANTOR_TEST_PLAIN=plain-value-1"));
        QVERIFY(log.contains("VANTOR_API_TOKEN=<hidden>"));
        QVERIFY(!log.contains("secret-value"));
        finish(tessel);
        ::kill(pid_t(pids.first()), SIGTERM);
    }

    // A broker that never answers: after all tries Tessel ends the programs
    // of that name in its own folder (any case) and exits with -1; one of the
    // same name in another folder lives on.
    void courierdUnreachable()
    {
        const QString stub = binDir() + "/../tests/hang_stub";
        QVERIFY(copyExecutable(stub, m_dir->filePath("courierd")));
        QVERIFY(copyExecutable(stub, m_dir->filePath("COURIERD")));
        QTemporaryDir elsewhere(QDir::tempPath() + "/other-XXXXXX");
        QVERIFY(copyExecutable(stub, elsewhere.filePath("courierd")));
        QProcess foreign, upperCase;
        foreign.start(elsewhere.filePath("courierd"), QStringList());
        upperCase.start(m_dir->filePath("COURIERD"), QStringList());
        QVERIFY(foreign.waitForStarted(kWaitMs));
        QVERIFY(upperCase.waitForStarted(kWaitMs));

        QProcess tessel;
        QElapsedTimer timer;
        timer.start();
        start(tessel, {});
        QVERIFY(tessel.waitForFinished(2 * kWaitMs));
        QCOMPARE(tessel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tessel.exitCode(), 255);
        // Three tries, three seconds, five tries: at least 9 s of pauses.
        QVERIFY2(timer.elapsed() >= 9000, qPrintable(QString::number(timer.elapsed())));

        QVERIFY(upperCase.waitForFinished(kWaitMs));
        QCOMPARE(upperCase.exitStatus(), QProcess::CrashExit);
        QVERIFY(processesOf(m_dir->filePath("courierd")).isEmpty());
        QCOMPARE(foreign.state(), QProcess::Running);
        const QString log = m_log.text();
        QVERIFY(log.contains("Killing process"));
        QVERIFY(log.contains("Found matching process name but it's in the wrong folder."));
        foreign.kill();
        foreign.waitForFinished(5000);
    }

    // A second start hands a raise request to the first and ends 5 s later
    // with 0; a launch-agent start with the switch off ends at once, even then.
    // Senders that connect to the first and send nothing, or half a message,
    // do not hold it up.
    void secondInstanceHandsOver()
    {
        FakeBroker broker(0);
        QProcess first;
        start(first, {});
        QVERIFY(logShows("TesselWindow::raise"));

        const StalledSenders stalled =
            openStalledSenders(QStringLiteral("{F92AA197-21A7-4996-844D-B9985FBCA15F}"), 200);
        QVERIFY(!stalled.empty());

        // The agent's start ends on the launch-agent check, before it would
        // hand anything over (and wait its 5 s).
        QProcess agent;
        start(agent, {"--launchagent"});
        QVERIFY(agent.waitForFinished(kWaitMs));
        QCOMPARE(agent.exitCode(), 0);
        QVERIFY(logShows("Invalid launchagent start request."));
        QVERIFY(!m_log.text().contains("is already running."));
        QVERIFY(!m_log.text().contains("raise request"));

        QProcess second;
        QElapsedTimer timer;
        timer.start();
        start(second, {});
        QVERIFY(second.waitForFinished(kWaitMs));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // Qt's default (coarse) timers may fire up to 5 % early.
        QVERIFY2(timer.elapsed() >= 4750, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(logShows("is already running."));
        QVERIFY(logShows("WindowController::onSingletonAppMessage: raise request"));
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(broker.connections(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(allLetGo(stalled), kWaitMs);
        finish(first);
    }

    // The tray's Close entry, chosen with the mouse and the keyboard through
    // the X server: the viewer is told to close (app message 13), the event
    // loop ends and Tessel exits with its result, 0.
    void trayCloseEndsTessel()
    {
        const QString xdotool = QStandardPaths::findExecutable("xdotool");
        if (xdotool.isEmpty())
            QSKIP("xdotool is not installed (scripts/install-deps installs it)");
        FakeBroker broker(0);
        QProcess tessel;
        start(tessel, {});
        QVERIFY(logShows("TesselWindow::raise"));

        const auto run = [&xdotool](const QStringList &arguments) {
            QProcess process;
            process.start(xdotool, arguments);
            process.waitForFinished(10000);
            return QString::fromUtf8(process.readAllStandardOutput());
        };
        const auto visibleWindows = [&] {
            return run({"search", "--onlyvisible", "--pid", QString::number(tessel.processId())})
                .split('\n', Qt::SkipEmptyParts);
        };
        // The icon is Tessel's small window in the tray host's panel.
        QString icon;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QString &window : visibleWindows())
                    if (run({"getwindowgeometry", window})
                            .contains(QRegularExpression("Geometry: [1-3][0-9]x[1-3][0-9]\\b")))
                        icon = window;
                return !icon.isEmpty();
            }(),
            kWaitMs);
        // The menu pops up as one more window. Each look asks xdotool, which can
        // be slow under load, so the wait is on the clock and not a count of
        // tries; a click that came before the icon took input is made again.
        const int windows = visibleWindows().size();
        bool menu = false;
        const QDeadlineTimer deadline(kWaitMs);
        while (!menu && !deadline.hasExpired()) {
            run({"mousemove", "--window", icon, "8", "8", "click", "3"});
            const QDeadlineTimer look(5000);
            while (!(menu = visibleWindows().size() > windows) && !look.hasExpired())
                QTest::qWait(100);
        }
        QVERIFY(menu);
        // The menu: Open, Close, ...
        run({"key", "Down", "Down", "Return"});

        QSignalSpy finished(&tessel, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QVERIFY(tessel.state() == QProcess::NotRunning || finished.wait(kWaitMs));
        QCOMPARE(tessel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tessel.exitCode(), 0);
        QVERIFY(m_log.text().contains("Application exec() finished"));
        bool closeSent = false;
        for (const QJsonObject &m : broker.received())
            closeSent |= m.value("command").toInt() == InvokeClient::INVOKE_CMD_APP_MESSAGE &&
                         m.value("msg-id").toInt() == 13;
        QVERIFY(closeSent);
    }

    // SIGTERM (the session's end) ends Tessel as the tray's Close does: the
    // running viewer is told to close, then Tessel exits with 0.
    void sigtermClosesTheViewer()
    {
        FakeBroker broker(0);
        QProcess tessel;
        start(tessel, {});
        QVERIFY(logShows("TesselWindow::raise"));
        broker.send(InvokeClient::INVOKE_CMD_APP_LAUNCHED, {{"launched-app-proxy-client-id", 7}});
        const auto appMessage = [&broker](int id) {
            QJsonObject found;
            for (const QJsonObject &m : broker.received())
                if (m.value("command").toInt() == InvokeClient::INVOKE_CMD_APP_MESSAGE &&
                    m.value("msg-id").toInt() == id)
                    found = m;
            return found;
        };
        // The viewer is running once Tessel sends it the tray's rectangle.
        QTRY_VERIFY_WITH_TIMEOUT(!appMessage(15).isEmpty(), kWaitMs);

        QSignalSpy finished(&tessel, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QCOMPARE(::kill(pid_t(tessel.processId()), SIGTERM), 0);
        QVERIFY(tessel.state() == QProcess::NotRunning || finished.wait(kWaitMs));
        QCOMPARE(tessel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tessel.exitCode(), 0);
        QVERIFY(m_log.text().contains("Got signal 15, exiting"));
        QTRY_VERIFY_WITH_TIMEOUT(!appMessage(13).isEmpty(), kWaitMs);
        QCOMPARE(appMessage(13).value("to").toInt(), 7);
    }

    // What the start-up log may show of the environment.
    void loggableEnvironment_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("shown");
        QTest::newRow("plain") << "LANG"
                               << "C.UTF-8" << true;
        QTest::newRow("folder") << "PWD"
                                << "/home/u" << true;
        QTest::newRow("old folder") << "OLDPWD"
                                    << "/tmp" << true;
        QTest::newRow("url without user") << "HELP_URL"
                                          << "https://x.invalid/a@b" << true;
        QTest::newRow("token") << "GITHUB_TOKEN"
                               << "abc" << false;
        QTest::newRow("password") << "DB_PASSWORD"
                                  << "abc" << false;
        QTest::newRow("passwd lower") << "smtp_passwd"
                                      << "abc" << false;
        QTest::newRow("pwd suffix") << "DB_PWD"
                                    << "abc" << false;
        QTest::newRow("secret") << "CLIENT_SECRET"
                                << "abc" << false;
        QTest::newRow("key") << "AWS_ACCESS_KEY_ID"
                             << "abc" << false;
        QTest::newRow("auth") << "NPM_AUTH"
                              << "abc" << false;
        QTest::newRow("credentials") << "GOOGLE_APPLICATION_CREDENTIALS"
                                     << "/x" << false;
        QTest::newRow("cookie") << "SESSION_COOKIE"
                                << "abc" << false;
        QTest::newRow("proxy") << "https_proxy"
                               << "http://10.0.0.1:3128" << false;
        QTest::newRow("all proxy") << "ALL_PROXY"
                                   << "socks5://h:1" << false;
        QTest::newRow("no proxy") << "no_proxy"
                                  << "localhost" << false;
        QTest::newRow("user info") << "MIRROR"
                                   << "ftp://me:pw@host/x" << false;
        QTest::newRow("user info in list") << "MIRRORS"
                                           << "a;http://me@host" << false;
    }
    void loggableEnvironment()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(bool, shown);
        QProcessEnvironment env;
        env.insert(name, value);
        env.insert("OTHER", "kept");
        const QStringList lines = ::loggableEnvironment(env);
        QVERIFY(lines.contains("OTHER=kept"));
        QCOMPARE(lines.contains(name + "=" + value), shown);
        if (!shown)
            QVERIFY(lines.contains(name + "=<hidden>"));
    }
};

QTEST_MAIN(TestTesselStartup)
#include "tst_tesselstartup.moc"
