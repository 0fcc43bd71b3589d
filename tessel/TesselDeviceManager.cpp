/*
 * Every change signal from the broker, the account state or the USB mux ends in a full rebuild of
 * the device map, which refresh swaps in under the mutex while carrying the current device's login
 * data over. connectDevice picks the current pin and asks the authentication machine for a login;
 * the answer returns to deviceAuthenticated, which opens the push socket. That socket's signals
 * then start the heartbeat, report a dead link or end in disconnectDevice, the common way down.
 * The recursive mutex guards the map, the current pin and the socket pointer, and pointers into
 * the map hold just until the next swap. Device signals go out after the lock is released, so that
 * slots can call back in.
 */
#include "TesselDeviceManager.h"

#include "AppSettings.h"
#include "DeviceAuthentication.h"
#include "GlobalConnectionState.h"
#include "Invoke.h"
#include "MuxSession.h"
#include "TesselLocalData.h"
#include "VantorP2P.h"
#include "auth/EncryptionUtilities.h"
#include "log4qt/Logger.h"
#include "zel_p2p.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslKey>
#include <QThread>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <vector>

namespace {

// The C structs hold text in arrays of fixed size, which need not end in a NUL when full. qstrnlen
// stops at the first NUL or at the size: in a field of 4, "ab" gives 2 bytes and "abcd" gives 4,
// without reading past the end.
QString fixedText(const char *text, size_t size)
{
    return QString::fromUtf8(text, int(qstrnlen(text, uint(size))));
}

// The key in PEM text, read by OpenSSL from memory; null when it is none.
QSslKey readPrivateKey(const QString &pem)
{
    const QByteArray bytes = pem.toUtf8();
    // The BIO reads straight from the bytes without copying them, so they must stay alive and
    // unchanged until it is freed.
    BIO *bio = BIO_new_mem_buf(bytes.constData(), bytes.size());
    if (!bio)
        return QSslKey();
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key)
        return QSslKey();
    // QSslKey has to be told the algorithm, and the PEM header need not name it. OpenSSL's parse
    // is there to find that out; the parsed key is released as soon as its type is known.
    const int type = EVP_PKEY_base_id(key);
    EVP_PKEY_free(key);
    const QSsl::KeyAlgorithm algorithm = type == EVP_PKEY_RSA   ? QSsl::Rsa
                                         : type == EVP_PKEY_EC  ? QSsl::Ec
                                         : type == EVP_PKEY_DSA ? QSsl::Dsa
                                                                : QSsl::Opaque;
    // A key of another type, Ed25519 for instance, has no match above and counts as no key.
    if (algorithm == QSsl::Opaque)
        return QSslKey();
    // Qt parses the same PEM text a second time here and may still refuse it, so the caller has to
    // test the result for null as well.
    return QSslKey(bytes, algorithm, QSsl::Pem, QSsl::PrivateKey);
}

} // namespace

TesselDeviceManager::TesselDeviceManager(Invoke *invoke, MuxSession *mux,
                                         GlobalConnectionState *connectionState,
                                         AutoUpdate *updateChecker, QObject *parent)
    : QObject(parent), m_invoke(invoke), m_mux(mux), m_connectionState(connectionState),
      m_updateChecker(updateChecker)
{
    // Arguments of queued signals are copied through Qt's meta type system. With a type left
    // unregistered, Qt drops the queued call at run time with just a warning.
    qRegisterMetaType<TesselDevice>();
    qRegisterMetaType<QList<TesselDevice>>();
    qRegisterMetaType<DisconnectedReason>();
    qRegisterMetaType<DeviceTransport>();
    qRegisterMetaType<DeviceTunnelTransport>();
    qRegisterMetaType<ConnectionStatusArgs>();
    qRegisterMetaType<Leafpane::ConnectionQuality>();
    qRegisterMetaType<HeartBeatMonitor::HeartBeatState>();

    // Queued even from the GUI thread: the state emits under its own lock,
    // which the refresh takes again.
    if (m_connectionState)
        connect(m_connectionState, &GlobalConnectionState::signal_ecoidUpdated, this,
                &TesselDeviceManager::refresh, Qt::QueuedConnection);
    if (m_mux) {
        connect(m_mux, &MuxSession::deviceConnected, this, &TesselDeviceManager::refresh);
        connect(m_mux, &MuxSession::deviceDisconnected, this, &TesselDeviceManager::refresh);
    }
    // What the broker sends comes in three ways: a changed list causes a rebuild, a certificate
    // goes to the connection state, and viewer messages are sorted by id.
    if (m_invoke) {
        connect(m_invoke, &Invoke::pairedDeviceListChanged, this, &TesselDeviceManager::refresh);
        connect(m_invoke, &Invoke::certificateReceived, this,
                &TesselDeviceManager::certificateReceived);
        connect(m_invoke, &Invoke::signal_viewerMessage, this,
                &TesselDeviceManager::handleViewerMessage);
    }

    // Not a child: the thread may outlive the manager while the machine ends.
    m_authThread = new QThread;
    m_authThread->setObjectName(QStringLiteral("device auth thread"));
    m_auth = new DeviceAuthentication(invoke, mux, connectionState, updateChecker, m_authThread);
    using DA = DeviceAuthentication;
    using DM = TesselDeviceManager;
    connect(m_auth, &DA::pairingChallenge, this, &DM::signal_devicePairingChallenge);
    connect(m_auth, &DA::loginChallenge, this, &DM::signal_devicePasswordChallenge);
    // A successful login goes to a slot while its neighbours are passed straight on: the record
    // must be stored and the push socket opened before signal_deviceConnected tells the others.
    connect(m_auth, &DA::loginSucceeded, this, &DM::deviceAuthenticated);
    connect(m_auth, &DA::loginFailed, this, &DM::signal_deviceLoginFailed);
    connect(m_auth, &DA::loginError, this, &DM::signal_deviceLoginError);
    connect(m_auth, &DA::loginWarning, this, &DM::signal_deviceLoginWarning);
    connect(m_auth, &DA::loginRetry, this, &DM::signal_deviceLoginRetry);
    connect(m_auth, &DA::discoveryResponseReceived, this, &DM::signal_deviceResponsive);
    connect(m_auth, &DA::progressUpdate, this, &DM::signal_progressUpdate);
    connect(m_auth, &DA::clearP2pBlacklistComplete, this, &DM::refresh);
    connect(&m_heartBeat, &HeartBeatMonitor::signal_stateChanged, this,
            &TesselDeviceManager::heartBeatStateChanged);
    m_vanishedGrace = new QTimer(this);
    m_vanishedGrace->setSingleShot(true);
    connect(m_vanishedGrace, &QTimer::timeout, this, &TesselDeviceManager::vanishedGraceExpired);
    // The opposite direction: these are the manager's own signals, and emitting them is how the
    // user's answers and a new address reach the machine on its thread.
    connect(this, &DM::pair, m_auth, &DA::pair);
    connect(this, &DM::submitPassword, m_auth, &DA::submitChallengeResponse);
    connect(this, &DM::signal_deviceIpv6Change, m_auth, &DA::onIpv6Change);
    // Started after the connections above are made, so that nothing the machine emits from its
    // running thread goes unheard.
    m_authThread->start(QThread::InheritPriority);
}

TesselDeviceManager::~TesselDeviceManager()
{
    // The machine ends its thread and deletes itself when it is done; a step
    // that blocks (a route wait) may keep it a while, then the thread goes
    // on its own.
    m_auth->shutdown();
    // Destroying a QThread that still runs aborts the program, so it is deleted here just when the
    // wait saw it finish. The wait holds up the caller for at most 5000 ms.
    if (m_authThread->wait(kAuthThreadWaitMs)) {
        delete m_authThread;
    } else {
        qDebug("[%s] the device auth thread is still ending",
               "TesselDeviceManager::~TesselDeviceManager");
        connect(m_authThread, &QThread::finished, m_authThread, &QObject::deleteLater);
    }
    QMutexLocker lock(&m_mutex);
    // The heartbeat lets go of the socket object before that object is destroyed.
    m_heartBeat.stop(m_dynamicProperties);
    delete m_dynamicProperties;
}

QList<TesselDevice> TesselDeviceManager::devices() const
{
    QMutexLocker lock(&m_mutex);
    return m_devices.values();
}

// One shared bit is enough: a mask of network and USB together accepts a phone that has either,
// and a mask of 0 accepts none. The forgotten pins are those that forget() added to the local
// data.
QList<TesselDevice> TesselDeviceManager::devicesWithTransport(int mask, bool excludeForgotten) const
{
    const QStringList forgotten = excludeForgotten ? TesselLocalData::keys() : QStringList();
    QMutexLocker lock(&m_mutex);
    QList<TesselDevice> list;
    for (const TesselDevice &device : m_devices)
        if ((device.transports & mask) != 0 && !forgotten.contains(device.pin))
            list << device;
    return list;
}

// On false the output record is left as the caller passed it; on true it is a copy, which later
// refreshes do not update.
bool TesselDeviceManager::findDevice(const QString &pin, TesselDevice &device) const
{
    QMutexLocker lock(&m_mutex);
    for (const TesselDevice &candidate : m_devices)
        if (candidate.pin == pin) {
            device = candidate;
            return true;
        }
    return false;
}

// Gives a default record both when no pin is current and when the current pin has no entry in the
// map.
TesselDevice TesselDeviceManager::currentDevice() const
{
    QMutexLocker lock(&m_mutex);
    return m_devices.value(m_currentPin, TesselDevice());
}

// The pointer leads into m_devices and dangles once refresh assigns a new map, so it must not
// outlive the lock under which it was fetched. Null also covers a current pin that is no longer
// listed.
TesselDevice *TesselDeviceManager::current()
{
    if (m_currentPin.isEmpty())
        return nullptr;
    auto it = m_devices.find(m_currentPin);
    return it == m_devices.end() ? nullptr : &it.value();
}

// The stored default host need not be listed at the moment. Then the result is a stub with just
// the pin and the name that deviceAuthenticated saved at the last login, without address or token.
TesselDevice TesselDeviceManager::defaultDevice() const
{
    const QString pin = AppSettings::instance().defaultHost();
    const QString name =
        AppSettings::instance().stringValue(pin, QStringLiteral("name"), QString());
    QMutexLocker lock(&m_mutex);
    if (m_devices.contains(pin))
        return m_devices.value(pin);
    TesselDevice device;
    device.pin = pin;
    device.name = name;
    return device;
}

void TesselDeviceManager::addPeerDevices(PairedDeviceMap &map) const
{
    // The account hash decides which peers belong to this user; with none known, no peer can match
    // and the map stays as it is.
    const QString hash = m_connectionState ? m_connectionState->ecoidHash() : QString();
    if (hash.isEmpty())
        return;
    int count = 0;
    // First of two calls: with no buffer the library is expected to answer that it is too small
    // and to put the needed number in count. Another answer, or a count of zero, means there is
    // nothing to fetch.
    if (zel_p2p_get_peer_devices(nullptr, &count) != ZEL_P2P_BUFFER_TOO_SMALL || count <= 0)
        return;
    std::vector<zel_p2p_peer_device> buffer(static_cast<size_t>(count));
    if (zel_p2p_get_peer_devices(buffer.data(), &count) != ZEL_P2P_OK)
        return;
    // The list may change between the two calls, so the loop obeys both the new count and the room
    // allocated. With room for 3, a second count of 2 reads 2 entries and a count of 5 would still
    // stop at 3.
    for (int i = 0; i < count && i < int(buffer.size()); ++i) {
        const zel_p2p_peer_device &peer = buffer[size_t(i)];
        const QString pin = fixedText(peer.pin, sizeof peer.pin);
        // Left out are peers of another account, peers without a pin and pins already in the map:
        // the broker's paired entry was put there first and wins.
        if (fixedText(peer.vexid_ecoidhash, sizeof peer.vexid_ecoidhash) != hash || pin.isEmpty() ||
            map.contains(pin))
            continue;
        TesselDevice device;
        device.pin = pin;
        device.ipv6Address = fixedText(peer.ipv6_address, sizeof peer.ipv6_address);
        device.name = fixedText(peer.name, sizeof peer.name);
        device.osVersion = fixedText(peer.os_version, sizeof peer.os_version);
        device.transports = TransportNetwork;
        map.insert(pin, device);
    }
}

// Order matters: paired hosts first, then peers that fill gaps, then the mux, which adds to
// entries already found. It reads the sources afresh and does not touch m_devices, so refresh can
// run it before taking the lock.
PairedDeviceMap TesselDeviceManager::buildDeviceMap() const
{
    PairedDeviceMap map;
    if (m_invoke) {
        const PairedDeviceMap paired = m_invoke->pairedDevices();
        for (TesselDevice device : paired) {
            if (!device.hasPin())
                continue;
            // The pin is put in upper case in the record and used as the key in that same form, so
            // that looking up by key and comparing by record agree.
            device.pin = device.pin.toUpper();
            device.transports |= TransportNetwork;
            map.insert(device.pin, device);
        }
    }
    addPeerDevices(map);
    if (m_mux) {
        const QMap<QString, TesselDevice> attached = m_mux->devices();
        for (TesselDevice mux : attached) {
            if (!mux.hasPin())
                continue;
            auto it = map.find(mux.pin);
            if (it != map.end()) {
                TesselDevice &known = it.value();
                // The USB bit is added to those already set, so a phone that is paired and plugged
                // in shows both transports, but its tunnel now goes over the mux. Name and other
                // details stay those of the earlier source.
                known.transports |= TransportUsb;
                known.tunnelTransport = TunnelMux;
                known.ipv4Address = mux.ipv4Address;
                // The cable's address wins, but just when it is valid and differs. When both
                // sources agree, or the mux has no valid address, the known one and its
                // ipv6FromMux mark stay untouched.
                if (mux.hasValidIpv6() && mux.ipv6Address != known.ipv6Address) {
                    qWarning("[%s] ipv6 from mux and p2p do not match (%s, %s)",
                             "TesselDeviceManager::refresh", qUtf8Printable(mux.ipv6Address),
                             qUtf8Printable(known.ipv6Address));
                    qDebug("[%s] using ipv6 address from mux (%s)", "TesselDeviceManager::refresh",
                           qUtf8Printable(mux.ipv6Address));
                    known.ipv6FromMux = true;
                    known.ipv6Address = mux.ipv6Address;
                }
            } else {
                mux.transports |= TransportUsb;
                mux.tunnelTransport = TunnelMux;
                if (mux.hasValidIpv6()) {
                    qDebug("[%s] using mux ipv6 address (%s)", "TesselDeviceManager::refresh",
                           qUtf8Printable(mux.ipv6Address));
                    mux.ipv6FromMux = true;
                }
                map.insert(mux.pin, mux);
            }
        }
    }
    return map;
}

// Works in three stages: build the new map without the lock, compare it with the old current
// record and swap it in under the lock, then log and emit with the lock released. The flags and
// copies declared here carry the findings from the second stage to the third.
void TesselDeviceManager::refresh()
{
    PairedDeviceMap map = buildDeviceMap();
    bool transportChanged = false;
    bool ipv6Changed = false;
    bool vanished = false;
    bool kept = false;
    bool back = false;
    int oldTransports = 0;
    TesselDevice changed;
    QList<TesselDevice> list;
    {
        QMutexLocker lock(&m_mutex);
        if (const TesselDevice *old = current()) {
            auto it = map.find(m_currentPin);
            if (it != map.end()) {
                // Copied out now because the old record disappears when the map is replaced below,
                // while the signal that needs its transports is emitted later.
                oldTransports = old->transports;
                transportChanged = old->transports != it->transports;
                // Getting a first valid address does not count as a change; the old one must have
                // been valid. Losing a valid address does count.
                ipv6Changed = old->hasValidIpv6() && old->ipv6Address != it->ipv6Address;
                // The sources know nothing of the login: the current device keeps
                // its tokens, versions and locale.
                it->copyAuthData(*old);
                // Taken after the login data was copied over, so that the signals and a restarted
                // push socket get a record with its token.
                changed = it.value();
                back = m_currentVanished;
            } else if ((old->transports & TransportUsb) == 0 && m_dynamicProperties &&
                       m_dynamicProperties->isConnected() && !m_dead) {
                // Reached over the network with its session open: kept while
                // the sources come back (a restart of the tunnel service or of
                // the connection manager), not longer than the grace.
                kept = true;
                map.insert(m_currentPin, *old);
            } else {
                // No grace for a phone that was on USB, has no open push session or whose
                // heartbeat is already dead: it is disconnected at the end of this refresh.
                vanished = true;
            }
        }
        m_devices = map;
        list = m_devices.values();
        // The timer starts at the first refresh that misses the phone, and later ones do not
        // extend it. With the default of 20000 ms, a phone missed at 0 s and again at 15 s still
        // ends at 20 s.
        if (kept && !m_currentVanished) {
            m_currentVanished = true;
            qDebug("[%s] the current device left the lists; kept %d ms while its session is open",
                   "TesselDeviceManager::refresh", m_vanishedGraceMs);
            m_vanishedGrace->start(m_vanishedGraceMs);
        } else if (back || vanished) {
            m_currentVanished = false;
            m_vanishedGrace->stop();
        }
        // Its path went away and came back: the push socket on the old path
        // is dead, whatever it says.
        if (back) {
            qDebug("[%s] the current device is listed again: its push socket starts anew",
                   "TesselDeviceManager::refresh");
            startDynamicProperties(changed);
            // Should the new socket not connect, the heartbeat still ends it.
            startHeartBeat(false);
        }
    }

    Log4Qt::Logger *logger = Log4Qt::Logger::logger(QStringLiteral("vovad_uzividaza!"));
    logger->info(QStringLiteral("Attached devices -----------"));
    for (const TesselDevice &device : list)
        logger->info(QStringLiteral("Device pin: %1, Supported transport: %2, Ipv6: %3")
                         .arg(device.pin)
                         .arg(device.transports)
                         .arg(device.ipv6Address));

    // At this point the new map is in place and the lock is free, so a slot that asks for the
    // device list or the current device sees the new state.
    if (transportChanged)
        emit signal_deviceTransportChange(changed, DeviceTransport(oldTransports));
    if (ipv6Changed)
        emit signal_deviceIpv6Change(changed);
    // The pin is still set though its record has gone from the map; disconnectDevice copes with
    // that and tears the connection down. Its signal thus precedes the new list, which goes out on
    // each refresh, changed or not.
    if (!transportChanged && !ipv6Changed && vanished)
        disconnectDevice(false, ReasonNone);
    emit signal_deviceListChange(list);
}

// A pin that is not listed is ignored and the current device stays. An empty pin passes both tests
// and leaves no device current.
void TesselDeviceManager::connectDevice(const QString &pin)
{
    QMutexLocker lock(&m_mutex);
    if (!pin.isEmpty() && !m_devices.contains(pin))
        return;
    if (!pin.isEmpty() && !m_devices.value(pin).hasToken())
        m_auth->login(m_devices.value(pin));
    // Made current before the login has finished: deviceAuthenticated opens a connection just for
    // the pin set here, so a late answer for a phone chosen earlier does not take over.
    m_currentPin = pin;
}

// Common end for a vanished phone, a remote disconnect and a caller's request. A second call finds
// no current pin and returns without a signal, so one connection is reported as ended once.
void TesselDeviceManager::disconnectDevice(bool logout, DisconnectedReason reason)
{
    // Comes before the test for a current device, so a login under way is cancelled even when the
    // rest is skipped.
    m_auth->cancelLogin(logout);
    QString pin;
    {
        QMutexLocker lock(&m_mutex);
        TesselDevice *device = current();
        // Tests the pin and not the record: a phone that already left the map must still have its
        // socket closed and its end reported.
        if (m_currentPin.isEmpty()) {
            qDebug("[%s] disconnect ignored, no current device",
                   "TesselDeviceManager::disconnectDevice");
            return;
        }
        if (device) {
            // Copying from a blank record wipes the login data while the phone stays listed, so
            // the next connectDevice has to log in again.
            TesselDevice empty;
            empty.pin = device->pin;
            device->copyAuthData(empty);
        }
        pin = m_currentPin;
        m_currentPin.clear();
        // Just the state sent with this connection is dropped. m_viewerState stays, since the
        // login that follows a dead link hands it back to the viewer.
        m_connectionViewerState = QJsonObject();
        m_currentVanished = false;
        m_vanishedGrace->stop();
        stopDynamicProperties();
    }
    qDebug("[%s] Device disconnected", "TesselDeviceManager::disconnectDevice");
    emit signal_deviceDisconnected(pin, reason);
}

// To be called under the mutex. This can run inside a signal of the very object it removes, as
// when the remote side disconnects, so deletion waits for the event loop. The pointer is cleared
// at once, so that other methods already see no socket.
void TesselDeviceManager::stopDynamicProperties()
{
    if (!m_dynamicProperties)
        return;
    m_heartBeat.stop(m_dynamicProperties);
    m_dynamicProperties->deleteLater();
    m_dynamicProperties = nullptr;
}

void TesselDeviceManager::deviceAuthenticated(const TesselDevice &device)
{
    TesselDevice record;
    QJsonObject viewerState;
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_devices.find(device.pin);
        // The login ran on another thread and took time; the phone may have left the lists
        // meanwhile, and then its result is dropped.
        if (it == m_devices.end())
            return;
        it->ipv6Address = device.ipv6Address;
        it->copyAuthData(device);
        // The login data is kept even if another phone is current by now, but no socket is opened
        // and the broker is not told.
        if (device.pin != m_currentPin)
            return;
        record = it.value();
        m_currentVanished = false;
        m_vanishedGrace->stop();
        startDynamicProperties(record);
        // The viewer's state is given back just after a dead link. Say the heartbeat dies, the
        // closing viewer reports its state and the new login succeeds: that state travels with the
        // credentials. Both members are reset at the end, so the login after that sends an empty
        // object.
        viewerState = m_dead ? m_viewerState : QJsonObject();
        m_connectionViewerState = viewerState;
    }
    if (m_invoke) {
        m_invoke->setCurrentDevice(record.pin, record.platformVersion, record.locale);
        m_invoke->sendCredentials(record, viewerState);
    }
    AppSettings::instance().setDefaultHost(record.pin);
    // Saved for defaultDevice, which needs a name to show while the phone is not listed.
    AppSettings::instance().setStringValue(record.pin, QStringLiteral("name"),
                                           record.displayName());
    qDebug("[%s] Device connected", "TesselDeviceManager::deviceAuthenticated");
    emit signal_deviceConnected(record);
    m_dead = false;
    m_viewerState = QJsonObject();
}

// The previous client is removed first, which also stops its heartbeat. Signals are connected
// before start(), so an early result is not lost. signal_error is left out on purpose of order:
// dynamicPropertiesStarted connects it once the socket is up.
void TesselDeviceManager::startDynamicProperties(const TesselDevice &record)
{
    {
        QMutexLocker lock(&m_mutex);
        stopDynamicProperties();
        m_dynamicProperties = new DynamicProperties(record.ipv6Address, record.token,
                                                    m_connectionState, record.pin, this);
        connect(m_dynamicProperties, &DynamicProperties::signal_connected, this,
                &TesselDeviceManager::dynamicPropertiesStarted);
        connect(m_dynamicProperties, &DynamicProperties::signal_disconnected, this,
                &TesselDeviceManager::dynamicPropertiesDisconnected);
        connect(m_dynamicProperties, &DynamicProperties::signal_localeChanged, this,
                &TesselDeviceManager::dynamicPropertiesLocaleChanged);
        connect(m_dynamicProperties, &DynamicProperties::signal_workspaceTokenExpired, this,
                &TesselDeviceManager::onWorkspaceTokenExpired);
        m_dynamicProperties->start();
    }
}

void TesselDeviceManager::vanishedGraceExpired()
{
    {
        QMutexLocker lock(&m_mutex);
        // A refresh can find the phone again after the timer fired but before this slot gets the
        // lock; the cleared flag then says there is nothing to end.
        if (!m_currentVanished)
            return;
        m_currentVanished = false;
    }
    qDebug("[%s] the current device did not come back",
           "TesselDeviceManager::vanishedGraceExpired");
    disconnectDevice(false, ReasonNone);
    // While the grace ran, refresh kept putting the old record back into the map. With no current
    // pin left, this rebuild drops it and sends out the list without it.
    refresh();
}

// Refuses the current phone. For another one it clears the default host, the manual pairing, the
// stored settings and finally adds the pin to the local list that devicesWithTransport can filter
// by. The map is not changed, since the sources may go on naming the phone.
void TesselDeviceManager::forget(const QString &pin)
{
    const char *function = "TesselDeviceManager::forget";
    {
        QMutexLocker lock(&m_mutex);
        if (!pin.isEmpty() && pin == m_currentPin) {
            qDebug("[%s] warning: cannot forget the current device", function);
            return;
        }
    }
    qDebug("[%s] forgetting device with pin: %s", function, qUtf8Printable(pin));
    if (pin == defaultDevice().pin) {
        qDebug("[%s] device was default, removing default association", function);
        AppSettings::instance().setDefaultHost(QString());
    }
    // A failure here, for example because there was no manual pairing, is just logged and the
    // remaining steps still run.
    const bool removed = zel_p2p_remove_manual_pairing(pin.toUtf8().constData()) == 0;
    qDebug("[%s] manual pairing removed: %s", function, removed ? "true" : "false");
    AppSettings::instance().removeGroup(pin);
    qDebug("[%s] settings removed", function);
    TesselLocalData::add(pin);
    qDebug("[%s] device blacklisted!", function);
}

void TesselDeviceManager::clearPeerBlacklisted(const QString &pin)
{
    const char *function = "TesselDeviceManager::clearPeerBlacklisted";
    qDebug("[%s] entered, pin: %s", function, qUtf8Printable(pin));
    if (pin.isEmpty() || !m_auth->isP2pBlacklisted(pin))
        return;
    qDebug("[%s] removing blacklist", function);
    if (zel_p2p_blacklist_device(pin.toUtf8().constData(), 0) != 0)
        qDebug("[%s] unable to clear blacklisting", function);
}

void TesselDeviceManager::clearBlacklistedPeers()
{
    // The machine does the work on its own; its clearP2pBlacklistComplete signal then leads to
    // refresh.
    m_auth->requestClearP2pBlacklisted();
}

bool TesselDeviceManager::refreshPeerDevices()
{
    qint64 timestamp = 0;
    if (!VantorP2P::instance()->diagnosticTimestamp(timestamp))
        return false;
    // Limits how often peers are asked for: a timestamp 300 seconds old still returns false, one
    // of 301 seconds goes ahead.
    if (QDateTime::currentSecsSinceEpoch() - timestamp <= 300)
        return false;
    qDebug("[%s] refreshing peer devices", "TesselDeviceManager::refreshPeerDevices");
    if (m_invoke)
        m_invoke->requestPeerDeviceRefresh();
    return true;
}

bool TesselDeviceManager::verifyMuxStatus()
{
    return m_mux ? m_mux->verifyStatus() : false;
}

void TesselDeviceManager::workstationLocked()
{
    qDebug("[%s] locked", "TesselDeviceManager::workstationLocked");
}

void TesselDeviceManager::workstationUnlocked()
{
    qDebug("[%s] unlocked", "TesselDeviceManager::workstationUnlocked");
}

void TesselDeviceManager::certificateReceived(const QString &cert, const QString &key)
{
    const QSslCertificate certificate(cert.toUtf8(), QSsl::Pem);
    if (certificate.isNull() || !m_connectionState)
        return;
    // Certificate and key are both parsed before either is stored, so a bad half leaves the
    // earlier pair in place and does not mix old with new.
    const QSslKey privateKey = readPrivateKey(key);
    if (privateKey.isNull())
        return;
    m_connectionState->setDevedazCert(QSharedPointer<QSslCertificate>::create(certificate));
    m_connectionState->setDevedazKey(QSharedPointer<QSslKey>::create(privateKey));
}

// The long first interval is used after the viewer reports an expired personal token, leaving time
// for a new one; the other callers pass false.
void TesselDeviceManager::startHeartBeat(bool longFirstInterval)
{
    m_heartBeat.start(m_dynamicProperties, longFirstInterval);
}

void TesselDeviceManager::dynamicPropertiesStarted()
{
    QMutexLocker lock(&m_mutex);
    // The socket may have been dropped before this slot ran.
    if (!m_dynamicProperties)
        return;
    // This slot and dynamicPropertiesError take turns: each disconnects itself and connects the
    // other. One connect is therefore followed by at most one handled error, and a reconnect after
    // it starts the heartbeat again.
    disconnect(m_dynamicProperties, &DynamicProperties::signal_connected, this,
               &TesselDeviceManager::dynamicPropertiesStarted);
    connect(m_dynamicProperties, &DynamicProperties::signal_error, this,
            &TesselDeviceManager::dynamicPropertiesError, Qt::UniqueConnection);
    startHeartBeat(false);
}

void TesselDeviceManager::dynamicPropertiesError(bool wasConnected)
{
    qDebug("[%s] dynamic properties error", "TesselDeviceManager::dynamicPropertiesError");
    {
        QMutexLocker lock(&m_mutex);
        if (m_dynamicProperties) {
            connect(m_dynamicProperties, &DynamicProperties::signal_connected, this,
                    &TesselDeviceManager::dynamicPropertiesStarted, Qt::UniqueConnection);
            disconnect(m_dynamicProperties, &DynamicProperties::signal_error, this,
                       &TesselDeviceManager::dynamicPropertiesError);
        }
    }
    // An open link that breaks is reported dead at once, without waiting for the heartbeat to
    // notice. A failed attempt to connect does not count as a dead link.
    if (wasConnected)
        heartBeatStateChanged(HeartBeatMonitor::BeatDead);
}

void TesselDeviceManager::dynamicPropertiesDisconnected(DisconnectedReason reason)
{
    qDebug("[%s] disconnected by remote, reason: %d",
           "TesselDeviceManager::dynamicPropertiesDisconnected", int(reason));
    {
        QMutexLocker lock(&m_mutex);
        // For this range of reasons the stored long-term token is erased, so it cannot serve a
        // later login. It has to happen before disconnectDevice, which clears the pin that names
        // the settings group.
        if (reason >= ReasonDisconnectedByUser && reason <= ReasonDeletedByUser &&
            !m_currentPin.isEmpty())
            AppSettings::instance().setStringValue(m_currentPin, QStringLiteral("token2"),
                                                   QString());
        // The remote side ended the session in an orderly way; an error raised while the socket
        // closes must not be reported as a dead link on top.
        if (m_dynamicProperties)
            disconnect(m_dynamicProperties, &DynamicProperties::signal_error, this,
                       &TesselDeviceManager::dynamicPropertiesError);
    }
    disconnectDevice(false, reason);
}

void TesselDeviceManager::dynamicPropertiesLocaleChanged(const QString &locale,
                                                         const QString &region)
{
    TesselDevice record;
    QJsonObject viewerState;
    {
        // The record is shared with the refresh: written under the lock.
        QMutexLocker lock(&m_mutex);
        TesselDevice *device = current();
        if (!device)
            return;
        bool stored = false;
        // Null means that the value was not part of the change, while an empty string that is not
        // null is stored. With locale "de_DE" and a null region, just the locale is replaced; with
        // both null, nothing is sent again.
        if (!locale.isNull()) {
            device->locale = locale;
            stored = true;
        }
        if (!region.isNull()) {
            device->region = region;
            stored = true;
        }
        if (!stored)
            return;
        record = *device;
        viewerState = m_connectionViewerState;
    }
    if (m_invoke)
        m_invoke->sendCredentials(record, viewerState);
}

void TesselDeviceManager::heartBeatStateChanged(HeartBeatMonitor::HeartBeatState state)
{
    if (state < HeartBeatMonitor::BeatGood || state > HeartBeatMonitor::BeatDead) {
        qDebug("state change ignored");
        return;
    }
    // The state is cast by number, so the two enums must keep matching values from good to dead.
    emit signal_connectQuality(currentDevice().displayName(),
                               Leafpane::ConnectionQuality(int(state)));
    // Besides deciding whether the viewer state is handed back, this flag denies the grace in
    // refresh. A later state better than dead clears it.
    m_dead = state == HeartBeatMonitor::BeatDead;
}

void TesselDeviceManager::onWorkspaceTokenExpired()
{
    // Just asks the viewer for a new token; the answer comes back as MsgEnterpriseTokenRenewed in
    // handleViewerMessage, which passes it to the push socket.
    if (m_invoke)
        m_invoke->sendViewerMessage(Leafpane::MsgEnterpriseTokenExpired);
}

void TesselDeviceManager::handleViewerMessage(int msgId, const QJsonObject &msgObj)
{
    const char *function = "TesselDeviceManager::handleViewerMessage";
    // Held for the whole switch because the device pointer leads into the map. Fields of the wrong
    // JSON type are skipped, so a malformed message changes nothing.
    QMutexLocker lock(&m_mutex);
    TesselDevice *device = current();
    switch (msgId) {
    case Leafpane::MsgViewerClosing:
        if (msgObj.value(QStringLiteral("viewer-state")).isObject()) {
            m_viewerState = msgObj.value(QStringLiteral("viewer-state")).toObject();
            // What the user had open is theirs: kept, not logged.
            qDebug("[%s] viewer state kept", function);
        }
        break;
    case Leafpane::MsgEnterpriseTokenRenewed:
        if (msgObj.value(QStringLiteral("authi_e")).isString()) {
            qDebug("[%s] received a renewed authe token", function);
            if (m_dynamicProperties)
                m_dynamicProperties->sendEnterpriseToken(
                    msgObj.value(QStringLiteral("authi_e")).toString());
        }
        break;
    case Leafpane::MsgPersonalTokenRenewed:
        if (msgObj.value(QStringLiteral("authi_p")).isString()) {
            qDebug("[%s] received a renewed authp token", function);
            if (device) {
                // Written to the record too, not just to the socket, so that refresh carries the
                // new token over and a restarted socket uses it.
                device->token = msgObj.value(QStringLiteral("authi_p")).toString();
                if (m_dynamicProperties && m_dynamicProperties->updatePersonalToken(device->token))
                    startHeartBeat(false);
            }
        }
        break;
    case Leafpane::MsgPersonalTokenExpired:
        qDebug("[%s] received authp token expired", function);
        // A phone that needs no password gives the viewer nothing to ask for, so the link is
        // declared dead at once. Otherwise the heartbeat restarts with the long first interval.
        if (device && device->hasPin() && !device->requiresPassword()) {
            qDebug("[%s] authentication not required", function);
            m_heartBeat.stop(m_dynamicProperties);
            // Released first because the call below emits a signal. The device pointer must not be
            // used after this.
            lock.unlock();
            heartBeatStateChanged(HeartBeatMonitor::BeatDead);
        } else if (m_dynamicProperties) {
            startHeartBeat(true);
        }
        break;
    case Leafpane::MsgLongTermTokenChanged:
        if (msgObj.value(QStringLiteral("ltoken")).isString()) {
            qDebug("[%s] received ltoken changed", function);
            if (device) {
                // The record holds the token as received, the settings hold it encrypted, under
                // the same key that dynamicPropertiesDisconnected blanks.
                device->ltoken = msgObj.value(QStringLiteral("ltoken")).toString();
                AppSettings::instance().setStringValue(
                    device->pin, QStringLiteral("token2"),
                    EncryptionUtilities::encrypt(device->ltoken));
            }
        }
        break;
    case Leafpane::MsgRememberMe:
        if (msgObj.value(QStringLiteral("remember-me")).toBool() && device)
            AppSettings::instance().setStringValue(device->pin, QStringLiteral("token2"),
                                                   QString());
        break;
    case Leafpane::MsgAllowFileType:
        if (msgObj.value(QStringLiteral("type")).isString()) {
            // Lower case makes "PDF" and "pdf" the same entry.
            const QString type = msgObj.value(QStringLiteral("type")).toString().toLower();
            qDebug("[%s] ignore file type: %s", function, qUtf8Printable(type));
            if (device)
                device->addExtension(type);
        }
        break;
    default:
        break;
    }
}
