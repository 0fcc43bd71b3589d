/*
 * Reports locking and unlocking of the session as signals, and waits until the kernel has a usable
 * IPv4 route to a given address. For the first, a private object subscribes to D-Bus signals and
 * passes them all through setLocked(), which drops repeats. For the second, waitForNetworkRoute()
 * looks at the addresses and routes, waits for a change and looks again until its time is up. When
 * it fails it logs the interfaces and routes for diagnosis.
 */
#include "PlatformIntegration.h"

#include "RouteTable.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>

// Receives the session's lock notifications and turns them into the signals of
// PlatformIntegration. Made with it and kept for the life of the process.
class PlatformIntegrationPrivate : public QObject
{
    Q_OBJECT
public:
    explicit PlatformIntegrationPrivate(PlatformIntegration *q);

public slots:
    void screenSaverActiveChanged(bool active);
    void sessionLock() { setLocked(true); }
    void sessionUnlock() { setLocked(false); }

private:
    // Unknown holds only until the first notification, so that one always emits a signal,
    // whichever way it goes.
    enum class State
    {
        Unknown,
        Locked,
        Unlocked
    };
    void setLocked(bool locked);

    PlatformIntegration *q;
    State m_state = State::Unknown;
};

// Subscribes to each source that is available; one that is missing is skipped and is no error. The
// object has no QObject parent, so its owner deletes it.
PlatformIntegrationPrivate::PlatformIntegrationPrivate(PlatformIntegration *owner)
    : QObject(nullptr), q(owner)
{
    int watched = 0;
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        // Any sender may carry these names; the bus is the user's own.
        watched += session.connect(QString(), QStringLiteral("/org/freedesktop/ScreenSaver"),
                                   QStringLiteral("org.freedesktop.ScreenSaver"),
                                   QStringLiteral("ActiveChanged"), this,
                                   SLOT(screenSaverActiveChanged(bool)));
        watched += session.connect(QString(), QStringLiteral("/org/gnome/ScreenSaver"),
                                   QStringLiteral("org.gnome.ScreenSaver"),
                                   QStringLiteral("ActiveChanged"), this,
                                   SLOT(screenSaverActiveChanged(bool)));
    }

    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        // A plain call with a short time-out: no introspection, and no long wait
        // where logind is missing.
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
        // The method takes an unsigned 32-bit argument, and D-Bus matches types exactly, so a
        // plain int would be refused.
        call << static_cast<quint32>(getpid());
        const QDBusReply<QDBusObjectPath> reply = system.call(call, QDBus::Block, 2000);
        // A process that belongs to no logind session gets an error here, and then only the screen
        // saver signals are left.
        if (reply.isValid()) {
            const QString path = reply.value().path();
            // Only logind itself may speak for the session.
            watched += system.connect(QStringLiteral("org.freedesktop.login1"), path,
                                      QStringLiteral("org.freedesktop.login1.Session"),
                                      QStringLiteral("Lock"), this, SLOT(sessionLock()));
            watched += system.connect(QStringLiteral("org.freedesktop.login1"), path,
                                      QStringLiteral("org.freedesktop.login1.Session"),
                                      QStringLiteral("Unlock"), this, SLOT(sessionUnlock()));
        }
    }
    qDebug() << "Session lock notifications registered" << (watched > 0 ? 1 : 0);
}

// A screen saver that starts counts as a lock and one that ends as an unlock.
void PlatformIntegrationPrivate::screenSaverActiveChanged(bool active)
{
    setLocked(active);
}

void PlatformIntegrationPrivate::setLocked(bool locked)
{
    const State next = locked ? State::Locked : State::Unlocked;
    if (next == m_state)
        return; // the same change seen from a second source
    // Stored before the signal goes out, so that a slot which leads back here already sees the new
    // state.
    m_state = next;
    if (locked) {
        qDebug() << "Workstation Locked";
        emit q->workstationLocked();
    } else {
        qDebug() << "Workstation Locked unlocked";
        emit q->workstationUnlocked();
    }
}

PlatformIntegration::PlatformIntegration(QObject *parent)
    : QObject(parent), d(new PlatformIntegrationPrivate(this))
{
}

PlatformIntegration::~PlatformIntegration()
{
    delete d;
}

void PlatformIntegration::activateApplication() {}

namespace {

const char kWaitFunction[] = "PlatformIntegration::waitForNetworkRoute";

// Gives an empty string when the entry cannot be read. The text is trimmed because sysfs ends its
// values with a line break.
QString readSysNet(const QString &ifName, const char *leaf)
{
    QFile f(QStringLiteral("/sys/class/net/%1/%2").arg(ifName, QLatin1String(leaf)));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readAll()).trimmed();
}

// The address is this computer's own on the phone's link and the kernel routes
// that link through the interface holding it; or it is the phone's end of a
// link of ours (the address Tessel then asks), reached directly, through no
// gateway, by an interface holding an address of ours.
bool checkForRouteToAddr(in_addr address)
{
    QVector<RouteTable::Address> addrs;
    if (!RouteTable::addresses(&addrs)) {
        qDebug("[%s] getifaddrs failed: 0x%x", kWaitFunction, errno);
        return false;
    }
    // Stays -1 when the address is none of ours, which selects the second of the two cases below.
    int ownIndex = -1;
    QSet<int> withAddress;
    for (const RouteTable::Address &a : addrs) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.address, text, sizeof text);
        qDebug("[%s] Considering interface index: %d (%s)", kWaitFunction, a.ifIndex, text);
        // Leaving the loop at a match cuts this set short, but it is used only when there was no
        // match and the loop saw every address.
        withAddress.insert(a.ifIndex);
        if (a.address.s_addr == address.s_addr) {
            qDebug("[%s] Interface address matched OK", kWaitFunction);
            ownIndex = a.ifIndex;
            break;
        }
    }

    QVector<RouteTable::Route> table;
    RouteTable::Route best;
    if (!RouteTable::routes(&table)) {
        qDebug("[%s] No route found (error %d)", kWaitFunction, errno);
        return false;
    }
    if (!RouteTable::bestRoute(table, address, &best)) {
        // A table without a fitting route is not a system error, so the log gets a fixed code
        // instead of errno.
        qDebug("[%s] No route found (error %d)", kWaitFunction, ENETUNREACH);
        return false;
    }
    qDebug("[%s] Best route via %s", kWaitFunction, qUtf8Printable(RouteTable::describe(best)));
    if (ownIndex < 0) {
        // A default route through a gateway fits almost any address, so without this test a phone
        // that is not connected would seem reachable. A gateway of 0 means the target is directly
        // on the link.
        if (best.gateway.s_addr != 0 || !withAddress.contains(best.ifIndex)) {
            qDebug("[%s] Device not on a link of ours (interface index %d%s)", kWaitFunction,
                   best.ifIndex, best.gateway.s_addr != 0 ? ", through a gateway" : "");
            return false;
        }
        qDebug("[%s] Device on the link of interface index %d", kWaitFunction, best.ifIndex);
        return true;
    }
    // Holding the address is not enough. If interface 5 has it but the best route leaves through
    // interface 3, traffic would take the wrong link, and the caller has to keep waiting.
    if (best.ifIndex != ownIndex) {
        qDebug("[%s] Unexpected best route to device via interface index %d instead of %d",
               kWaitFunction, best.ifIndex, ownIndex);
        return false;
    }
    return true;
}

// Diagnosis only: one line for each interface, with its addresses unless it is down.
void logIPv4Interfaces()
{
    QVector<RouteTable::Address> addrs;
    if (!RouteTable::addresses(&addrs)) {
        qDebug("[%s] getifaddrs failed with result %d", kWaitFunction, errno);
        return;
    }
    struct if_nameindex *names = if_nameindex();
    if (!names) {
        qDebug("[%s] No memory", kWaitFunction);
        return;
    }
    // The array ends with an entry whose index is 0, and if_freenameindex() releases it together
    // with the names.
    for (struct if_nameindex *n = names; n->if_index != 0; ++n) {
        const QString name = QString::fromLocal8Bit(n->if_name);
        // The flags are hexadecimal text: "0x1003" is logged as 00001003. An unreadable entry
        // gives 0.
        const unsigned flags = readSysNet(name, "flags").toUInt(nullptr, 16);
        const QString oper = readSysNet(name, "operstate");
        QString line = QStringLiteral("Index=%1 [%2] IfType=%3 Flags=%4 OperStatus=%5")
                           .arg(n->if_index)
                           .arg(name, readSysNet(name, "type"))
                           .arg(flags, 8, 16, QLatin1Char('0'))
                           .arg(oper);
        // An unreadable state is empty and not "down", so the addresses are still listed then.
        if (oper != QLatin1String("down")) {
            QStringList v4;
            for (const RouteTable::Address &a : addrs) {
                if (a.ifIndex == static_cast<int>(n->if_index)) {
                    char text[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &a.address, text, sizeof text);
                    v4 << QString::fromLatin1(text);
                }
            }
            line += QStringLiteral(" IPv4=") + v4.join(QLatin1Char(','));
        }
        qDebug("[%s] %s", kWaitFunction, qUtf8Printable(line));
    }
    if_freenameindex(names);
}

void logIPv4Routes()
{
    QVector<RouteTable::Route> table;
    if (!RouteTable::routes(&table)) {
        qDebug("[%s] reading the route table failed with result %d", kWaitFunction, errno);
        return;
    }
    int row = 0;
    for (const RouteTable::Route &r : table)
        qDebug("[%s] %d: %s", kWaitFunction, row++, qUtf8Printable(RouteTable::describe(r)));
}

} // namespace

// Returns true as soon as a route is found. With a timeoutMs of 0 or less it does not wait but
// still looks once.
bool PlatformIntegration::waitForNetworkRoute(const QString &addressText, int timeoutMs)
{
    in_addr address{};
    const QByteArray text = addressText.toLatin1();
    // inet_pton takes only the full dotted form, so host names, IPv6 and shortened addresses are
    // refused at once. Characters outside Latin-1 have become question marks by now and fail here
    // too.
    if (addressText.isEmpty() || inet_pton(AF_INET, text.constData(), &address) != 1) {
        qDebug("[%s] Target address \"%s\" is not IPv4", kWaitFunction,
               qUtf8Printable(addressText));
        return false;
    }
    qDebug("[%s] Waiting for route to %s (%d ms)", kWaitFunction, text.constData(), timeoutMs);

    QElapsedTimer clock; // monotonic: wraps and clock changes do not matter
    clock.start();
    RouteTable::ChangeWatch watch;
    bool found = false;
    // Without a watch there is nothing to wait on: the loop is skipped and the single look after
    // it decides.
    if (!watch.isValid())
        qDebug("[%s] NotifyRouteChange failed: %d", kWaitFunction, watch.error());
    while (watch.isValid() && clock.elapsed() < timeoutMs) {
        // Subscribed before looking, so no change between the look and the wait is lost.
        if (checkForRouteToAddr(address)) {
            qDebug("[%s] Found route", kWaitFunction);
            found = true;
            break;
        }
        // Only the time that is left is passed on: with 5000 ms in all and 1200 gone, 3800. What
        // ended the wait does not matter, because the routes are read again either way.
        watch.wait(static_cast<int>(timeoutMs - clock.elapsed()));
    }
    // Catches a route that came up during the last wait, when the loop ended on time before
    // looking again.
    if (!found && checkForRouteToAddr(address)) {
        qDebug("[%s] Found route on last try", kWaitFunction);
        found = true;
    }
    if (!found) {
        qDebug("[%s] Did not find route", kWaitFunction);
        logIPv4Interfaces();
        logIPv4Routes();
    }
    return found;
}

#include "PlatformIntegration.moc"
