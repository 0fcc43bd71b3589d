// The account sign-in machine over the real client library and the fake
// Meshkeeper on a private bus. The machine's walk is read from the framework's
// entry log lines.

#include "AppSettings.h"
#include "GlobalConnectionState.h"
#include "TestLog.h"
#include "VantorP2P.h"
#include "VexidLoginService.h"
#include "meshkeeper/FakeMeshkeeperControl.h"

#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <functional>

namespace {

// ("\/" in the JSON text keeps "//" out of the raw string for moc.)
const char *const kScript = R"({
  "principals": [{"hash": "HASH-A", "email": "ann@example.com", "displayName": "Ann Example"},
                 {"hash": "HASH-B", "email": "bob@example.com", "displayName": "Bob"}],
  "session": {"returnUrl": "http:\/\/127.0.0.1:9/return", "loginUrl": "http:\/\/127.0.0.1:9/signin",
              "header": "X-A: 1", "postData": "a=b", "appid": "app", "handle": 42},
  "verify": {"response": "http:\/\/127.0.0.1:9/return?code=good", "principal": "HASH-A", "error": 7}
})";

} // namespace

// One service runs through nearly all tests, and each test starts in the state the one before left
// behind, so their order matters. They begin signed out, fail, cancel and succeed with HASH-A,
// move to HASH-B through external events, and end with a stop and a failing library. Every test
// has to use up its own events and states, or the next one would find them.
class TestVexidLoginService : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    // Every service gets a pointer to this object. As a member it outlives them all and carries
    // over from one service to the next.
    GlobalConnectionState m_state;
    QThread *m_thread = nullptr;
    VexidLoginService *m_service = nullptr;
    // Filled by the lambdas in startService() in order of arrival and emptied by waitFor().
    QStringList m_events;
    QSharedPointer<internal_zel_vexid_login_session> m_session;
    // The length of log text that walk() has already read.
    int m_mark = 0;

    // The states entered since the last call.
    QStringList walk()
    {
        // The text is fetched once, and the mark is set to the length of that same copy. Lines
        // logged during the search are thus left for the next call instead of being lost.
        const QString text = m_log->text();
        QStringList states;
        // The line "Entering: VexidState::signed-out", for example, gives "signed-out". Only text
        // behind the mark is searched.
        auto it = QRegularExpression("Entering: VexidState::(\\S+)").globalMatch(text.mid(m_mark));
        while (it.hasNext())
            states << it.next().captured(1);
        m_mark = text.size();
        return states;
    }

    // Waits for an event and takes the events so far.
    bool waitFor(const QString &event, QStringList *taken = nullptr)
    {
        // Waiting runs the event loop, without which the signals from the service's thread would
        // not be delivered. An event that is already in the list counts at once.
        const bool seen = QTest::qWaitFor([&] { return m_events.contains(event); }, 10000);
        if (taken)
            *taken = m_events;
        // Everything is dropped, not just the awaited event. A test that cares about the others
        // has to ask for them through taken.
        m_events.clear();
        return seen;
    }

    // What is asked in beforeItRuns waits for the machine, which starts once its
    // thread runs.
    void startService(const std::function<void()> &beforeItRuns = nullptr)
    {
        m_thread = new QThread;
        m_thread->setObjectName("vexid thread");
        m_service = new VexidLoginService(&m_state, m_thread);
        // All connections are made before the thread starts, so the first signal_enabled cannot be
        // missed.
        connect(m_service, &VexidLoginService::signal_enabled, this,
                [this](bool ok) { m_events << QString("enabled:%1").arg(ok); });
        connect(m_service, &VexidLoginService::signal_session, this,
                [this](bool ok, QSharedPointer<internal_zel_vexid_login_session> s) {
                    m_events << QString("session:%1").arg(ok);
                    m_session = s;
                });
        connect(m_service, &VexidLoginService::signal_externalVexidSignInChangedEvent, this,
                [this] { m_events << "external"; });
        if (beforeItRuns)
            beforeItRuns();
        m_thread->start();
    }

    void stopService()
    {
        // The order is fixed: the service is asked to stop, its thread ends, and only then may the
        // QThread be deleted. The service itself is gone by then, as the log line shows, so its
        // pointer is merely cleared.
        m_service->stop();
        QVERIFY(m_thread->wait(10000));
        QTRY_VERIFY(m_log->text().contains("[VexidLoginService::~VexidLoginService] destroyed"));
        // The final state is no named state.
        QVERIFY(m_log->text().contains("Transition: VexidTransition, Target: QAbstractState"));
        delete m_thread;
        m_thread = nullptr;
        m_service = nullptr;
    }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<TestLog>("tst_vexidloginservice");
        VexidLoginService::registerMetaTypes();
        FakeMeshkeeperControl::writeScript(kScript);
        VantorP2P::instance()->initialize();
        QVERIFY(VantorP2P::instance()->waitForInitialization());
        // Skips what the setup has logged, so the first test sees only the states of the service
        // started next.
        walk();
        startService();
    }

    void startsSignedOutWithoutAccount()
    {
        QVERIFY(waitFor("enabled:0"));
        // With no account to be found, "started" leads straight on to "signed-out".
        QCOMPARE(walk(), (QStringList{"started", "signed-out"}));
        QVERIFY(!m_service->isSignedIn());
        QVERIFY(!m_state.signedInToVtId());
    }

    void rejectedReplyFails()
    {
        m_service->signIn();
        // The page is not involved here. The test receives the session and answers it through
        // enable() itself.
        QVERIFY(waitFor("session:1"));
        QVERIFY(m_session);
        QCOMPARE(QByteArray(m_session->login_url), QByteArray("http://127.0.0.1:9/signin"));
        QCOMPARE(QByteArray(m_session->login_header), QByteArray("X-A: 1"));
        QCOMPARE(m_session->handle, 42);
        QCOMPARE(m_session->reply_kind, 1);
        QVERIFY(FakeMeshkeeperControl().called("CreateOAuthVEXIDLoginSession ufplhg-gzv en"));

        // The script accepts only the address ending in code=good. This one is turned down with
        // the script's error 7, which lastError() reports below.
        m_service->enable(true, "http://127.0.0.1:9/return?code=forged");
        QStringList events;
        QVERIFY(waitFor("enabled:0", &events));
        // A refused reply gives two disabled signals. waitFor() clears the list after taking it,
        // so the second may be in the taken events or in the new ones, and the sum of both must
        // reach 2.
        QTRY_COMPARE(m_events.count("enabled:0") + events.count("enabled:0"), 2);
        m_events.clear();
        QCOMPARE(walk(),
                 (QStringList{"start-login-session", "auth-pending", "enable", "signed-out"}));
        QCOMPARE(m_service->lastError(), 7);
        QVERIFY(!m_service->isSignedIn());
    }

    void cancelGoesBackThroughStarted()
    {
        m_service->signIn();
        QVERIFY(waitFor("session:1"));
        m_service->cancel();
        QVERIFY(waitFor("enabled:0"));
        // Unlike a refused reply, a cancel does not go through "enable". It returns to "started",
        // which looks for an account again and finds none.
        QCOMPARE(walk(),
                 (QStringList{"start-login-session", "auth-pending", "started", "signed-out"}));
    }

    void acceptedReplySignsInAndEnablesTheAccount()
    {
        m_service->signIn();
        QVERIFY(waitFor("session:1"));
        // The session the cancel left pending was ended first.
        QVERIFY(FakeMeshkeeperControl().called("CancelVEXIDLoginSession 42"));
        m_service->enable(true, "http://127.0.0.1:9/return?code=good");
        QVERIFY(waitFor("enabled:1"));
        QCOMPARE(walk(),
                 (QStringList{"start-login-session", "auth-pending", "enable", "signed-in"}));
        // Only the start of the call is compared, since the values behind the hash are not part of
        // this check.
        QVERIFY(FakeMeshkeeperControl().calledWithPrefix("EnableVEXIDPeerToPeerLink HASH-A "));
        QVERIFY(m_service->isSignedIn());
        QCOMPARE(m_service->email(), QString("ann@example.com"));
        QCOMPARE(m_service->displayName(), QString("Ann Example"));
        QVERIFY(m_state.signedInToVtId());
        // The shared state must follow the service: it holds the hash of the account that the
        // reply was accepted for.
        QCOMPARE(m_state.ecoidHash(), QString("HASH-A"));
        QVERIFY(m_log->text().contains("Signed into Vantor ID, user: ann@example.com"));
    }

    void externalEvents()
    {
        FakeMeshkeeperControl fake;
        // The account already signed in, in other letter case: nothing happens.
        fake.fireLogin("hash-a");
        QTRY_VERIFY(m_log->text().contains("Handle external VEXID login event. User: hash-a"));
        // An unknown account is only logged.
        fake.fireLogin("HASH-X");
        QTRY_VERIFY(m_log->text().contains("zel_vexid_get_principal failed. Error: "));
        // Both logins have been handled by now, as the two log lines show, so an empty walk means
        // the machine did not move.
        QCOMPARE(walk(), QStringList());
        QVERIFY(m_events.isEmpty());

        fake.fireLogout("HASH-A", 4);
        // An external logout of the current account sends the machine through "started", so it
        // looks for an account anew before it settles.
        QVERIFY(waitFor("enabled:0"));
        QCOMPARE(walk(), (QStringList{"started", "signed-out"}));
        QVERIFY(!m_service->isSignedIn());
        // Signed out already: nothing more.
        fake.fireLogout("HASH-A", 4);
        // The repeated logout causes no signal that could be awaited. The second log line is the
        // sign that it was handled, and only after it does an empty walk prove anything.
        QTRY_COMPARE(
            m_log->text().count("Handle external VEXID logout event. User: HASH-A Reason: 4"), 2);
        QCOMPARE(walk(), QStringList());

        // HASH-B is one of the script's principals, unlike HASH-X above, so this login is taken
        // over.
        fake.fireLogin("HASH-B");
        QStringList events;
        QVERIFY(waitFor("enabled:1", &events));
        // The change from outside is announced in addition to signal_enabled, which lets listeners
        // tell it from a sign-in made here.
        QVERIFY(events.contains("external"));
        QCOMPARE(walk(), (QStringList{"started", "signed-in"}));
        QCOMPARE(m_service->email(), QString("bob@example.com"));
        QCOMPARE(m_state.ecoidHash(), QString("HASH-B"));
    }

    void signInWhileSignedInDoesNotSignOut()
    {
        m_service->signIn();
        QVERIFY(waitFor("enabled:0"));
        // The machine only leaves "signed-in". No "start-login-session" follows, so a new sign-in
        // takes a second signIn() call.
        QCOMPARE(walk(), QStringList{"signed-out"});
        QVERIFY(!FakeMeshkeeperControl().calledWithPrefix("LogoutPrincipal"));
        // A refresh asks the connection manager again: HASH-A is enabled there.
        m_service->refresh();
        QVERIFY(waitFor("enabled:1"));
        QCOMPARE(walk(), (QStringList{"started", "signed-in"}));
        QCOMPARE(m_service->email(), QString("ann@example.com"));
    }

    void signOutSignsTheAccountOut()
    {
        // Given a value first, so that the empty default host below shows that signing out cleared
        // it.
        AppSettings::instance().setDefaultHost("2A5B");
        m_service->signOut();
        QVERIFY(waitFor("enabled:0"));
        QCOMPARE(walk(), QStringList{"signed-out"});
        QVERIFY(FakeMeshkeeperControl().called("LogoutPrincipal HASH-A"));
        QCOMPARE(AppSettings::instance().defaultHost(), QString());
        QVERIFY(!m_service->isSignedIn());
        QCOMPARE(m_service->email(), QString());
        QVERIFY(!m_state.signedInToVtId());
    }

    void stopEndsTheThreadAndANewServiceFindsTheAccount()
    {
        stopService();
        // A stop asked before the thread runs ends the service once its machine
        // starts (it was lost then, and the thread went on).
        startService([this] { m_service->stop(); });
        // This wait blocks the main thread without running its event loop, so the service has to
        // end without any help from here.
        QVERIFY(m_thread->wait(60000));
        delete m_thread;
        // Throws away the states of the service that was stopped at its start, leaving only those
        // of the new one.
        walk();
        startService();
        QVERIFY(waitFor("enabled:1"));
        QCOMPARE(walk(), (QStringList{"started", "signed-in"}));
    }

    void sessionThatCannotStartEndsSignedOut()
    {
        // Without the library nothing can start.
        zel_p2p_uninitialize();
        m_service->signIn(); // signed in: to "signed-out" first
        m_service->signIn();
        QStringList events;
        // The refusal arrives as a session signal with false, which the page side needs just as
        // much as the disabled signal that goes with it.
        QVERIFY(waitFor("session:0", &events));
        QTRY_VERIFY(m_events.contains("enabled:0") || events.contains("enabled:0"));
        // "signed-out" appears twice: once for leaving the account on the first signIn(), and once
        // as the end of the failed start.
        QCOMPARE(walk(), (QStringList{"signed-out", "start-login-session", "signed-out"}));
        QVERIFY(
            m_log->text().contains("[vexidloginmodel] Vantor ID session initialization failed"));
        // Stopping must work without the library too. This is the last test, so it also ends the
        // shared service.
        stopService();
    }
};

QTEST_GUILESS_MAIN(TestVexidLoginService)
#include "tst_vexidloginservice.moc"
