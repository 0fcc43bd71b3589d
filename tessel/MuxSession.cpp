/*
 * Keeps a list of the phones on USB in step with the device manager and announces the differences
 * as signals. Starting opens the manager, subscribes two callbacks and reads the first list; from
 * then on an arrival adds one record, while a removal reads the whole list again and compares it
 * with the old one. The list and the manager handle are shared with the callbacks under one mutex,
 * and signals are emitted after it is released. A status check probes the manager and, when that
 * fails, tears the session down and starts it afresh.
 */
#include "MuxSession.h"

#include "log4qt/Logger.h"

#include <libcordlink.h>

#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>

namespace {

Log4Qt::Logger *logger()
{
    return Log4Qt::Logger::logger(QStringLiteral("USBMUX"));
}

int muxDeviceConnected(ZelDevice *device)
{
    logger()->info(QStringLiteral("Mux device connected..."));
    // The callback is handed no session pointer, so it reaches the object through the singleton.
    MuxSession::instance()->onDeviceConnected(device);
    return 0;
}

// The handle of the phone that left is not used; onDeviceDisconnected() finds the missing one by
// comparing lists.
int muxDeviceDisconnected(ZelDevice *)
{
    logger()->info(QStringLiteral("Mux device disconnected..."));
    MuxSession::instance()->onDeviceDisconnected();
    return 0;
}

// The lowest byte is the first octet.
QString dottedAddress(uint32_t value)
{
    // For 0x04030201 the first octet is 1 and the last is 4.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value & 0xff)
        .arg((value >> 8) & 0xff)
        .arg((value >> 16) & 0xff)
        .arg((value >> 24) & 0xff);
}

} // namespace

MuxSession::MuxSession() = default;

MuxSession::~MuxSession()
{
    stop();
}

MuxSession *MuxSession::instance()
{
    // Initialised once even if two threads arrive together. The static is only a pointer, so the
    // object is not destroyed at exit and a late callback still finds it.
    static MuxSession *session = new MuxSession;
    return session;
}

// Expects that no manager is held, since the new handle replaces the stored one; verifyStatus()
// calls stop() before it restarts a failed session.
bool MuxSession::start()
{
    // Set first, because stop() empties the list only while this is set, and the failure paths
    // below go through stop().
    m_started = true;
    ZelDeviceManager *manager = nullptr;
    if (ZelDeviceManagerConstruct(&manager) != 0) {
        logger()->error(QStringLiteral(
            "Mux: Failed to grab instance of DeviceManager. Is VantorDeviceManager running?"));
        stop();
        return false;
    }
    {
        // Stored before subscribing: a removal may be delivered as soon as the callbacks are
        // known, and its refresh needs the handle.
        QMutexLocker lock(&m_mutex);
        m_manager = manager;
    }
    logger()->info(
        QStringLiteral("Mux: Listening for devices to be connected/disconnected over USB..."));
    uint32_t cookie = 0;
    if (ZelDeviceManagerAdvise(manager, muxDeviceConnected, muxDeviceDisconnected, &cookie) != 0) {
        logger()->error(QStringLiteral("Mux: Advise Failed!"));
        stop();
        return false;
    }
    // Listing follows subscribing, so that a phone plugged in between the two steps is not missed.
    refreshDevices();
    QList<TesselDevice> listed;
    {
        QMutexLocker lock(&m_mutex);
        listed = m_devices;
    }
    for (const TesselDevice &device : listed)
        emit deviceConnected(device);
    return true;
}

void MuxSession::stop()
{
    ZelDeviceManager *manager = nullptr;
    {
        // Taking the handle and nulling it in one locked step means that a second call finds null
        // and does not deconstruct the manager again. No deviceDisconnected() is emitted here; a
        // caller that needs it copies the list beforehand, as verifyStatus() does.
        QMutexLocker lock(&m_mutex);
        manager = m_manager;
        m_manager = nullptr;
        if (m_started) {
            m_devices.clear();
            m_started = false;
        }
    }
    // Outside the lock: the manager waits for an arrival or removal it is still
    // delivering, and those take the lock.
    if (manager)
        ZelDeviceManagerDeconstruct(manager);
}

QMap<QString, TesselDevice> MuxSession::devices() const
{
    QMutexLocker lock(&m_mutex);
    QMap<QString, TesselDevice> byPin;
    for (const TesselDevice &device : m_devices)
        byPin.insert(device.pin.toUpper(), device);
    return byPin;
}

void MuxSession::refreshDevices()
{
    logger()->info(QStringLiteral("[MuxSession] Refreshing connected devices...."));
    ZelDevices *collection = nullptr;
    int count = 0;
    {
        // Held for the whole listing, so stop() cannot take the manager away halfway and devices()
        // does not see a half-built list.
        QMutexLocker lock(&m_mutex);
        // The list is built anew each time; a caller that wants the differences must copy the old
        // one first.
        m_devices.clear();
        if (ZelGetDevices(&collection, m_manager) != 0)
            logger()->error(QStringLiteral("ZelGetDevices failed."));
        count = ZelDevicesGetCount(collection);
        for (int i = 0; i < count; ++i) {
            ZelDevice *item = nullptr;
            if (ZelDevicesGetItem(&item, collection, i) != 0)
                continue;
            logger()->info(QStringLiteral("Mux: -- Device %1 --").arg(i + 1));
            TesselDevice record;
            if (readDeviceProperties(item, record)) {
                logger()->info(QStringLiteral("PIN: %1").arg(record.pin));
                logger()->info(QStringLiteral("USBIP: %1").arg(record.ipv4Address));
                logger()->info(QStringLiteral("OS: %1").arg(record.osVersion));
                // One phone listed twice would be announced gone twice.
                if (!m_devices.contains(record))
                    m_devices.append(record);
            }
            // Released whether or not the phone was accepted, as the record keeps its own strings.
            ZelDeviceDeconstruct(item);
        }
    }
    if (count == 0)
        logger()->info(QStringLiteral("Mux: No devices found"));
    ZelDevicesDeconstruct(collection);
}

bool MuxSession::readDeviceProperties(ZelDevice *device, TesselDevice &record)
{
    ZelDeviceProperties *properties = nullptr;
    ZelGetDeviceProperties(&properties, device);
    if (!properties) {
        logger()->error(
            QStringLiteral("ZelGetDeviceProperties failed.  No valid properties returned."));
        return false;
    }
    const int count = ZelDevicePropertiesGetCount(properties);
    // Properties are picked by name, so their order does not matter and unknown names are passed
    // over. One that cannot be read is logged and the rest are still used; only the pin decides at
    // the end whether the record counts.
    for (int i = 0; i < count; ++i) {
        ZelDeviceProperty *property = nullptr;
        if (ZelDevicePropertiesGetItem(&property, properties, i) != 0)
            continue;
        char *name = nullptr;
        if (ZelDevicePropertyGetName(&name, property) != 0) {
            logger()->error(QStringLiteral("GetName Error"));
            // The continue skips the release at the end of the loop, so it has to happen here.
            ZelDevicePropertyDeconstruct(property);
            continue;
        }
        const QString key = QString::fromUtf8(name);
        bool failed = false;
        uint32_t number = 0;
        char *text = nullptr;
        if (key == QLatin1String("VTPIN")) {
            failed = ZelDevicePropertyGetValueAsUnsignedInteger(&number, property) != 0;
            if (failed) {
                logger()->error(QStringLiteral("Error retrieving device PIN"));
            } else {
                // The pin is the number in upper-case hex without padding: 2748 becomes ABC. A
                // number of 0 becomes "0", which is refused below. The pin also serves as the
                // name, since none of the properties read here supplies one.
                record.pin = QString::number(number, 16).toUpper();
                record.name = record.pin;
                logger()->info(QStringLiteral("Got pin: %1").arg(record.pin));
            }
        } else if (key == QLatin1String("OSVersion")) {
            failed = ZelDevicePropertyGetValueAsString(&text, property) != 0;
            if (failed) {
                logger()->error(QStringLiteral("Error retrieving device OSVersion"));
            } else {
                record.osVersion = QString::fromUtf8(text);
                logger()->info(QStringLiteral("Got osversion: %1").arg(record.osVersion));
            }
        } else if (key == QLatin1String("P2PAddress")) {
            failed = ZelDevicePropertyGetValueAsString(&text, property) != 0;
            if (failed) {
                logger()->error(QStringLiteral("Error retrieving device P2PAddress"));
            } else {
                const QString address = QString::fromUtf8(text);
                logger()->info(QStringLiteral("Got p2p address: %1").arg(address));
                // IPv6 unique local addresses in use begin with fd, accepted here in either case.
                // Another address, such as one beginning with fe80, leaves ipv6Address unchanged
                // but is not treated as a failure.
                if (address.left(2).toLower() == QLatin1String("fd"))
                    record.ipv6Address = address;
                else
                    logger()->info(QStringLiteral("Ignoring invalid p2p address: %1").arg(address));
            }
        } else if (key == QLatin1String("ipv4address")) {
            failed = ZelDevicePropertyGetValueAsUnsignedInteger(&number, property) != 0;
            if (failed) {
                logger()->error(QStringLiteral("Error retrieving device ipv4address"));
            } else {
                record.ipv4Address = dottedAddress(number);
                logger()->info(QStringLiteral("Got ipaddress: %1").arg(record.ipv4Address));
            }
        }
        if (failed)
            logger()->error(QStringLiteral("Error occured retrieving device properties"));
        ZelDevicePropertyDeconstruct(property);
    }
    ZelDevicePropertiesDeconstruct(properties);
    // Every device map is keyed by the pin: a phone without one cannot be
    // told apart from any other and is left out.
    if (!record.hasPin() || record.pin == QLatin1String("0")) {
        logger()->error(QStringLiteral("Mux: ignoring a device without a valid pin"));
        return false;
    }
    return true;
}

void MuxSession::onDeviceConnected(ZelDevice *device)
{
    TesselDevice record;
    // Read before the lock is taken, so that other users of the list need not wait for it.
    if (!readDeviceProperties(device, record))
        return;
    bool added = false;
    {
        QMutexLocker lock(&m_mutex);
        // Test and append share one lock, so a phone that a refresh has just listed is not added
        // again, and only a real addition is announced.
        if (!m_devices.contains(record)) {
            m_devices.append(record);
            added = true;
        }
    }
    if (added)
        emit deviceConnected(record);
}

void MuxSession::onDeviceDisconnected()
{
    QList<TesselDevice> before;
    {
        QMutexLocker lock(&m_mutex);
        // Copied now because refreshDevices() empties the list before it fills it again.
        before = m_devices;
    }
    refreshDevices();
    QList<TesselDevice> gone;
    {
        QMutexLocker lock(&m_mutex);
        // With A and B before and only B after, A is collected as gone; its signal waits until the
        // lock is released.
        for (const TesselDevice &device : before)
            if (!m_devices.contains(device))
                gone.append(device);
    }
    for (const TesselDevice &device : gone)
        emit deviceDisconnected(device);
}

bool MuxSession::verifyStatus()
{
    const QString where = QStringLiteral("MuxSession::verifyStatus");
    // Without an application object, or on another thread, the answer is true with no check made,
    // so it then says nothing about the manager.
    if (!QCoreApplication::instance() ||
        QThread::currentThread() != QCoreApplication::instance()->thread()) {
        logger()->error(QStringLiteral("[%1] verifyStatus called on invalid thread.").arg(where));
        return true;
    }
    bool haveManager = false;
    {
        QMutexLocker lock(&m_mutex);
        haveManager = m_manager != nullptr;
    }
    if (haveManager) {
        ZelDevices *collection = nullptr;
        int result = 1;
        {
            QMutexLocker lock(&m_mutex);
            // The listing serves as a probe only; on success the collection is released unread.
            result = ZelGetDevices(&collection, m_manager);
        }
        if (result == 0) {
            ZelDevicesDeconstruct(collection);
            return true;
        }
        logger()->error(
            QStringLiteral("[%1] ZelGetDevices failed.  MUX api in bad state.").arg(where));
        // Copied before stop() clears it. These phones are announced as gone, and start() then
        // announces those still attached again, so receivers can drop and rebuild what they hold.
        QList<TesselDevice> listed;
        {
            QMutexLocker lock(&m_mutex);
            listed = m_devices;
        }
        stop();
        for (const TesselDevice &device : listed)
            emit deviceDisconnected(device);
    } else {
        logger()->info(QStringLiteral("[%1] MUX not initialized.  Attempt to restart").arg(where));
    }
    // Reached after a failed probe as well as when there was no manager. A start() that fails has
    // already called stop(), so the next check finds no manager and tries again.
    if (!start()) {
        logger()->error(QStringLiteral("[%1] MUX initialization failed.").arg(where));
        return false;
    }
    return true;
}
