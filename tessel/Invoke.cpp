/*
 * Sends Tessel's requests to the broker as JSON commands and turns the replies into state changes
 * and signals through one switch on the message id. A link is made in one of two ways: a blocking
 * loop that sleeps and pumps events until the hello is acknowledged, or an event-driven attempt
 * bounded by a single-shot timer. Both ask for the certificate once they succeed. The device, the
 * credentials and the workspace flag are noted under the mutex before they are sent, so that they
 * can be replayed to a new broker. The viewer is tracked by its client id, where 0 means that none
 * runs.
 */
#include "Invoke.h"

#include "CredentialPayload.h"
#include "LeafpaneIds.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"
#include "OutsideJson.h"
#include "SameUserClientHelper.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMutexLocker>
#include <QThread>

#include <limits>

namespace {

// Numbers from the broker are rounded half up.
int idOf(const QJsonValue &value)
{
    return OutsideJson::roundedInt(value.toDouble(), std::numeric_limits<int>::min(),
                                   std::numeric_limits<int>::max());
}

} // namespace

Invoke::Invoke(LocalClientHelper *helper) : InvokeClient(helper ? helper : new SameUserClientHelper)
{
    connect(this, &InvokeClient::commandReceived, this, &Invoke::handleCommand);
    connect(this, &LocalClient::disconnected, this, &Invoke::onDisconnected);
    // Queued: the client takes the verdict first and is ready by then.
    connect(factory(), &LocalClientHelper::socketReady, this, &Invoke::onHandshake,
            Qt::QueuedConnection);
    m_helloTimer.setSingleShot(true);
    // 10 rounds of 500 ms make 5000 ms, the same patience that tryHandshake() has.
    m_helloTimer.setInterval(kHandshakeRounds * kHandshakeWaitMs);
    connect(&m_helloTimer, &QTimer::timeout, this, [this] { finishAttempt(false); });
}

void Invoke::onDisconnected()
{
    if (!isLinkLost())
        return;
    // The broker's viewers end with it.
    m_viewerClientId = 0;
    m_viewerClosing = false;
    qWarning("[%s] the link to the broker is lost", "Invoke::onDisconnected");
    // Emitted once the viewer state is cleared, so a slot that asks isViewerRunning() already gets
    // false.
    emit linkLost();
}

void Invoke::attemptLink()
{
    // Set before anything is started, because onHandshake() ignores verdicts while no attempt is
    // open.
    m_attempting = true;
    m_helloAcknowledged = false;
    if (state() == QLocalSocket::ConnectedState && isReady()) {
        onHandshake(true);
        return;
    }
    // The verdict comes through onHandshake.
    initialize();
}

void Invoke::onHandshake(bool ready)
{
    // connectToServer() connects without opening an attempt, so its verdicts are dropped here. A
    // running timer means that the hello of this attempt is already out and must not be sent
    // twice.
    if (!m_attempting || m_helloTimer.isActive())
        return;
    // The verdict arrives queued, so the socket may have closed since; a good verdict alone is not
    // enough.
    if (!ready || state() != QLocalSocket::ConnectedState) {
        finishAttempt(false);
        return;
    }
    qDebug("[%s] sending hello", "Invoke::attemptLink");
    sendCommand(INVOKE_CMD_HELLO, QJsonObject());
    m_helloTimer.start();
}

void Invoke::finishAttempt(bool connected)
{
    // Acknowledgement and timeout both lead here. The first closes the attempt and a later one
    // does nothing, so linkAttemptFinished() comes at most once per attempt.
    if (!m_attempting)
        return;
    // Reset before the signal goes out, so that a slot may call attemptLink() again at once.
    m_attempting = false;
    m_helloTimer.stop();
    qDebug("[%s] result: %s", "Invoke::attemptLink", connected ? "true" : "false");
    if (connected)
        requestDevedazCertificate();
    emit linkAttemptFinished(connected);
}

void Invoke::restoreBrokerState()
{
    std::optional<QJsonObject> device, credentials;
    std::optional<bool> workspaceUnlocked;
    {
        // Only the copying is done under the lock: sendWorkspaceUnlocked() below takes the same
        // non-recursive mutex and would deadlock if it were still held. An empty optional means
        // that the value was never sent, and it is then skipped.
        QMutexLocker lock(&m_mutex);
        device = m_sentDevice;
        credentials = m_sentCredentials;
        workspaceUnlocked = m_sentWorkspaceUnlocked;
    }
    qDebug("[%s] telling the broker the device (%s), the credentials (%s), the workspace flag "
           "(%s)",
           "Invoke::restoreBrokerState", device ? "yes" : "none", credentials ? "yes" : "none",
           workspaceUnlocked ? "yes" : "none");
    if (device)
        sendCommand(INVOKE_CMD_SET_CURRENT_DEVICE, *device);
    if (credentials)
        sendCommand(INVOKE_CMD_NGINX_CREDS, *credentials);
    if (workspaceUnlocked)
        sendWorkspaceUnlocked(*workspaceUnlocked);
    requestPeerDeviceRefresh();
    emit linkRestored();
}

void Invoke::waitForConnection()
{
    // A local socket normally connects at once; one that is still connecting
    // is given a moment here.
    if (state() != QLocalSocket::ConnectingState)
        return;
    if (auto *wrapper = qobject_cast<LocalSocketWrapper *>(socket()))
        wrapper->socket()->waitForConnected(1000);
}

bool Invoke::connectToServer(int tries, bool handshake)
{
    // With tries = 3 there are up to three attempts and two pauses of a second, none after the
    // last; 0 or less returns false without connecting. The calling thread is blocked throughout,
    // and a handshake can add about 5 seconds to each attempt.
    for (int i = 0; i < tries; ++i) {
        initialize();
        waitForConnection();
        qDebug("[%s] state: %d", __FUNCTION__, int(state()));
        if (state() == QLocalSocket::ConnectedState && isReady() &&
            (!handshake || tryHandshake())) {
            requestDevedazCertificate();
            return true;
        }
        if (i + 1 < tries) {
            qDebug("try again in a second");
            QThread::sleep(1);
        }
    }
    return false;
}

bool Invoke::tryHandshake()
{
    qDebug("[%s] sending hello", __FUNCTION__);
    // Cleared before sending, or the acknowledgement of an earlier hello would end the loop at
    // once.
    m_helloAcknowledged = false;
    sendCommand(INVOKE_CMD_HELLO, QJsonObject());
    for (int round = 0; round < kHandshakeRounds && !m_helloAcknowledged; ++round) {
        // The reply is noticed only when processEvents() lets handleCommand() run, so even an
        // instant one costs a full 500 ms round. Other pending events are handled there too, so
        // slots may run before this method returns.
        QThread::msleep(kHandshakeWaitMs);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    qDebug("[%s] result: %s", __FUNCTION__,
           m_helloAcknowledged ? "true, hand-shake response received"
                               : "false, no hand-shake response");
    return m_helloAcknowledged;
}

void Invoke::setCurrentDevice(const QString &pin, const QString &vpkVersion, const QString &locale)
{
    // This method does not change m_currentDevice, which is replaced when the broker reports a
    // device; a second call before that report sends the command again.
    if (pin == m_currentDevice.pin)
        return;
    QJsonObject args;
    args.insert(QStringLiteral("Pin"), pin.toUpper());
    args.insert(QStringLiteral("vpkVersion"), vpkVersion);
    args.insert(QStringLiteral("locale"), locale);
    {
        // Noted even when the link is down and the command is dropped, so that
        // restoreBrokerState() can still deliver it.
        QMutexLocker lock(&m_mutex);
        m_sentDevice = args;
    }
    sendCommand(INVOKE_CMD_SET_CURRENT_DEVICE, args);
}

void Invoke::requestPeerDeviceRefresh()
{
    sendCommand(INVOKE_CMD_REFRESH_PEER_DEVICES, QJsonObject());
}

void Invoke::requestDevedazCertificate()
{
    sendCommand(INVOKE_CMD_GET_DEVEDAZ_CERT, QJsonObject());
}

PairedDeviceMap Invoke::pairedDevices()
{
    QMutexLocker lock(&m_mutex);
    return m_pairedDevices;
}

TesselDevice Invoke::currentDevice()
{
    QMutexLocker lock(&m_mutex);
    return m_currentDevice;
}

void Invoke::launchApp(const QString &dname, const QJsonObject &args)
{
    QJsonObject message;
    message.insert(QStringLiteral("dname"), dname);
    message.insert(QStringLiteral("args"), args);
    sendCommand(INVOKE_CMD_LAUNCH_APP, message);
}

void Invoke::launchViewer(QJsonObject args)
{
    // Replaces a url the caller may have put in; args is a copy, so the caller's object stays as
    // it was.
    args.insert(QStringLiteral("url"), QStringLiteral("/tesselcore"));
    launchApp(QString(), args);
}

void Invoke::sendCredentials(const TesselDevice &device, const QJsonObject &viewerState)
{
    m_currentDevice.copyAuthData(device);
    CredentialPayload payload;
    device.toCredentialPayload(payload);
    // Set after toCredentialPayload(), so that the state given here is the one that goes into the
    // JSON.
    payload.viewerState = viewerState;
    const QJsonObject json = payload.toJson();
    {
        QMutexLocker lock(&m_mutex);
        m_sentCredentials = json;
    }
    sendCommand(INVOKE_CMD_NGINX_CREDS, json);
}

void Invoke::sendViewerMessage(int msgId, QJsonObject payload)
{
    // These two keys overwrite entries of the same name in the payload. Without a running viewer
    // the address is 0, which is why closeViewer() asks isViewerRunning() first.
    payload.insert(QStringLiteral("to"), m_viewerClientId);
    payload.insert(QStringLiteral("msg-id"), msgId);
    sendCommand(INVOKE_CMD_APP_MESSAGE, payload);
}

void Invoke::closeViewer()
{
    if (!isViewerRunning() || m_viewerClosing)
        return;
    // Marked before the request goes out, so the mark is in place when handleCommand() learns that
    // the viewer went. It also turns a repeated call into a no-op.
    m_viewerClosing = true;
    sendViewerMessage(Leafpane::MsgDisconnect);
}

void Invoke::sendWorkspaceUnlocked(bool unlocked)
{
    QJsonObject args;
    args.insert(QStringLiteral("workspaceunlocked"), unlocked);
    {
        QMutexLocker lock(&m_mutex);
        m_sentWorkspaceUnlocked = unlocked;
    }
    sendCommand(INVOKE_CMD_WORKSPACE_UNLOCKED, args);
}

void Invoke::linkClicked(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return;
    // Any process may raise a window on this desktop, so nothing has to be
    // allowed before the broker opens the link.
    QJsonObject args;
    args.insert(QStringLiteral("url"), url.toString());
    sendCommand(INVOKE_CMD_SHELL_LAUNCH, args);
}

void Invoke::handleCommand(InvokeClient::InvokeMessageId cmd, const QJsonObject &json)
{
    qDebug("[%s] received message id: %d", "Invoke::handleCommand", int(cmd));
    switch (cmd) {
    case INVOKE_CMD_APP_LAUNCHED:
        m_viewerClientId = idOf(json.value(QStringLiteral("launched-app-proxy-client-id")));
        // A mark left from an earlier viewer would make the end of the new one look asked for.
        m_viewerClosing = false;
        emit signal_viewerLaunched();
        break;
    case INVOKE_CMD_CLIENT_REMOVED:
        // If viewer 42 has already announced its end with message 3, m_viewerClientId is 0 by now;
        // 42 does not match, and the end is not signalled twice.
        if (idOf(json.value(QStringLiteral("proxy-client-id"))) == m_viewerClientId) {
            // Read before the reset. The state is cleared ahead of the signals, so slots find no
            // viewer running.
            const bool asked = m_viewerClosing;
            m_viewerClientId = 0;
            m_viewerClosing = false;
            if (!asked)
                emit signal_viewerDisconnected(false);
            emit signal_viewerEnded();
        }
        break;
    case INVOKE_CMD_APP_MESSAGE: {
        const int id = idOf(json.value(QStringLiteral("msg-id")));
        qDebug("[%s] viewer message rec'd with id: %d", "Invoke::handleCommand", id);
        // 3 is Leafpane::MsgViewerClosing. The message itself is still passed on like the others.
        const bool ended = id == 3;
        if (ended) {
            const bool asked = m_viewerClosing;
            qDebug("[%s] viewer disconnected%s", "Invoke::handleCommand",
                   asked ? " (asked to close)" : "");
            m_viewerClientId = 0;
            m_viewerClosing = false;
            if (!asked)
                emit signal_viewerDisconnected(json.value(QStringLiteral("logout")).toBool(false));
        }
        emit signal_viewerMessage(id, json);
        if (ended)
            emit signal_viewerEnded();
        break;
    }
    case INVOKE_CMD_PAIRED_HOST_LIST: {
        PairedDeviceMap devices;
        {
            QMutexLocker lock(&m_mutex);
            // The list is replaced, not merged: a reply without a devices array leaves the map
            // empty, and that empty map is announced too.
            m_pairedDevices.clear();
            const QJsonValue list = json.value(QStringLiteral("devices"));
            if (list.isArray()) {
                qDebug("Found devices %s",
                       QJsonDocument(list.toArray()).toJson(QJsonDocument::Compact).constData());
                for (const QJsonValue &entry : list.toArray()) {
                    if (!entry.isObject())
                        continue;
                    const TesselDevice device = TesselDevice::fromJson(entry.toObject());
                    m_pairedDevices.insert(device.pin, device);
                }
            }
            // The copy lets the signal go out without the lock; a directly connected slot that
            // calls pairedDevices() would otherwise deadlock.
            devices = m_pairedDevices;
        }
        emit pairedDeviceListChanged(devices);
        break;
    }
    case INVOKE_CMD_PAIRED_HOST: {
        const QJsonValue value = json.value(QStringLiteral("device"));
        // Without a device object the current device is kept and nothing is announced.
        if (!value.isObject())
            break;
        qDebug("Setting device %s",
               QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).constData());
        TesselDevice device;
        {
            QMutexLocker lock(&m_mutex);
            m_currentDevice = TesselDevice::fromJson(value.toObject());
            device = m_currentDevice;
        }
        emit pairedDeviceChanged(device);
        break;
    }
    case INVOKE_CMD_DEVEDAZ_CERT:
        emit certificateReceived(json.value(QStringLiteral("cert")).toString(),
                                 json.value(QStringLiteral("key")).toString());
        break;
    case INVOKE_CMD_HELLO_ACK:
        qDebug("[%s] ack received", "Invoke::handleCommand");
        // The flag releases the loop in tryHandshake(), while a running timer shows that
        // attemptLink() is waiting. An acknowledgement that comes after the timeout only sets the
        // flag.
        m_helloAcknowledged = true;
        if (m_helloTimer.isActive())
            finishAttempt(true);
        break;
    default:
        qDebug("[%s] unhandled message id: %d", "Invoke::handleCommand", int(cmd));
        break;
    }
}
