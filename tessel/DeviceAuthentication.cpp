/*
 * Drives the login to a phone as a Qt state machine that runs on its own thread. Public calls turn
 * into AuthEvents posted through m_poster; a transition matches the event's code against its mask,
 * and the slot for the state then entered does the work and posts the next event. A run starts
 * with an HTTP discovery request, goes on to pairing when needed, then to authentication and, if
 * asked for, a password challenge. The device record m_device travels inside the events, and
 * entering Discovery overwrites it with the event's copy. Cancelling moves the machine to Idle,
 * clears the login data and emits sessionCancelled, which aborts the pending discovery request.
 * m_mutex guards m_runPin and m_ltoken, which cancelLogin reads on the caller's thread.
 */
#include "DeviceAuthentication.h"

#include "AppSettings.h"
#include "AutoUpdate.h"
#include "GlobalConnectionState.h"
#include "Invoke.h"
#include "MuxSession.h"
#include "PairingBase.h"
#include "TesselPairing.h"
#include "VantorP2P.h"
#include "auth/EncryptionUtilities.h"
#include "log4qt/Logger.h"
#include "platformintegration/PlatformIntegration.h"
#include "zel_p2p.h"

#include <QEventLoop>
#include <QFinalState>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStateMachine>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>

namespace {

Log4Qt::Logger *logger()
{
    return Log4Qt::Logger::rootLogger();
}

Log4Qt::Logger *milestones()
{
    return Log4Qt::Logger::logger(QStringLiteral("vovad_uzividaza!"));
}

const char *yesNo(bool value)
{
    return value ? "true" : "false";
}

// Finds the peer by pin, ignoring case, and returns null when info, its peer array or the pin is
// absent. The result points into info, so it is valid only until zel_p2p_free_diagnostic_info is
// called on it.
const zel_p2p_peer_diagnostic *peerEntry(const zel_p2p_diagnostic_info *info, const QString &pin)
{
    for (int i = 0; info && info->peers && i < info->peer_count; ++i)
        if (QString::fromUtf8(info->peers[i].pin).compare(pin, Qt::CaseInsensitive) == 0)
            return &info->peers[i];
    return nullptr;
}

} // namespace

// The state machine is a child of this object and moves to the thread with it. Qt refuses to move
// an object that has a parent, so the parent must be null. The states and timers are not built
// here but in onEventLoopStarted, once the thread runs.
DeviceAuthentication::DeviceAuthentication(Invoke *invoke, MuxSession *muxSession,
                                           GlobalConnectionState *connectionState,
                                           AutoUpdate *autoUpdate, QThread *thread, QObject *parent)
    : QObject(parent), m_machine(new QStateMachine(this)), m_invoke(invoke),
      m_muxSession(muxSession), m_connectionState(connectionState), m_autoUpdate(autoUpdate)
{
    // Arguments of signals that cross threads are stored in queued events, which Qt can do only
    // for registered types.
    registerAuthErrorMetaTypes();
    qRegisterMetaType<TesselDevice>("TesselDevice");
    qRegisterMetaType<ConnectionStatusArgs>("ConnectionStatusArgs");
    qRegisterMetaType<DeviceTunnelTransport>("DeviceTunnelTransport");
    connect(thread, &QThread::started, this, &DeviceAuthentication::onEventLoopStarted);
    connect(m_machine, &QStateMachine::finished, this, &QObject::deleteLater);
    // Direct: the thread object lives with the owner, whose thread may be
    // waiting for this one to end.
    connect(m_machine, &QStateMachine::finished, thread, &QThread::quit, Qt::DirectConnection);
    // Covers a thread that ends without the machine having finished. Two deleteLater requests for
    // one object do no harm, as Qt deletes it once.
    connect(thread, &QThread::finished, this, &QObject::deleteLater);
    moveToThread(thread);
}

DeviceAuthentication::~DeviceAuthentication() = default;

// Takes a snapshot of m_device. Code that changes m_device after calling this must copy it into
// the event again, or the next entry to Discovery brings the old values back.
AuthEvent *DeviceAuthentication::newEvent(int code) const
{
    auto *e = new AuthEvent(code);
    e->device = m_device;
    return e;
}

void DeviceAuthentication::post(AuthEvent *event, bool highPriority)
{
    m_poster.post(event,
                  highPriority ? QStateMachine::HighPriority : QStateMachine::NormalPriority);
}

// Takes effect only in a state that has a transition for the error code. From there
// onTransitionToError reads both fields and reports them through loginError.
void DeviceAuthentication::postError(int error, const QString &auxArg)
{
    AuthEvent *e = newEvent(AuthEvent::AuthCodeError);
    e->error = error;
    e->errorAuxArg = auxArg;
    post(e);
}

// Remembers the id of one delayed event, so that going to Idle can withdraw a retry that is still
// waiting. Without that, a cancelled run would start again when the delay is over.
void DeviceAuthentication::postDelayed(AuthEvent *event, int ms)
{
    m_delayedEventId = m_machine->postDelayedEvent(event, ms);
}

// Sends the stage through sendProgressUpdate, the same path the VantorP2P updates take, so the pin
// filter and the verify timer apply to it as well.
void DeviceAuthentication::progress(int stage)
{
    sendProgressUpdate(ConnectionStatusArgs(m_device.pin, stage, 0, 0));
}

// True only for TunnelMux. TunnelUsb does not count: onPairDeviceFinished sets it to make the next
// discovery use the IPv6 address.
bool DeviceAuthentication::usb() const
{
    return m_device.tunnelTransport == TunnelMux;
}

// Compares the pins of the values, ignoring case, instead of looking up a key. The pointer refers
// to the caller's map, so callers keep that map in a local variable for as long as they use the
// result.
TesselDevice *DeviceAuthentication::pairedEntry(PairedDeviceMap &map) const
{
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it->pin.compare(m_device.pin, Qt::CaseInsensitive) == 0)
            return &it.value();
    return nullptr;
}

// ---- operations callable from any thread --------------------------------

void DeviceAuthentication::login(const TesselDevice &device)
{
    logger()->debug("[%s] login requested for device: %s", __FUNCTION__, qPrintable(device.pin));
    // Built directly and not with newEvent, which would read m_device on the caller's thread while
    // the machine may be changing it.
    auto *e = new AuthEvent(AuthEvent::AuthCodeDiscover);
    e->device = device;
    m_poster.post(e);
}

void DeviceAuthentication::cancelLogin(bool logout)
{
    QMutexLocker lock(&m_mutex);
    logger()->debug("[%s] login cancelled for device: %s, have token: %s", __FUNCTION__,
                    qPrintable(m_runPin), yesNo(!m_ltoken.isEmpty()));
    // With a token present and the login request under way, the run is left alone: no Idle event
    // is posted and the wish is only recorded in the flags below.
    if (m_loginInFlight && !m_ltoken.isEmpty()) {
        // A logout once asked for stays asked for: cancelling with true and then with false leaves
        // m_cancelLogout true. resetAuthData clears m_cancelKeepsToken but leaves m_cancelLogout
        // as it is.
        m_cancelKeepsToken = true;
        // The logout is remembered and sent once the reply has been handled.
        m_cancelLogout = m_cancelLogout || logout;
        logger()->debug("login cancelled for device in the authentication progess, save the Token");
        return;
    }
    // The device record belongs to the machine's thread: the event carries none.
    auto *e = new AuthEvent(AuthEvent::AuthCodeIdle);
    // High priority puts the cancel ahead of replies and retries that are already queued at normal
    // priority.
    e->logout = logout;
    m_poster.post(e, QStateMachine::HighPriority);
}

// The Done event has normal priority, so an Idle event posted by cancelLogin is handled first and
// the machine goes through Idle to its final state. Reaching that state ends the thread and
// deletes this object.
void DeviceAuthentication::shutdown()
{
    cancelLogin(false);
    m_poster.post(new AuthEvent(AuthEvent::AuthCodeDone));
}

void DeviceAuthentication::pair(bool isAccepted)
{
    if (m_pairing)
        m_pairing->confirm(isAccepted);
}

void DeviceAuthentication::submitChallengeResponse(const QString &password, bool remember,
                                                   bool cancelled)
{
    logger()->debug("[%s] challenge response received", __FUNCTION__);
    m_tunnelStatusTimer->stop();
    // For a device without USB transport, an answer given more than 120000 ms after the last
    // discovery request is refused if the peer has no diagnostics entry by then. With 130 seconds
    // gone and the entry still there, the password goes through as usual.
    if (!(m_device.transports & TransportUsb) && m_requestTimer.isValid() &&
        m_requestTimer.elapsed() > 120000 &&
        !VantorP2P::instance()->hasPeerDiagnostics(m_device.pin)) {
        postError(AuthError::LoginRejected);
        return;
    }
    // A dismissed prompt becomes an Idle event, which ends the run through the same transition as
    // cancelLogin.
    AuthEvent *e = newEvent(cancelled ? AuthEvent::AuthCodeIdle : AuthEvent::AuthCodePassword);
    e->password = password;
    e->remember = remember;
    post(e);
}

// Only Discovery has a transition for this event. In the other states it matches nothing and the
// machine drops it.
void DeviceAuthentication::onIpv6Change(const TesselDevice &device)
{
    auto *e = new AuthEvent(AuthEvent::AuthCodeIpv6Change);
    e->device = device;
    m_poster.post(e, QStateMachine::HighPriority);
}

// ---- building the machine ----------------------------------------------

void DeviceAuthentication::onEventLoopStarted()
{
    // The states are built here, on the thread that runs the machine. Those made without a parent
    // pass to the machine in addState, and the nested ones belong to their parent state.
    auto *idle = new AuthState("Idle");
    auto *run = new AuthState("Run");
    auto *final = new QFinalState;
    auto *tunnel = new AuthState("Tunnel", run);
    auto *discovery = new AuthState("Discovery", tunnel);
    auto *ipv6Change = new AuthState("Ipv6Change", tunnel);
    auto *discoverResponse = new AuthState("DiscoverResponse", tunnel);
    auto *challenge = new AuthState("Challenge", run);
    auto *pairDevice = new AuthState("PairDevice", run);
    auto *tesselAuth = new AuthState("TesselAuth", run);
    auto *tesselAuthReply = new AuthState("TesselAuthReply", run);
    auto *success = new AuthState("Success", run);
    auto *error = new AuthState("Error", run);
    run->setInitialState(tunnel);
    tunnel->setInitialState(discovery);

    using Slot = void (DeviceAuthentication::*)(AuthEvent *);
    // Adds one transition and, if given, the slot that runs when it fires. Qt leaves the old
    // state, runs the transition's slot and then enters the new state, so data cleared in such a
    // slot is already gone when the entry slot runs.
    const auto add = [this](QState *source, int mask, QAbstractState *target, Slot slot = nullptr) {
        auto *transition = new AuthTransition(mask, target);
        source->addTransition(transition);
        if (slot)
            connect(transition, &AuthTransition::signal_fired, this, slot);
    };
    // Placed on the enclosing state, so a cancel or a shutdown is accepted in all states nested in
    // Run without repeating the transition for each.
    add(run, 4096, idle, &DeviceAuthentication::onTransitionToIdleOrDone);
    add(run, 8192, final, &DeviceAuthentication::onTransitionToIdleOrDone);
    add(idle, 1, run);
    // A cancel with no run active still goes through the reset and sessionCancelled.
    add(idle, 4096, idle, &DeviceAuthentication::onTransitionToIdleOrDone);
    add(idle, 8192, final, &DeviceAuthentication::onTransitionToIdleOrDone);
    // The mask 20 is 16 + 4, the code that takes Challenge to TesselAuth and the code of a network
    // reply. Both can arrive late, after the run was cancelled, and a reply object must then still
    // be freed.
    add(idle, 20, idle, &DeviceAuthentication::onTransitionIgnored);
    add(discovery, 4, discoverResponse);
    add(discovery, 2048, ipv6Change);
    add(discovery, 256, error, &DeviceAuthentication::onTransitionToError);
    // The request sent in Discovery is still pending in Ipv6Change, so its reply, aborted or not,
    // has to be accepted here too.
    add(ipv6Change, 4, discoverResponse);
    add(discoverResponse, 1, discovery, &DeviceAuthentication::onTransitionToDiscovery);
    add(discoverResponse, 256, error, &DeviceAuthentication::onTransitionToError);
    add(discoverResponse, 2, pairDevice);
    add(discoverResponse, 32, tesselAuth);
    // A transition from a state to itself leaves and enters it again, so a further reply runs the
    // entry slot once more.
    add(discoverResponse, 4, discoverResponse);
    add(pairDevice, 1, discovery, &DeviceAuthentication::onTransitionToDiscovery);
    add(pairDevice, 32, tesselAuth);
    add(pairDevice, 256, error, &DeviceAuthentication::onTransitionToError);
    add(challenge, 16, tesselAuth);
    // Entering Challenge again prompts the user again through loginChallenge and restarts the
    // tunnel check.
    add(challenge, 1, challenge);
    add(challenge, 256, error, &DeviceAuthentication::onTransitionToError);
    add(tesselAuth, 4, tesselAuthReply);
    // A login that cannot be sent (no certificates) ends the run here.
    add(tesselAuth, 256, error, &DeviceAuthentication::onTransitionToError);
    add(tesselAuthReply, 1, discovery, &DeviceAuthentication::onTransitionToDiscovery);
    add(tesselAuthReply, 8, challenge);
    add(tesselAuthReply, 64, success, &DeviceAuthentication::onTransitionToSuccess);
    add(tesselAuthReply, 256, error, &DeviceAuthentication::onTransitionToError);
    add(tesselAuthReply, 4, tesselAuthReply);
    // After a failure the machine stays in Error, inside Run, and a new login goes straight to
    // Discovery from there without passing Idle.
    add(error, 1, discovery);

    connect(tunnel, &AuthState::signal_entered, this, &DeviceAuthentication::onStateTunnelEntered);
    connect(tunnel, &AuthState::signal_exited, this, &DeviceAuthentication::onStateTunnelExited);
    connect(discovery, &AuthState::signal_entered, this,
            &DeviceAuthentication::onStateDiscoveryEntered);
    connect(ipv6Change, &AuthState::signal_entered, this,
            &DeviceAuthentication::onStateIpv6ChangeEntered);
    connect(discoverResponse, &AuthState::signal_entered, this,
            &DeviceAuthentication::onStateDiscoverResponseEntered);
    connect(challenge, &AuthState::signal_entered, this,
            &DeviceAuthentication::onStateChallengeEntered);
    connect(challenge, &AuthState::signal_exited, this,
            &DeviceAuthentication::onStateChallengeExited);
    connect(pairDevice, &AuthState::signal_entered, this,
            &DeviceAuthentication::onStatePairDeviceEntered);
    connect(tesselAuth, &AuthState::signal_entered, this,
            &DeviceAuthentication::onStateTesselAuthEntered);
    connect(tesselAuthReply, &AuthState::signal_entered, this,
            &DeviceAuthentication::onStateTesselAuthReplyEntered);
    connect(success, &AuthState::signal_exited, this, &DeviceAuthentication::onStateSuccessExited);

    m_machine->addState(run);
    m_machine->addState(idle);
    m_machine->addState(final);
    m_machine->setInitialState(idle);
    // What was asked before the machine runs reaches it once it does.
    m_poster.attach(m_machine);
    // start() only schedules the start for when control is back in the event loop, so the timers
    // created below exist before an entry slot can use them.
    m_machine->start();

    m_muxInterruptTimer = new QTimer(this);
    m_muxInterruptTimer->setSingleShot(true);
    connect(m_muxInterruptTimer, &QTimer::timeout, this,
            &DeviceAuthentication::onMuxDiscoveryInterrupt);
    // Not single-shot: while the password prompt is open it fires again and again, until the
    // challenge ends or the tunnel is found closed.
    m_tunnelStatusTimer = new QTimer(this);
    connect(m_tunnelStatusTimer, &QTimer::timeout, this,
            &DeviceAuthentication::onTunnelStatusTimout);
    m_tunnelVerifyTimer = new QTimer(this);
    m_tunnelVerifyTimer->setSingleShot(true);
    connect(m_tunnelVerifyTimer, &QTimer::timeout, this,
            &DeviceAuthentication::onTunnelVerifyTimout);
}

// ---- discovery -----------------------------------------------------------

void DeviceAuthentication::onNetworkReply(QNetworkReply *reply)
{
    // An event is posted for an aborted request too, but without a reply object. The machine then
    // still leaves the state in which it waits, and the entry slot can tell an abort by the null
    // reply. Otherwise the reply travels in the event, and the handler that receives it must free
    // it.
    auto *e = newEvent(AuthEvent::AuthCodeReply);
    if (reply->error() == QNetworkReply::OperationCanceledError)
        reply->deleteLater();
    else
        e->reply = reply;
    post(e);
}

void DeviceAuthentication::sslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    PairingBase::ignoreHostNameMismatches(reply, errors);
}

void DeviceAuthentication::onStateTunnelEntered(AuthEvent *)
{
    // The connection lasts as long as the machine is within Tunnel, so moving between Discovery,
    // Ipv6Change and DiscoverResponse does not drop it. UniqueConnection keeps a repeated connect
    // from delivering updates twice.
    connect(VantorP2P::instance(), &VantorP2P::signal_statusUpdate, this,
            &DeviceAuthentication::sendProgressUpdate, Qt::UniqueConnection);
}

void DeviceAuthentication::onStateTunnelExited(AuthEvent *)
{
    disconnect(VantorP2P::instance(), &VantorP2P::signal_statusUpdate, this,
               &DeviceAuthentication::sendProgressUpdate);
}

void DeviceAuthentication::onStateDiscoveryEntered(AuthEvent *e)
{
    // The event's record replaces the current one as a whole, so a retry or a changed address
    // works only if the event carries the right device.
    m_device = e->device;
    {
        // m_device itself is not locked, so the pin is copied under the mutex for cancelLogin to
        // log from its caller's thread.
        QMutexLocker lock(&m_mutex);
        m_runPin = m_device.pin;
    }
    // Events carry the number of attempts already made. An event with attempt 0 gives attempt 1,
    // and a retry posted during attempt 2 gives 3.
    m_attempt = e->attempt + 1;
    m_muxWaits = e->muxWaits;
    m_tunnelOpen = VantorP2P::instance()->hasPeerDiagnostics(m_device.pin);
    // Keeps the time of the first run for this pin and does not renew it later. runDiagnostics
    // uses it to disregard connection errors that are older.
    if (!m_firstSeen.contains(m_device.pin))
        m_firstSeen.insert(m_device.pin, QDateTime::currentDateTimeUtc());
    const bool overUsb = usb();
    const bool plain = e->plainHttp;

    // Done once at the start of a run and not on retries, since waiting for the route takes time
    // and the totals must keep growing from one attempt to the next.
    if (m_attempt == 1) {
        m_routeReady = false;
        m_muxWaitMs = 0;
        m_delayedEventId = 0;
        if (overUsb) {
            QElapsedTimer waited;
            waited.start();
            milestones()->info(QStringLiteral("Discovery proceeding for pin: %1, ipv4: %2")
                                   .arg(m_device.pin, m_device.ipv4Address));
            progress(2);
            // Blocks this thread while it waits. The result is kept because a refused request
            // means something different once the route is known to be up: discovery may then be
            // skipped.
            m_routeReady = PlatformIntegration::waitForNetworkRoute(m_device.ipv4Address);
            progress(3);
            milestones()->info(QStringLiteral("Wait for mux interface complete, elapsed: %1 ms")
                                   .arg(waited.elapsed()));
        } else {
            // All five checks that can be ignored are switched off, so only hard obstacles, such
            // as a missing adapter or a blocking VPN, end the run before a request is sent. The
            // call also stores the packet count against which a failed first attempt is compared.
            const int r = runDiagnostics("discovery_init_ipv6", true, true, true, true, true);
            if (r != 0) {
                postError(r);
                return;
            }
            progress(m_tunnelOpen ? 7 : 3);
            milestones()->info(
                QStringLiteral("Discovery proceeding for pin: %1, ipv6: %2, tunnel: %3")
                    .arg(m_device.pin, m_device.ipv6Address, QLatin1String(yesNo(m_tunnelOpen))));
            if (m_invoke) {
                PairedDeviceMap paired = m_invoke->pairedDevices();
                // If the pin is not in the list, a refresh is requested now. processDiscoveryError
                // looks at the list again and can pick up a newer address from it.
                if (!pairedEntry(paired))
                    m_invoke->requestPeerDeviceRefresh();
            }
        }
    }

    // Each attempt gets its own manager, so no connection cached by an earlier attempt is reused.
    // On the very first attempt the pointer is null and the delete does nothing.
    delete m_networkManager;
    m_networkManager = new QNetworkAccessManager(this);
    connect(m_networkManager, &QNetworkAccessManager::finished, this,
            &DeviceAuthentication::onNetworkReply);
    connect(m_networkManager, &QNetworkAccessManager::sslErrors, this,
            &DeviceAuthentication::sslErrors);

    // Over USB the request goes to the IPv4 address by plain http on the default port. Otherwise
    // it goes to the IPv6 address, in the brackets a URL needs, on port 8443 by https or on port
    // 80 when the event asks for plain http.
    const QString scheme = overUsb || plain ? QStringLiteral("http") : QStringLiteral("https");
    const QString host =
        overUsb ? m_device.ipv4Address
                : QStringLiteral("[%1]:%2").arg(m_device.ipv6Address).arg(plain ? 80 : 8443);
    const QUrl url(QStringLiteral("%1://%2/cgi-bin/discovery.cgi").arg(scheme, host));
    logger()->debug("[%s] discovery proceeding for device: %s, type: %s, address: %s", __FUNCTION__,
                    qPrintable(m_device.pin), overUsb ? "rndis" : "p2p", qPrintable(host));
    QNetworkRequest request(url);
    if (scheme == QLatin1String("https")) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        request.setSslConfiguration(tls);
    }
    // Read later to add up the waiting time over USB and to limit how long a password prompt may
    // be answered.
    m_requestTimer.restart();
    request.setRawHeader("User-Agent", "OsmicWebClient ");
    QNetworkReply *reply = m_networkManager->get(request);
    reply->ignoreSslErrors();
    // Aborting makes the manager emit finished, so a cancelled request comes back through
    // onNetworkReply as an event without a reply.
    connect(this, &DeviceAuthentication::sessionCancelled, reply, &QNetworkReply::abort);

    m_muxInterrupted = false;
    // Without a ready route a request over USB could hang for long, so it is broken off after 5
    // seconds. A route that is ready, or a wait count of 3 or more, leaves the request to its
    // normal timeout.
    if (overUsb && !m_routeReady && m_muxWaits < 3) {
        logger()->debug("[%s] starting interrupt timer", __FUNCTION__);
        m_muxInterruptTimer->start(5000);
    }
}

void DeviceAuthentication::onMuxDiscoveryInterrupt()
{
    logger()->debug("[%s] entered", __FUNCTION__);
    // Set before the signal, because the aborted request looks the same as one that was cancelled
    // for another reason.
    m_muxInterrupted = true;
    emit sessionCancelled();
}

void DeviceAuthentication::onStateIpv6ChangeEntered(AuthEvent *e)
{
    // Acts only for the pin of the current run, and only when the new address differs from a valid
    // old one. In all other cases nothing is aborted and the machine waits here for the pending
    // reply.
    if (e->device.pin.compare(m_device.pin, Qt::CaseInsensitive) == 0 && m_device.hasValidIpv6() &&
        e->device.ipv6Address != m_device.ipv6Address) {
        // The new record must be in place before the abort. The reply event that follows and the
        // Discover event made from it both copy m_device, and that is how the new address reaches
        // the next request.
        m_device = e->device;
        m_cancelCause = 2;
        emit sessionCancelled();
    }
}

void DeviceAuthentication::handleAbortedRequest()
{
    // Cause 3 is set on the way to Idle or to the end, where no new request may follow. After an
    // address change, which sets cause 2, discovery starts again with the current device.
    if (m_cancelCause == 3)
        return;
    post(newEvent(AuthEvent::AuthCodeDiscover));
}

void DeviceAuthentication::onStateDiscoverResponseEntered(AuthEvent *e)
{
    // Stopped first, so that the timer cannot fire for a request that has already been answered.
    m_muxInterruptTimer->stop();
    QNetworkReply *reply = e->reply;
    if (m_muxInterrupted && !reply) {
        logger()->debug("[%s] mux response for discovery exceeds 5 seconds, sending another "
                        "request",
                        __FUNCTION__);
        AuthEvent *again = newEvent(AuthEvent::AuthCodeDiscover);
        again->attempt = qMax(0, m_attempt - 1);
        again->muxWaits = m_muxWaits + 1;
        post(again);
    }
    if (!reply) {
        handleAbortedRequest();
        return;
    }
    const int err = reply->error();
    if (err != QNetworkReply::NoError) {
        const QString text = QStringLiteral("Network Error %1: %2, (attempt %3)")
                                 .arg(err)
                                 .arg(reply->errorString())
                                 .arg(m_attempt);
        milestones()->info(text);
        logger()->debug(text);
        bool goOn = false;
        if (err == QNetworkReply::ConnectionRefusedError ||
            err == QNetworkReply::UnknownNetworkError) {
            if (usb()) {
                const QString stored =
                    AppSettings::instance().stringValue(m_device.pin, "dIpv4", QString());
                // Over USB a refused request still counts as a reachable phone if the route is up,
                // if the address is the one stored at the last successful USB pairing, after more
                // than 10 attempts, or after 45 seconds in total. For example, 42000 ms added up
                // before and 3200 ms for this request make 45200, which is enough.
                goOn = m_routeReady || (!stored.isEmpty() && stored == m_device.ipv4Address) ||
                       m_attempt > 10 || m_muxWaitMs + m_requestTimer.elapsed() >= 45000;
            } else {
                // The peer must have had its diagnostics entry when the attempt began and still
                // have it now. An entry seen at only one of the two moments is not enough.
                goOn = m_tunnelOpen && VantorP2P::instance()->hasPeerDiagnostics(m_device.pin);
            }
        }
        if (goOn) {
            logger()->debug("[%s] discovery.cgi failed but proceeding anyway...", __FUNCTION__);
            m_attempt = 0;
            m_muxWaitMs = 0;
            // There is no page to read, so the second argument skips the header and XML checks and
            // goes straight to the choice between pairing and login.
            processDiscoveryResponse(reply, true);
        } else {
            processDiscoveryError(err);
        }
    } else {
        // A missing status attribute converts to 0 and is treated like any other status outside
        // 200 to 299.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 200 && status <= 299) {
            logger()->debug("[%s] Network Response %d", __FUNCTION__, status);
            processDiscoveryResponse(reply, false);
        } else {
            // Nothing else would move the machine on: the phone did not answer
            // its discovery page.
            logger()->debug("[%s] unexpected discovery status %d", __FUNCTION__, status);
            postError(AuthError::DiscoveryFailed);
        }
    }
    reply->deleteLater();
}

void DeviceAuthentication::processDiscoveryResponse(QNetworkReply *reply, bool proceedAnyway)
{
    if (!proceedAnyway) {
        // The comparison covers the whole header value, so one with a charset after the type does
        // not match and the run ends.
        if (reply->rawHeader("Content-Type") != "text/xml") {
            postError(AuthError::DiscoveryFailed);
            return;
        }
        // Stays unknown when the diagnostics cannot be read, the peer is not listed or its state
        // is none of the three below. Discovery goes on in all these cases.
        DeviceTunnelTransport transport = TunnelUnknown;
        zel_p2p_diagnostic_info *info = nullptr;
        if (zel_p2p_get_diagnostic_info(&info) == 0 && info) {
            if (const zel_p2p_peer_diagnostic *peer = peerEntry(info, m_device.pin)) {
                switch (peer->transport_state) {
                case 1:
                    transport = TunnelUsb;
                    break;
                case 2:
                    transport = TunnelWifi;
                    break;
                case 3:
                    transport = TunnelWan;
                    break;
                default:
                    break;
                }
            }
            zel_p2p_free_diagnostic_info(info);
        }
        emit discoveryResponseReceived(transport);

        QXmlStreamReader xml(reply->readAll());
        while (!xml.atEnd() && !xml.hasError()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            const QString name = xml.name().toString();
            if (name != QLatin1String("PlatformVersion") &&
                name != QLatin1String("Kp2pTunnelStatus") &&
                name != QLatin1String("TesselPolicy") && name != QLatin1String("LoomEnabled"))
                continue;
            // An element without text is followed directly by its end tag, so it is skipped and
            // leaves the result unchanged.
            if (xml.readNext() != QXmlStreamReader::Characters)
                continue;
            bool isNumber = false;
            const int value = xml.text().toString().toInt(&isNumber);
            // For the three status elements a number other than 0 means no objection, so 1 passes.
            // A value of 0, or text that is not a number, ends the run with the error that belongs
            // to that element.
            if (isNumber && value != 0)
                continue;
            if (name == QLatin1String("PlatformVersion")) {
                m_phoneVersion = Version(xml.text().toString());
            } else {
                postError(name == QLatin1String("Kp2pTunnelStatus")
                              ? AuthError::ConnectionsNotAllowed
                          : name == QLatin1String("TesselPolicy") ? AuthError::BlockedByPolicy
                                                                  : AuthError::LoomDisabled);
                return;
            }
        }
    }
    const bool overUsb = usb();
    const bool paired = AppSettings::instance().intValue(m_device.pin, "paired", 0) > 0;
    logger()->debug("[%s] device is responding (%s, %s)", __FUNCTION__, overUsb ? "rndis" : "p2p",
                    paired ? "tessel paired" : "not tessel paired");
    // Only a paired device reached without USB goes straight to authentication. Over USB
    // PairDevice always comes next, and the paired flag chooses there between the two kinds of
    // pairing.
    AuthEvent *e =
        newEvent(!overUsb && paired ? AuthEvent::AuthCodeLogin : AuthEvent::AuthCodePair);
    e->paired = paired;
    post(e);
}

void DeviceAuthentication::processDiscoveryError(int err)
{
    // One event is prepared as a failure, and each path below either turns it into a new Discover
    // event or sets its error. Every path must post it exactly once: the machine takes ownership,
    // so a second post would hand over an object that may be gone.
    AuthEvent *e = newEvent(AuthEvent::AuthCodeError);
    e->error = AuthError::DiscoveryFailed;
    // Carries the attempt number over, so that the limits below can take effect. With a delay the
    // event can still be withdrawn when the run is cancelled.
    const auto retry = [&](int delayMs) {
        e->code = AuthEvent::AuthCodeDiscover;
        e->attempt = m_attempt;
        if (delayMs > 0)
            postDelayed(e, delayMs);
        else
            post(e);
        emit loginRetry(m_attempt);
    };
    const auto failWith = [&](int code) {
        e->error = code;
        post(e);
    };

    if (!usb()) {
        if (err != QNetworkReply::ConnectionRefusedError && err != QNetworkReply::TimeoutError &&
            err != QNetworkReply::UnknownNetworkError) {
            failWith(AuthError::DiscoveryFailed);
            return;
        }
        if (m_invoke) {
            PairedDeviceMap paired = m_invoke->pairedDevices();
            const TesselDevice *listed = pairedEntry(paired);
            // The paired list knows a different address for this pin, so discovery starts afresh
            // with that one. The addresses are equal afterwards, so this branch is not taken again
            // unless the list changes.
            if (listed && listed->ipv6Address != m_device.ipv6Address) {
                logger()->debug("[%s] Re-authenticating, ipv6 (%s)", __FUNCTION__,
                                qPrintable(m_device.ipv6Address));
                m_device.ipv6Address = listed->ipv6Address;
                e->code = AuthEvent::AuthCodeDiscover;
                // The event was created before the address changed, so its copy of the device has
                // to be renewed.
                e->device = m_device;
                post(e);
                return;
            }
        }
        if (m_device.tunnelTransport == TunnelUnknown && m_muxSession) {
            const QMap<QString, TesselDevice> mux = m_muxSession->devices();
            // The mux device map is searched with the pin in upper case, unlike the comparisons
            // elsewhere that ignore case.
            const auto it = mux.find(m_device.pin.toUpper());
            if (it != mux.end()) {
                logger()->debug("[%s] Re-authenticating, device plugged into USB", __FUNCTION__);
                // From here on usb() is true, and the next attempt uses the IPv4 address just
                // taken from the mux entry.
                m_device.tunnelTransport = TunnelMux;
                m_device.ipv4Address = it->ipv4Address;
                e->code = AuthEvent::AuthCodeDiscover;
                e->device = m_device;
                post(e);
                return;
            }
        }
        // Nothing is ignored this time, so missing traffic, SIP registration and errors of the WAN
        // connection can all explain the failure.
        const int d = runDiagnostics("discovery_reply_ipv6", false, false, false, false, false);
        const bool usbToo = m_device.transports & TransportUsb;
        const bool signedIn = m_connectionState && m_connectionState->signedInToVtId();
        if (d == AuthError::NotRegisteredWithSip && !usbToo) {
            if (signedIn) {
                logger()->debug("[%s] not registered with SIP", __FUNCTION__);
                failWith(AuthError::NotRegisteredWithSip);
            } else {
                logger()->debug("[%s] user needs credentials to register with SIP", __FUNCTION__);
                failWith(AuthError::NotSignedIn);
            }
            return;
        }
        // The SIP code gets this far only for a device that also has USB transport. It does not
        // end the run then, and the USB branch below decides about a retry.
        if (d != AuthError::NotRegisteredWithSip) {
            if (AuthError::isWanError(d) && m_attempt < 3) {
                milestones()->info(
                    QStringLiteral("[%1] wan error, retrying...   ipv6 (%2), attempt (%3)")
                        .arg(QStringLiteral("DeviceAuthentication::processDiscoveryError"),
                             m_device.ipv6Address)
                        .arg(m_attempt));
                AuthError::logClassification(d);
                retry(0);
                return;
            }
            if (VantorP2P::instance()->hasPeerDiagnostics(m_device.pin)) {
                milestones()->info(
                    QStringLiteral("[%1] other error, tunnel open though...   "
                                   "ipv6 (%2), attempt (%3), error (%4)")
                        .arg(QStringLiteral("DeviceAuthentication::processDiscoveryError"),
                             m_device.ipv6Address)
                        .arg(m_attempt)
                        .arg(d));
                retry(0);
                return;
            }
            if (d != 0) {
                failWith(d);
                return;
            }
        }
        // Attempts 1 to 3 are repeated at once after a refusal or a timeout. The repeat after the
        // third uses plain http, and a failure of the fourth is final.
        if (usbToo) {
            if ((err == QNetworkReply::ConnectionRefusedError ||
                 err == QNetworkReply::TimeoutError) &&
                m_attempt < 4) {
                e->code = AuthEvent::AuthCodeDiscover;
                e->attempt = m_attempt;
                e->plainHttp = m_attempt == 3;
                post(e);
            } else {
                failWith(AuthError::DiscoveryFailed);
            }
            return;
        }
        if (!signedIn)
            e->error = AuthError::NotSignedIn;
        // A refusal allows four attempts. Other errors allow three when signed in and one when
        // not, so a timeout without sign-in fails at once with NotSignedIn.
        const int limit = err == QNetworkReply::ConnectionRefusedError ? 4 : signedIn ? 3 : 1;
        if (m_attempt < limit) {
            logger()->debug("[%s] Retry discovery, ipv6 (%s), attempt (%d)", __FUNCTION__,
                            qPrintable(m_device.ipv6Address), m_attempt);
            const bool refused = err == QNetworkReply::ConnectionRefusedError;
            // Refused attempts are repeated after 5 seconds, and the last repeat changes protocol:
            // attempt 3 sets the flag, so attempt 4 goes to port 80.
            if (refused)
                e->plainHttp = m_attempt == 3;
            retry(refused ? 5000 : 0);
        } else {
            post(e);
        }
        return;
    }

    if (err != QNetworkReply::ConnectionRefusedError &&
        err != QNetworkReply::RemoteHostClosedError && err != QNetworkReply::UnknownNetworkError) {
        failWith(AuthError::DiscoveryFailed);
        return;
    }
    // Adds up the time spent in requests and, further down, the pauses between them. If every
    // request is closed by the phone after 2000 ms, a round adds 5000, so the totals tested here
    // are 2000, 7000, 12000 and so on. The tenth is 47000 and ends the waiting.
    m_muxWaitMs += int(m_requestTimer.elapsed());
    if (m_muxWaitMs < 45000) {
        logger()->debug("[%s] Re-trying discovery, waiting for the mux interface", __FUNCTION__);
        e->code = AuthEvent::AuthCodeDiscover;
        e->attempt = m_attempt;
        // The pause is counted in advance, since the request timer restarts with the next request
        // and would not include it.
        m_muxWaitMs += 3000;
        postDelayed(e, 3000);
        return;
    }
    const int d = runDiagnostics("discovery_reply_ipv4", true, true, true, false, true);
    m_muxWaitMs = 0;
    // A specific finding from the diagnostics is preferred. The general discovery error is used
    // only when they find nothing.
    failWith(d != 0 ? d : int(AuthError::DiscoveryFailed));
}

// Returns the first problem found in a fixed order, or 0 if there is none, so an early check hides
// later ones. Each flag turns off checks whose outcome means nothing at the time of the call. If
// the diagnostics cannot be read the result is also 0, so callers cannot tell that from a good
// state.
int DeviceAuthentication::runDiagnostics(const char *reason, bool ignorePacketCount, bool ignoreSip,
                                         bool ignoreTunnelInit, bool ignoreFilterDriver,
                                         bool ignoreLanPairing)
{
    zel_p2p_diagnostic_info *info = nullptr;
    if (zel_p2p_get_diagnostic_info(&info) != 0 || !info) {
        logger()->debug("[%s] failed to retrieve diagnostic information", __FUNCTION__);
        return 0;
    }
    const zel_p2p_peer_diagnostic *peer = peerEntry(info, m_device.pin);
    int result = 0;
    // The checks sit in a lambda so that they can return early while info is still logged and
    // freed in one place at the end.
    const auto check = [&]() -> int {
        if (info->tunnel_adapter_missing == 1) {
            logger()->debug("[%s] critical error, missing tunnel adapter", __FUNCTION__);
            return AuthError::TunnelAdapterMissing;
        }
        if (!info->tunnel_initialized) {
            logger()->debug("[%s] tunnel manager not initialized", __FUNCTION__);
            if (!ignoreTunnelInit) {
                logger()->debug("[%s] not ignorred", __FUNCTION__);
                return AuthError::TunnelNotReady;
            }
        }
        if (!info->tunnel_connected) {
            logger()->debug("[%s] no connection from meshkeeper to burrowd", __FUNCTION__);
            return AuthError::TunnelNotReady;
        }
        if (info->vpn_status == 2) {
            logger()->debug("[%s] vpn status blocked", __FUNCTION__);
            return AuthError::VpnBlocked;
        }
        if (info->vpn_status == 0)
            logger()->debug("[%s] vpn status unknown", __FUNCTION__);
        if (info->ipv6_disabled == 1) {
            logger()->debug("[%s] ipv6 disabled on system", __FUNCTION__);
            return AuthError::Ipv6Disabled;
        }
        // A peer that is not listed is no error here. The device's own address must be valid in
        // any case.
        if ((peer && peer->invalid_wan_info) || !m_device.hasValidIpv6()) {
            logger()->debug("[%s] invalid info from korv", __FUNCTION__);
            return AuthError::InvalidPeerInfo;
        }
        // The new count is stored even when the comparison is ignored, and this gives the first
        // attempt its starting value. If the count was 120 before the request and is still 120
        // after the failure, nothing came through the tunnel; 134 would pass. resetAuthData sets
        // the stored value back to 0.
        const unsigned old = m_packetCount;
        m_packetCount = unsigned(info->packet_count);
        logger()->debug("[%s] burrowd packet counts (old: %lu, new: %lu)", __FUNCTION__,
                        static_cast<unsigned long>(old), static_cast<unsigned long>(m_packetCount));
        if (!ignorePacketCount && old == m_packetCount)
            return AuthError::NoTunnelTraffic;
        if (!ignoreSip && !info->sip_registered) {
            logger()->debug("[%s] desktop not registered with sip", __FUNCTION__);
            return AuthError::NotRegisteredWithSip;
        }
        if (!ignoreFilterDriver) {
            for (int i = 0; info->usb_adapters && i < info->usb_adapter_count; ++i) {
                const auto &adapter = info->usb_adapters[i];
                if (QString::fromUtf8(adapter.pin).compare(m_device.pin, Qt::CaseInsensitive))
                    continue;
                if (adapter.filter_driver && *adapter.filter_driver) {
                    logger()->debug("[%s] Cisco filterdriver bound to usb network adapter.",
                                    __FUNCTION__);
                    return AuthError::FilterDriver;
                }
                // Only the first adapter with this pin is looked at.
                break;
            }
        }
        if (!ignoreLanPairing) {
            int type = 0;
            int code = 0;
            VantorP2P::instance()->lastStatus(type, code);
            if (type == 1 && code == 2) {
                logger()->debug("[%s] last error was a pairing issue over LAN", __FUNCTION__);
                return AuthError::LanPairingIssue;
            }
        }
        // Depends on the same flag as the SIP check. An error counts only if it is newer than the
        // first run for this pin, so one left over from before is disregarded.
        if (!ignoreSip) {
            qint64 time = 0;
            const int code = VantorP2P::instance()->peerLastEventTime(m_device.pin, time);
            const auto first = m_firstSeen.constFind(m_device.pin);
            if (first != m_firstSeen.constEnd() && time > first->toSecsSinceEpoch() && code != 0) {
                logger()->debug("[%s] wan connection error, code = %d.", __FUNCTION__, code);
                // Codes 1 to 7 map to consecutive errors, so code 3 gives WanError1 + 2. Codes
                // outside that range count as no problem.
                return code >= 1 && code <= 7 ? AuthError::WanError1 + code - 1 : 0;
            }
        }
        return 0;
    };
    result = check();
    if (result != 0)
        logger()->debug("[%s] error: %d", __FUNCTION__, result);
    if (info->xml && *info->xml) {
        QByteArray buffer;
        const QString filtered =
            VantorP2P::pairedDevicesXml(QString::fromUtf8(info->xml), m_device.pin, buffer);
        milestones()->info(QStringLiteral("DIAGNOSTICS: %1, PIN: %2, RESULT: %3")
                               .arg(QLatin1String(reason), m_device.pin)
                               .arg(result));
        logger()->debug(filtered);
    }
    zel_p2p_free_diagnostic_info(info);
    return result;
}

// Diagnostics that cannot be read and a pin that is not listed both give false.
bool DeviceAuthentication::isP2pBlacklisted(const QString &pin)
{
    zel_p2p_diagnostic_info *info = nullptr;
    if (zel_p2p_get_diagnostic_info(&info) != 0 || !info)
        return false;
    const zel_p2p_peer_diagnostic *peer = peerEntry(info, pin);
    const bool listed = peer && peer->blacklist_count > 0;
    zel_p2p_free_diagnostic_info(info);
    return listed;
}

// Runs the work on this object's own thread. From another thread it returns at once, and
// clearP2pBlacklistComplete tells when the work is done.
void DeviceAuthentication::requestClearP2pBlacklisted()
{
    if (QThread::currentThread() == thread())
        clearP2pBlacklisted();
    else
        QTimer::singleShot(0, this, &DeviceAuthentication::clearP2pBlacklisted);
}

void DeviceAuthentication::clearP2pBlacklisted()
{
    zel_p2p_diagnostic_info *info = nullptr;
    if (zel_p2p_get_diagnostic_info(&info) == 0 && info) {
        for (int i = 0; info->peers && i < info->peer_count; ++i) {
            if (info->peers[i].blacklist_count == 0)
                continue;
            logger()->debug("[%s] clearing blacklisting for pin: %s", __FUNCTION__,
                            info->peers[i].pin);
            // A failure for one pin is logged and the loop goes on with the next.
            if (zel_p2p_blacklist_device(info->peers[i].pin, 0) != 0)
                logger()->debug("[%s] failed to clear", __FUNCTION__);
        }
        zel_p2p_free_diagnostic_info(info);
    }
    // Emitted even when the diagnostics could not be read or a pin could not be cleared, so a
    // caller that waits for it does not hang. It does not mean success.
    emit clearP2pBlacklistComplete();
}

// ---- pairing -------------------------------------------------------------

void DeviceAuthentication::onStatePairDeviceEntered(AuthEvent *e)
{
    const bool overUsb = usb();
    logger()->debug("[%s] entering pairing state (manual p2p: %s, tessel paired: %s)", __FUNCTION__,
                    yesNo(overUsb), yesNo(e->paired));
    const QSharedPointer<QSslCertificate> certificate =
        m_connectionState ? m_connectionState->getDevedazCert() : nullptr;
    const QSharedPointer<QSslKey> key =
        m_connectionState ? m_connectionState->getDevedazKey() : nullptr;
    // Both kinds of pairing need the certificate and the key. Without a connection state the two
    // pointers are null and the run ends here.
    if (!certificate || certificate->isNull() || !key || key->isNull()) {
        logger()->debug("[%s] no keying material", __FUNCTION__);
        postError(AuthError::UsbPairingFailed);
        return;
    }
    // A paired device without USB has gone straight to authentication, so this branch is taken
    // only over USB. It handles the pairing for p2p, and no prompt is connected for it.
    if (e->paired) {
        m_pairing = new ManualPairing(m_device, *certificate, *key, this);
    } else {
        progress(4);
        auto *pairing = new TesselPairing(m_device, *certificate, *key, this);
        connect(pairing, &TesselPairing::signal_prompt, this,
                &DeviceAuthentication::pairingChallenge);
        m_pairing = pairing;
    }
    connect(this, &DeviceAuthentication::sessionCancelled, m_pairing, &PairingBase::cancel);
    // Queued: its handler may wait for the broker's list, and a cancel meanwhile
    // deletes the pairing, which must not be below it on the stack then.
    connect(m_pairing, &PairingBase::finished, this, &DeviceAuthentication::onPairDeviceFinished,
            Qt::QueuedConnection);
    m_pairing->start();
}

void DeviceAuthentication::onPairDeviceFinished(bool success)
{
    // A result that was under way when the run was cancelled is not this run's.
    if (!m_pairing || sender() != m_pairing)
        return;
    const int c = m_pairing->error();
    const bool overUsb = usb();
    if (c == PairingBase::PairingCancelled)
        return;
    // The paired flag is set back to 0 before discovery runs again. The next pass then reaches
    // PairDevice as not paired and creates a TesselPairing, where keeping the flag would repeat
    // the same manual pairing.
    if (c == PairingBase::PairingAlreadyPaired) {
        AppSettings::instance().setIntValue(m_device.pin, "paired", 0);
        post(newEvent(AuthEvent::AuthCodeDiscover));
        return;
    }
    // The flag separates a device that has its tessel pairing from one where that step failed. It
    // is stored even if success is false, so a later run does not ask for that pairing again.
    if (m_pairing->pairingFlags() & PairingBase::PairedTessel) {
        AppSettings::instance().setIntValue(m_device.pin, "paired", 1);
        if (success && !overUsb) {
            logger()->debug("[%s] Pairing completed successfully, proceeding to authentication...",
                            __FUNCTION__);
            post(newEvent(AuthEvent::AuthCodeLogin));
            return;
        }
        if (success) {
            // Remembered so that a later USB run to the same address may go on although discovery
            // is refused. onTransitionToError erases it.
            AppSettings::instance().setStringValue(m_device.pin, "dIpv4", m_device.ipv4Address);
            if (m_device.transports & TransportNetwork)
                QThread::msleep(500);
            // Gone or replaced when the run is cancelled during the wait.
            const PairingBase *const pairing = m_pairing;
            QElapsedTimer waited;
            waited.start();
            TesselDevice found;
            bool listed = false;
            // Copies the entry out, because the map it points into ends with this lambda.
            const auto look = [&] {
                if (!m_invoke)
                    return;
                PairedDeviceMap paired = m_invoke->pairedDevices();
                if (const TesselDevice *entry = pairedEntry(paired)) {
                    found = *entry;
                    listed = true;
                }
            };
            look();
            // Waits in a local event loop until the paired list changes or the time is up, and
            // looks again after each wake-up. The timer gets only the time that remains, so
            // frequent changes for other devices do not prolong the wait.
            while (!listed && waited.elapsed() < m_advertisementWaitMs) {
                QEventLoop loop;
                QTimer::singleShot(int(m_advertisementWaitMs - waited.elapsed()), &loop,
                                   &QEventLoop::quit);
                if (m_invoke)
                    connect(m_invoke, &Invoke::pairedDeviceListChanged, &loop, &QEventLoop::quit);
                loop.exec();
                if (m_pairing != pairing) {
                    logger()->debug("[%s] login cancelled while waiting for the advertisement",
                                    __FUNCTION__);
                    return;
                }
                look();
            }
            // The address from the list is used unless there is a reason to keep the device's own:
            // the phone is not listed but a valid address is known, or the listed address
            // conflicts with the one that came from the mux. Not listed and no valid address
            // leaves nothing to connect to, and the run fails.
            QString address = listed ? found.ipv6Address : QString();
            const char *reason = nullptr;
            if (!listed && m_device.hasValidIpv6())
                reason = "no invoke service advertisement";
            else if (listed && m_device.ipv6FromMux && found.ipv6Address != m_device.ipv6Address)
                reason = "conflicting ipv6 address from p2p";
            if (reason) {
                logger()->debug("[%s] falling back to usb ipv6, reason: %s", __FUNCTION__, reason);
                address = m_device.ipv6Address;
                emit loginWarning(AuthWarning::UsbIpv6Fallback);
            } else if (!listed) {
                logger()->debug("[%s] Aborting authentication due to timout (no invoke service "
                                "advertisment)",
                                __FUNCTION__);
                postError(AuthError::NotAdvertised);
                return;
            }
            logger()->debug("[%s] Success with manual p2p pairing, now proceeding through p2p "
                            "discovery...",
                            __FUNCTION__);
            // Makes usb() false, so the next discovery uses the IPv6 address. As the paired flag
            // is 1 by now, that discovery leads to authentication and not back to pairing.
            m_device.tunnelTransport = TunnelUsb;
            m_device.ipv6Address = address;
            m_device.transports |= TransportNetwork;
            post(newEvent(AuthEvent::AuthCodeDiscover));
            return;
        }
        logger()->debug("[%s] Aborting authentication due to failed manual p2p pairing",
                        __FUNCTION__);
        // Everything that can be ignored is ignored except the filter driver, the only finding
        // used here. It takes precedence over the pairing's own error code.
        const int d = runDiagnostics("p2p-pairing-usb-failed", true, true, true, false, true);
        int error = AuthError::UsbPairingFailed;
        if (d == AuthError::FilterDriver)
            error = d;
        else if (c == PairingBase::PairingSocketError)
            error = AuthError::LoginNoAnswer;
        else if (c == PairingBase::PairingDisabledByUser)
            error = AuthError::DisabledByUser;
        else if (c == PairingBase::PairingProxyError)
            error = AuthError::ProxyNoAnswer;
        else if (c == PairingBase::PairingBlocked)
            error = AuthError::forPhoneVersion(m_phoneVersion);
        postError(error);
        return;
    }
    // Reached when there is no tessel pairing. Codes not listed below keep this general error.
    int error = AuthError::PairingFailed;
    switch (c) {
    case 501:
        logger()->debug("[%s] tessel pairing momentarily disabled on the device", __FUNCTION__);
        error = AuthError::PairingDisabled;
        break;
    case PairingBase::PairingRejected:
        logger()->debug("[%s] Aborting pairing, rejected by device", __FUNCTION__);
        error = AuthError::PairingRejected;
        break;
    case PairingBase::PairingSocketError:
        logger()->debug("[%s] Aborting pairing, socket failed to connect", __FUNCTION__);
        error = AuthError::DiscoveryFailed;
        break;
    case PairingBase::PairingDisabledByUser:
        logger()->debug("[%s] Aborting pairing, disabled by user", __FUNCTION__);
        error = AuthError::DisabledByUser;
        break;
    case PairingBase::PairingBlocked:
        logger()->debug("[%s] Aborting pairing, blocked by IT policy or disabled", __FUNCTION__);
        error = AuthError::forPhoneVersion(m_phoneVersion);
        break;
    case PairingBase::PairingProtocolError:
        logger()->debug("[%s] Client aborted the pairing: %d", __FUNCTION__, c);
        error = m_pairing->deviceUpgradeRequired() ? AuthError::LoomUpgradeRequired
                                                   : AuthError::PairingFailed;
        break;
    default:
        logger()->debug("[%s] Aborting authentication due to error: %d", __FUNCTION__, c);
    }
    postError(error);
}

// ---- password challenge and progress -------------------------------------

void DeviceAuthentication::onStateChallengeEntered(AuthEvent *)
{
    // Being asked for a password means the stored token is not to be used again.
    AppSettings::instance().setStringValue(m_device.pin, "token2", QString());
    // A device that also has USB is not watched, as it does not depend on the p2p tunnel alone.
    if (!(m_device.transports & TransportUsb))
        m_tunnelStatusTimer->start(30000);
    emit loginChallenge(m_failedAttempts, m_remainingAttempts, m_isCorpLiable);
}

void DeviceAuthentication::onStateChallengeExited(AuthEvent *)
{
    m_tunnelStatusTimer->stop();
}

void DeviceAuthentication::onTunnelStatusTimout()
{
    if (VantorP2P::instance()->hasPeerDiagnostics(m_device.pin))
        return;
    postError(AuthError::TunnelClosed);
    // The timer repeats, so it is stopped here to keep a second error from being posted.
    m_tunnelStatusTimer->stop();
}

void DeviceAuthentication::sendProgressUpdate(const ConnectionStatusArgs &args)
{
    // Updates can concern other phones too, and only those for the current pin may reach the user
    // or touch the timer.
    if (!args.isForDevice(m_device.pin))
        return;
    logger()->debug("[%s] %s", __FUNCTION__, qPrintable(args.text));
    // Every new update cancels the pending check. Stage 7 is reported only if a connected update
    // is followed by 3 seconds without another.
    m_tunnelVerifyTimer->stop();
    if (args.isConnected())
        m_tunnelVerifyTimer->start(3000);
    emit progressUpdate(args);
}

void DeviceAuthentication::onTunnelVerifyTimout()
{
    progress(7);
}

// ---- transitions ---------------------------------------------------------

void DeviceAuthentication::onTransitionToIdleOrDone(AuthEvent *)
{
    // Runs before sessionCancelled, so a pairing under way has been disconnected and cancelled by
    // the time the signal goes out.
    resetAuthData();
    if (m_delayedEventId != 0) {
        m_machine->cancelDelayedEvent(m_delayedEventId);
        m_delayedEventId = 0;
    }
    // Set before the signal, because the aborted request must already find the cause that forbids
    // a new discovery.
    m_cancelCause = 3;
    emit sessionCancelled();
}

void DeviceAuthentication::onTransitionToDiscovery(AuthEvent *)
{
    resetAuthData();
}

void DeviceAuthentication::onTransitionToError(AuthEvent *e)
{
    resetAuthData();
    // The next USB run can then no longer take a refused request for a known phone on the strength
    // of this address alone.
    AppSettings::instance().setStringValue(m_device.pin, "dIpv4", QString());
    emit loginError(AuthError(e->error), e->errorAuxArg);
    AuthError::logClassification(e->error);
}

void DeviceAuthentication::onTransitionIgnored(AuthEvent *e)
{
    logger()->debug("[%s] network reply ignored", __FUNCTION__);
    // No other slot will see this reply, so it is freed here. An aborted request arrives without
    // one.
    if (e->reply)
        e->reply->deleteLater();
}

// Clears what belongs to one login while pin, addresses and transports stay. It runs on the way to
// Idle, to the end and to Error, and on the way back to Discovery from a reply or from pairing,
// but not when a run starts from Idle or Error.
void DeviceAuthentication::resetAuthData()
{
    logger()->debug("[%s} resetting authentication data", __FUNCTION__);
    m_device.token.clear();
    m_device.ltoken.clear();
    m_device.platformVersion.clear();
    m_device.locale.clear();
    m_device.region.clear();
    m_cookie.clear();
    {
        // cancelLogin reads these two on other threads, so only they are changed under the lock.
        QMutexLocker lock(&m_mutex);
        m_ltoken.clear();
        m_cancelKeepsToken = false;
    }
    m_server.clear();
    m_locale.clear();
    m_region.clear();
    m_autoRenew = true;
    m_failedAttempts = m_remainingAttempts = 0;
    m_packetCount = 0;
    if (m_pairing) {
        // Disconnected before cancel(), so that the finished signal of a cancelled pairing does
        // not start onPairDeviceFinished. The deletion is deferred because a call from the pairing
        // may still be on the stack, and the null pointer makes results that arrive late be
        // dropped.
        disconnect(m_pairing, &PairingBase::finished, this,
                   &DeviceAuthentication::onPairDeviceFinished);
        m_pairing->cancel();
        m_pairing->deleteLater();
        m_pairing = nullptr;
    }
}
