// Token renewal against the simulated phone: the timers run on a clock the
// test moves, the renewals go to the phone over TLS with the desktop's
// certificate, and the phone's record shows what it received.
#include "ManualAuthClock.h"
#include "auth/AuthCookieJar.h"
#include "auth/AuthRequest.h"
#include "auth/AuthTimer.h"
#include "qt/PhoneSim.h"
#include "viewers/LogCapture.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Real milliseconds, not those of the manual clock: an upper bound for waiting on the phone's
// answers, which arrive through the event loop while the manual clock stands still.
constexpr int kPatienceMs = 30000;
constexpr int kLifetime = 600; // what the phone gives renewed tokens
// Starts with a slash because it is appended to the phone's bare base URL. The fault rules and the
// search of the phone's log use the same text, so all three have to agree.
const char kRenewPath[] = "/tesselcore/auth/broker/renew";

} // namespace

// All tests share one phone, one network manager and one cookie jar. The manager carries the
// renewals and also the control requests with which a test prepares the phone and reads its
// record. Each test brings its own clock and timers, and init() clears the phone's fault rules and
// renewal record before every data row.
class TestAuthTimer : public QObject
{
    Q_OBJECT

    phonesim::KeyPair m_desktop;
    // Holds the PEM files the phone is started with. Members are destroyed in reverse order, so
    // the network manager goes first, then the phone, and this directory after both.
    QTemporaryDir m_dir;
    PhoneSim m_phone;
    std::unique_ptr<NetworkAccessManager> m_nam;

    // The timers are built with this URL and cookies() asks the jar for the same one, so a cookie
    // set for another path or host would not be found.
    QUrl baseUrl() const { return QUrl(m_phone.baseUrl().toString() + "/tesselcore/"); }
    QUrl renewalUrl() const { return QUrl(m_phone.baseUrl().toString() + kRenewPath); }

    // One request to the phone's control endpoints; the answer's JSON object.
    QJsonObject control(const QByteArray &method, const QString &path,
                        const QByteArray &body = QByteArray())
    {
        QNetworkRequest request(QUrl(m_phone.baseUrl().toString() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // An empty body selects the overload without a body, which is how the GET and DELETE calls
        // are sent.
        std::unique_ptr<QNetworkReply> reply(body.isEmpty()
                                                 ? m_nam->sendCustomRequest(request, method)
                                                 : m_nam->sendCustomRequest(request, method, body));
        // A reply that has already finished does not emit finished() again; waiting for it would
        // use up the whole patience.
        if (!reply->isFinished())
            QSignalSpy(reply.get(), &QNetworkReply::finished).wait(kPatienceMs);
        // An answer that is not a JSON object, or none in time, gives an empty object. Callers
        // then read empty strings and arrays, so a control call that failed shows only in their
        // own checks.
        return QJsonDocument::fromJson(reply->readAll()).object();
    }

    // Has the phone issue a token for the perimeter (a random one for an empty text).
    QString issue(const QString &perimeter, const QString &token = QString())
    {
        // The returned token is the one in the phone's answer, not the argument, and is empty when
        // the call failed; renewal() checks for that before it goes on.
        QJsonObject issue{{"perimeter", perimeter}};
        if (!token.isEmpty())
            issue.insert("token", token);
        return control("POST", "/phonesim/renew",
                       QJsonDocument(QJsonObject{{"issue", issue}}).toJson())
            .value("token")
            .toString();
    }

    QJsonArray requests() { return control("GET", "/phonesim/renew").value("requests").toArray(); }

    // The renewals that carried the token.
    QList<QJsonObject> requestsWith(const QString &token)
    {
        // Selecting by token keeps the renewals of other timers and tests out of the counts. An
        // empty list means that the phone has no record of a renewal with this token.
        QList<QJsonObject> found;
        for (const QJsonValue &value : requests()) {
            if (value.toObject().value("token").toString() == token)
                found << value.toObject();
        }
        return found;
    }

    // The phone answers the next renewal with this fault (JSON members of a
    // rule; once unless it says "times").
    void nextRenewal(QJsonObject fault)
    {
        // The rule applies to the renewal path alone, so control requests sent between this call
        // and the renewal, such as issue(), do not use it up.
        fault.insert("path", kRenewPath);
        if (!fault.contains("times"))
            fault.insert("times", 1);
        control("POST", "/phonesim/faults",
                QJsonDocument(QJsonObject{{"faults", QJsonArray{fault}}}).toJson());
    }

    // The values of the cookies of that name for the base URL.
    QStringList cookies(const QString &name) const
    {
        // A list rather than a single value: comparing it with a list of one shows both the value
        // and that no second cookie of that name is left beside it.
        QStringList values;
        for (const QNetworkCookie &cookie : m_nam->cookieJar()->cookiesForUrl(baseUrl())) {
            if (cookie.name() == name.toUtf8())
                values << QString::fromUtf8(cookie.value());
        }
        return values;
    }

    // The count covers whatever the phone's log holds, earlier tests included. Take a count first
    // and compare with the increase, as cancel() does.
    int renewalsSeen() const { return m_phone.log().count(QStringLiteral("POST ") + kRenewPath); }

private slots:
    void initTestCase()
    {
        m_desktop = PhoneSim::makeIdentity(QStringLiteral("desktop"));
        QVERIFY(m_desktop.valid());
        // The phone is given the path of the certificate only; the key is written next to it but
        // is not among the phone's arguments.
        const QString desktopFile = m_dir.filePath(QStringLiteral("desktop.pem"));
        QVERIFY(PhoneSim::writeIdentity(m_desktop, desktopFile, m_dir.filePath("desktop.key")));
        // The phone has to run before the rest: its certificate is read below, and every URL in
        // this class is built from its base URL.
        QVERIFY(m_phone.start(
            {"--desktop-cert", desktopFile, "--token-lifetime", QString::number(kLifetime)}));
        m_nam = std::make_unique<NetworkAccessManager>();
        // Qt's network manager takes ownership of the jar, hence the plain new.
        m_nam->setCookieJar(new AuthCookieJar);
        // The same key pair whose certificate the phone was started with, so that the phone can
        // recognise this client in the TLS handshake.
        m_nam->addDevedazCert(QString::fromStdString(m_desktop.certificatePem),
                              QString::fromStdString(m_desktop.privateKeyPem));
        m_nam->addDeviceCert(m_phone.certificatePem());
    }
    void init()
    {
        // A rule can outlive its test: "connection closed" asks for 100 uses, and what is left of
        // them would hit the next row's renewal.
        control("DELETE", "/phonesim/faults");
        // Several rows of renewal() reuse the token "abc" and still expect exactly one record of
        // it, so the record must be emptied between rows.
        control("DELETE", "/phonesim/renew");
    }

    // The renewal time is 80 % of the lifetime, the session ends with it; a
    // timer nobody uses warns at the renewal time with what is left.
    void timerLengths_data()
    {
        QTest::addColumn<int>("lifetime");
        QTest::addColumn<int>("renewMs");
        QTest::newRow("900 s") << 900 << 720000;
        // A lifetime this short shows that the 80 % is taken in milliseconds: 800 ms to the
        // warning and 200 ms left, which whole seconds could not express.
        QTest::newRow("1 s") << 1 << 800;
    }
    void timerLengths()
    {
        QFETCH(int, lifetime);
        QFETCH(int, renewMs);
        const int sessionMs = lifetime * 1000;
        // The timer keeps using the clock through a pointer, so the clock is declared first and
        // destroyed last, here and in the other tests.
        ManualAuthClock clock;
        AuthTimerPersonal timer(baseUrl(), m_nam.get(), "Authi_P=t", lifetime, true, false, nullptr,
                                &clock);
        QSignalSpy warning(&timer, &AuthTimer::sessionExpiryWarning);
        QSignalSpy expired(&timer, &AuthTimer::sessionExpired);
        // Stopping 1 ms short and then moving by 1 pins the warning to the exact millisecond. The
        // spy is read without running the event loop, so the timer has to emit from within
        // advance().
        clock.advance(renewMs - 1);
        QCOMPARE(warning.size(), 0);
        clock.advance(1);
        QCOMPARE(warning.size(), 1);
        QCOMPARE(warning[0][0].toInt(), sessionMs - renewMs);
        // For 900 s this moves by 179999 to 899999 ms, the last moment at which the session must
        // still be alive.
        clock.advance(sessionMs - renewMs - 1);
        QCOMPARE(expired.size(), 0);
        clock.advance(1);
        QCOMPARE(expired.size(), 1);
    }

    // One renewal of each kind and token form: when it is sent, with which
    // offset, and what the phone received.
    void renewal_data()
    {
        QTest::addColumn<QString>("perimeter");
        QTest::addColumn<QString>("issued"); // the phone's token; random when empty
        QTest::addColumn<QString>("given");  // what the timer is given, %1 the token
        QTest::addColumn<bool>("remembered");
        QTest::addColumn<bool>("autoRenew");
        QTest::addColumn<int>("activityAt"); // ms after the start; -1 for none
        // Seconds from the renewal time to the last activity: activity at 690 s against 720 s
        // gives -30, activity at the start gives -720. 719999 ms is 1 ms early and comes out as 0.
        QTest::addColumn<int>("offset");
        const QString p = "personal";
        const QString e = "enterprise";
        QTest::newRow("activity 30 s early") << p << ""
                                             << "Authi_P=%1" << false << true << 690000 << -30;
        QTest::newRow("activity a moment early") << p << ""
                                                 << "Authi_P=%1" << false << true << 719999 << 0;
        QTest::newRow("activity at the start") << p << ""
                                               << "Authi_P=%1" << false << true << 0 << -720;
        // The activity comes 60 s after the renewal time here, see renewal(). The offset is 0 and
        // not 60: it does not become positive.
        QTest::newRow("no activity, then some") << p << ""
                                                << "Authi_P=%1" << false << true << -1 << 0;
        QTest::newRow("remembered") << p << ""
                                    << "Authi_P=%1" << true << true << -1 << 0;
        // Activity at 690 s would give -30 in an ordinary session; a remembered one sends 0
        // whatever the user did.
        QTest::newRow("remembered, active") << p << ""
                                            << "Authi_P=%1" << true << true << 690000 << 0;
        // Without automatic renewal the timer behaves like an idle one: it warns and renews only
        // after activity.
        QTest::newRow("no auto renewal") << p << ""
                                         << "Authi_P=%1" << false << false << -1 << 0;
        QTest::newRow("enterprise") << e << ""
                                    << "%1" << false << true << 690000 << -30;
        QTest::newRow("enterprise, cookie form") << e << ""
                                                 << "Authi_E=%1" << false << true << 690000 << -30;
        QTest::newRow("Authi_P=abc") << p << "abc"
                                     << "Authi_P=%1" << false << true << 690000 << -30;
        QTest::newRow("abc") << p << "abc"
                             << "%1" << false << true << 690000 << -30;
        // The token itself contains equals signs. Only the one after the cookie name separates,
        // and the padding has to reach the phone unchanged.
        QTest::newRow("padding, cookie form") << p << "YWJj=="
                                              << "Authi_P=%1" << false << true << 690000 << -30;
        QTest::newRow("padding") << p << "YWJj=="
                                 << "%1" << false << true << 690000 << -30;
        // What follows the semicolon belongs to the cookie, not to the token: the phone must
        // receive "abc" alone.
        QTest::newRow("cookie attributes")
            << p << "abc"
            << "Authi_P=%1; path=/tesselcore" << false << true << 690000 << -30;
        // A personal timer strips only its own cookie name. Here "Authi_E=x1" is the whole token,
        // and cutting it to "x1" would send something the phone did not issue.
        QTest::newRow("another timer's name") << p << "Authi_E=x1"
                                              << "%1" << false << true << 690000 << -30;
    }
    void renewal()
    {
        QFETCH(QString, perimeter);
        QFETCH(QString, issued);
        QFETCH(QString, given);
        QFETCH(bool, remembered);
        QFETCH(bool, autoRenew);
        QFETCH(int, activityAt);
        QFETCH(int, offset);
        const QString token = issue(perimeter, issued);
        QVERIFY(!token.isEmpty());

        ManualAuthClock clock;
        std::unique_ptr<AuthTimer> timer;
        if (perimeter == "personal") {
            timer =
                std::make_unique<AuthTimerPersonal>(baseUrl(), m_nam.get(), given.arg(token), 900,
                                                    autoRenew, remembered, nullptr, &clock);
        } else {
            // The enterprise timer is built without a token; its session starts with
            // enterpriseUnlocked(), which must have set the cookie by the time it returns.
            auto enterprise = std::make_unique<AuthTimerEnterprise>(baseUrl(), m_nam.get(),
                                                                    QString(), nullptr, &clock);
            enterprise->enterpriseUnlocked(given.arg(token));
            QCOMPARE(cookies("Authi_E"), QStringList{token});
            timer = std::move(enterprise);
        }
        QSignalSpy renewed(timer.get(), &AuthTimer::tokenRenewed);
        QSignalSpy warning(timer.get(), &AuthTimer::sessionExpiryWarning);
        if (activityAt >= 0) {
            clock.advance(activityAt);
            timer->registerActivity();
        }
        // Brings the clock to 720000 ms in every row: 690000 + 30000 with early activity, and the
        // full 720000 when activityAt is -1, which qMax() turns into 0.
        clock.advance(720000 - qMax(activityAt, 0));
        // Nobody was active and the timer does not renew by itself, so it must have warned with
        // 900000 - 720000 = 180000 ms left. Activity at 780000 ms, still within the session, then
        // has to start the renewal at once.
        if (activityAt < 0 && !timer->renewRegardlessOfActivity()) {
            QCOMPARE(warning.size(), 1);
            QCOMPARE(warning[0][0].toInt(), 180000);
            clock.advance(60000);
            timer->registerActivity();
        }
        // The answer takes real time, but the manual clock does not move meanwhile, so the session
        // cannot run out however slow the phone is.
        QTRY_COMPARE_WITH_TIMEOUT(renewed.size(), 1, kPatienceMs);

        const QList<QJsonObject> sent = requestsWith(token);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].value("perimeter").toString(), perimeter);
        QCOMPARE(sent[0].value("offset").toString(), QString::number(offset));
        QCOMPARE(sent[0].value("answer").toString(), QStringLiteral("renewed"));
        const QString boundary = sent[0].value("boundary").toString();
        // Nine dashes and one to ten digits. The boundary is random, so only its form can be
        // checked; the content type below must then repeat it exactly and without quotes.
        QVERIFY2(QRegularExpression("^-{9}\\d{1,10}$").match(boundary).hasMatch(),
                 qPrintable(boundary));
        QCOMPARE(sent[0].value("content_type").toString(),
                 "multipart/form-data; boundary=" + boundary);
        // The blank at the end is part of the expected value.
        QCOMPARE(sent[0].value("user_agent").toString(), QStringLiteral("OsmicWebClient "));
        // JSON arrays compare in order, so this fixes the sequence of the form's parts as well as
        // their names.
        QCOMPARE(sent[0].value("parts").toArray(), (QJsonArray{"token", "perimeter", "timeout"}));

        // The signal, the timer and the cookie jar must all hold the same new token; a jar that
        // kept the old cookie too would give a list of two.
        const QString successor = renewed[0][0].toString();
        QCOMPARE(timer->token(), successor);
        QCOMPARE(cookies(timer->cookieName()), QStringList{successor});
    }

    // A renewal restarts the timers with the phone's lifetime, and the next
    // one carries the token the phone gave last.
    void renewalsFollowEachOther()
    {
        const QString first = issue("personal");
        ManualAuthClock clock;
        AuthTimerPersonal timer(baseUrl(), m_nam.get(), "Authi_P=" + first, 900, true, true,
                                nullptr, &clock);
        QSignalSpy renewed(&timer, &AuthTimer::tokenRenewed);
        QSignalSpy expired(&timer, &AuthTimer::sessionExpired);
        clock.advance(720000);
        QTRY_COMPARE_WITH_TIMEOUT(renewed.size(), 1, kPatienceMs);
        // 80 % of 600 s is 600 * 800 = 480000 ms. A timer still counting with its original 900 s
        // would not be due before 720000 ms, and the second renewal would not come.
        clock.advance(kLifetime * 800);
        QTRY_COMPARE_WITH_TIMEOUT(renewed.size(), 2, kPatienceMs);
        QCOMPARE(requestsWith(renewed[0][0].toString()).size(), 1);
        QCOMPARE(cookies("Authi_P"), QStringList{renewed[1][0].toString()});
        // The clock stands at 1200000 ms, past the 900000 ms at which the first session would have
        // ended, so the renewal must have replaced that end as well.
        QCOMPARE(expired.size(), 0);
    }

    // How the phone's answers are judged. Nothing of an answer body is logged.
    void answers_data()
    {
        QTest::addColumn<QJsonObject>("fault"); // empty: the phone answers itself
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("timeout");
        // Despite its name, "refuse" with status 200 makes the phone send the given body as an
        // ordinary successful answer, so that only the body decides the outcome.
        auto answer = [](const QByteArray &body) {
            return QJsonObject{{"refuse", 200},
                               {"content_type", "application/json"},
                               {"body", QString::fromUtf8(body)}};
        };
        QTest::newRow("renewed") << QJsonObject() << true << kLifetime;
        // A fraction is rounded, but only within limits: 900.4 becomes 900 and -0.4 becomes 0,
        // while 900.6 below is rejected instead of becoming 901.
        QTest::newRow("900.4") << answer(R"({"token": "secret-1", "timeout": 900.4})") << true
                               << 900;
        QTest::newRow("-0.4") << answer(R"({"token": "secret-1", "timeout": -0.4})") << true << 0;
        QTest::newRow("900.6") << answer(R"({"token": "secret-1", "timeout": 900.6})") << false
                               << 0;
        QTest::newRow("-1") << answer(R"({"token": "secret-1", "timeout": -1})") << false << 0;
        // Far beyond the range of an int: the value has to be checked before it is converted.
        QTest::newRow("1e300") << answer(R"({"token": "secret-1", "timeout": 1e300})") << false
                               << 0;
        QTest::newRow("timeout as text")
            << answer(R"({"token": "secret-1", "timeout": "900"})") << false << 0;
        QTest::newRow("no timeout") << answer(R"({"token": "secret-1"})") << false << 0;
        QTest::newRow("error") << answer(R"({"error": 7})") << false << 0;
        // The mere presence of "error" makes the answer a failure, even with the value 0 and a
        // usable token beside it.
        QTest::newRow("error beside a token")
            << answer(R"({"error": 0, "token": "secret-1", "timeout": 900})") << false << 0;
        QTest::newRow("not JSON") << answer("<html>secret-1</html>") << false << 0;
        QTest::newRow("not an object") << answer(R"(["secret-1"])") << false << 0;
        QTest::newRow("no token") << answer(R"({"timeout": 900})") << false << 0;
        QTest::newRow("token not text") << answer(R"({"token": 5, "timeout": 900})") << false << 0;
        QTest::newRow("empty token") << answer(R"({"token": "", "timeout": 900})") << false << 0;
        // The token ends up in a cookie, where a semicolon would start an attribute and so change
        // the cookie's domain. The rows below do the same with other characters that do not belong
        // in a cookie value.
        QTest::newRow("token with a domain")
            << answer(R"({"token": "secret-1; Domain=evil.invalid", "timeout": 900})") << false
            << 0;
        QTest::newRow("token with a comma")
            << answer(R"({"token": "secret-1,x=y", "timeout": 900})") << false << 0;
        QTest::newRow("token with a blank")
            << answer(R"({"token": "secret-1 x", "timeout": 900})") << false << 0;
        QTest::newRow("token with a control character")
            << answer(R"({"token": "secret-1\u0001", "timeout": 900})") << false << 0;
        QTest::newRow("too long") << answer(R"({"token": "secret-1", "pad": ")" +
                                            QByteArray(70000, 'x') + R"("})")
                                  << false << 0;
        QTest::newRow("refused") << QJsonObject{{"refuse", 503}} << false << 0;
        // Qt sends a request again a few times when the connection closes unanswered.
        QTest::newRow("connection closed")
            << QJsonObject{{"refuse", "close"}, {"times", 100}} << false << 0;
    }
    void answers()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, success);
        QFETCH(int, timeout);
        if (!fault.isEmpty())
            nextRenewal(fault);
        const QString token = issue("personal");
        // Used directly, without a timer, so that the signal shows the verdict on the answer
        // before any timer acts on it.
        AuthRequest request(m_nam.get(), renewalUrl());
        QSignalSpy response(&request, &AuthRequest::renewResponse);
        LogCapture log;
        // The captured lines are shared by all captures, so those of earlier rows are dropped
        // before the renewal starts.
        LogCapture::lines().clear();
        request.renew(token, "personal", 0);
        // wait() counts only signals emitted while it runs, so the response has to come from the
        // event loop and not from inside renew().
        QVERIFY(response.wait(kPatienceMs));
        QCOMPARE(response[0][0].toBool(), success);
        QCOMPARE(response[0][2].toInt(), timeout);
        // A token is handed on exactly when the renewal succeeded; a rejected one must not reach
        // the receiver even though the answer contained it.
        QCOMPARE(response[0][1].toString().isEmpty(), !success);
        QCOMPARE(LogCapture::lineWith("secret-1"), QString());
        // The token that was sent must stay out of the log just like the one in the answer.
        // Comparing with an empty string makes a failure print the offending line.
        QCOMPARE(LogCapture::lineWith(token), QString());
    }

    // A failed enterprise renewal ends the workspace session at once and
    // removes its cookie.
    void enterpriseFailure()
    {
        ManualAuthClock clock;
        AuthTimerEnterprise timer(baseUrl(), m_nam.get(), QString(), nullptr, &clock);
        // The phone did not issue this token, so it will not renew it; no fault rule is needed.
        timer.enterpriseUnlocked("never-issued-e");
        QCOMPARE(cookies("Authi_E"), QStringList{"never-issued-e"});
        QSignalSpy expired(&timer, &AuthTimer::sessionExpired);
        QSignalSpy failure(&timer, &AuthTimer::expiryFailure);
        clock.advance(690000);
        timer.registerActivity();
        clock.advance(30000);
        // The clock stays at 720000 ms, 180 s before the session's regular end, so only the failed
        // renewal can have caused the expiry.
        QTRY_COMPARE_WITH_TIMEOUT(expired.size(), 1, kPatienceMs);
        QVERIFY(cookies("Authi_E").isEmpty());
        // An enterprise failure is reported through sessionExpired alone; expiryFailure is the
        // personal timer's signal, see personalFailure().
        QCOMPARE(failure.size(), 0);
    }

    // A failed personal renewal shows at the session's end, or at once when
    // the session had already ended.
    void personalFailure()
    {
        ManualAuthClock clock;
        AuthTimerPersonal timer(baseUrl(), m_nam.get(), "Authi_P=never-issued-p", 900, true, true,
                                nullptr, &clock);
        // The timer's request object is its QObject child; the spy on it tells when the phone has
        // answered, which the timer itself does not show before the session ends.
        QSignalSpy response(timer.findChild<AuthRequest *>(), &AuthRequest::renewResponse);
        QSignalSpy expired(&timer, &AuthTimer::sessionExpired);
        QSignalSpy failure(&timer, &AuthTimer::expiryFailure);
        clock.advance(720000);
        // The failure must have arrived before the clock moves on, otherwise the session would end
        // with the renewal still open and the checks below would test something else.
        QVERIFY(response.wait(kPatienceMs));
        QCOMPARE(response[0][0].toBool(), false);
        // 720000 + 179999 = 899999 ms: the failure is known but held back until the last
        // millisecond of the session has passed.
        clock.advance(179999);
        QCOMPARE(failure.size(), 0);
        clock.advance(1);
        QCOMPARE(failure.size(), 1);
        QCOMPARE(expired.size(), 1);

        // Shares the clock, which already stands at 900000 ms; its one second counts from its own
        // construction.
        AuthTimerPersonal late(baseUrl(), m_nam.get(), "Authi_P=never-issued-q", 1, true, false,
                               nullptr, &clock);
        QSignalSpy lateFailure(&late, &AuthTimer::expiryFailure);
        clock.advance(1000);
        // The session is over and no renewal was tried. This activity starts one, and its failure
        // has no later session end to wait for. The offset is again 0, not a positive number.
        late.registerActivity();
        QTRY_COMPARE_WITH_TIMEOUT(lateFailure.size(), 1, kPatienceMs);
        // value(0) gives an empty object when no record was found, so the comparison fails instead
        // of reading past the end of the list.
        QCOMPARE(requestsWith("never-issued-q").value(0).value("offset").toString(),
                 QStringLiteral("0"));
    }

    // A cancelled renewal reports nothing, and a timer may go while one runs.
    void cancel()
    {
        // The phone holds its answer back for ten real seconds, which leaves time to cancel while
        // the renewal is running.
        nextRenewal({{"delay_ms", 10000}});
        AuthRequest request(m_nam.get(), renewalUrl());
        QSignalSpy response(&request, &AuthRequest::renewResponse);
        QSignalSpy cancelled(&request, &AuthRequest::cancelled);
        const int seen = renewalsSeen();
        request.renew(issue("personal"), "personal", 0);
        // Waits until the phone has logged the request, so that cancel() meets a renewal that is
        // really under way and not one still to be sent.
        QTRY_COMPARE_WITH_TIMEOUT(renewalsSeen(), seen + 1, kPatienceMs);
        request.cancel();
        QCOMPARE(cancelled.size(), 1);
        // Lets events already queued run, so that a response posted late would be counted.
        QCoreApplication::processEvents();
        QCOMPARE(response.size(), 0);

        // The first rule was good for one renewal only, so the second needs its own.
        nextRenewal({{"delay_ms", 10000}});
        ManualAuthClock clock;
        auto timer = std::make_unique<AuthTimerPersonal>(baseUrl(), m_nam.get(), issue("personal"),
                                                         900, true, true, nullptr, &clock);
        QSignalSpy timerResponse(timer->findChild<AuthRequest *>(), &AuthRequest::renewResponse);
        clock.advance(720000);
        QTRY_COMPARE_WITH_TIMEOUT(renewalsSeen(), seen + 2, kPatienceMs);
        // Destroys the timer together with its request child while the answer is outstanding. The
        // spy outlives both and keeps its count, so it can still be read below.
        timer.reset();
        QCoreApplication::processEvents();
        QCOMPARE(timerResponse.size(), 0);
    }
};

// Runs the tests under a QCoreApplication: networking needs its event loop, but no display is
// required.
QTEST_GUILESS_MAIN(TestAuthTimer)
#include "tst_authtimer.moc"
