// The cookie hand-over on the fake engine: what the store gets, on which
// thread, and one cookiesSet per call, in call order.
#include "CookieHelper.h"
#include "FakeBrowserEngine.h"
#include "viewers/RecordingClient.h"

#include <QtTest>

class TestCookieHelper : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_engine = std::make_unique<FakeBrowserEngine>(); }
    void cleanup() { m_engine.reset(); }

    void cookiesAreSecureHostOnlySessionCookies();
    void quickHandOversCompleteInOrder();
    void emptyListStillSignalsOnce();
    void firstRequestCarriesTheCookies();
    void noEngineNoSignal();

private:
    std::unique_ptr<FakeBrowserEngine> m_engine;
};

static const QUrl kBase(QStringLiteral("https://[fd00::1]:2708/"));

void TestCookieHelper::cookiesAreSecureHostOnlySessionCookies()
{
    // Domain, path, HttpOnly and expiry are all set so that the checks below can show each one
    // being dropped. Secure is left unset, and the record must have it all the same.
    QNetworkCookie cookie("Authi_P", "personal-token");
    cookie.setDomain(QStringLiteral(".example.test"));
    cookie.setPath(QStringLiteral("/tesselcore"));
    cookie.setHttpOnly(true);
    cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(3));

    CookieHelper helper;
    QSignalSpy set(&helper, &CookieHelper::cookiesSet);
    helper.setCookies({cookie}, kBase);
    // The store is filled on the engine's IO thread, so nothing may be read from it before the
    // signal.
    QTRY_COMPARE(set.size(), 1);

    const auto stored = m_engine->fakeCookies().cookies();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().first, kBase);
    const CookieRecord &record = stored.first().second;
    QCOMPARE(record.name, QStringLiteral("Authi_P"));
    QCOMPARE(record.value, QStringLiteral("personal-token"));
    QVERIFY(record.domain.isEmpty()); // host-only
    QVERIFY(record.path.isEmpty());
    QVERIFY(record.secure);
    QVERIFY(!record.httpOnly);
    QVERIFY(!record.hasExpires);
    QVERIFY(m_engine->fakeCookies().allSetOnIoThread());
}

void TestCookieHelper::quickHandOversCompleteInOrder()
{
    CookieHelper helper;
    QStringList seen; // the store's value at each signal
    // The queued connection runs the lambda from this thread's event loop, so seen is only touched
    // here, whichever thread signals.
    connect(
        &helper, &CookieHelper::cookiesSet, this,
        [&] { seen << m_engine->fakeCookies().cookieHeaderFor(kBase); }, Qt::QueuedConnection);
    helper.setCookies({QNetworkCookie("Authi_P", "first"), QNetworkCookie("Authi_E", "e1")}, kBase);
    // No events are handled between the two calls, so the second is made before any signal of the
    // first has been seen.
    helper.setCookies({QNetworkCookie("Authi_P", "renewed")}, kBase);
    QTRY_COMPARE(seen.size(), 2);
    // QTRY_COMPARE stops at two; this delivers a surplus signal that is already queued, so the
    // next line can catch it.
    QCoreApplication::processEvents();
    QCOMPARE(seen.size(), 2);
    // The second call's cookie was set after the first's.
    QCOMPARE(m_engine->fakeCookies().cookieHeaderFor(kBase),
             QStringLiteral("Authi_E=e1; Authi_P=renewed"));
}

void TestCookieHelper::emptyListStillSignalsOnce()
{
    CookieHelper helper;
    QSignalSpy set(&helper, &CookieHelper::cookiesSet);
    // With no cookie to finish, the signal cannot hang on one being stored. A caller that waits
    // for it before loading, as the next test does, would otherwise wait for ever.
    helper.setCookies({}, kBase);
    QTRY_COMPARE(set.size(), 1);
    // The wait above ends at the first signal; a second one gets 20 ms to show itself.
    QTest::qWait(20);
    QCOMPARE(set.size(), 1);
    QVERIFY(m_engine->fakeCookies().cookies().isEmpty());
}

void TestCookieHelper::firstRequestCarriesTheCookies()
{
    CookieHelper helper;
    QSignalSpy set(&helper, &CookieHelper::cookiesSet);
    helper.setCookies({QNetworkCookie("Authi_P", "token")}, kBase);
    // The browser is created only after the signal. That order is what puts the cookie into the
    // very first request.
    QTRY_COMPARE(set.size(), 1);

    QStringList log;
    // The client writes through a bare pointer to log, so log has to outlive everything it still
    // reports.
    auto client = std::make_shared<RecordingClient>(&log);
    const BrowserPtr browser = m_engine->createBrowserSync(nullptr, client, kBase);
    QTRY_VERIFY(log.contains("loadEnd 1"));
    QCOMPARE(m_engine->requests().first().cookies, QStringLiteral("Authi_P=token"));
    // Secure: never to plain HTTP on the same address.
    const QUrl plain(QStringLiteral("http://[fd00::1]:8080/"));
    browser->loadUrl(plain);
    QTRY_COMPARE(m_engine->requests().size(), 2);
    QCOMPARE(m_engine->requests().last().cookies, QString());
    // The engine closes the browser when it ends, and the client notes that in
    // this function's log: end it while the log is still here.
    m_engine.reset();
}

void TestCookieHelper::noEngineNoSignal()
{
    // The engine from init goes before the helper is used; the reset in cleanup then finds nothing
    // to do.
    m_engine.reset();
    CookieHelper helper;
    QSignalSpy set(&helper, &CookieHelper::cookiesSet);
    // This has to come before the call. Qt Test matches the text exactly and fails the test if the
    // warning does not appear, so the count of 1 is checked as well.
    QTest::ignoreMessage(
        QtWarningMsg, "[CookieHelper::setCookies] no browser engine: 1 cookie(s) not handed over");
    helper.setCookies({QNetworkCookie("Authi_P", "token")}, kBase);
    // A missing signal can only be shown by letting time pass with the event loop running.
    QTest::qWait(20);
    QCOMPARE(set.size(), 0);
}

QTEST_MAIN(TestCookieHelper)
#include "tst_cookiehelper.moc"
