/*
 * Runs the account's sign-in and sign-out as a state machine on a thread of its own. Public
 * requests only post events; entering a state does the blocking work and posts the outcome as the
 * next event, and the transition it triggers stores or clears the account and tells listeners. The
 * account fields are shared with other threads under one mutex, which is released before signals
 * go out. Logins and logouts made outside Tessel update the fields first and then send the machine
 * back to look at them. Starting the thread builds the machine, and the stop request ends the
 * machine, the thread and the service.
 */
#include "VexidLoginService.h"

#include "AppSettings.h"
#include "GlobalConnectionState.h"
#include "VantorP2P.h"
#include "log4qt/Logger.h"

#include <QFinalState>
#include <QStateMachine>
#include <QThread>

#include <cstring>

namespace {

Log4Qt::Logger *serviceLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("VexidService"));
}

// Sign-in and sign-out results go to a logger of their own, apart from the service's tracing.
Log4Qt::Logger *userLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("vovad_uzividaza!"));
}

// Null for Qt's own events, such as the one that starts the machine; the two hooks then emit
// nothing.
VexidEvent *asVexidEvent(QEvent *event)
{
    return dynamic_cast<VexidEvent *>(event);
}

} // namespace

// The event is lent to the handlers for the duration of the call, so they must not keep the
// pointer.
void VexidState::entryHook(QEvent *event)
{
    if (VexidEvent *vexid = asVexidEvent(event))
        emit signal_entered(vexid);
}

void VexidTransition::transitionHook(QEvent *event)
{
    if (VexidEvent *vexid = asVexidEvent(event))
        emit signal_fired(vexid);
}

// The parent must be null, because Qt does not move an object that has one to another thread.
// Connecting before the move is fine: Qt looks up the receiver's thread when a signal is emitted,
// so these slots run on the given thread.
VexidLoginService::VexidLoginService(GlobalConnectionState *state, QThread *thread, QObject *parent)
    : QObject(parent), m_session(this), m_connectionState(state)
{
    connect(thread, &QThread::started, this, &VexidLoginService::onEventLoopStarted);
    connect(thread, &QThread::finished, this, &QObject::deleteLater);
    VantorP2P *p2p = VantorP2P::instance();
    connect(p2p, &VantorP2P::signal_vexidLogin, this, &VexidLoginService::onExternalLoginEvent);
    connect(p2p, &VantorP2P::signal_vexidLogout, this, &VexidLoginService::onExternalLogoutEvent);
    moveToThread(thread);
}

VexidLoginService::~VexidLoginService()
{
    serviceLogger()->debug(
        QStringLiteral("[%1] destroyed").arg("VexidLoginService::~VexidLoginService"));
}

void VexidLoginService::registerMetaTypes()
{
    qRegisterMetaType<QSharedPointer<internal_zel_vexid_login_session>>(
        "QSharedPointer<internal_zel_vexid_login_session>");
    qRegisterMetaType<QSharedPointer<zel_vexid_principal>>("QSharedPointer<zel_vexid_principal>");
    qRegisterMetaType<zel_vexid_logout_reason>("zel_vexid_logout_reason");
}

void VexidLoginService::post(VexidEvent *event)
{
    m_poster.post(event);
}

void VexidLoginService::signIn()
{
    serviceLogger()->debug(
        QStringLiteral("[%1] request recevied").arg("VexidLoginService::signIn"));
    postCode(VexidEvent::SignIn);
}

// Only an attempt in "auth-pending" takes this result. If it arrives after a cancel, no transition
// matches LoginComplete and the machine drops it.
void VexidLoginService::enable(bool ok, const QByteArray &data)
{
    serviceLogger()->debug(
        QStringLiteral("[%1] login complete returned from server, succeeded = %2")
            .arg("VexidLoginService::enable", ok ? "true" : "false"));
    auto *event = new VexidEvent(VexidEvent::LoginComplete);
    event->ok = ok;
    event->data = data;
    post(event);
}

void VexidLoginService::signOut()
{
    postCode(VexidEvent::SignOut);
}

void VexidLoginService::cancel()
{
    postCode(VexidEvent::Cancel);
}

// Has an effect only in "signed-in" and "signed-out", the two states with a transition for
// Refresh.
void VexidLoginService::refresh()
{
    postCode(VexidEvent::Refresh);
}

void VexidLoginService::stop()
{
    serviceLogger()->debug(QStringLiteral("[%1] request recevied").arg("VexidLoginService::stop"));
    postCode(VexidEvent::Stop);
}

// The fields are written on the service's thread and read from others, so each getter copies its
// value under the lock.
bool VexidLoginService::isSignedIn() const
{
    QMutexLocker lock(&m_lock);
    return m_isSignedIn;
}

QString VexidLoginService::displayName() const
{
    QMutexLocker lock(&m_lock);
    return m_displayName;
}

QString VexidLoginService::email() const
{
    QMutexLocker lock(&m_lock);
    return m_email;
}

// Written only when enabling fails and not reset by a later success, so it is meaningful after a
// failed attempt. It is 0 until the first failure.
int VexidLoginService::lastError() const
{
    QMutexLocker lock(&m_lock);
    return m_lastError;
}

// Builds the machine here rather than in the constructor, so that the machine and its states
// belong to the service's thread and run on its event loop.
void VexidLoginService::onEventLoopStarted()
{
    m_machine = new QStateMachine(this);
    auto *run = new VexidState("run");
    auto *idle = new VexidState("idle", run);
    auto *started = new VexidState("started", run);
    auto *signedIn = new VexidState("signed-in", run);
    auto *signedOut = new VexidState("signed-out", run);
    auto *startLoginSession = new VexidState("start-login-session", run);
    auto *authPending = new VexidState("auth-pending", run);
    auto *enableState = new VexidState("enable", run);
    auto *done = new QFinalState;
    auto *error = new VexidState("error");
    run->setInitialState(idle);

    // The initial entry of "idle" comes from the machine's start, not from a
    // posted event, so it follows Qt's own entered signal.
    connect(idle, &QState::entered, this, &VexidLoginService::onStateIdleEntered);
    connect(started, &VexidState::signal_entered, this, &VexidLoginService::onStateStartedEntered);
    connect(startLoginSession, &VexidState::signal_entered, this,
            &VexidLoginService::onStateStartLoginSessionEntered);
    connect(enableState, &VexidState::signal_entered, this,
            &VexidLoginService::onStateEnableEntered);
    connect(signedIn, &VexidState::signal_entered, this,
            &VexidLoginService::onStateSignedInEntered);
    connect(signedOut, &VexidState::signal_entered, this,
            &VexidLoginService::onStateSignedOutEntered);
    connect(error, &QState::entered, this, &VexidLoginService::onError);

    using Slot = void (VexidLoginService::*)(VexidEvent *);
    // The source state takes ownership of the transition. A null slot means that the move needs no
    // action of its own.
    const auto add = [this](QState *source, int mask, QAbstractState *target, Slot slot) {
        auto *transition = new VexidTransition(mask, target);
        source->addTransition(transition);
        if (slot)
            connect(transition, &VexidTransition::signal_fired, this, slot);
    };
    add(idle, VexidEvent::Started, started, nullptr);
    add(started, VexidEvent::SignedIn, signedIn, nullptr);
    add(started, VexidEvent::SignedOut, signedOut, nullptr);
    add(signedIn, VexidEvent::SignOut, signedOut, &VexidLoginService::onTransSignedInToSignedOut);
    add(signedIn, VexidEvent::SignIn, signedOut, nullptr);
    // The codes are single bits, so one transition can serve several events: External | Refresh is
    // 2048 + 512 = 2560. Both go back to "started", which determines anew whether an account is
    // signed in.
    add(signedIn, VexidEvent::External | VexidEvent::Refresh, started, nullptr);
    add(signedOut, VexidEvent::SignIn, startLoginSession, nullptr);
    add(signedOut, VexidEvent::External | VexidEvent::Refresh, started, nullptr);
    // In this state SignedIn and SignedOut both mean that the session could not be initialised,
    // hence the same target and handler.
    add(startLoginSession, VexidEvent::SignedOut, signedOut,
        &VexidLoginService::onTransStartLoginSessionFailed);
    add(startLoginSession, VexidEvent::SignedIn, signedOut,
        &VexidLoginService::onTransStartLoginSessionFailed);
    add(startLoginSession, VexidEvent::SessionStarted, authPending,
        &VexidLoginService::onTransStartLoginSessionToAuthPending);
    add(startLoginSession, VexidEvent::External | VexidEvent::Cancel, started, nullptr);
    add(authPending, VexidEvent::LoginComplete, enableState, nullptr);
    add(authPending, VexidEvent::External | VexidEvent::Cancel, started, nullptr);
    add(enableState, VexidEvent::Enabled, signedIn, &VexidLoginService::onTransEnableToSignedIn);
    add(enableState, VexidEvent::SignedOut, signedOut,
        &VexidLoginService::onTransEnableToSignedOut);
    add(enableState, VexidEvent::Cancel, signedOut, nullptr);
    // Placed on the parent state, so Stop works from each state nested in "run" without a
    // transition in every one of them.
    add(run, VexidEvent::Stop, done, &VexidLoginService::onTransRunToDone);

    m_machine->addState(run);
    m_machine->addState(done);
    m_machine->addState(error);
    m_machine->setErrorState(error);
    m_machine->setInitialState(run);
    // The machine finishes when it enters the top-level final state "done". The thread's own
    // finished signal also asks for deletion; calling deleteLater() twice is harmless.
    connect(m_machine, &QStateMachine::finished, this, &QObject::deleteLater);
    // QThread::quit is thread-safe; the thread object itself lives elsewhere.
    connect(m_machine, &QStateMachine::finished, thread(), &QThread::quit, Qt::DirectConnection);
    // Requests that came before the machine runs reach it once it does.
    m_poster.attach(m_machine);
    m_machine->start();
}

// Turns the stored flag into an event whose meaning depends on the current state: the answer to
// "started", but a failure in "start-login-session".
void VexidLoginService::postSignedInOrOut()
{
    postCode(isSignedIn() ? VexidEvent::SignedIn : VexidEvent::SignedOut);
}

void VexidLoginService::onStateIdleEntered()
{
    serviceLogger()->debug(
        QStringLiteral("[%1] machine started").arg("VexidLoginService::onStateIdleEntered"));
    postCode(VexidEvent::Started);
}

void VexidLoginService::onStateStartedEntered(VexidEvent *event)
{
    // An External event comes from handlers that have already updated the account, so only the
    // other ways in ask the library. The wait may block, which holds up this thread alone. If the
    // query fails, the stored account stays as it was.
    if (event->code != VexidEvent::External) {
        if (!VantorP2P::instance()->waitForInitialization())
            serviceLogger()->error("VantorP2P initialization failed");
        zel_vexid_principal principal{};
        if (zel_p2p_get_enabled_vexid_principal(&principal) == 0)
            setAccount(principal);
    }
    postSignedInOrOut();
}

// Posts instead of emitting: the session is announced by the transition that the event triggers,
// so listeners hear of it only once the machine moves on.
void VexidLoginService::onStateStartLoginSessionEntered(VexidEvent *)
{
    if (m_session.initialize())
        postCode(VexidEvent::SessionStarted);
    else
        postSignedInOrOut();
}

// Passes the page's result on even when it is negative and leaves the verdict to the session. The
// new account travels inside the Enabled event and is not stored until the transition to
// "signed-in".
void VexidLoginService::onStateEnableEntered(VexidEvent *event)
{
    VexidEvent *next;
    if (m_session.enable(event->ok, event->data)) {
        serviceLogger()->info("vexid enable complete: succeeded");
        next = new VexidEvent(VexidEvent::Enabled);
        next->principal = m_session.principalCopy();
    } else {
        serviceLogger()->info("vexid enable complete: failed");
        {
            // Stored before signal_enabled(false), so a listener can read lastError() right away.
            QMutexLocker lock(&m_lock);
            m_lastError = m_session.lastError();
        }
        next = new VexidEvent(VexidEvent::SignedOut);
        emit signal_enabled(false);
    }
    post(next);
}

// The transition's handler has run by now, so email() already returns the new account. The state
// is also entered at startup when an account is enabled, so signal_enabled(true) does not always
// follow a sign-in by the user.
void VexidLoginService::onStateSignedInEntered(VexidEvent *)
{
    userLogger()->info(QStringLiteral("Signed into Vantor ID, user: %1").arg(email()));
    emit signal_enabled(true);
}

// Also reached at startup without an account, after a sign-out and after a failed session, so
// signal_enabled(false) alone does not prove that a sign-in was rejected.
void VexidLoginService::onStateSignedOutEntered(VexidEvent *)
{
    userLogger()->info("Signed out of Vantor ID");
    emit signal_enabled(false);
}

// Reports faults of the state machine itself; failed sign-ins take the ordinary transitions
// instead.
void VexidLoginService::onError()
{
    serviceLogger()->error(QStringLiteral("Error = %1, code = %2")
                               .arg(m_machine->errorString())
                               .arg(int(m_machine->error())));
}

void VexidLoginService::onTransSignedInToSignedOut(VexidEvent *)
{
    const char *name = "VexidLoginService::onTransSignedInToSignedOut";
    serviceLogger()->info(QStringLiteral("[%1] vexid signing out...").arg(name));
    QString hash;
    {
        // The hash is copied so that the library call runs without the lock and readers on other
        // threads need not wait for it.
        QMutexLocker lock(&m_lock);
        hash = m_ecoidHash;
    }
    const int result = zel_vexid_logout_principal(hash.toUtf8().constData());
    serviceLogger()->info(
        QStringLiteral("[%1] signout complete, return code: %2").arg(name).arg(result));
    AppSettings::instance().setDefaultHost(QString(""));
    // The local account is cleared whatever the return code was; the code is only logged.
    clearAccount();
}

// The session pointer is null here, so receivers must check the flag before using it.
void VexidLoginService::onTransStartLoginSessionFailed(VexidEvent *)
{
    serviceLogger()->error("[vexidloginmodel] Vantor ID session initialization failed");
    emit signal_session(false, QSharedPointer<internal_zel_vexid_login_session>());
}

void VexidLoginService::onTransStartLoginSessionToAuthPending(VexidEvent *)
{
    serviceLogger()->info("[vexidloginmodel] login session initialized, waiting for sign in");
    emit signal_session(true, m_session.sessionCopy());
}

void VexidLoginService::onTransEnableToSignedIn(VexidEvent *event)
{
    // Without a principal in the event the stored account is left alone.
    if (event->principal)
        setAccount(*event->principal);
}

void VexidLoginService::onTransEnableToSignedOut(VexidEvent *)
{
    clearAccount();
}

// Nothing to store: the machine's finished signal takes care of the shutdown.
void VexidLoginService::onTransRunToDone(VexidEvent *) {}

void VexidLoginService::setAccount(const zel_vexid_principal &principal)
{
    applyAccount(true, QString::fromUtf8(zelFieldText(principal.display_name)),
                 QString::fromUtf8(zelFieldText(principal.email)),
                 QString::fromUtf8(zelFieldText(principal.ecoidhash)));
}

void VexidLoginService::clearAccount()
{
    applyAccount(false, QString(), QString(), QString());
}

// Single place where the whole account changes. The lock ends before the calls and signals below
// because the mutex is not recursive: a directly connected slot that calls displayName() would
// otherwise deadlock. The signals go out even when the values are the same as before.
void VexidLoginService::applyAccount(bool signedIn, const QString &displayName,
                                     const QString &email, const QString &ecoidHash)
{
    {
        QMutexLocker lock(&m_lock);
        m_isSignedIn = signedIn;
        m_displayName = displayName;
        m_email = email;
        m_ecoidHash = ecoidHash;
    }
    if (m_connectionState) {
        m_connectionState->setSignedInToVtId(signedIn);
        m_connectionState->setEcoidHash(ecoidHash);
    }
    emit signal_signedInChanged();
    emit signal_displayNameChanged();
    emit signal_emailChanged();
}

void VexidLoginService::onExternalLoginEvent(const QString &ecoidHash)
{
    serviceLogger()->info(
        QStringLiteral("Handle external VEXID login event. User: %1").arg(ecoidHash));
    bool same;
    {
        QMutexLocker lock(&m_lock);
        // The flag counts as well as the hash. An external logout keeps the hash, so the same user
        // coming back must be handled as a change and not as a repeat.
        same = m_isSignedIn && ecoidHash.compare(m_ecoidHash, Qt::CaseInsensitive) == 0;
    }
    if (same)
        return;
    zel_vexid_principal principal{};
    const int result = zel_vexid_get_principal(ecoidHash.toUtf8().constData(), &principal);
    // The stored account and the machine's state remain as they are when the principal cannot be
    // read.
    if (result != 0) {
        serviceLogger()->info(
            QStringLiteral("zel_vexid_get_principal failed. Error: %1").arg(result));
        return;
    }
    // Has to precede the External event, since "started" then relies on the stored flag and does
    // not ask the library.
    setAccount(principal);
    postCode(VexidEvent::External);
    emit signal_externalVexidSignInChangedEvent();
}

void VexidLoginService::onExternalLogoutEvent(const QString &ecoidHash,
                                              zel_vexid_logout_reason reason)
{
    serviceLogger()->info(QStringLiteral("Handle external VEXID logout event. User: %1 Reason: %2")
                              .arg(ecoidHash)
                              .arg(int(reason)));
    {
        QMutexLocker lock(&m_lock);
        // A logout that arrives when the flag is already cleared, for instance after Tessel's own
        // sign-out, ends here without signals or events.
        if (!m_isSignedIn)
            return;
        // Only the flag changes; name, email and hash keep their last values until the account is
        // next set or cleared.
        m_isSignedIn = false;
    }
    if (m_connectionState)
        m_connectionState->setSignedInToVtId(false);
    emit signal_signedInChanged();
    postCode(VexidEvent::External);
    emit signal_externalVexidSignInChangedEvent();
}
