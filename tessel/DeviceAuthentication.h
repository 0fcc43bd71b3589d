/*
 * Carries one phone's login from an entered password to a session token. Work moves by AuthEvent:
 * a state's entry slot starts a request or reads its reply and posts the event that picks the next
 * state, and a transition slot then hands the result out as a signal. The pin in m_device is the
 * key under which the phone's token, timeout and paired flag are kept in the settings. What a
 * login reply says is gathered in members such as m_cookie and m_timeout, and is copied into
 * m_device only on the way into "Success". Fields shared with calls from other threads sit behind
 * m_mutex.
 */
#pragma once

#include "AuthError.h"
#include "AuthStateMachine.h"
#include "TesselDevice.h"
#include "Version.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSslError>

class AutoUpdate;
class GlobalConnectionState;
class Invoke;
class MuxSession;
class PairingBase;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QStateMachine;
class QThread;
class QTimer;

// Finds out, for one phone at a time, how to reach its web server, pairs the
// desktop with it when needed and logs in to it. A state machine on the
// "device auth thread"; login, cancelLogin and shutdown may be called from any
// thread (each posts one event).
class DeviceAuthentication : public QObject
{
    Q_OBJECT
public:
    DeviceAuthentication(Invoke *invoke, MuxSession *muxSession,
                         GlobalConnectionState *connectionState, AutoUpdate *autoUpdate,
                         QThread *thread, QObject *parent = nullptr);
    ~DeviceAuthentication() override;

    void login(const TesselDevice &device);
    void cancelLogin(bool logout);
    void shutdown();

    // The wait for the broker to list a phone paired over USB (20 s); tests
    // shorten it.
    void setAdvertisementWaitMs(int ms) { m_advertisementWaitMs = ms; }

    int runDiagnostics(const char *reason, bool ignorePacketCount, bool ignoreSip,
                       bool ignoreTunnelInit, bool ignoreFilterDriver, bool ignoreLanPairing);
    bool isP2pBlacklisted(const QString &pin);
    void requestClearP2pBlacklisted();

public slots:
    void pair(bool isAccepted);
    void submitChallengeResponse(const QString &password, bool remember, bool cancelled = false);
    void onIpv6Change(const TesselDevice &device);
    void clearP2pBlacklisted();

signals:
    void pairingChallenge(const QString &code);
    void loginChallenge(int failedAttempts, int remainingAttempts, bool isCorpLiable);
    void loginSucceeded(const TesselDevice &device);
    void loginError(AuthError error, const QString &errorAuxArg);
    void loginWarning(AuthWarning warning);
    void loginRetry(int attempt);
    void loginFailed(bool maxAttemptsReached);
    void discoveryResponseReceived(DeviceTunnelTransport tunnelTransport);
    // Besides informing listeners, this aborts a running login: the reply's abort slot is
    // connected to it when the request is posted.
    void sessionCancelled();
    void clearP2pBlacklistComplete();
    void progressUpdate(const ConnectionStatusArgs &args);

private slots:
    void onEventLoopStarted();
    void onNetworkReply(QNetworkReply *reply);
    void sslErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    void onMuxDiscoveryInterrupt();
    void onTunnelStatusTimout();
    void onTunnelVerifyTimout();
    void sendProgressUpdate(const ConnectionStatusArgs &args);
    void onPairDeviceFinished(bool success);

    void onStateTunnelEntered(AuthEvent *e);
    void onStateTunnelExited(AuthEvent *e);
    void onStateDiscoveryEntered(AuthEvent *e);
    void onStateIpv6ChangeEntered(AuthEvent *e);
    void onStateDiscoverResponseEntered(AuthEvent *e);
    void onStateChallengeEntered(AuthEvent *e);
    void onStateChallengeExited(AuthEvent *e);
    void onStatePairDeviceEntered(AuthEvent *e);
    void onStateTesselAuthEntered(AuthEvent *e);
    void onStateTesselAuthReplyEntered(AuthEvent *e);
    void onStateSuccessExited(AuthEvent *e);

    void onTransitionToIdleOrDone(AuthEvent *e);
    void onTransitionToDiscovery(AuthEvent *e);
    void onTransitionToError(AuthEvent *e);
    void onTransitionToSuccess(AuthEvent *e);
    void onTransitionIgnored(AuthEvent *e);

private:
    // The caller owns the new event until it is handed to post; an event that is not posted has to
    // be deleted.
    AuthEvent *newEvent(int code) const;
    void post(AuthEvent *event, bool highPriority = false);
    void postError(int error, const QString &auxArg = QString());
    void postDelayed(AuthEvent *event, int ms);
    void progress(int stage);
    bool usb() const;
    void handleAbortedRequest();
    void processDiscoveryResponse(QNetworkReply *reply, bool proceedAnyway);
    void processDiscoveryError(int err);
    void resetAuthData();
    bool initTesselAuthRequest(QNetworkRequest &request, const QByteArray &boundary);
    QByteArray loginBody(const QByteArray &boundary, const QString &password, const QString &token,
                         bool remember) const;
    void saveLongTermToken(const QJsonObject &reply);
    // Logs the phone out (the stored long-term token is forgotten either way).
    void sendLogout();
    TesselDevice *pairedEntry(PairedDeviceMap &map) const;

    QStateMachine *m_machine;
    BEventPoster m_poster; // events for m_machine, from any thread
    Invoke *m_invoke;
    MuxSession *m_muxSession;
    GlobalConnectionState *m_connectionState;
    AutoUpdate *m_autoUpdate;
    TesselDevice m_device;
    QNetworkAccessManager *m_networkManager = nullptr;
    PairingBase *m_pairing = nullptr;
    Version m_phoneVersion;
    int m_attempt = 0;
    // Derived from the phone's "currentAttempt", which counts the try about to be made, so this is
    // one less.
    int m_failedAttempts = 0;
    int m_remainingAttempts = 0;
    // Counts certificate error pages answered to a login. The third one clears the phone's
    // "paired" setting and the count starts again from 0.
    int m_certErrorReplies = 0;
    bool m_isCorpLiable = false;
    bool m_tunnelOpen = false;
    unsigned m_packetCount = 0;
    // When set, the next login reply is read only for its long-term token, and then the run is
    // cancelled.
    bool m_cancelKeepsToken = false;
    // Asks for a logout after that reply; the reply state acts on it only if m_cancelKeepsToken is
    // set too.
    bool m_cancelLogout = false;
    // True from just before the login is posted until the reply state is entered.
    bool m_loginInFlight = false;
    // The whole cookie text, "Authi_P=" followed by the session token, not the bare token.
    QString m_cookie;
    QString m_ltoken;
    // The "Server" header of the last login reply that came without a network error, as received.
    QString m_server;
    QString m_locale;
    QString m_region;
    // Taken from the login reply, or 900 if that holds no number; the "timeout" setting sent with
    // the request is a separate value.
    int m_timeout = 0;
    bool m_autoRenew = true;
    QElapsedTimer m_requestTimer;
    int m_cancelCause = 0;
    QTimer *m_muxInterruptTimer = nullptr;
    QTimer *m_tunnelStatusTimer = nullptr;
    QTimer *m_tunnelVerifyTimer = nullptr;
    bool m_routeReady = false;
    bool m_muxInterrupted = false;
    int m_muxWaits = 0;
    int m_muxWaitMs = 0;
    int m_delayedEventId = 0;
    // Keyed by pin; a successful login removes the phone's entry.
    QMap<QString, QDateTime> m_firstSeen;
    int m_advertisementWaitMs = 20000;
    QString m_runPin;       // the pin of the current run, for cancelLogin
    mutable QMutex m_mutex; // m_loginInFlight, m_cancelKeepsToken, m_cancelLogout, m_ltoken,
                            // m_runPin
};
