/*
 * Talks to the paired phone's push broker and grades how regularly it beats. start() opens a TLS
 * websocket with the desktop's certificate, onConnected() sends the personal token and subscribes
 * to three topics, and onFrameReceived() turns incoming JSON into signals. A device frame passes
 * through handleDevice() to signal_heartBeat, which HeartBeatMonitor uses to re-arm its timer and
 * move between states. start() must come before anything is sent, as send() drops text while there
 * is no socket.
 */
#include "DynamicProperties.h"

#include "GlobalConnectionState.h"
#include "OutsideJson.h"
#include "QWsSocket.h"
#include "VantorP2P.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <limits>

namespace {

// Shared by the whole process and read in start(), so a changed port affects sockets started
// afterwards.
quint16 s_port = DynamicProperties::kPort;

} // namespace

// mid() cuts the eight-character cookie prefix, so "Authi_P=abc" is kept as "abc" and a shorter
// text becomes empty. Nothing connects until start().
DynamicProperties::DynamicProperties(const QString &ipv6Address, const QString &personalToken,
                                     GlobalConnectionState *connectionState, const QString &pin,
                                     QObject *parent)
    : QObject(parent), m_connectionState(connectionState), m_ipv6Address(ipv6Address),
      m_personalToken(personalToken.mid(kCookiePrefixLength)), m_pin(pin)
{
}

DynamicProperties::~DynamicProperties()
{
    if (!m_webSocket)
        return;
    if (m_connected) {
        send(QStringLiteral("removeListener:device"));
        send(QStringLiteral("removeListener:personal-token"));
        send(QStringLiteral("removeListener:enterprise-token"));
    }
    m_webSocket->abort(QString());
}

void DynamicProperties::setPortForTesting(quint16 port)
{
    s_port = port;
}

// The certificate and key getters may each wait up to ten seconds while running an event loop, so
// other slots of this thread can run inside this call. Without key material it returns with no
// socket and no signal.
void DynamicProperties::start()
{
    const QSharedPointer<QSslCertificate> certificate =
        m_connectionState ? m_connectionState->getDevedazCert() : nullptr;
    const QSharedPointer<QSslKey> key = certificate ? m_connectionState->getDevedazKey() : nullptr;
    if (!certificate || certificate->isNull() || !key || key->isNull()) {
        qDebug("[%s] key material not found", "DynamicProperties::start");
        return;
    }

    m_tlsSocket = new QSslSocket(this);
    QSslConfiguration configuration = m_tlsSocket->sslConfiguration();
    configuration.setLocalCertificate(*certificate);
    configuration.setPrivateKey(*key);
    // The paired phone is trusted by its own certificate, and the desktop's
    // (which may have signed the phone's) alone; the phone is reached by
    // address, so only its host name cannot match.
    QList<QSslCertificate> authorities;
    QSslCertificate device;
    if (VantorP2P::deviceCertificate(m_pin, device) && !device.isNull())
        authorities << device;
    authorities << *certificate;
    // Replaces the default authority list, so a peer certificate signed by some public authority
    // fails verification here.
    configuration.setCaCertificates(authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_tlsSocket->setSslConfiguration(configuration);

    m_webSocket = new QWssSocket(this, m_tlsSocket, QWsSocket::V13);
    m_webSocket->setHost(QStringLiteral("[%1]:%2").arg(m_ipv6Address).arg(s_port));
    m_webSocket->setResourceName(QStringLiteral("/tesselcore/push/broker/pushi"));
    connect(m_webSocket, &QWssSocket::connected, this, &DynamicProperties::onConnected);
    connect(m_webSocket, &QWssSocket::frameReceived, this, &DynamicProperties::onFrameReceived);
    connect(m_webSocket, &QWssSocket::error, this, &DynamicProperties::onError);
    connect(m_webSocket, &QWssSocket::sslErrors, this, &DynamicProperties::onSslErrors);
    qDebug("[%s] starting dynamic properties", "DynamicProperties::start");
    m_webSocket->connectToHost(m_ipv6Address, s_port, QIODevice::ReadWrite);
}

void DynamicProperties::onSslErrors(const QList<QSslError> &errors)
{
    QList<QSslError> ignored;
    for (const QSslError &error : errors)
        if (error.error() == QSslError::HostNameMismatch)
            ignored << error;
    // Only the name mismatch is passed on; an untrusted or expired certificate stays out of the
    // list and is not ignored.
    m_webSocket->ignoreSslErrors(ignored);
}

void DynamicProperties::sendEnterpriseToken(const QString &token)
{
    send(QStringLiteral("enterprise-token:%1").arg(token));
}

bool DynamicProperties::updatePersonalToken(const QString &token)
{
    // Stored even while offline, so that onConnected() sends the newest token.
    m_personalToken = token.mid(kCookiePrefixLength);
    if (!m_connected)
        return false;
    send(QStringLiteral("personal-token:%1").arg(m_personalToken));
    return true;
}

void DynamicProperties::send(const QString &text)
{
    if (m_webSocket)
        m_webSocket->write(text);
}

void DynamicProperties::onConnected()
{
    qDebug("[%s] successful", "DynamicProperties::onConnected");
    send(QStringLiteral("personal-token:%1").arg(m_personalToken));
    send(QStringLiteral("addListener:personal-token"));
    send(QStringLiteral("addListener:enterprise-token"));
    send(QStringLiteral("addListener:device"));
    // Set before the signal, so a receiver that calls updatePersonalToken() or isConnected()
    // already finds the link open.
    m_connected = true;
    emit signal_connected();
}

// The payload is JSON inside JSON: "message" is a string that has to be parsed a second time. The
// frame {"type":"personal-token","message":"{\"status\":\"expired\"}"} thus ends in
// signal_disconnected(ReasonExpired). A failed check drops the frame and leaves the stored values
// as they were.
void DynamicProperties::onFrameReceived(const QString &text)
{
    const char *function = "DynamicProperties::onFrameReceived";
    const QByteArray utf8 = text.toUtf8();
    const QJsonDocument document = OutsideJson::parse(utf8);
    if (document.isNull()) {
        qDebug("[%s] json parse error for: %s", function, utf8.constData());
        return;
    }
    if (!document.isObject()) {
        qDebug("[%s] invalid response: %s", function, utf8.constData());
        return;
    }
    const QJsonObject outer = document.object();
    if (!outer.value(QStringLiteral("type")).isString()) {
        qDebug("[%s] invalid type key", function);
        return;
    }
    const QString type = outer.value(QStringLiteral("type")).toString();
    if (type != QLatin1String("device") && type != QLatin1String("personal-token") &&
        type != QLatin1String("enterprise-token"))
        return;
    if (!outer.value(QStringLiteral("message")).isString()) {
        qDebug("[%s] invalid message key", function);
        return;
    }
    const QByteArray messageText = outer.value(QStringLiteral("message")).toString().toUtf8();
    const QJsonDocument messageDocument = OutsideJson::parse(messageText);
    if (messageDocument.isNull()) {
        qDebug("[%s] json parse error for message: %s", function, messageText.constData());
        return;
    }
    if (!messageDocument.isObject()) {
        qDebug("[%s] invalid message", function);
        return;
    }
    const QJsonObject message = messageDocument.object();

    if (type == QLatin1String("device")) {
        handleDevice(outer, message);
        return;
    }
    const QString status = message.value(QStringLiteral("status")).toString();
    if (type == QLatin1String("personal-token")) {
        static const struct
        {
            const char *status;
            DisconnectedReason reason;
        } kStatuses[] = {{"disconnectedByUser", ReasonDisconnectedByUser},
                         {"disabledByUser", ReasonDisabledByUser},
                         {"deletedByUser", ReasonDeletedByUser},
                         {"expired", ReasonExpired}};
        for (const auto &entry : kStatuses)
            if (status == QLatin1String(entry.status)) {
                emit signal_disconnected(entry.reason);
                return;
            }
    } else if (status == QLatin1String("expired")) {
        qDebug("Workspace Token Expired push came through.");
        emit signal_workspaceTokenExpired();
    }
}

void DynamicProperties::handleDevice(const QJsonObject &outer, const QJsonObject &message)
{
    const QJsonValue period = message.value(QStringLiteral("period"));
    const QJsonValue factor = message.value(QStringLiteral("lfactor"));
    // Both numbers are needed for a beat; if either is missing the beat is skipped, but the locale
    // below is still handled.
    if (period.isDouble() && factor.isDouble()) {
        m_beatPeriod =
            OutsideJson::roundedInt(period.toDouble(), kMinBeatPeriodMs, kMaxBeatPeriodMs);
        m_beatFactor = OutsideJson::roundedInt(factor.toDouble(), kMinBeatFactor, kMaxBeatFactor);
        // The lock flag sits in the outer object, not in the message, and is the text "true"
        // rather than a JSON boolean.
        const QJsonValue locked = outer.value(QStringLiteral("locked"));
        if (locked.isString()) {
            const bool isLocked = locked.toString() == QLatin1String("true");
            if (isLocked != m_isPersonalLocked) {
                m_isPersonalLocked = isLocked;
                emit signal_personalLockedChanged();
            }
        } else {
            m_isPersonalLocked = false;
        }
        // A lock stretches the expected gap: with period 10000 and factor 6 the signal carries
        // 60000 when locked and 10000 otherwise. The largest product, 3600000 * 100 = 360000000,
        // still fits an int.
        emit signal_heartBeat(m_isPersonalLocked ? m_beatPeriod * m_beatFactor : m_beatPeriod);
    }

    const QJsonValue locale = message.value(QStringLiteral("locale"));
    const QJsonValue region = message.value(QStringLiteral("region"));
    if (locale.isString() || region.isString())
        emit signal_localeChanged(locale.isString() ? locale.toString() : QString(),
                                  region.isString() ? region.toString() : QString());
}

void DynamicProperties::onError(QAbstractSocket::SocketError code)
{
    qDebug("[%s] socket error %d", "DynamicProperties::onError", int(code));
    // The first error is reported and the flag is not reset, so later ones on this object are only
    // logged.
    if (m_errorReported)
        return;
    const bool wasConnected = m_connected;
    m_connected = false;
    m_errorReported = true;
    emit signal_error(wasConnected);
}

// HeartBeatMonitor

HeartBeatMonitor::HeartBeatMonitor(QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    qRegisterMetaType<HeartBeatMonitor::HeartBeatState>();
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &HeartBeatMonitor::onTimerExpired);
}

void HeartBeatMonitor::start(DynamicProperties *properties, bool longFirstInterval)
{
    // Dropping the old connection first keeps one beat from being handled twice after a repeated
    // start().
    stop(properties);
    if (properties)
        connect(properties, &DynamicProperties::signal_heartBeat, this,
                &HeartBeatMonitor::onHeartBeat);
    m_elapsed.restart();
    m_timer->start(longFirstInterval ? kLongFirstIntervalMs : kFirstIntervalMs);
}

// The state returns to good without signal_stateChanged; state() shows the new value. Called with
// no argument, it stops the timer and resets the count but leaves the beat connection in place.
void HeartBeatMonitor::stop(DynamicProperties *properties)
{
    m_timer->stop();
    if (properties)
        disconnect(properties, &DynamicProperties::signal_heartBeat, this,
                   &HeartBeatMonitor::onHeartBeat);
    m_state = BeatGood;
    m_earlyBeats = 0;
}

int HeartBeatMonitor::interval() const
{
    return m_timer->interval();
}

void HeartBeatMonitor::onHeartBeat(int periodMs)
{
    const qint64 elapsed = m_elapsed.isValid() ? m_elapsed.restart() : 0;
    if (!m_elapsed.isValid())
        m_elapsed.start();
    // With period 10000, a beat after 9500 ms is 500 early and counts, while one after 9800 is
    // within the 300 ms tolerance and sets the count back to zero. The third counted beat in a row
    // gives BeatSlow.
    const qint64 early = elapsed < periodMs ? periodMs - elapsed : 0;
    m_earlyBeats = early > kEarlyToleranceMs ? m_earlyBeats + 1 : 0;
    transition(m_earlyBeats > 2 ? BeatSlow : BeatGood);
    // The timer allows one and a half periods: 10000 gives 15000. Computing in 64 bits and
    // clamping covers extreme periods handed directly to this public slot.
    const qint64 interval = qint64(periodMs) + periodMs / 2;
    m_timer->start(int(qBound<qint64>(0, interval, std::numeric_limits<int>::max())));
}

void HeartBeatMonitor::onTimerExpired()
{
    qDebug("[%s] heart beat timer expired", "HeartBeatMonitor::onTimerExpired");
    switch (m_state) {
    case BeatGood:
    case BeatSlow:
        transition(BeatLimited);
        // Without an argument the timer reuses its last interval, so a period of 10000 gives
        // limited after 15 s of silence and dead after 30 s.
        m_timer->start();
        break;
    case BeatLimited:
        // The timer is not restarted here; the next onHeartBeat() re-arms it and leads out of the
        // dead state.
        transition(BeatDead);
        break;
    case BeatDead:
        break;
    }
}

void HeartBeatMonitor::transition(HeartBeatState state)
{
    if (state == m_state)
        return;
    qDebug("[%s] beat state change (old: %d, new: %d)", "HeartBeatMonitor::transition",
           int(m_state), int(state));
    m_state = state;
    emit signal_stateChanged(state);
}
