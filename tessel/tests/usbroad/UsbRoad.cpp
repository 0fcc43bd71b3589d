#include "UsbRoad.h"

#include "DeskServices.h"
#include "PhoneNetns.h"
#include "ProcessEnd.h"
#include "ProcessInfo.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace {

// The names under which Tessel starts the broker, and the broker the viewer,
// from their own folder.
const char kCourierdProgram[] = "courierd";
const char kViewerProgram[] = "glasspane";
const char kDebugSwitches[] = "debug.json";
const char kStartPage[] = "qrc:/www/index.html";
// The port of the phone's tunnel end.
const char kTunnelPort[] = "7443";

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Script that clicks the page's element of that id, as a mouse would.
QString clickScript(const QString &id)
{
    return QStringLiteral("(function () { var e = document.getElementById('%1');"
                          " if (!e) return false;"
                          " var c = document.createEvent('MouseEvents');"
                          " c.initMouseEvent('click', true, true, window, 1, 0, 0, 0, 0,"
                          " false, false, false, false, 0, null);"
                          " e.dispatchEvent(c); return true; })()")
        .arg(id);
}

} // namespace

QString UsbRoad::stageName(Stage stage)
{
    switch (stage) {
    case StageStart:
        return QStringLiteral("start");
    case StageChooseDevice:
        return QStringLiteral("choose-device");
    case StagePasskey:
        return QStringLiteral("passkey");
    case StagePassword:
        return QStringLiteral("password");
    case StageConnected:
        return QStringLiteral("connected");
    case StageViewer:
        return QStringLiteral("viewer");
    case StageUnplugged:
        return QStringLiteral("unplugged");
    }
    return QString();
}

UsbRoad::UsbRoad(QObject *parent) : QObject(parent) {}

UsbRoad::~UsbRoad()
{
    stop();
}

bool UsbRoad::fail(const QString &message)
{
    m_error = message;
    return false;
}

bool UsbRoad::linkProgram(const QString &from, const QString &to)
{
    // A hard link (or a copy): the program must see this folder as its own.
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner);
}

bool UsbRoad::preparePrograms(bool inspect)
{
    m_inspect = inspect;
    if (!m_work.isValid() || !m_programs.isValid())
        return fail(QStringLiteral("no temporary folders"));
    const QString bin = binFolder();
    if (!linkProgram(bin + QStringLiteral("/tessel"), m_programs.filePath("tessel")) ||
        !linkProgram(bin + QStringLiteral("/courierd"), m_programs.filePath(kCourierdProgram)))
        return fail(QStringLiteral("cannot place tessel and courierd from %1 into %2")
                        .arg(bin, m_programs.path()));
    if (!inspect)
        return true;
    m_inspectorPort = freePort();
    for (int tries = 0;
         tries < 10 && (!m_viewerInspectorPort || m_viewerInspectorPort == m_inspectorPort);
         ++tries)
        m_viewerInspectorPort = freePort();
    QFile debug(m_programs.filePath(kDebugSwitches));
    if (!m_inspectorPort || !m_viewerInspectorPort || !debug.open(QIODevice::WriteOnly) ||
        debug.write("{\"debug-connection-window-inspector\": true}\n") <= 0)
        return fail(QStringLiteral("cannot write debug.json"));
    return true;
}

bool UsbRoad::prepare(bool inspect)
{
    if (!PhoneNetns::addPhoneAddresses())
        return fail(QStringLiteral("cannot give the phone its addresses: needs a private "
                                   "network namespace (scripts/in-netns)"));
    // The connection manager with its tunnel manager, and the account signed in.
    m_desk = std::make_unique<DeskServices>(m_work.filePath(QStringLiteral("desk")), binFolder());
    if (!m_desk->start() || !m_desk->signIn())
        return fail(m_desk->error());
    return preparePrograms(inspect);
}

bool UsbRoad::placeViewer(const QString &program, const QString &logName)
{
    if (!linkProgram(program, m_programs.filePath(kViewerProgram)))
        return fail(
            QStringLiteral("cannot place the viewer %1 into %2").arg(program, m_programs.path()));
    // The engine's sub-process program lies beside its viewer.
    const QString helper = QFileInfo(program).absolutePath() + QStringLiteral("/glassling");
    if (QFileInfo(program).fileName() == QLatin1String(kViewerProgram) &&
        !linkProgram(helper, m_programs.filePath(QStringLiteral("glassling"))))
        return fail(QStringLiteral("cannot place %1 into %2").arg(helper, m_programs.path()));
    m_viewerLog = logName;
    return true;
}

bool UsbRoad::writePhoneIdentity()
{
    // The phone lets in only the desktop certificate that Courierd made for
    // this user (the file "r2" of its data folder): Tessel must log in with it.
    const QString desktop = findDataFile(QStringLiteral("r2"));
    if (desktop.isEmpty() || !QFile::copy(desktop, m_work.filePath("desktop.pem")) ||
        !PhoneSim::writeIdentity(PhoneSim::makeIdentity(QStringLiteral("phone")),
                                 m_work.filePath("phone.pem"), m_work.filePath("phone.key")))
        return fail(QStringLiteral("no desktop certificate from Courierd for the phone"));
    return true;
}

bool UsbRoad::startPhone()
{
    // Courierd, which Tessel started, makes the desktop certificate the phone lets in.
    const QDeadlineTimer made(60000);
    while (findDataFile(QStringLiteral("r2")).isEmpty() && !made.hasExpired())
        pause(100);
    if (!writePhoneIdentity())
        return false;
    // The phone pairs with its tunnel end's certificate, from which its tunnel
    // address derives (the address it tells over USB), and its web server
    // presents it. Its tunnel lets in only Burrowd's certificate, its port
    // 2708 only Courierd's. Its tunnel address lies beside its USB address on
    // the phone's end of the veth: the desk reaches the phone directly. Not on
    // loopback: the first fd00::/8 address of the machine is the desk's own
    // (the stand-in on loopback), and Courierd leaves a phone at the desk's
    // own address out of the invoke services it advertises.
    m_phone = std::make_unique<PhoneSim>();
    QStringList args{"--address",      "::",   "--port",         "2708",
                     "--http-port",    "80",   "--https-port",   "8443",
                     "--pairing-port", "2709", "--desktop-cert", m_work.filePath("desktop.pem")};
    args << "--login-password" << kPassword << "--tunnel-listen" << kTunnelPort << "--tunnel-path"
         << "usb"
         << "--tunnel-desktop-cert" << m_desk->tunnelCertificateFile() << "--tunnel-cert-out"
         << m_work.filePath("phone-tunnel.pem") << "--usb"
         << "--usb-pin" << kPin << "--usb-ipv4" << PhoneNetns::kUsbIpv4 << "--usb-p2p-port"
         << kTunnelPort;
    if (m_startUnplugged)
        args << "--usb-unplugged";
    if (!m_phone->start(args))
        return fail(QStringLiteral("phonesim did not start: ") + m_phone->log());
    static const QRegularExpression told(QStringLiteral("^phonesim tunnel address (\\S+)$"),
                                         QRegularExpression::MultilineOption);
    m_phoneAddress = told.match(m_phone->startOutput()).captured(1);
    if (m_phoneAddress.isEmpty())
        return fail(QStringLiteral("phonesim told no tunnel address:\n") + m_phone->startOutput());
    if (QProcess::execute(QStringLiteral("ip"), {"-6", "addr", "replace", m_phoneAddress + "/128",
                                                 "dev", PhoneNetns::kUsbLink, "nodad"}) != 0)
        return fail(QStringLiteral("cannot put the phone's tunnel address on its USB link"));
    if (m_startUnplugged)
        return true;
    if (!m_desk->announcePhone(m_phoneAddress))
        return fail(m_desk->error());
    return true;
}

bool UsbRoad::unplugPhone()
{
    // Its announcement on the USB link goes with it.
    return m_phone && m_desk->withdrawPhone() && ::kill(pid_t(m_phone->processId()), SIGUSR1) == 0;
}

bool UsbRoad::replugPhone()
{
    // The phone takes the two in order.
    return unplugPhone() && plugPhone();
}

bool UsbRoad::plugPhone()
{
    return m_phone && ::kill(pid_t(m_phone->processId()), SIGUSR2) == 0 &&
           m_desk->announcePhone(m_phoneAddress);
}

bool UsbRoad::withdrawPhoneService()
{
    if (!m_desk)
        return fail(QStringLiteral("the road has no DNS-SD world of its own"));
    return m_desk->withdrawPhone() || fail(m_desk->error());
}

qint64 UsbRoad::programPid(const QString &name) const
{
    const QString path = QDir(m_programs.path()).canonicalPath() + QLatin1Char('/') + name;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && ProcessInfo::executablePath(pid) == path)
            return pid;
    }
    return 0;
}

qint64 UsbRoad::deviceManagerPid()
{
    const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(
        QStringLiteral("org.vantor.VantorDeviceManager"));
    return pid.isValid() ? pid.value() : 0;
}

QProcessEnvironment UsbRoad::tesselEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (m_inspect) {
        QString plugins = QStringLiteral(TESSEL_TEST_PLUGIN_DIR);
        if (env.contains(QStringLiteral("QT_PLUGIN_PATH")))
            plugins += QLatin1Char(':') + env.value(QStringLiteral("QT_PLUGIN_PATH"));
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), plugins);
        env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"),
                   QStringLiteral("devtoolsport:%1").arg(m_inspectorPort));
        // Qt WebEngine in the viewer Courierd starts with Tessel's environment.
        env.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"),
                   QStringLiteral("127.0.0.1:%1").arg(m_viewerInspectorPort));
    }
    return env;
}

bool UsbRoad::launchTessel(QProcess &process, const QString &outputFile)
{
    process.setProgram(m_programs.filePath("tessel"));
    process.setWorkingDirectory(m_programs.path());
    process.setProcessEnvironment(tesselEnvironment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(m_work.filePath(outputFile));
    process.start();
    return process.waitForStarted(10000);
}

bool UsbRoad::startTessel()
{
    if (!launchTessel(m_tessel, QStringLiteral("tessel.out")))
        return fail(QStringLiteral("tessel did not start: ") + m_tessel.errorString());
    if (!m_inspect)
        return true;
    if (!m_page.attach(m_inspectorPort, QLatin1String(kStartPage), 60000,
                       [this] { return tesselRunning(); }))
        return fail(QStringLiteral("the connection page did not open to the inspector "
                                   "(tessel %1)\n%2")
                        .arg(tesselRunning() ? "runs" : "ended", tesselOutput()));
    // Tessel read its switches; the viewer, started later from the same
    // folder, runs without them.
    QFile::remove(m_programs.filePath(kDebugSwitches));
    return true;
}

bool UsbRoad::attachViewerPage(PageRemote &remote, const QString &urlPrefix, int timeoutMs)
{
    if (!m_viewerInspectorPort)
        return fail(QStringLiteral("the road was prepared without inspectors"));
    if (!remote.attachWebEngine(m_viewerInspectorPort, urlPrefix, timeoutMs, [] { return true; }))
        return fail(QStringLiteral("no viewer page at %1 on the inspector").arg(urlPrefix));
    return true;
}

bool UsbRoad::tesselRunning() const
{
    return m_tessel.state() != QProcess::NotRunning;
}

QString UsbRoad::pageState()
{
    const QJsonValue state = m_page.evaluate(QStringLiteral("String(qtProperties.state)"));
    const QString name = state.toString();
    if (!name.isEmpty() && (m_statesSeen.isEmpty() || m_statesSeen.last() != name))
        m_statesSeen << name;
    return name;
}

int UsbRoad::pageTransportCode()
{
    const QJsonValue code = m_page.evaluate(QStringLiteral("qtProperties.transportCode"));
    return code.isDouble() ? code.toInt() : -1;
}

bool UsbRoad::waitForState(const QStringList &states, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (states.contains(pageState()))
            return true;
        if (!tesselRunning())
            return fail(QStringLiteral("tessel ended; states seen: ") + m_statesSeen.join(", "));
        pause(50);
    }
    return fail(QStringLiteral("the page did not reach %1; states seen: %2\n"
                               "--- end of tessel's log:\n%3\n--- end of courierd's log:\n%4")
                    .arg(states.join(" or "), m_statesSeen.join(", "), tesselLog().right(4000),
                         courierdLog().right(4000)));
}

bool UsbRoad::waitForScript(const QString &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QString error;
    while (!deadline.hasExpired()) {
        if (m_page.evaluate(condition, &error).toBool())
            return true;
        pause(50);
    }
    return fail(QStringLiteral("the page never showed %1 (%2); states seen: %3")
                    .arg(condition, error, m_statesSeen.join(", ")));
}

bool UsbRoad::run(const QString &script)
{
    QString error;
    if (!m_page.evaluate(script, &error).toBool())
        return fail(QStringLiteral("the page did not run %1: %2").arg(script, error));
    return true;
}

bool UsbRoad::click(const QString &id)
{
    return run(clickScript(id));
}

bool UsbRoad::drive(const std::function<bool(Stage)> &atStage)
{
    // The first screen: USB or network.
    if (!waitForState({"choose-usb-vexid"}, 30000) ||
        !waitForScript(QStringLiteral("!!document.getElementById('choose-usb')"), 10000))
        return false;
    if (!atStage(StageStart))
        return false;
    if (!run(clickScript(QStringLiteral("choose-usb"))))
        return false;

    // No phone yet: Tessel asks for one; the phone is plugged in.
    if (!waitForState({"attach-usb-device"}, 15000))
        return false;
    if (!atStage(StageChooseDevice) || !startPhone())
        return false;

    // The one phone is chosen and the pairing asks to accept its passkey.
    if (!waitForState({"pairing-challenge"}, 30000) ||
        !waitForScript(QStringLiteral("!!document.getElementById('pair-accept')"), 30000))
        return false;
    if (!atStage(StagePasskey))
        return false;
    if (!run(clickScript(QStringLiteral("pair-accept"))))
        return false;

    // The phone's password, typed into the page's field.
    if (!waitForState({"password-challenge"}, 45000) || !typePassword() ||
        !atStage(StagePassword) || !run(clickScript(QStringLiteral("unlock-button"))))
        return false;

    if (!waitUntilConnected(90000) || !atStage(StageConnected))
        return false;

    // Courierd starts the viewer; once its dashboard loaded, Tessel gives it
    // its window's place, and the viewer's window fades in (app message 1).
    if (hasViewer()) {
        const QDeadlineTimer deadline(60000);
        while (!tesselLog().contains(QLatin1String("[onViewerMessage] msgId = 1"))) {
            if (deadline.hasExpired() || !tesselRunning())
                return fail(QStringLiteral("the viewer's window did not show; viewer log:\n") +
                            viewerLog().right(3000));
            pause(100);
        }
        if (!atStage(StageViewer))
            return false;
    }

    // Unplugged: the flow leaves the connection (closing the viewer) and
    // comes to rest on the error screen without an error (code 0), which
    // offers to connect again or to switch devices, and reconnects when the
    // phone comes back.
    if (!unplugPhone())
        return fail(QStringLiteral("cannot unplug the phone"));
    if (!waitForState({"connect-error"}, 30000) ||
        !waitForScript(QStringLiteral("qtProperties.errorCode === 0 && "
                                      "!qtProperties.isConnectionError"),
                       5000))
        return false;
    return atStage(StageUnplugged);
}

bool UsbRoad::typePassword()
{
    // The page shows the challenge before it takes answers: a click on the
    // still disabled button would be lost.
    if (!waitForScript(
            QStringLiteral("(function () { var b = document.getElementById('unlock-button');"
                           " return !!document.getElementById('password') && !!b &&"
                           " !b.disabled; })()"),
            30000))
        return false;
    const QString type = QStringLiteral(
        "(function () { var f = document.getElementById('password');"
        " f.value = '%1'; angular.element(f).triggerHandler('input'); return true; })()");
    return run(type.arg(QLatin1String(kPassword)));
}

bool UsbRoad::enterPassword()
{
    return typePassword() && run(clickScript(QStringLiteral("unlock-button")));
}

bool UsbRoad::waitUntilConnected(int timeoutMs)
{
    // An answer the page took before it listened, or while it showed the
    // challenge anew, is lost: while the challenge stays, the password is
    // given again now and then, as a user would.
    const QDeadlineTimer connected(timeoutMs);
    while (!waitForState({"device-connected"}, 15000)) {
        if (connected.hasExpired() || pageState() != QLatin1String("password-challenge"))
            return false;
        if (!enterPassword())
            return false;
    }
    return true;
}

int UsbRoad::startSecondTessel(int timeoutMs)
{
    QProcess second;
    if (!launchTessel(second, QStringLiteral("tessel-second.out")))
        return -3;
    if (!second.waitForFinished(timeoutMs)) {
        second.kill();
        second.waitForFinished(3000);
        return -2;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

void UsbRoad::endProgramsFromFolder()
{
    // Courierd and whatever else runs from the programs' folder: they were
    // started (detached) for this road.
    const QString folder = QDir(m_programs.path()).canonicalPath();
    if (folder.isEmpty())
        return;
    QList<pid_t> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok || pid == ::getpid())
            continue;
        const QString exe = ProcessInfo::executablePath(pid);
        if (exe.startsWith(folder + QLatin1Char('/')))
            pids << pid;
    }
    for (pid_t pid : pids)
        ::kill(pid, SIGTERM);
    const QDeadlineTimer deadline(5000);
    for (pid_t pid : pids) {
        while (!processEnded(pid) && !deadline.hasExpired())
            QThread::msleep(20);
        if (!processEnded(pid))
            ::kill(pid, SIGKILL);
    }
}

void UsbRoad::stop()
{
    if (tesselRunning()) {
        m_tessel.terminate();
        if (!m_tessel.waitForFinished(10000)) {
            m_tessel.kill();
            m_tessel.waitForFinished(3000);
        }
    }
    endProgramsFromFolder();
    m_phone.reset();
    if (m_desk)
        m_desk->stop();
}

QString UsbRoad::findDataFile(const QString &name)
{
    const QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    QDirIterator it(data.isEmpty() ? QDir::homePath() : data, {name}, QDir::Files,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

QString UsbRoad::readLog(const QString &name) const
{
    QFile file(findDataFile(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString UsbRoad::tesselLog() const
{
    return readLog(QStringLiteral("Notifications.log"));
}

QString UsbRoad::courierdLog() const
{
    return readLog(QStringLiteral("Courierd.log"));
}

QString UsbRoad::viewerLog() const
{
    return m_viewerLog.isEmpty() ? QString() : readLog(m_viewerLog);
}

std::unique_ptr<PhoneControl> UsbRoad::phoneControl() const
{
    QFile certificate(m_work.filePath("phone-tunnel.pem"));
    if (m_phoneAddress.isEmpty() || !certificate.open(QIODevice::ReadOnly))
        return nullptr;
    return std::make_unique<PhoneControl>(
        QUrl(QStringLiteral("https://[%1]:8443").arg(m_phoneAddress)),
        QString::fromLatin1(certificate.readAll()));
}

QString UsbRoad::tesselOutput() const
{
    QFile file(m_work.filePath("tessel.out"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString UsbRoad::binFolder()
{
    const QByteArray fromEnv = qgetenv("VANTOR_BIN_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(VANTOR_BIN_DIR) : QString::fromLocal8Bit(fromEnv);
}

bool UsbRoad::saveScreenshot(const QString &file)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    return screen && screen->grabWindow(0).save(file, "PNG");
}
