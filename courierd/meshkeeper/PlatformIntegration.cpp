/*
 * Wraps the service library for the broker: browsing for phones, advertising a port, fetching
 * certificates and recovering when the connection manager goes away. Discovery reports enter on
 * the library's thread, are copied into a ServiceRecord and reach a browser only under
 * g_callbackMutex and then that browser's own mutex, taken in that order. A lost connection is
 * queued to the integration's thread instead, which suspends the browses, initialises the library
 * again and restarts browses and registrations. The destructor undoes this in a fixed order, with
 * the browsers gone before the library is released.
 */
#include "PlatformIntegration.h"

#include "log4qt/Logger.h"
#include "zel_p2p.h"

#include <QMutex>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QSet>
#include <QTimer>
#include <QtConcurrent>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

Log4Qt::Logger *logger()
{
    return Log4Qt::Logger::logger(QStringLiteral("PlatformIntegration"));
}

Log4Qt::Logger *browseLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("ServiceBrowse"));
}

Log4Qt::Logger *libraryLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("Meshkeeper"));
}

constexpr int CertificateBufferSize = 4096;
constexpr int KeyBufferSize = 2048;
constexpr int UidBufferSize = 128;
constexpr size_t InstanceNameLimit = 256;

// The library's callbacks reach the objects below only under this lock: the
// integration (cleared by its destructor) and the browsers that still live.
QMutex g_callbackMutex;
Courierd::PlatformIntegrationPrivate *g_instance = nullptr;
QSet<Courierd::ServiceBrowserPrivate *> g_liveBrowsers;

// A record field's text, read within the field's width.
QString fieldText(const char *field, size_t width)
{
    // strnlen stops at the width, so a field filled to its last byte without a terminator is still
    // read within bounds: four bytes "abcd" in a field of four give four characters.
    return QString::fromUtf8(field, int(strnlen(field, width)));
}

template <size_t N> QString fieldText(const char (&field)[N])
{
    return fieldText(field, N);
}

// Text from a peer as it may appear in a log line: control characters escaped.
QString printable(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029))
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// A pin names a phone: 1 to 128 hexadecimal digits.
bool isValidPin(const QString &pin)
{
    if (pin.isEmpty() || pin.size() > 128)
        return false;
    for (const QChar c : pin) {
        // Compared with ASCII ranges because QChar's own digit test also accepts digits of other
        // scripts.
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

// Copies a PEM text from the library into out; false when it failed or did
// not fit the buffer whole.
template <typename Read> bool readPem(Read read, int bufferSize, QByteArray &out)
{
    QByteArray buffer(bufferSize, '\0');
    int length = bufferSize;
    // The length goes in as the buffer's size and comes back as the text's. A text that fills the
    // buffer counts as cut off: with 4096 bytes, 4095 is the longest accepted.
    const bool ok = read(buffer.data(), &length) == 0 && length >= 0 && length < bufferSize;
    if (ok)
        out.append(buffer.constData(), length);
    // Wiped on failure too, since the buffer may hold all or part of a private key.
    OPENSSL_cleanse(buffer.data(), size_t(buffer.size()));
    return ok;
}

// Forwards a single-shot QTimer to the RetryClock signal. Each start() gives at most one timeout,
// so whoever wants another attempt has to start it again; starting a running clock begins the wait
// anew.
class TimerRetryClock : public Courierd::RetryClock
{
public:
    explicit TimerRetryClock(QObject *parent) : RetryClock(parent)
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &RetryClock::timeout);
    }
    void start(int milliseconds) override { m_timer.start(milliseconds); }
    void stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

} // namespace

namespace Courierd {

// The state behind a ServiceBrowser, shared by the browser's callers and the library's thread. Its
// address is the context handed to the library, so it stays listed in g_liveBrowsers exactly as
// long as a callback may use it.
class ServiceBrowserPrivate
{
public:
    ServiceBrowserPrivate(ServiceBrowser *browser, const QString &type) : q(browser), type(type)
    {
        QMutexLocker lock(&g_callbackMutex);
        g_liveBrowsers.insert(this);
    }

    ~ServiceBrowserPrivate()
    {
        {
            // Waits for a report that is being delivered, since onDiscovery holds this lock to its
            // end; later reports no longer find the browser. The lock is let go before the library
            // call below, so a callback waiting for it can go on.
            QMutexLocker lock(&g_callbackMutex);
            g_liveBrowsers.remove(this);
        }
        browseLogger()->info(QStringLiteral("Deregistering for service %1").arg(type));
        if (zel_p2p_stop_service_browse(type.toUtf8().constData()) != 0)
            browseLogger()->error("Remove browse failed");
    }

    // The browse callback of the service library, on its thread.
    static void onDiscovery(const char *name, void *context, int, uint16_t port, int,
                            const zel_p2p_peer_device *device, int found);

    ServiceBrowser *q;
    const QString type;
    // Recursive because onDiscovery holds it when handleDiscovery takes it again, and because a
    // directly connected slot may call records() while a signal is being emitted.
    mutable QRecursiveMutex mutex;
    // Keyed by pin, so a phone has at most one record here whatever its name, address or port
    // becomes.
    QMap<QString, ServiceRecord> records;
    // Pins kept since the browse was suspended and not seen again.
    QSet<QString> unseen;
    // Also decides whether reports are accepted: while it is false onDiscovery drops them.
    bool browsing = false;
};

class PlatformIntegrationPrivate
{
public:
    explicit PlatformIntegrationPrivate(PlatformIntegration *integration) : q(integration)
    {
        {
            // The pointer is set before the callbacks are installed, so the first event already
            // finds its integration.
            QMutexLocker lock(&g_callbackMutex);
            g_instance = this;
        }
        zel_p2p_set_log_callback(&PlatformIntegrationPrivate::onLog);
        zel_p2p_set_event_callback(&PlatformIntegrationPrivate::onEvent);
        logger()->info("Created Platfrom integration.");
    }

    // From now on callbacks find no integration.
    static void detach()
    {
        QMutexLocker lock(&g_callbackMutex);
        g_instance = nullptr;
    }

    // Takes no lock and needs no integration, so library messages are still written after
    // detach(). Levels outside 0 to 3 are dropped.
    static void onLog(int level, const char *text)
    {
        if (!text)
            return;
        const QString line = QString::fromUtf8(text);
        switch (level) {
        case 0:
            libraryLogger()->debug(line);
            break;
        case 1:
            libraryLogger()->info(line);
            break;
        case 2:
            libraryLogger()->warn(line);
            break;
        case 3:
            libraryLogger()->error(line);
            break;
        default:
            break;
        }
    }

    static void onEvent(int type, const void *)
    {
        if (type != ZEL_P2P_EVENT_CONNECTION_LOST)
            return;
        // Held across the emit so that the destructor, which clears g_instance under the same
        // lock, cannot finish while the signal is being sent.
        QMutexLocker lock(&g_callbackMutex);
        if (!g_instance)
            return;
        logger()->error("Meshkeeper disconnection event");
        // Queued: the handling runs on the integration's thread.
        emit g_instance->q->meshkeeperDisconnected();
    }

    PlatformIntegration *q;
};

// Copies the library's record into values of its own and checks the pin before taking any lock.
// The context is only compared with the live browsers until it is found there, because it may
// point to one already destroyed.
void ServiceBrowserPrivate::onDiscovery(const char *name, void *context, int, uint16_t port, int,
                                        const zel_p2p_peer_device *device, int found)
{
    if (!context || !device)
        return;
    ServiceRecord record;
    record.pin = fieldText(device->pin);
    record.serviceName = name ? fieldText(name, InstanceNameLimit) : QString();
    record.name = fieldText(device->name);
    record.version = fieldText(device->os_version);
    const QString addressText = fieldText(device->ipv6_address);
    // Text that does not parse gives a null address; the record is passed on all the same.
    record.address = QHostAddress(addressText);
    record.port = port;

    // The pin becomes the key of the records and is logged unescaped below, so it has to pass
    // before either happens. The warning gives only its length.
    if (!isValidPin(record.pin)) {
        browseLogger()->warn(QStringLiteral("Dropping a browse report with a malformed pin "
                                            "(%1 characters) for %2")
                                 .arg(record.pin.size())
                                 .arg(printable(record.serviceName)));
        return;
    }
    browseLogger()->info(
        QStringLiteral("Device discovery changed name: %1 flags: %2 pin: %3 version: %4 ipv6: %5 "
                       "port: %6 type: %7 certificate_sha1: %8 vexid_ecoidhash: %9 hwid: %10")
            .arg(printable(record.serviceName), QString::number(found), record.pin,
                 printable(record.version), printable(addressText), QString::number(port),
                 printable(fieldText(device->type)), printable(fieldText(device->certificate_sha1)),
                 printable(fieldText(device->vexid_ecoidhash)))
            .arg(device->hardware_id));

    // Stays locked until the report is handled, which keeps the browser alive meanwhile. Slots
    // connected directly to the browser's signals therefore run under both locks and must not
    // create or delete a ServiceBrowser, as that takes this non-recursive lock again.
    QMutexLocker lock(&g_callbackMutex);
    auto *self = static_cast<ServiceBrowserPrivate *>(context);
    if (!g_instance || !g_liveBrowsers.contains(self))
        return;
    QMutexLocker browserLock(&self->mutex);
    // Late reports after the browse stopped are dropped.
    if (!self->browsing)
        return;
    self->q->handleDiscovery(record, found != 0);
}

} // namespace Courierd

using Courierd::ServiceBrowserPrivate;

// Only sets up the state; no report comes before startBrowse().
ServiceBrowser::ServiceBrowser(const QString &type, QObject *parent)
    : QObject(parent), d(std::make_unique<ServiceBrowserPrivate>(this, type))
{
    browseLogger()->info(QStringLiteral("Browsing for service %1").arg(type));
}

// Defined here, where ServiceBrowserPrivate is complete; destroying d is what ends the browse.
ServiceBrowser::~ServiceBrowser() = default;

QString ServiceBrowser::serviceType() const
{
    return d->type;
}

QList<ServiceRecord> ServiceBrowser::records() const
{
    QMutexLocker lock(&d->mutex);
    return d->records.values();
}

bool ServiceBrowser::isBrowsing() const
{
    QMutexLocker lock(&d->mutex);
    return d->browsing;
}

bool ServiceBrowser::startBrowse()
{
    QMutexLocker lock(&d->mutex);
    if (d->browsing)
        return true;
    browseLogger()->info(QStringLiteral("Start browsing for service %1").arg(d->type));
    // The mutex is held during the call, so a report arriving at once on the library's thread
    // waits and then finds browsing set. After a failure the flag stays false and the next
    // reconnection tries this browser again.
    if (zel_p2p_start_service_browse(d->type.toUtf8().constData(), d.get(),
                                     &ServiceBrowserPrivate::onDiscovery) == 0)
        d->browsing = true;
    else
        browseLogger()->error("Browse for service failed");
    return d->browsing;
}

void ServiceBrowser::stopBrowse()
{
    QMutexLocker lock(&d->mutex);
    if (!d->browsing)
        return;
    browseLogger()->info(QStringLiteral("Stop browsing for service %1").arg(d->type));
    if (zel_p2p_stop_service_browse(d->type.toUtf8().constData()) != 0)
        browseLogger()->error("Remove browse failed");
    // The records are emptied before the signals go out, so a slot that calls records() no longer
    // sees the phones being reported as removed.
    const QList<ServiceRecord> removed = d->records.values();
    d->records.clear();
    d->browsing = false;
    for (const ServiceRecord &record : removed)
        emit serviceRemoved(record);
}

// Makes no library call: handleDisconnection() releases the whole library next. Clearing the flag
// is what lets the later startBrowse() reach the library instead of returning early. With phones
// AA and BB listed, both become unseen; if only AA is reported again, dropUnseen() removes BB
// alone.
void ServiceBrowser::suspendBrowse()
{
    QMutexLocker lock(&d->mutex);
    if (d->browsing)
        browseLogger()->info(QStringLiteral("Browse for service %1 suspended, %2 phones kept")
                                 .arg(d->type)
                                 .arg(d->records.size()));
    d->browsing = false;
    const QList<QString> pins = d->records.keys();
    d->unseen = QSet<QString>(pins.begin(), pins.end());
}

void ServiceBrowser::dropUnseen()
{
    QMutexLocker lock(&d->mutex);
    // Emptied in the same step, so a second call without a new suspension in between reports
    // nothing.
    const QSet<QString> unseen = std::exchange(d->unseen, {});
    for (const QString &pin : unseen) {
        const ServiceRecord record = d->records.take(pin);
        browseLogger()->info(
            QStringLiteral("Service %1 of %2 not seen again").arg(d->type, record.pin));
        emit serviceRemoved(record);
    }
}

// Sorts a report into added, updated or removed by whether its pin is already listed. A repeated
// report with nothing changed still counts as an update, and a phone reported gone gives
// serviceRemoved even if it was not listed, carrying the record just received.
void ServiceBrowser::handleDiscovery(const ServiceRecord &record, bool found)
{
    QMutexLocker lock(&d->mutex);
    // Done for a gone report as well; otherwise dropUnseen() would report the same phone removed a
    // second time.
    d->unseen.remove(record.pin);
    if (!found) {
        d->records.remove(record.pin);
        emit serviceRemoved(record);
        return;
    }
    // Looked up before the insert, after which the pin would be listed in either case.
    const bool known = d->records.contains(record.pin);
    d->records.insert(record.pin, record);
    if (known)
        emit serviceUpdated(record);
    else
        emit serviceAdded(record);
}

namespace Courierd {

// Prepares clocks, callbacks and connections but does not start the library; initialize() does, so
// its first messages already reach the log callback.
PlatformIntegration::PlatformIntegration(QObject *parent, RetryClock *clock,
                                         RetryClock *settleClock)
    : QObject(parent), m_retryClock(clock ? clock : new TimerRetryClock(this)),
      m_settleClock(settleClock ? settleClock : new TimerRetryClock(this))
{
    // ServiceRecord travels in signals emitted on the library's thread; a queued connection can
    // copy it only if the type is registered.
    qRegisterMetaType<ServiceRecord>("ServiceRecord");
    m_retryClock->setParent(this);
    m_settleClock->setParent(this);
    connect(m_settleClock, &RetryClock::timeout, this, &PlatformIntegration::dropUnseenPhones);
    d = std::make_unique<PlatformIntegrationPrivate>(this);
    connect(this, &PlatformIntegration::meshkeeperReconnected, this,
            &PlatformIntegration::handleReconnection);
    // The connection type is settled at each emit: coming from the library's thread, the signal is
    // queued to this object's thread.
    connect(this, &PlatformIntegration::meshkeeperDisconnected, this,
            &PlatformIntegration::handleDisconnection);
    connect(m_retryClock, &RetryClock::timeout, this, &PlatformIntegration::reinitialize);
}

PlatformIntegration::~PlatformIntegration()
{
    std::fputs("platform died\n", stdout);
    std::fflush(stdout);
    // The background refresh calls into the library, so it has to end before the library is
    // released.
    m_refresh.waitForFinished();
    // Browsers still here end their browses while the library runs.
    for (const QPointer<ServiceBrowser> &browser : qAsConst(m_browsers))
        delete browser.data();
    m_browsers.clear();
    // Waits for a callback that holds the lock and cuts off later ones, before the library is
    // released. The callbacks themselves are withdrawn after that, so messages logged during the
    // release are still written.
    PlatformIntegrationPrivate::detach();
    zel_p2p_uninitialize();
    zel_p2p_set_event_callback(nullptr);
    zel_p2p_set_log_callback(nullptr);
    d.reset();
    // Pointers handed out by registerService() end here if they were not unregistered before.
    qDeleteAll(m_registrations);
}

// A failure here starts no retry; the retry clock is started only by reinitialize().
bool PlatformIntegration::initialize()
{
    if (zel_p2p_initialize() != 0) {
        logger()->error("Failed to initialize service library");
        return false;
    }
    return true;
}

void PlatformIntegration::handleDisconnection()
{
    logger()->error("Handling meshkeeper disconnection");
    // The bus starts the connection manager again at the first call: the
    // phones stay listed while it comes back.
    for (const QPointer<ServiceBrowser> &browser : qAsConst(m_browsers)) {
        if (browser)
            browser->suspendBrowse();
    }
    // A settle period left from an earlier reconnection would otherwise run out during this one
    // and drop phones the new browses had no time to report.
    m_settleClock->stop();
    reinitialize();
}

void PlatformIntegration::dropUnseenPhones()
{
    // An entry is null once its browser was deleted elsewhere, as the map holds QPointers.
    for (const QPointer<ServiceBrowser> &browser : qAsConst(m_browsers)) {
        if (browser)
            browser->dropUnseen();
    }
}

// One attempt to bring the library back, called for a disconnection and for each timeout of the
// retry clock. As the clock fires once, every failure starts it again: after failures at 0 s and 5
// s the third attempt comes at 10 s.
void PlatformIntegration::reinitialize()
{
    logger()->info("Reinitializing Meshkeeper");
    logger()->info("reinitialize p2p api.");
    zel_p2p_uninitialize();
    if (zel_p2p_initialize() != 0) {
        logger()->error("zel_p2p_initialize failed.");
        logger()->info("Meshkeeper restart failed");
        // No connection manager to see the phones: none stays listed.
        dropUnseenPhones();
        m_retryClock->start(RetryInterval);
        return;
    }
    logger()->info("p2p api reinitialized.");
    // Emitted on this object's thread, so handleReconnection() runs at once and has finished when
    // the next line is logged.
    emit meshkeeperReconnected();
    logger()->info("Meshkeeper restart succeeded");
    // A new disconnection can succeed here while a retry from an earlier failure is still pending;
    // left running, that retry would tear down the working library.
    m_retryClock->stop();
}

void PlatformIntegration::handleReconnection()
{
    logger()->info("Handling meshkeeper reconnection");
    for (const QPointer<ServiceBrowser> &browser : qAsConst(m_browsers)) {
        if (!browser)
            continue;
        logger()->info(QStringLiteral("Restarting service browse: %1").arg(browser->serviceType()));
        browser->startBrowse();
    }
    // A registration that fails here stays in the list and is tried again at the next
    // reconnection.
    for (const Registration *registration : qAsConst(m_registrations))
        registerWithLibrary(*registration);
    // Gives the restarted browses 10 s to report the kept phones before dropUnseenPhones() takes
    // off the rest.
    m_settleClock->start(SettleInterval);
}

// Each step runs only if the ones before it returned 0, so the first failure decides the result.
// The TXT record is released either way, once it was created.
bool PlatformIntegration::registerWithLibrary(const Registration &registration)
{
    zel_p2p_txt_record txt = nullptr;
    int rc = zel_p2p_txt_record_create(&txt);
    if (rc == 0)
        rc = zel_p2p_txt_record_add_value(txt, "txtvers", "1", 1);
    if (rc == 0)
        rc = zel_p2p_txt_record_add_value(txt, "protovers", "2", 1);
    if (rc == 0)
        rc = zel_p2p_register_existing_service(registration.name.toUtf8().constData(), 3, "tcp",
                                               registration.port, txt);
    if (txt)
        zel_p2p_txt_record_release(txt);
    return rc == 0;
}

// The library is asked first and the registration listed only on success, so a failed one is not
// repeated at a reconnection. The integration owns the returned pointer.
PlatformIntegration::Registration *PlatformIntegration::registerService(const QString &name,
                                                                        quint16 port)
{
    auto *registration = new Registration{name, port};
    if (!registerWithLibrary(*registration)) {
        delete registration;
        return nullptr;
    }
    m_registrations.append(registration);
    return registration;
}

void PlatformIntegration::unregisterService(Registration *registration)
{
    // The pointer is only compared until it is found in the list, so null or one already
    // unregistered is ignored instead of deleted.
    if (m_registrations.removeAll(registration) > 0)
        delete registration;
}

// A browser deleted elsewhere reads as null here and is replaced by a new one under the same type.
// The browser is returned even if its browse failed to start. Reports may arrive before the caller
// has connected its signals, so the caller should connect first and then read records().
ServiceBrowser *PlatformIntegration::serviceBrowser(const QString &type)
{
    if (ServiceBrowser *existing = m_browsers.value(type))
        return existing;
    auto *browser = new ServiceBrowser(type, this);
    browser->startBrowse();
    m_browsers.insert(type, browser);
    return browser;
}

bool PlatformIntegration::generateKeyMaterial(QByteArray &certificatePem, QByteArray &keyPem)
{
    zel_p2p_certificate handle = nullptr;
    if (zel_p2p_generate_certificate("Invoke", &handle) != 0)
        return false;
    // Both texts are read into locals first, so the caller's arrays stay untouched when the
    // certificate can be read but the key cannot.
    QByteArray certificate, key;
    const bool ok =
        readPem([handle](char *buffer,
                         int *length) { return zel_p2p_certificate_pem(handle, buffer, length); },
                CertificateBufferSize, certificate) &&
        readPem(
            [handle](char *buffer, int *length) {
                return zel_p2p_certificate_key_pem(handle, buffer, length);
            },
            KeyBufferSize, key);
    zel_p2p_free_certificate(handle);
    if (ok) {
        certificatePem.append(certificate);
        keyPem.append(key);
    }
    OPENSSL_cleanse(key.data(), size_t(key.size()));
    return ok;
}

// Goes from the address to the device's uid and from there to its certificate. On success the PEM
// text is appended to certificatePem; on a failure at any step the array keeps what it had.
bool PlatformIntegration::deviceCertificateForAddress(const QHostAddress &address,
                                                      QByteArray &certificatePem)
{
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    char uid[UidBufferSize] = {};
    if (zel_p2p_get_peerdevice_uid_by_ipv6(bytes.c, uid) != 0)
        return false;
    // Ends the uid within the buffer even if all 128 bytes were filled.
    uid[UidBufferSize - 1] = '\0';
    zel_p2p_certificate handle = nullptr;
    if (zel_p2p_get_device_certificate(uid, &handle) != 0)
        return false;
    const bool ok =
        readPem([handle](char *buffer,
                         int *length) { return zel_p2p_certificate_pem(handle, buffer, length); },
                CertificateBufferSize, certificatePem);
    zel_p2p_free_certificate(handle);
    return ok;
}

void PlatformIntegration::refreshPeerDevices()
{
    // Returns at once; the future is kept so that the destructor can wait for the call.
    m_refresh = QtConcurrent::run(&PlatformIntegration::futureRefreshPeerDevices);
}

// Runs on a pool thread and is static, touching no member of the integration. A failure is only
// logged and does not reach the caller.
void PlatformIntegration::futureRefreshPeerDevices()
{
    const char *function = "PlatformIntegration::futureRefreshPeerDevices";
    logger()->debug("[%s] zel_p2p_request_vexid_peer_device_refresh started.", function);
    const int rc = zel_p2p_request_vexid_peer_device_refresh(nullptr);
    if (rc != 0)
        logger()->debug("[%s] zel_p2p_request_vexid_peer_device_refresh failed.  Error: %d",
                        function, rc);
    logger()->debug("[%s] zel_p2p_request_vexid_peer_device_refresh complete.", function);
}

QHostAddress PlatformIntegration::localUlaAddress() const
{
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            // Only the first byte decides: fd12::1 matches, while fc00::1 and fe80::1 do not.
            // Building the result from the bare bytes leaves out any scope id of the interface.
            if (address.protocol() == QAbstractSocket::IPv6Protocol &&
                address.toIPv6Address()[0] == 0xFD)
                return QHostAddress(address.toIPv6Address());
        }
    }
    return QHostAddress(QIPv6Address{});
}

} // namespace Courierd
