/*
 * Sets up a desk and a phone on one machine: the phone lives in a network namespace of its own,
 * with an avahi-daemon on each side, a simulated cloud, a private session bus, and Burrowd and
 * phonesim as child processes. prepare() builds the surroundings and comes first; startPhone() or
 * startLanPhone() then launches a phonesim, whose tunnel address and certificate the announcing,
 * pairing and echo calls use. World holds the state they share. Steps that fail leave their
 * message through fail(), and the destructor ends the programs from Tessel down to Burrowd.
 */
#include "LanRoad.h"

#include "Certificates.h"
#include "DeskServices.h"
#include "PhoneNetns.h"
#include "ProcessEnd.h"
#include "TunnelAddress.h"
#include "base/CloudSim.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/AvahiSide.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"
#include "registry/reg_key.h"
#include "zel_p2p.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace burrowd::test;

namespace {

// The phone goes by this one pin on USB, at the SIP registrar and in pairing by hand.
const char kPin[] = "2A5B0C1D";

std::string text(const QString &value)
{
    return value.toStdString();
}

} // namespace

// Members are destroyed in reverse order, so the announcements, phonesim and Burrowd go before the
// session bus, and that before the phone's namespace. A new member that uses one of these belongs
// below it.
struct LanRoad::World
{
    // First, because the initialisers of other members build their paths from it.
    std::string home = MakeTempFolder("lanroad");
    std::string programData = home + "/programdata";
    std::string runtime = home + "/run";
    PhoneNamespace phoneSide;
    AvahiSide desk;
    AvahiSide phone;
    testsupport::CloudSim cloud;
    std::unique_ptr<ChildProcess> sessionBus;
    std::string sessionAddress;
    std::unique_ptr<ChildProcess> burrowd;
    std::unique_ptr<ChildProcess> phonesim;
    // Each process keeps its record published only while it runs, so clearing the vector withdraws
    // them.
    std::vector<std::unique_ptr<ChildProcess>> announcements;
    std::string tunnelAddress;
    // The path of the file that phonesim writes, not the certificate's text; it changes with each
    // phone started.
    std::string tunnelCertificate;
    int phones = 0;                // phonesims started so far
    bool announcedOverUsb = false; // the announcements are the USB link's
    std::string phoneSecret = home + "/phone-sip.secret";
    // Empty until signIn() has filled it.
    std::string accountHash;

    // Burrowd's own certificate appears here, which startBurrowd() waits for and phonesim is told
    // to accept. The certificates of trusted phones are read from a folder below it.
    std::string tetherkitFolder() const
    {
        return programData + "/Zelwerk/Tunnel Manager/tetherkit";
    }
};

// The folder list is opened for appending, so the entries of an earlier road stay in it.
LanRoad::LanRoad(Reach reach, QObject *parent)
    : UsbRoad(parent), m_reach(reach), m_world(std::make_unique<World>())
{
    // Burrowd's machine-wide folders join the check of what the road leaves
    // (scripts/run-test --private-files).
    std::ofstream(text(qEnvironmentVariable("VANTOR_TEST_HOME")) + "/private-files.folders",
                  std::ios::app)
        << m_world->programData << '\n'
        << m_world->runtime << '\n';
}

LanRoad::~LanRoad()
{
    // Tessel first, while the bus and the phone it talks to are still there.
    stop();
    // Only a library that startClientLibrary() brought up is shut down, and that before Meshkeeper
    // and Burrowd are told to end.
    if (m_clientLibrary)
        zel_p2p_uninitialize();
    // Meshkeeper ends as at session end, before its bus goes.
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    const QString meshkeeper = QStringLiteral("com.vantor.Meshkeeper");
    // When nobody owns the name the reply is invalid and there is nothing to end. The check for a
    // pid above 0 matters because kill() with 0 would signal the test's whole process group.
    const QDBusReply<uint> pid = bus->servicePid(meshkeeper);
    if (pid.isValid() && pid.value() > 0 && ::kill(pid_t(pid.value()), SIGTERM) == 0) {
        // A process can give up its bus name well before it exits, so the two are awaited one
        // after the other.
        testsupport::waitUntil([&] { return !bus->isServiceRegistered(meshkeeper).value(); },
                               std::chrono::seconds(30));
        // Its output goes to the test's; a process that never ends would hold the run.
        if (!testsupport::waitUntil([&] { return processEnded(pid.value()); },
                                    std::chrono::seconds(30))) {
            qWarning("Meshkeeper did not end within 30 s of SIGTERM; killed");
            ::kill(pid_t(pid.value()), SIGKILL);
        }
    }
    World &w = *m_world;
    // The announcements and the phone go while Burrowd still runs. Burrowd then gets up to 30 s to
    // end on SIGTERM with the session bus still up, since World is destroyed only after this body.
    w.announcements.clear();
    w.phonesim.reset();
    if (w.burrowd) {
        w.burrowd->Signal(SIGTERM);
        int code = 0;
        w.burrowd->Wait(code, std::chrono::seconds(30));
    }
}

// The order of the steps matters: the private mounts come before avahi-daemon, the namespace
// before its links, the cloud before the settings that carry its ports, and the environment before
// the programs that take it over. The first failure returns false and leaves what already runs to
// the destructor. The inspect flag is only handed on to preparePrograms().
bool LanRoad::prepare(bool inspect)
{
    World &w = *m_world;
    if (geteuid() != 0)
        return fail(QStringLiteral("needs root for namespaces, TAP and TUN devices"));
    // avahi-daemon keeps its pid file and socket in /run: the desk's own, in the
    // test's mount namespace.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        mkdir("/run/avahi-daemon", 0755) != 0)
        return fail(QStringLiteral("cannot mount a /run of our own: run under unshare --mount"));
    // A sysfs of this network namespace: Meshkeeper looks for Burrowd's TAP device there.
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        return fail(QStringLiteral("cannot mount a sysfs of our own"));
    // Without duplicate address detection an IPv6 address is usable as soon as it is set, instead
    // of staying tentative for a while. "default" applies to interfaces made later, so this comes
    // before the veth pairs.
    for (const char *scope : {"all", "default"})
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + scope + "/accept_dad") << "0";
    if (!w.phoneSide.Create(kDeskIpv4, kPhoneIpv4, true))
        return fail(QStringLiteral("cannot make the phone's namespace"));
    // The phone's USB-side link, on which its USB address lives.
    const std::string holder = std::to_string(w.phoneSide.holder->Pid());
    // du stays on the desk and pu moves into the phone's namespace, which is named by the pid of a
    // process in it. Moving an interface drops its addresses, so pu gets its address and is
    // brought up from inside, after the move. Each command builds on those before it, and the loop
    // below stops at the first that fails.
    const std::vector<std::vector<std::string>> usbLink{
        {"/sbin/ip", "link", "add", "du", "type", "veth", "peer", "name", "pu"},
        {"/sbin/ip", "link", "set", "pu", "netns", holder},
        {"/sbin/ip", "addr", "add", std::string(kDeskUsbIpv4) + "/24", "dev", "du"},
        {"/sbin/ip", "link", "set", "du", "up"},
        w.phoneSide.In(
            {"/sbin/ip", "addr", "add", std::string(kPhoneUsbIpv4) + "/24", "dev", "pu"}),
        w.phoneSide.In({"/sbin/ip", "link", "set", "pu", "up"})};
    for (const auto &command : usbLink)
        if (Command(command) != 0)
            return fail(QStringLiteral("cannot make the phone's USB-side link"));
    // The desk gets no enter command, as its daemon runs in the test's own namespace; the phone's
    // daemon is started through that of the phone.
    w.desk = AvahiSide{{}, MakeTempFolder("desk")};
    w.phone = AvahiSide{w.phoneSide.enter, MakeTempFolder("phone")};
    if (!w.desk.Start("desk", "d0") || !w.phone.Start("phone", "p0"))
        return fail(QStringLiteral("avahi-daemon did not come up in both namespaces"));
    mkdir(w.runtime.c_str(), 0755);

    // The simulated cloud on the desk's loopback, named by Meshkeeper's account settings.
    // With its SIP registrar on a free port, named by address: the desk has no DNS. A
    // phone on the WAN reaches the registrar and the STUN server at the desk's veth address.
    const bool wan = m_reach == Reach::Wan;
    std::vector<std::string> cloudArguments{"--sip-port", "0"};
    if (wan)
        cloudArguments.insert(cloudArguments.end(),
                              {"--wan-address", kDeskIpv4, "--relay-port", "0"});
    // Port 0 leaves the choice to the system, so the real ports are known only after this start
    // and are asked for with sipPort(), stunPort() and relayPort().
    if (!w.cloud.start(cloudArguments))
        return fail(QStringLiteral("cloudsim did not start: ") +
                    QString::fromStdString(w.cloud.error()));
    const std::string machine = w.home + "/machine-registry";
    // Set in this process's own environment, ahead of the registry writes below and of the session
    // bus, which hands its environment on to the programs it starts.
    setenv("VANTOR_MACHINE_REGISTRY", machine.c_str(), 1);
    setenv("VANTOR_ROOT_CA_BUNDLE", w.cloud.caFile().c_str(), 1);
    {
        const std::string sipServer =
            (wan ? kDeskIpv4 : "127.0.0.1") + (":" + std::to_string(w.cloud.sipPort()));
        // The enclosing block ends both key objects before the bus and the programs behind it
        // start.
        RegKey account(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk\\VantorId", true, KEY_READ_WRITE);
        RegKey meshkeeper(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelwerk\\Meshkeeper", true,
                          KEY_READ_WRITE);
        // The chain stops at the first write that fails. The STUN and TURN entries are written for
        // a WAN phone only; otherwise "wan &&" passes over them without counting as a failure.
        if (!account.WriteString("vexid_server_override", w.cloud.oauthUrl()) ||
            !account.WriteString("korv_server_override", w.cloud.bridgeUrl()) ||
            !account.WriteString("sip_proxy_server_override", sipServer) ||
            !account.WriteString("sip_registra_server_override", sipServer) ||
            !account.WriteString("sip_realm_override", "sip.cloudsim.test") ||
            (wan && !account.WriteString("stun_server_override",
                                         kDeskIpv4 + (":" + std::to_string(w.cloud.stunPort())))) ||
            (wan && !account.WriteString("turn_server_override",
                                         kDeskIpv4 + (":" + std::to_string(w.cloud.relayPort())))) ||
            !meshkeeper.WriteString("InstanceGUID", "{6b29fc40-ca47-1067-b31d-00dd010662da}"))
            return fail(QStringLiteral("cannot write the account settings"));
    }

    // The session bus on a path, which the phone's namespace reaches too. The programs
    // it starts (the device manager, Meshkeeper) take its environment.
    const char *source = std::getenv("VANTOR_SOURCE_DIR");
    const char *services = std::getenv("VANTOR_DBUS_SERVICE_DIR");
    if (!source || !services)
        return fail(QStringLiteral("VANTOR_SOURCE_DIR and VANTOR_DBUS_SERVICE_DIR unset"));
    // 13 is the length of @SERVICE_DIR@. The template has to contain that mark: for the npos of a
    // find() without a match, replace() throws std::out_of_range.
    std::string config = ReadWholeFile(std::string(source) + "/scripts/dbus-session.conf.in");
    config.replace(config.find("@SERVICE_DIR@"), 13, services);
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // dbus-daemon reads it.
    std::ofstream(w.home + "/session.conf") << config;
    w.sessionBus = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon",
                                 "--config-file=" + w.home + "/session.conf", "--nofork",
                                 "--print-address=1", "--address=unix:path=" + w.home + "/bus"},
        std::map<std::string, std::string>{{"VANTOR_RUNDIR", w.runtime},
                                           {"VANTOR_PROGRAMDATA", w.programData},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", w.desk.bus}});
    // The daemon prints its address as one line. Waiting for the newline, and not just for some
    // output, keeps a half-written address from being taken.
    if (!testsupport::waitUntil(
            [&] { return w.sessionBus->Output().find('\n') != std::string::npos; }))
        return fail(QStringLiteral("the session bus did not start"));
    w.sessionAddress = w.sessionBus->Output().substr(0, w.sessionBus->Output().find('\n'));
    // This has to come before the first QDBusConnection::sessionBus() in the process, because Qt
    // connects once and keeps that connection.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(w.sessionAddress));
    qputenv("VANTOR_RUNDIR", QByteArray::fromStdString(w.runtime));
    qputenv("VANTOR_PROGRAMDATA", QByteArray::fromStdString(w.programData));

    if (!startBurrowd())
        return false;
    return preparePrograms(inspect);
}

// Serves prepare() and also a new start after killBurrowd(), over the same folders. The old
// ChildProcess object is replaced by the new one.
bool LanRoad::startBurrowd()
{
    World &w = *m_world;
    // Burrowd with its tunnel engine, on the desk's avahi.
    w.burrowd = std::make_unique<ChildProcess>(
        std::vector<std::string>{text(binFolder() + QStringLiteral("/burrowd"))},
        std::map<std::string, std::string>{{"VANTOR_PROGRAMDATA", w.programData},
                                           {"VANTOR_RUNDIR", w.runtime},
                                           {"VANTOR_SYSTEMD_UNIT_DIR", w.home},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", w.desk.bus},
                                           {"DBUS_SESSION_BUS_ADDRESS", w.sessionAddress},
                                           {"ZELDNSSD_SCRIPTED", ""},
                                           {"NOTIFY_SOCKET", ""}},
        w.home);
    struct stat st;
    // Two files tell that the tunnel engine is up: the tunnelmgr socket, and the certificate whose
    // path launchPhone() gives to phonesim. When they do not appear in 60 s, Burrowd's error
    // output goes into the message.
    if (!testsupport::waitUntil(
            [&] {
                return stat((w.runtime + "/burrowd/tunnelmgr").c_str(), &st) == 0 &&
                       stat((w.tetherkitFolder() + "/self-cert.pem").c_str(), &st) == 0;
            },
            std::chrono::seconds(60)))
        return fail(QStringLiteral("burrowd did not start its tunnel engine:\n") +
                    QString::fromStdString(ReadWholeFile(w.home + "/err.txt")));
    return true;
}

// SIGKILL gives Burrowd no chance to tidy up, so its socket, address and lock files can stay
// behind as after a crash; staleRuntimeFiles() tells which of them did.
bool LanRoad::killBurrowd()
{
    World &w = *m_world;
    if (!w.burrowd)
        return fail(QStringLiteral("no burrowd to kill"));
    w.burrowd->Signal(SIGKILL);
    int code = 0;
    if (!w.burrowd->Wait(code, std::chrono::seconds(30)))
        return fail(QStringLiteral("burrowd did not end on SIGKILL"));
    return true;
}

// The bus is asked because Meshkeeper is started by the bus and not by this class. The result is 0
// while nobody owns the name.
qint64 LanRoad::meshkeeperPid()
{
    const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(
        QStringLiteral("com.vantor.Meshkeeper"));
    return pid.isValid() ? qint64(pid.value()) : 0;
}

namespace {

// Whether something accepts a connection at that address.
bool accepts(const sockaddr *address, socklen_t length)
{
    // Connecting is the test because the file of a Unix socket outlives its process: it still
    // exists then, but refuses connections. The connection is closed at once and sends nothing.
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && ::connect(fd, address, length) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

// Whether another open file holds the lock of the file at that path.
bool lockHeld(const std::string &path)
{
    // flock() locks belong to the open file, so this fresh open conflicts even with a lock taken
    // elsewhere in the same process. LOCK_NB makes a held lock fail with EWOULDBLOCK instead of
    // waiting, and a lock won here goes with the close. A missing file or a symbolic link cannot
    // be opened and counts as not held.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0)
        ::close(fd);
    return held;
}

} // namespace

// A file counts as live only if a check for its name proves it, so a file with a name not known
// here is reported as stale. Burrowd's files are checked first, then the locks of the user's
// clients.
QStringList LanRoad::staleRuntimeFiles() const
{
    QStringList stale;
    const std::string burrowd = m_world->runtime + "/burrowd";
    // QDir::System is needed because QDir::Files alone leaves out sockets.
    for (const QString &name : QDir(QString::fromStdString(burrowd))
                                   .entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        const std::string path = burrowd + "/" + name.toStdString();
        bool live = false;
        if (name == QLatin1String("tunnelmgr")) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            live = accepts(reinterpret_cast<const sockaddr *>(&address), sizeof address);
        } else if (name == QLatin1String("_zel_vtlib")) {
            // The file holds the raw bytes of a sockaddr_in6, so its size has to match before the
            // copy. The comma expression makes the copy a step that yields true, and the family
            // and the connection are tested only after it.
            const std::string bytes = ReadWholeFile(path);
            sockaddr_in6 address{};
            live = bytes.size() == sizeof address &&
                   (std::memcpy(&address, bytes.data(), sizeof address), true) &&
                   address.sin6_family == AF_INET6 &&
                   accepts(reinterpret_cast<const sockaddr *>(&address), sizeof address);
        } else if (name == QLatin1String("burrowd.lock")) {
            live = lockHeld(path);
        }
        if (!live)
            stale << QString::fromStdString(path);
    }
    // The service locks of the user's clients: of a process that runs, held.
    const QString users = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/vantor");
    for (const QString &name :
         QDir(users).entryList({QStringLiteral("p2psvc-*.lock")}, QDir::Files | QDir::System)) {
        // In a name such as p2psvc-4711-a.lock the part between the first two dashes is the
        // owner's pid, 4711. A part that is no number gives 0, which counts as stale.
        const pid_t owner = pid_t(name.section(QLatin1Char('-'), 1, 1).toInt());
        const std::string path = (users + QLatin1Char('/') + name).toStdString();
        // Signal 0 sends nothing and only asks whether the process exists. Pids of 0 and below are
        // ruled out first because kill() takes them for process groups. The lock is tested as
        // well, since a pid can have passed to another process.
        if (owner <= 0 || ::kill(owner, 0) != 0 || !lockHeld(path))
            stale << QString::fromStdString(path);
    }
    return stale;
}

bool LanRoad::startPhone()
{
    return launchPhone(true);
}

// The earlier phone goes first because the new one listens on the same ports in the same
// namespace. Its announcements go with it, as they carry its tunnel address.
bool LanRoad::startLanPhone()
{
    World &w = *m_world;
    w.announcements.clear();
    w.phonesim.reset();
    return launchPhone(false);
}

// The flag chooses between cable and Wi-Fi on the LAN; for Reach::Wan it changes nothing, as the
// tunnel path is "cellular" either way and nothing is announced. Only the first phone waits for
// the r2 file and has the phone's identity written; later ones use the same desktop.pem.
bool LanRoad::launchPhone(bool usb)
{
    World &w = *m_world;
    // Courierd, which Tessel started, makes the desktop certificate the phones let in.
    if (w.phones == 0 &&
        (!testsupport::waitUntil([] { return !findDataFile(QStringLiteral("r2")).isEmpty(); },
                                 std::chrono::seconds(60)) ||
         !writePhoneIdentity()))
        return false;
    // The number gives each phone a certificate file and a tunnel device of its own: the first has
    // phone-tunnel-1.pem and ps1, the second phone-tunnel-2.pem and ps2.
    const std::string number = std::to_string(++w.phones);
    w.tunnelCertificate = w.home + "/phone-tunnel-" + number + ".pem";
    // The phone's real ports; its web server presents its tunnel certificate, which the
    // desktop pairs with, and lets in only Courierd's desktop certificate.
    QStringList args{"--address",      "::",   "--port",         "2708",
                     "--http-port",    "80",   "--https-port",   "8443",
                     "--pairing-port", "2709", "--desktop-cert", m_work.filePath("desktop.pem")};
    const bool wan = m_reach == Reach::Wan;
    const char *tunnelPath = wan ? "cellular" : usb ? "usb" : "wifi";
    args << "--login-password" << kPassword << "--tunnel-listen" << QString::number(kTunnelPort)
         << "--tunnel-path" << tunnelPath << "--tunnel-desktop-cert"
         << QString::fromStdString(w.tetherkitFolder() + "/self-cert.pem") << "--tunnel-cert-out"
         << QString::fromStdString(w.tunnelCertificate) << "--tunnel-device"
         << QString::fromStdString("ps" + number);
    if (wan) {
        // Registered under its pin with the secret the cloud knows it by; its calls
        // carried by its WAN end, which learns its address from the cloud's STUN server.
        const std::string secret = std::string(kPin) + "-secret";
        if (!phonesim::writeTextFile(w.phoneSecret, secret + "\n", true))
            return fail(QStringLiteral("the phone's SIP secret was not written"));
        // The cloud has to know the secret before phonesim starts, because a WAN phone counts as
        // started only once it has registered.
        if (!w.cloud.sipScript("{\"phones\": {\"" + std::string(kPin) + "\": \"" + secret + "\"}}"))
            return fail(QStringLiteral("the cloud took no secret for the phone"));
        const QString cloudAt = QString::fromLatin1(kDeskIpv4) + QLatin1Char(':');
        args << "--sip-registrar" << cloudAt + QString::number(w.cloud.sipPort()) << "--sip-pin"
             << kPin << "--sip-password-file" << QString::fromStdString(w.phoneSecret) << "--sip-ca"
             << QString::fromStdString(w.cloud.caFile()) << "--wan-stun"
             << cloudAt + QString::number(w.cloud.stunPort());
    } else if (usb) {
        args << "--usb"
             << "--usb-pin" << kPin << "--usb-ipv4" << kPhoneUsbIpv4 << "--usb-p2p-port"
             << QString::number(kTunnelPort);
    }
    std::vector<std::string> command{text(PhoneSim::program())};
    for (const QString &arg : args)
        command.push_back(text(arg));
    // In the phone's namespace, ports such as 80 and 8443 do not meet those of the desk.
    w.phonesim = std::make_unique<ChildProcess>(
        w.phoneSide.In(command),
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", w.sessionAddress}});
    std::string out;
    // The wait also ends when phonesim exits, so a failed start is told at once and not after 30
    // s. Running() is asked again afterwards to tell that case from a phone that is ready.
    if (!testsupport::waitUntil(
            [&] {
                out = w.phonesim->Output();
                return (out.find("phonesim listening") != std::string::npos &&
                        (!wan || out.find("phonesim sip registered") != std::string::npos)) ||
                       !w.phonesim->Running();
            },
            std::chrono::seconds(30)) ||
        !w.phonesim->Running())
        return fail(QStringLiteral("phonesim did not start: ") + QString::fromStdString(out));
    const std::string label = "phonesim tunnel address ";
    const size_t at = out.find(label);
    if (at == std::string::npos)
        return fail(QStringLiteral("phonesim told no tunnel address"));
    // The label is 24 characters long. Found at 100 and followed by fd00::1, it puts the address
    // at 124 and the newline at 131, and 131 - 100 - 24 leaves its 7 characters.
    w.tunnelAddress = out.substr(at + label.size(), out.find('\n', at) - at - label.size());
    // Plugged in, the phone announces its invoke service over the USB link, at its USB
    // address: the desk's login finds it there as soon as the pairing made it trusted.
    return !usb || wan || publishPhone(kPhoneUsbIpv4, false);
}

// launchPhone() announces the USB address without the tunnel service, announcePhone() the veth
// address with it. Before a phone has told its tunnel address, the text is empty and the call
// fails. Success means that the publishers were started, not that the desk sees them.
bool LanRoad::publishPhone(const char *address, bool tunnel)
{
    World &w = *m_world;
    burrowd::Ipv6Address tunnelAddress{};
    if (inet_pton(AF_INET6, w.tunnelAddress.c_str(), tunnelAddress.data()) != 1)
        return fail(QStringLiteral("no tunnel address to announce"));
    // One announcement at a time: the phone's host has one address in each.
    w.announcements.clear();
    w.announcedOverUsb = !tunnel;
    // The phone's host is named by its tunnel address; its services live there.
    const std::string name = burrowd::MakeTunnelHostName(tunnelAddress);
    const std::string host = name + ".local";
    // The address record ties the host name to the IPv4 address given. -R leaves out the reverse
    // entry, which could collide with that of the daemon's own host, and -H below puts each
    // service on this name instead of the machine's.
    w.announcements.push_back(w.phone.Publish({"-a", "-R", host, address}));
    if (tunnel)
        w.announcements.push_back(
            w.phone.Publish({"-s", "-H", host, name, "_tunnel._tcp", std::to_string(kTunnelPort)}));
    // The subtype lets the desk browse for invoke services alone; 2708 is the --port that
    // launchPhone() gives to phonesim.
    w.announcements.push_back(
        w.phone.Publish({"-s", "-H", host, "--subtype=_invoke._sub._kp2p._tcp", "invoke-" + name,
                         "_kp2p._tcp", "2708"}));
    return true;
}

// Returns false when no phone was started. Announcements made by announcePhone() are kept, since
// they name the veth address, which stays reachable.
bool LanRoad::unplugPhone()
{
    World &w = *m_world;
    if (!w.phonesim)
        return false;
    w.phonesim->Signal(SIGUSR1);
    // What the phone announced over the USB link goes with it.
    if (w.announcedOverUsb)
        w.announcements.clear();
    // The cable goes with the phone's USB-side link and its address, and with what ran
    // over it on the phone: the tunnel's end.
    std::string out;
    // The request to cut the tunnel goes to the phone's veth address, because the USB link is
    // already down by then.
    return Command({"/sbin/ip", "link", "set", "du", "down"}) == 0 &&
           Command({"/usr/bin/curl", "-sS", "-m", "10", "-X", "POST", "--data", "{\"cut\": true}",
                    std::string("http://") + kPhoneIpv4 + ":80/phonesim/tunnel"},
                   {}, &out) == 0;
}

// The certificate comes from the file of the phone started last, so a phone has to run first, and
// a newly started one has to be linked again.
bool LanRoad::linkPhoneToAccount(const QString &pin, const QString &name)
{
    const QJsonObject phone{{"fname", name}, {"os", "14.2.0"}, {"hwid", "1f"}};
    const QJsonObject device{{"id", pin},
                             {"type", "smartphone"},
                             {"certificate", tunnelCertificate()},
                             {"phone", phone}};
    const QJsonObject change{{"login", QString::fromStdString(testsupport::alice.email)},
                             {"devices", QJsonArray{device}}};
    if (!m_world->cloud.controlBridge(QJsonDocument(change).toJson().toStdString()))
        return fail(QStringLiteral("the bridge did not take the phone"));
    return true;
}

// Returns only once the desk's own avahi lists the tunnel service, because an announcement takes
// time to cross the link.
bool LanRoad::announcePhone()
{
    World &w = *m_world;
    if (!publishPhone(kPhoneIpv4, true))
        return false;
    burrowd::Ipv6Address address{};
    // The result needs no check, as publishPhone() has just parsed the same text.
    inet_pton(AF_INET6, w.tunnelAddress.c_str(), address.data());
    const std::string name = burrowd::MakeTunnelHostName(address);
    // Seen from the desk's side of the veth.
    std::string browsed;
    if (!testsupport::waitUntil(
            [&] {
                Command(w.desk.In({"/usr/bin/avahi-browse", "-rpt", "_tunnel._tcp"}), w.desk.Env(),
                        &browsed);
                // -p prints fields parted by semicolons, so the semicolons around the name match
                // it as a whole field and not as part of a longer one.
                return browsed.find(";" + name + ";_tunnel._tcp;") != std::string::npos;
            },
            std::chrono::seconds(60)))
        return fail(QStringLiteral("the desk does not see the phone's announcement:\n") +
                    QString::fromStdString(browsed));
    return true;
}

bool LanRoad::signIn()
{
    if (!startClientLibrary())
        return false;
    QString error;
    // On success the account's hash is kept in World for accountHash(); error is used only on
    // failure.
    return DeskServices::signInAtCloud(m_world->cloud, error, &m_world->accountHash) || fail(error);
}

// Can be called repeatedly: signIn(), pairByHand() and refreshAccountPhones() each begin with it,
// and only the first success initialises the library. The flag also tells the destructor to shut
// it down.
bool LanRoad::startClientLibrary()
{
    if (m_clientLibrary)
        return true;
    if (zel_p2p_initialize() != ZEL_P2P_OK)
        return fail(QStringLiteral("the connection manager's client library did not start"));
    m_clientLibrary = true;
    return true;
}

// Passes over the pairing screen and gives the phone's certificate to the client library directly.
// The file exists only after a phone has started.
bool LanRoad::pairByHand()
{
    const std::string certificate = ReadWholeFile(m_world->tunnelCertificate);
    if (!startClientLibrary())
        return false;
    const int result = zel_p2p_add_manual_pairing(kPin, "Vantor", certificate.c_str());
    if (result != ZEL_P2P_OK)
        return fail(QStringLiteral("pairing by hand failed with %1").arg(result));
    return true;
}

// -g keeps curl from reading the brackets around the IPv6 address as a pattern. The exit code is
// not looked at, so the caller judges by the text returned.
QString LanRoad::echoOverTunnel(int timeoutSeconds)
{
    std::string out;
    Command({"/usr/bin/curl", "-sS", "-g", "-m", std::to_string(timeoutSeconds),
             "http://[" + m_world->tunnelAddress + "]:80/phonesim/echo"},
            {}, &out);
    return QString::fromStdString(out);
}

// The empty tile name takes the first phone listed. Up to 30 s for the first screen come on top of
// timeoutMs.
bool LanRoad::connectOverNetwork(int timeoutMs)
{
    if (!waitForState({"choose-usb-vexid"}, 30000))
        return false;
    return followUntilConnected(QString(), timeoutMs);
}

// True means that the request was accepted; the refreshed list is not awaited here.
bool LanRoad::refreshAccountPhones()
{
    return startClientLibrary() && zel_p2p_request_vexid_peer_device_refresh("") == ZEL_P2P_OK;
}

bool LanRoad::restartTessel()
{
    stop();
    // Tessel reads its switches at start and the road takes them away after.
    QFile debug(QDir(programFolder()).filePath(QStringLiteral("debug.json")));
    if (!debug.open(QIODevice::WriteOnly) ||
        debug.write("{\"debug-connection-window-inspector\": true}\n") <= 0)
        return fail(QStringLiteral("cannot write debug.json"));
    // Closing writes out the buffered text before Tessel starts and reads it.
    debug.close();
    return startTessel();
}

// timeoutMs counts twice, once for the switch button to appear and again for the flow after it.
bool LanRoad::switchToPhone(const QString &name, int timeoutMs)
{
    if (!waitForScript(QStringLiteral("!!document.getElementById('forward-switch')"), timeoutMs) ||
        !click(QStringLiteral("forward-switch")))
        return false;
    return followUntilConnected(name, timeoutMs);
}

// Polls the page about every 200 ms and answers a screen when the state changes to it. The tile
// lists are the exception: they are tried in each round, since a phone can be listed after the
// screen has appeared.
bool LanRoad::followUntilConnected(const QString &tileName, int timeoutMs)
{
    // One arg() fills both places of %1. The script clicks the first tile that fits and does
    // nothing when none does, which leaves it to the next round.
    const QString chooseTile = QStringLiteral(
        "(function () { var tiles = document.querySelectorAll('li.tile');"
        " for (var i = 0; i < tiles.length; ++i) {"
        "  var name = tiles[i].querySelector('.name');"
        "  if (%1 === '' || (name && name.textContent === %1)) { tiles[i].click(); break; } }"
        " return true; })()");
    // JSON does the quoting for the script: the array ["Ann's phone"] loses its brackets and
    // leaves "Ann's phone" with its quotes and escapes. An empty name becomes "", which the script
    // takes as a match for the first tile.
    const QString quotedName =
        QString::fromUtf8(QJsonDocument(QJsonArray{tileName}).toJson(QJsonDocument::Compact))
            .mid(1)
            .chopped(1);
    const QDeadlineTimer deadline(timeoutMs);
    // Empty in the first round, which lets a flow that begins at connect-error go on. The same
    // state reached from another one, such as choose-device, ends the loop.
    QString last;
    while (!deadline.hasExpired()) {
        const QString state = pageState();
        if (state == QLatin1String("device-connected"))
            return true;
        // An error ends the attempt, unless the flow started there (a phone lost).
        if (state == QLatin1String("connect-error") && !last.isEmpty() && last != state)
            break;
        if (state != last) {
            last = state;
            // Back at the first screen (nothing to switch to yet): the network path.
            if (state == QLatin1String("choose-usb-vexid") &&
                (!waitForScript(QStringLiteral("!!document.getElementById('choose-network')"),
                                10000) ||
                 !click(QStringLiteral("choose-network"))))
                return false;
            // The account signed in already; then the phone's tile, once listed.
            if (state == QLatin1String("vexid-welcome") &&
                (!waitForScript(QStringLiteral("!!document.getElementById('vexid-current')"),
                                10000) ||
                 !click(QStringLiteral("vexid-current"))))
                return false;
            // Tessel pairs with the phone itself, over the network: the passkey.
            if (state == QLatin1String("pairing-challenge") &&
                (!waitForScript(QStringLiteral("!!document.getElementById('pair-accept')"),
                                30000) ||
                 !click(QStringLiteral("pair-accept"))))
                return false;
            if (state == QLatin1String("password-challenge") && !enterPassword())
                return false;
        }
        if (state == QLatin1String("choose-device") || state == QLatin1String("switch-device"))
            run(chooseTile.arg(quotedName));
        // A nested event loop instead of a sleep, so that Qt goes on handling this thread's events
        // during the pause.
        QEventLoop loop;
        QTimer::singleShot(200, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return fail(QStringLiteral("not connected over the network; states seen: ") +
                statesSeen().join(QStringLiteral(", ")));
}

QString LanRoad::tunnelAddress() const
{
    return QString::fromStdString(m_world->tunnelAddress);
}

QString LanRoad::tunnelCertificate() const
{
    return QString::fromStdString(ReadWholeFile(m_world->tunnelCertificate));
}

// Each file in the folder is one entry. A missing folder gives an empty list, and a file that
// cannot be opened is left out.
QStringList LanRoad::trustedCertificates() const
{
    QStringList certificates;
    QDir folder(QString::fromStdString(m_world->tetherkitFolder() + "/users/0/trusted"));
    for (const QString &name : folder.entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            certificates << QString::fromUtf8(file.readAll());
    }
    return certificates;
}

// A plain GET of the path to which unplugPhone() posts its cut.
QString LanRoad::phoneTunnelState() const
{
    return phoneRequest(QStringLiteral("/phonesim/tunnel"));
}

int LanRoad::runInPhone(const std::vector<std::string> &command, std::string *output) const
{
    return Command(m_world->phoneSide.In(command), {}, output);
}

// Goes over the veth address, so it reaches the phone with the cable pulled or the tunnel down.
QString LanRoad::phoneRequest(const QString &path, const QString &json) const
{
    std::vector<std::string> command{"/usr/bin/curl", "-sS", "-m", "10",
                                     std::string("http://") + kPhoneIpv4 + ":80" + text(path)};
    // The data option turns curl's request into a POST; with an empty json it stays a GET.
    if (!json.isEmpty())
        command.insert(command.end(),
                       {"-H", "Content-Type: application/json", "--data-binary", text(json)});
    std::string out;
    Command(command, {}, &out);
    return QString::fromStdString(out);
}

// The reference points into World and ends with the road.
testsupport::CloudSim &LanRoad::cloud() const
{
    return m_world->cloud;
}

QString LanRoad::accountHash() const
{
    return QString::fromStdString(m_world->accountHash);
}

// Covers the current phonesim only: the output of an earlier one goes with its process.
QString LanRoad::phoneOutput() const
{
    return m_world->phonesim ? QString::fromStdString(m_world->phonesim->Output()) : QString();
}

// All of the standard output comes before the error output, so the order of the text is not the
// order in time.
QString LanRoad::burrowdOutput() const
{
    // Burrowd sends its standard output and error to files in its working folder.
    return QString::fromStdString(ReadWholeFile(m_world->home + "/out.txt") +
                                  ReadWholeFile(m_world->home + "/err.txt"));
}

QString LanRoad::meshkeeperLog() const
{
    // Without a matching log the path is empty, the open fails and the result is an empty string.
    QFile file(findDataFile(QStringLiteral("Meshkeeper*.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
