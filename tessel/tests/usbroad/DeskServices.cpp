/*
 * Brings up a private desktop below one folder and takes it down again: a simulated cloud, a D-Bus
 * daemon and Burrowd. start() builds them in that order, since later steps read what earlier ones
 * left: the cloud's CA file, then the bus address put into this process's environment. signIn()
 * needs the cloud from start(), and the phone announcements need a running Burrowd, reached
 * through a control folder derived from m_folder. A failing step leaves its reason in m_error, and
 * stop() copes with a start that got only partway.
 */
#include "DeskServices.h"

#include "PhoneNetns.h"
#include "ProcessEnd.h"
#include "base/CloudSim.h"
#include "registry/reg_key.h"
#include "zel_p2p.h"
#include "zeldnssd/scripted.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTimer>

#include <csignal>
#include <functional>

namespace {

const char kMeshkeeper[] = "com.vantor.Meshkeeper";
const char kDeviceManager[] = "org.vantor.VantorDeviceManager";

// Naps in 50 ms event loops between checks, so Qt goes on noticing process exits and other events
// meanwhile. The condition is asked before the deadline: one that already holds gives true even
// with a timeout of 0, and one last check follows the nap in which the time ran out.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// A process that never started or has already ended is skipped, so callers need not ask first. A
// stubborn one can block for about 33 s: 30 s after SIGTERM, then 3 s after the kill.
void endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(30000)) {
        qWarning("%s did not end within 30 s of SIGTERM; killed",
                 qPrintable(QFileInfo(process.program()).fileName()));
        process.kill();
        process.waitForFinished(3000);
    }
}

} // namespace

DeskServices::DeskServices(const QString &folder, const QString &binFolder)
    : m_folder(folder), m_binFolder(binFolder), m_runtime(folder + QStringLiteral("/run")),
      m_programData(folder + QStringLiteral("/programdata"))
{
}

DeskServices::~DeskServices()
{
    stop();
}

bool DeskServices::fail(const QString &message)
{
    m_error = message;
    return false;
}

QString DeskServices::tunnelCertificateFile() const
{
    return m_programData + QStringLiteral("/Zelwerk/Tunnel Manager/tetherkit/self-cert.pem");
}

// Holds stdout and stderr together, as startBurrowd() sends both to this file, and can be read
// while Burrowd runs. A file that cannot be opened gives an empty string.
QString DeskServices::burrowdOutput() const
{
    QFile file(m_folder + QStringLiteral("/burrowd.out"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool DeskServices::start()
{
    if (!QDir().mkpath(m_runtime) || !QDir().mkpath(m_programData))
        return fail(QStringLiteral("cannot make the desk's folders in ") + m_folder);

    // The simulated cloud on loopback, its SIP registrar named by address (the
    // road has no name server), all of it named by the account settings.
    m_cloud = std::make_unique<testsupport::CloudSim>();
    if (!m_cloud->start({"--sip-port", "0"}))
        return fail(QStringLiteral("cloudsim did not start: ") +
                    QString::fromStdString(m_cloud->error()));
    // Set before startBus() copies the environment, so the programs the bus starts inherit the
    // same registry.
    qputenv("VANTOR_MACHINE_REGISTRY", QFile::encodeName(m_folder + "/machine-registry"));
    const std::string sipServer = "127.0.0.1:" + std::to_string(m_cloud->sipPort());
    RegKey account(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk\\VantorId", true, KEY_READ_WRITE);
    RegKey meshkeeper(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelwerk\\Meshkeeper", true, KEY_READ_WRITE);
    if (!account.WriteString("vexid_server_override", m_cloud->oauthUrl()) ||
        !account.WriteString("korv_server_override", m_cloud->bridgeUrl()) ||
        !account.WriteString("sip_proxy_server_override", sipServer) ||
        !account.WriteString("sip_registra_server_override", sipServer) ||
        !account.WriteString("sip_realm_override", "sip.cloudsim.test") ||
        !meshkeeper.WriteString("InstanceGUID", "{6b29fc40-ca47-1067-b31d-00dd010662da}"))
        return fail(QStringLiteral("cannot write the account settings"));
    // The bus goes first: startBurrowd() copies this process's environment and must find the new
    // bus address in it.
    return startBus() && startBurrowd();
}

bool DeskServices::startBus()
{
    const QString source = qEnvironmentVariable("VANTOR_SOURCE_DIR");
    const QString services = qEnvironmentVariable("VANTOR_DBUS_SERVICE_DIR");
    QFile in(source + QStringLiteral("/scripts/dbus-session.conf.in"));
    QFile config(m_folder + QStringLiteral("/session.conf"));
    if (source.isEmpty() || services.isEmpty() || !in.open(QIODevice::ReadOnly) ||
        !config.open(QIODevice::WriteOnly) ||
        config.write(in.readAll().replace("@SERVICE_DIR@", QFile::encodeName(services))) <= 0)
        return fail(QStringLiteral("no bus configuration (VANTOR_SOURCE_DIR and "
                                   "VANTOR_DBUS_SERVICE_DIR)"));
    // Closing flushes the text to the file; the daemon could otherwise read an unfinished
    // configuration.
    config.close();

    // What the bus starts takes its environment: Meshkeeper's folders, its
    // machine registry, the cloud's CA and a DNS-SD world of its own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VANTOR_RUNDIR"), m_runtime);
    env.insert(QStringLiteral("VANTOR_PROGRAMDATA"), m_programData);
    env.insert(QStringLiteral("VANTOR_ROOT_CA_BUNDLE"), QString::fromStdString(m_cloud->caFile()));
    env.insert(QStringLiteral("ZELDNSSD_SCRIPTED"), m_folder + QStringLiteral("/meshkeeper-dnssd"));
    env.remove(QStringLiteral("VANTOR_MESHKEEPER_BUS_NAME"));
    m_bus.setProcessEnvironment(env);
    m_bus.setProgram(QStringLiteral("dbus-daemon"));
    // --nofork keeps the daemon our own child, which the state() and terminate() calls behind
    // stop() depend on. It prints its address on descriptor 1, so stdout stays a pipe to read here
    // and only stderr is passed through.
    m_bus.setArguments({"--config-file=" + config.fileName(), "--nofork", "--print-address=1",
                        "--address=unix:path=" + m_folder + "/bus"});
    m_bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_bus.start();
    if (!m_bus.waitForStarted(10000))
        return fail(QStringLiteral("dbus-daemon did not start: ") + m_bus.errorString());
    const QDeadlineTimer deadline(30000);
    // Waits for a whole line, as the address may arrive in pieces. waitForReadyRead() gives false
    // when the daemon exits or the time runs out, which ends the loop.
    while (!m_bus.canReadLine() && !deadline.hasExpired() &&
           m_bus.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
        ;
    const QByteArray address = m_bus.readLine().trimmed();
    if (address.isEmpty())
        return fail(QStringLiteral("the session bus told no address"));
    // Everything after this (this process's bus connections, Tessel, the
    // phone) uses this bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qunsetenv("VANTOR_MESHKEEPER_BUS_NAME");
    return true;
}

bool DeskServices::startBurrowd()
{
    // Copied after startBus(), so it carries the bus address. Run and program data folders are the
    // ones Meshkeeper gets, while the DNS-SD world is separate.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VANTOR_RUNDIR"), m_runtime);
    env.insert(QStringLiteral("VANTOR_PROGRAMDATA"), m_programData);
    env.insert(QStringLiteral("VANTOR_SYSTEMD_UNIT_DIR"), m_folder);
    env.insert(QStringLiteral("ZELDNSSD_SCRIPTED"), m_folder + QStringLiteral("/burrowd-dnssd"));
    env.remove(QStringLiteral("NOTIFY_SOCKET"));
    m_burrowd.setProcessEnvironment(env);
    m_burrowd.setProgram(m_binFolder + QStringLiteral("/burrowd-scripted"));
    m_burrowd.setWorkingDirectory(m_folder);
    m_burrowd.setProcessChannelMode(QProcess::MergedChannels);
    m_burrowd.setStandardOutputFile(m_folder + QStringLiteral("/burrowd.out"));
    m_burrowd.start();
    if (!m_burrowd.waitForStarted(10000))
        return fail(QStringLiteral("burrowd did not start: ") + m_burrowd.errorString());
    // Its tunnel manager listens and its certificate is made.
    const bool up = waitUntil(
        [&] {
            // The files alone prove little, as a Burrowd that died could have left them, so the
            // process must be running too.
            return m_burrowd.state() == QProcess::Running &&
                   QFileInfo::exists(m_runtime + QStringLiteral("/burrowd/tunnelmgr")) &&
                   QFileInfo::exists(tunnelCertificateFile());
        },
        60000);
    if (!up)
        return fail(QStringLiteral("burrowd did not start its tunnel engine (it needs "
                                   "/dev/net/tun and CAP_NET_ADMIN for its TAP device):\n") +
                    burrowdOutput().right(3000));
    return true;
}

bool DeskServices::signIn()
{
    // The library goes once the account is in: Meshkeeper keeps the sign-in, and
    // a library left open to the end would hold Meshkeeper's stop on a
    // callback to it.
    if (zel_p2p_initialize() != ZEL_P2P_OK)
        return fail(QStringLiteral("the connection manager's client library did not start"));
    const bool signedIn = signInAtCloud(*m_cloud, m_error);
    zel_p2p_uninitialize();
    return signedIn;
}

bool DeskServices::signInAtCloud(const testsupport::CloudSim &cloud, QString &error,
                                 std::string *accountHash)
{
    internal_zel_vexid_login_session session{};
    if (zel_vexid_start_oauth_login_session("", "en-US", &session) != ZEL_P2P_OK) {
        error = QStringLiteral("no sign-in session");
        return false;
    }
    const std::string landing =
        cloud.signInAsBrowser(session.login_url, session.login_header, session.login_post_data,
                              testsupport::alice.email, testsupport::alice.password);
    zel_vexid_principal principal{};
    uint32_t loginError = 0;
    // Success takes both the return code and a loginError of 0; a failure told by the return code
    // alone shows as (0) in the message.
    if (zel_vexid_verify_login_session_ex(session.handle, landing.c_str(), &loginError,
                                          &principal) != ZEL_P2P_OK ||
        loginError != 0) {
        error = QStringLiteral("the sign-in was not verified (%1)").arg(loginError);
        return false;
    }
    if (zel_p2p_enable_vexid_principal(principal.ecoidhash, 1) != ZEL_P2P_OK) {
        error = QStringLiteral("the account was not enabled");
        return false;
    }
    if (accountHash)
        *accountHash = principal.ecoidhash;
    return true;
}

bool DeskServices::tellBurrowdDnssd(const QString &line)
{
    // The folder must match the ZELDNSSD_SCRIPTED that startBurrowd() sets, or the line does not
    // reach this Burrowd.
    zeldnssd::scripted::ControlClient control(
        QFile::encodeName(m_folder + QStringLiteral("/burrowd-dnssd")).toStdString());
    if (!control.Ok(line.toStdString()))
        return fail(QStringLiteral("Burrowd's DNS-SD world refused: ") + line);
    return true;
}

bool DeskServices::announcePhone(const QString &tunnelAddress)
{
    // The phone's host is named by its tunnel address (the hex digits after
    // the leading fd), its services live there, its address on the link is
    // its USB address.
    const QHostAddress address(tunnelAddress);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return fail(QStringLiteral("no tunnel address to announce: ") + tunnelAddress);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    // Skips the first of the 16 bytes and writes the other 15 as 30 hex digits: fd12:3456:789a::1
    // becomes 123456789a, eighteen zeros, then 01. The first byte is dropped unseen, so the caller
    // must pass an address that starts with fd.
    m_phoneHost = QByteArray(reinterpret_cast<const char *>(bytes.c) + 1, 15).toHex();
    // The host's address goes in first, and if it is refused the instance that refers to it is not
    // sent.
    m_phoneAnnounced =
        tellBurrowdDnssd(QStringLiteral("add-address host=%1 address=%2")
                             .arg(m_phoneHost, PhoneNetns::kUsbIpv4)) &&
        tellBurrowdDnssd(QStringLiteral("add-instance name=invoke-%1 type=_kp2p._tcp "
                                        "subtypes=_invoke host=%1 port=2708")
                             .arg(m_phoneHost));
    return m_phoneAnnounced;
}

bool DeskServices::withdrawPhone()
{
    // Withdrawn already (before an unplug) is withdrawn.
    if (!m_phoneAnnounced)
        return true;
    // A refused removal leaves the flag set, so a later call tries again. Only the instance goes;
    // the host's address stays in Burrowd's world.
    m_phoneAnnounced = !tellBurrowdDnssd(
        QStringLiteral("remove-instance name=invoke-%1 type=_kp2p._tcp").arg(m_phoneHost));
    return !m_phoneAnnounced;
}

void DeskServices::endBusService(const QString &name)
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    const QDBusReply<uint> pid = bus->servicePid(name);
    // A name that nobody owns gives an invalid reply, so there is nothing to end; asking for the
    // pid does not start the service. Pid 0 must not get through, as kill() would then signal this
    // process's whole group.
    if (!pid.isValid() || pid.value() == 0 || ::kill(pid_t(pid.value()), SIGTERM) != 0)
        return;
    // Not our child: the bus daemon started it.
    if (!waitUntil([&] { return processEnded(pid.value()); }, 30000)) {
        qWarning("%s did not end within 30 s of SIGTERM; killed", qPrintable(name));
        ::kill(pid_t(pid.value()), SIGKILL);
    }
}

void DeskServices::stop()
{
    // Burrowd before the device manager, which it would have the bus start again.
    const bool bus = m_bus.state() == QProcess::Running;
    // Names are looked up only while our own daemon runs; without it, this process may still point
    // at another session bus.
    if (bus)
        endBusService(QLatin1String(kMeshkeeper));
    endProcess(m_burrowd);
    if (bus)
        endBusService(QLatin1String(kDeviceManager));
    // The bus outlives its services, since their pids are looked up through it.
    endProcess(m_bus);
    m_cloud.reset();
}
