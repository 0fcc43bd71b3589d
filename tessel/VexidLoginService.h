#pragma once

#include "BStateMachine.h"
#include "VexidLoginSession.h"
#include "zel_p2p.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

class GlobalConnectionState;
class QStateMachine;
class QThread;

// An event of the account sign-in machine: its code plus the page's result
// and the account enabled by a sign-in.
struct VexidEvent : public BEvent
{
    enum Code
    {
        Started = 1,
        SignedIn = 2,
        SignedOut = 4,
        LoginComplete = 8,
        SignIn = 16,
        SignOut = 32,
        SessionStarted = 64,
        Enabled = 128,
        Cancel = 256,
        Refresh = 512,
        Stop = 1024,
        External = 2048
    };

    explicit VexidEvent(int code) : BEvent(code) {}
    VexidEvent(const VexidEvent &other) = default;

    bool ok = false;
    QByteArray data;
    QSharedPointer<zel_vexid_principal> principal;
};

class VexidState : public BState
{
    Q_OBJECT
public:
    using BState::BState;

signals:
    void signal_entered(VexidEvent *event);

protected:
    void entryHook(QEvent *event) override;
};

class VexidTransition : public BTransition
{
    Q_OBJECT
public:
    using BTransition::BTransition;

signals:
    void signal_fired(VexidEvent *event);

protected:
    void transitionHook(QEvent *event) override;
};

// Tessel's view of the user's account and the account's sign-in and sign-out,
// as a state machine on the "vexid thread". Requests may come from any thread:
// each posts one event and returns at once.
class VexidLoginService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY signal_signedInChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY signal_displayNameChanged)
    Q_PROPERTY(QString email READ email NOTIFY signal_emailChanged)
public:
    VexidLoginService(GlobalConnectionState *state, QThread *thread, QObject *parent = nullptr);
    ~VexidLoginService() override;

    // Registers the shared pointers that the queued signals carry.
    static void registerMetaTypes();

    void signIn();
    void enable(bool ok, const QByteArray &data);
    void signOut();
    void cancel();

    bool isSignedIn() const;
    QString displayName() const;
    QString email() const;
    int lastError() const;

    // The machine, once the thread runs (for diagnostics and tests).
    QStateMachine *machine() const { return m_machine; }

public slots:
    void refresh();
    void stop();

signals:
    void signal_session(bool succeeded, QSharedPointer<internal_zel_vexid_login_session> session);
    void signal_enabled(bool succeeded);
    void signal_displayNameChanged();
    void signal_emailChanged();
    void signal_signedInChanged();
    void signal_externalVexidSignInChangedEvent();

private slots:
    void onEventLoopStarted();
    void onExternalLoginEvent(const QString &ecoidHash);
    void onExternalLogoutEvent(const QString &ecoidHash, zel_vexid_logout_reason reason);

    void onStateIdleEntered();
    void onStateStartedEntered(VexidEvent *event);
    void onStateStartLoginSessionEntered(VexidEvent *event);
    void onStateEnableEntered(VexidEvent *event);
    void onStateSignedInEntered(VexidEvent *event);
    void onStateSignedOutEntered(VexidEvent *event);
    void onError();

    void onTransSignedInToSignedOut(VexidEvent *event);
    void onTransStartLoginSessionFailed(VexidEvent *event);
    void onTransStartLoginSessionToAuthPending(VexidEvent *event);
    void onTransEnableToSignedIn(VexidEvent *event);
    void onTransEnableToSignedOut(VexidEvent *event);
    void onTransRunToDone(VexidEvent *event);

private:
    void post(VexidEvent *event);
    void postCode(int code) { post(new VexidEvent(code)); }
    void postSignedInOrOut();
    void setAccount(const zel_vexid_principal &principal);
    void clearAccount();
    void applyAccount(bool signedIn, const QString &displayName, const QString &email,
                      const QString &ecoidHash);

    VexidLoginSession m_session;
    QStateMachine *m_machine = nullptr;
    GlobalConnectionState *m_connectionState;

    mutable QMutex m_lock;
    bool m_isSignedIn = false;
    QString m_displayName;
    QString m_email;
    QString m_ecoidHash;
    int m_lastError = 0;

    // Events for m_machine, from any thread.
    BEventPoster m_poster;
};
