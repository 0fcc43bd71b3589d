#pragma once

#include "TesselDevice.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>

class GlobalConnectionState;
class QSslSocket;
class QTimer;
class QWssSocket;

// The connected phone's push broker: a secure websocket on which Tessel
// listens to the phone's device properties (heartbeat period, lock state,
// locale and region) and to the status of its tokens. Created, started and
// deleted by the device manager while a device is connected. GUI thread.
class DynamicProperties : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int beatPeriod MEMBER m_beatPeriod)
    Q_PROPERTY(int beatFactor MEMBER m_beatFactor)
    Q_PROPERTY(bool isPersonalLocked MEMBER m_isPersonalLocked)
public:
    static constexpr quint16 kPort = 2708;
    static constexpr int kCookiePrefixLength = 8; // "Authi_P="
    // The phone's heartbeat numbers are held within these before any
    // arithmetic: a period from 100 ms to an hour, a lock factor up to 100.
    static constexpr int kMinBeatPeriodMs = 100;
    static constexpr int kMaxBeatPeriodMs = 60 * 60 * 1000;
    static constexpr int kMinBeatFactor = 1;
    static constexpr int kMaxBeatFactor = 100;

    // personalToken in cookie form; pin only names the phone's certificate.
    DynamicProperties(const QString &ipv6Address, const QString &personalToken,
                      GlobalConnectionState *connectionState, const QString &pin,
                      QObject *parent = nullptr);
    ~DynamicProperties() override;

    void start();
    void sendEnterpriseToken(const QString &token);
    // True when the token was sent (the socket is connected).
    bool updatePersonalToken(const QString &token);

    int beatPeriod() const { return m_beatPeriod; }
    int beatFactor() const { return m_beatFactor; }
    bool isPersonalLocked() const { return m_isPersonalLocked; }
    bool isConnected() const { return m_connected; }

    // Tests reach a phone on another port.
    static void setPortForTesting(quint16 port);

signals:
    void signal_connected();
    void signal_error(bool wasConnected);
    void signal_disconnected(DisconnectedReason reason);
    void signal_localeChanged(const QString &locale, const QString &region);
    void signal_heartBeat(int periodMs);
    void signal_personalLockedChanged();
    void signal_workspaceTokenExpired();

private slots:
    void onConnected();
    void onFrameReceived(const QString &text);
    void onError(QAbstractSocket::SocketError code);
    void onSslErrors(const QList<QSslError> &errors);

private:
    void handleDevice(const QJsonObject &outer, const QJsonObject &message);
    void send(const QString &text);

    GlobalConnectionState *m_connectionState;
    QString m_ipv6Address;
    QString m_personalToken;
    QString m_pin;
    QSslSocket *m_tlsSocket = nullptr;
    QWssSocket *m_webSocket = nullptr;
    int m_beatPeriod = 0;
    int m_beatFactor = 0;
    bool m_isPersonalLocked = false;
    bool m_connected = false;
    bool m_errorReported = false;
};

// Turns the push broker's heartbeats into a link quality: good while beats
// come in time, slow after more than two early ones in a row (the phone beats
// faster than it promised), limited after one missed interval and dead after
// a second. GUI thread.
class HeartBeatMonitor : public QObject
{
    Q_OBJECT
public:
    enum HeartBeatState
    {
        BeatGood = 0,
        BeatSlow = 1,
        BeatLimited = 2,
        BeatDead = 3
    };
    Q_ENUM(HeartBeatState)

    static constexpr int kFirstIntervalMs = 60000;
    static constexpr int kLongFirstIntervalMs = 300000;
    static constexpr int kEarlyToleranceMs = 300;

    explicit HeartBeatMonitor(QObject *parent = nullptr);

    void start(DynamicProperties *properties, bool longFirstInterval);
    void stop(DynamicProperties *properties = nullptr);
    HeartBeatState state() const { return m_state; }
    int interval() const;

signals:
    void signal_stateChanged(HeartBeatMonitor::HeartBeatState state);

public slots:
    void onHeartBeat(int periodMs);

private slots:
    void onTimerExpired();

private:
    void transition(HeartBeatState state);

    QTimer *m_timer;
    QElapsedTimer m_elapsed;
    int m_earlyBeats = 0;
    HeartBeatState m_state = BeatGood;
};

Q_DECLARE_METATYPE(HeartBeatMonitor::HeartBeatState)
