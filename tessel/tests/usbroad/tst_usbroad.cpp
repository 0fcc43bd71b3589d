// End to end on the USB road, with no stand-in between the programs of this
// system: the simulated phone attached through the USB device-manager stand-in,
// the fake connection manager (outside this system), Tessel under Xvfb with a
// tray host, and Courierd, which Tessel starts from its own folder. The test
// answers the connection page as a person would: it accepts the passkey and
// types the phone's password.

#include "UsbRoad.h"

#include <QDirIterator>
#include <QRegularExpression>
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

} // namespace

class TestUsbRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pairsLogsInAndAsksForTheViewer();
    void aSecondStartHandsOverAndQuits();
    void secretsAreTheUsersAlone();
    void cleanupTestCase();

private:
    // Courierd killed while a phone is connected: Tessel starts it again,
    // tells it what it knew, asks for the viewer again, and writes nothing to
    // the dead socket. An empty answer when all of that happened.
    QString courierdComesBack();
    // The device manager killed while a phone is connected: Tessel sees the
    // phone go, and after a re-plug comes back to it and connects.
    QString deviceManagerComesBack();

    UsbRoad m_road;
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
    // Paired already: the flow logs in again, with the password.
    if (!m_road.waitForState({"password-challenge", "device-connected"}, 45000))
        return QStringLiteral("no login after the re-plug: ") + m_road.error();
    if (m_road.pageState() == QLatin1String("password-challenge") && !m_road.enterPassword())
        return QStringLiteral("cannot answer the password: ") + m_road.error();
    if (!m_road.waitForState({"device-connected"}, 45000))
        return QStringLiteral("not connected again: ") + m_road.error();
    return QString();
}

void TestUsbRoad::initTestCase()
{
    QVERIFY2(m_road.prepare(true), qUtf8Printable(m_road.error()));
    QVERIFY2(m_road.startTessel(), qUtf8Printable(m_road.error()));
}

void TestUsbRoad::pairsLogsInAndAsksForTheViewer()
{
    QStringList problems;
    const bool done = m_road.drive([&](UsbRoad::Stage stage) {
        switch (stage) {
        case UsbRoad::StageStart:
            // Tessel could not have got here without its broker.
            if (!m_road.courierdLog().contains(QLatin1String("Courierd version:")))
                problems << QStringLiteral("Courierd was not started by Tessel");
            break;
        case UsbRoad::StageConnected: {
            // Tessel asks for the viewer (invoke command 0) and Courierd tries
            // to start it from its folder, where no viewer is installed yet.
            const QString viewer = m_road.programFolder() + QStringLiteral("/glasspane");
            const QStringList lines{
                QStringLiteral("Launching new viewer process with args: "),
                QStringLiteral("[ViewerProcessMonitor::start] cannot start %1: No such file "
                               "or directory")
                    .arg(viewer),
                QStringLiteral("[InvokeServer::reportViewerStartFailure] viewer ")};
            const auto logged = [&] {
                const QString log = m_road.courierdLog();
                return std::all_of(lines.begin(), lines.end(),
                                   [&](const QString &line) { return log.contains(line); });
            };
            QDeadlineTimer deadline(15000);
            while (!logged() && !deadline.hasExpired())
                QTest::qWait(50);
            if (!logged())
                problems << QStringLiteral("Courierd did not log its attempt at the viewer:\n") +
                                lines.join('\n');
            for (const QString &problem : {courierdComesBack(), deviceManagerComesBack()})
                if (!problem.isEmpty())
                    problems << problem;
            break;
        }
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
