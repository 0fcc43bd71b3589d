// One sign-in session against the fake Meshkeeper, whose account service
// refuses to enable accounts for peer-to-peer use in this run.

#include "VantorP2P.h"
#include "VexidLoginSession.h"
#include "meshkeeper/FakeMeshkeeperControl.h"

#include <QtTest>

namespace {

// ("\/" keeps "//" out of the raw string for moc.)
const char *const kScript = R"({
  "fail": ["EnableVEXIDPeerToPeerLink"],
  "principals": [{"hash": "HASH-A", "email": "ann@example.com", "displayName": "Ann"}],
  "session": {"returnUrl": "http:\/\/127.0.0.1:9/return", "loginUrl": "http:\/\/127.0.0.1:9/signin",
              "header": "", "postData": "", "appid": "app", "handle": 7},
  "verify": {"response": "ok", "principal": "HASH-A", "error": 2}
})";

// Matches by prefix, so the text passed in has to be long enough to tell calls apart:
// "CancelVEXIDLoginSession 7" would also count a call for handle 70.
int countCalls(const std::string &prefix)
{
    int n = 0;
    for (const auto &call : FakeMeshkeeperControl().calls())
        n += call.compare(0, prefix.size(), prefix) == 0;
    return n;
}

} // namespace

// Slots run in declaration order and share one fake, whose call record is not cleared between
// them.
class TestVexidLoginSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        FakeMeshkeeperControl::writeScript(kScript);
        VantorP2P::instance()->initialize();
        QVERIFY(VantorP2P::instance()->waitForInitialization());
    }

    void enableWithoutPendingSessionCallsNothing()
    {
        VexidLoginSession session;
        QVERIFY(!session.enable(true, "ok"));
        // An absolute zero, so this test has to stay ahead of those that hand in a reply.
        QCOMPARE(countCalls("VerifyVEXIDLoginSessionResponseEx"), 0);
        QCOMPARE(session.state(), int(VexidLoginSession::StateNone));
    }

    void newStartCancelsThePendingSession()
    {
        VexidLoginSession session;
        QVERIFY(session.initialize());
        QCOMPARE(session.state(), int(VexidLoginSession::StateSessionPending));
        // 7 is the handle from the script. The count so far is kept because other tests may have
        // cancelled too.
        const int cancels = countCalls("CancelVEXIDLoginSession 7");
        QVERIFY(session.initialize());
        QCOMPARE(countCalls("CancelVEXIDLoginSession 7"), cancels + 1);
        // An abandoned page cancels too and leaves no session.
        QVERIFY(!session.enable(false, QByteArray()));
        QCOMPARE(countCalls("CancelVEXIDLoginSession 7"), cancels + 2);
        QCOMPARE(session.state(), int(VexidLoginSession::StateNone));
    }

    void enableFailureSignsTheAccountOutAgain()
    {
        VexidLoginSession session;
        QVERIFY(session.initialize());
        // "ok" is the scripted reply, so verification passes and names HASH-A. The scripted
        // failure comes after it, at the enable call, when there is already an account to log out.
        QVERIFY(!session.enable(true, "ok"));
        QCOMPARE(session.lastError(), 1);
        QVERIFY(FakeMeshkeeperControl().called("LogoutPrincipal HASH-A"));
        QCOMPARE(session.state(), int(VexidLoginSession::StateNone));
        // The principal record must be emptied too, not just the state reset.
        QCOMPARE(QByteArray(session.principalCopy()->ecoidhash), QByteArray());
    }

    void rejectedReplyKeepsTheServiceError()
    {
        VexidLoginSession session;
        QVERIFY(session.initialize());
        // Any text other than the scripted "ok" will do. Error 2 then comes from the script's
        // verify entry, unlike the 1 of a failed enable.
        QVERIFY(!session.enable(true, "forged"));
        QCOMPARE(session.lastError(), 2);
        // The copies are whole records.
        QCOMPARE(session.sessionCopy()->reply_kind, 1);
        QCOMPARE(QByteArray(session.sessionCopy()->appid_token), QByteArray("app"));
    }
};

QTEST_GUILESS_MAIN(TestVexidLoginSession)
#include "tst_vexidloginsession.moc"
