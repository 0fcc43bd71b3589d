// "qtSettings" and "qtBrowser": the settings they read and announce, and the
// work-browser commands that reach a stand-in Courierd on the pipe pair.
#include "BrowserHelper.h"
#include "CommonSettings.h"
#include "invoke/InvokeBrokerClient.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "services/SettingService.h"
#include "viewers/LogCapture.h"
#include "viewers/PipeBroker.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// An upper limit and not a delay: the QTRY macro that takes it returns as soon as its condition
// holds.
constexpr int kPatienceMs = PipeBroker::kPatienceMs;

} // namespace

// Qt Test runs init() before a test function and cleanup() after it, once per data row, so a test
// starts with a newly greeted link and an empty pipe.
class TestPageServices : public QObject
{
    Q_OBJECT

    std::unique_ptr<PipeBroker> m_broker;
    // BrowserHelper is built on a bare pointer to this client, so the client has to outlive
    // m_browser.
    std::unique_ptr<Leafpane::InvokeBrokerClient> m_client;
    std::unique_ptr<BrowserHelper> m_browser;

private slots:
    void init()
    {
        m_broker = std::make_unique<PipeBroker>();
        // 5 is this viewer's own proxy client id and 1 that of its launcher; both travel in
        // command 2.
        m_client =
            std::make_unique<Leafpane::InvokeBrokerClient>(new AnonymousLocalClientHelper, 5, 1);
        // The client needs its pipe ends before initialize(), and greet() comes after that, once
        // there is a client to greet.
        m_client->setServerName(m_broker->viewerEnds());
        m_client->initialize();
        QVERIFY(m_broker->greet());
        // The launch messages 2 and 13 are taken off the pipe here. Left there, they would be what
        // the first next() of a browser test returns. A failure in init() makes Qt Test skip the
        // test function.
        QCOMPARE(m_broker->next().value("command").toInt(), 2);
        QCOMPARE(m_broker->next().value("command").toInt(), 13);
        m_browser = std::make_unique<BrowserHelper>(m_client.get());
    }
    void cleanup()
    {
        // Reverse order of init(): the helper goes before the client it points to, and the client
        // before the broker whose pipe ends it uses.
        m_browser.reset();
        m_client.reset();
        m_broker.reset();
    }

    // With a cache the service answers what it stored; without one, and for
    // keys it has not stored, the untrusted settings answer.
    void settings()
    {
        CommonSettings::setUntrustedValue("version", "9.9.9.9");
        CommonSettings::setUntrustedValue("colour", "red");
        SettingService cached(true);
        SettingService plain(false);
        // No setSetting() has run yet, so the cached service brings its own "version", and that
        // wins over the untrusted 9.9.9.9.
        QCOMPARE(cached.getSetting("version"), QStringLiteral("1.2.0.50"));
        QCOMPARE(plain.getSetting("version"), QStringLiteral("9.9.9.9"));
        QCOMPARE(cached.getSetting("colour"), QStringLiteral("red"));
        QCOMPARE(cached.getSetting("missing"), QString());

        QSignalSpy set(&cached, &SettingService::settingSet);
        // With false as third argument the value is announced but not stored, so "red" from the
        // untrusted settings still answers.
        cached.setSetting("colour", "blue", false);
        QCOMPARE(cached.getSetting("colour"), QStringLiteral("red"));
        // The third argument defaults to true, which stores the value; from here "green" hides the
        // untrusted "red".
        cached.setSetting("colour", "green");
        QCOMPARE(cached.getSetting("colour"), QStringLiteral("green"));
        QCOMPARE(set.size(), 2);
        QCOMPARE(set[0], (QVariantList{"colour", "blue", false}));
        QCOMPARE(set[1], (QVariantList{"colour", "green", true}));

        // Stored values go nowhere but the signal: another service does not see them.
        QCOMPARE(plain.getSetting("colour"), QStringLiteral("red"));
        // Called by name with two arguments, which checks that setSetting() is invokable through
        // the meta-object and that its default argument works there too.
        QVERIFY(QMetaObject::invokeMethod(&plain, "setSetting", Q_ARG(QString, "colour"),
                                          Q_ARG(QString, "pink")));
        // This service has no cache, so even a call with the storing default leaves the untrusted
        // value in place.
        QCOMPARE(plain.getSetting("colour"), QStringLiteral("red"));
    }

    void autostart_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("on");
        // Just the exact lower-case text "true" counts as on; "True" and "1" read as off.
        QTest::newRow("true") << "true" << true;
        QTest::newRow("True") << "True" << false;
        QTest::newRow("1") << "1" << false;
        QTest::newRow("empty") << "" << false;
    }
    void autostart()
    {
        QFETCH(QString, stored);
        QFETCH(bool, on);
        CommonSettings::setUntrustedValue("autostart", stored);
        SettingService service(false);
        QCOMPARE(service.property("autostart").toBool(), on);

        QSignalSpy set(&service, &SettingService::settingSet);
        // setProperty() returns true only for a declared, writable property, so a renamed
        // "autostart" fails here.
        QVERIFY(service.setProperty("autostart", !on));
        // The boolean is announced as text. For the row "1", which reads as off, true is written
        // and "true" announced. value(0) yields an empty list if no signal came, so the comparison
        // fails instead of reading past the end.
        QCOMPARE(set.value(0), (QVariantList{"autostart", on ? "false" : "true", true}));
    }

    // 19, 20 and 23 reach Courierd; a start without the proxy address and an
    // empty URL send nothing. The proxy password is never logged.
    void browserCommands()
    {
        // An expected message has to be registered before the call that logs it; the test fails if
        // it does not appear.
        QTest::ignoreMessage(QtWarningMsg, "Proxy address not set, unable to start browser.");
        m_browser->start("user", "pa55word", "https://a.invalid/");
        QTest::ignoreMessage(QtWarningMsg, "Invalid URL.");
        m_browser->openUrl(QString());
        m_browser->stop();
        // Command 20 from stop() is the first message to arrive, which proves that the start and
        // the empty URL before it sent nothing.
        QCOMPARE(m_broker->next(), (QJsonObject{{"command", 20}}));

        {
            LogCapture log;
            // The captured lines are static and may hold output from before, so they are cleared
            // first. They can still be read after the block has ended the capture.
            LogCapture::lines().clear();
            m_browser->setProxyAddress("[fd00::1]:2713");
            m_browser->start("user", "pa55word", "https://a.invalid/");
            // One argument through the meta-object: password and URL fall back to empty defaults,
            // while the proxy address set above is used again.
            QVERIFY(QMetaObject::invokeMethod(m_browser.get(), "start", Q_ARG(QString, "u")));
            m_browser->openUrl("https://b.invalid/");
        }
        QCOMPARE(m_broker->next(), (QJsonObject{{"command", 19},
                                                {"proxy_address", "[fd00::1]:2713"},
                                                {"proxy_user", "user"},
                                                {"proxy_pass", "pa55word"},
                                                {"url", "https://a.invalid/"}}));
        QCOMPARE(m_broker->next(), (QJsonObject{{"command", 19},
                                                {"proxy_address", "[fd00::1]:2713"},
                                                {"proxy_user", "u"},
                                                {"proxy_pass", ""},
                                                {"url", ""}}));
        QCOMPARE(m_broker->next(), (QJsonObject{{"command", 23}, {"url", "https://b.invalid/"}}));
        // An empty result means that no captured line holds the password, although it did go over
        // the pipe in the first command 19.
        QCOMPARE(LogCapture::lineWith("pa55word"), QString());
    }

    // 24 and 25 switch "active" and announce only a change; 26 names its error.
    void browserSignals()
    {
        QSignalSpy active(m_browser.get(), &BrowserHelper::activeChanged);
        QSignalSpy notFound(m_browser.get(), &BrowserHelper::browserLaunchChromeNotFound);
        QSignalSpy general(m_browser.get(), &BrowserHelper::browserLaunchGeneralError);
        QVERIFY(m_broker->send(24));
        // A repeated 24 changes nothing, so the three switches 24, 24, 25 give two signals: true,
        // then false.
        QVERIFY(m_broker->send(24));
        // Between them, error codes 1 and 3 raise each of the two launch errors once.
        QVERIFY(m_broker->send(26, {{"errcode", 1}}));
        QVERIFY(m_broker->send(26, {{"errcode", 3}}));
        QVERIFY(m_broker->send(25));
        // 25 was sent last and messages are handled in order, so once its signal is seen both
        // errors have been handled and their counts can be compared without waiting.
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 2, kPatienceMs);
        QCOMPARE(active[0][0].toBool(), true);
        QCOMPARE(active[1][0].toBool(), false);
        QCOMPARE(m_browser->property("active").toBool(), false);
        QCOMPARE(notFound.size(), 1);
        QCOMPARE(general.size(), 1);
    }

    void withoutClient()
    {
        QTest::ignoreMessage(
            QtWarningMsg,
            "BrowserHelper ERROR: NULL invoke client received, will not function properly.");
        BrowserHelper helper(nullptr);
        // With an address set, start() gets past its address check and reaches the point where it
        // would use the client; the non-empty URL below does the same for openUrl().
        helper.setProxyAddress("[fd00::1]:2713");
        helper.start();
        helper.stop();
        helper.openUrl("https://a.invalid/");
        QCOMPARE(helper.active(), false);
    }
};

// A core application without a GUI is enough: the tests need an event loop for the pipe but no
// display.
QTEST_GUILESS_MAIN(TestPageServices)
#include "tst_pageservices.moc"
