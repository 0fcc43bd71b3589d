// Glasspane's application object in the test's process, on the deterministic engine,
// with a scripted Courierd on its pipes: what the credentials set and send,
// Tessel's app messages, the pages' settings, attachment addresses, and the
// one close message when Courierd removes the viewer.
#include "AnimatedMainWindow.h"
#include "FakeBrowserEngine.h"
#include "GlasspaneApplication.h"
#include "QtWindowHelper.h"
#include "ViewerArguments.h"
#include "viewers/LogCapture.h"
#include "viewers/PipeBroker.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr int kPatienceMs = PipeBroker::kPatienceMs;
const QString kBase = QStringLiteral("https://[fd00::1]:2708/tesselcore/");

} // namespace

class TestGlasspaneApplication : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeBrowserEngine> m_engine;
    std::unique_ptr<PipeBroker> m_broker;
    std::unique_ptr<GlasspaneApplication> m_application;

    QList<std::shared_ptr<FakeBrowser>> pages() const
    {
        QList<std::shared_ptr<FakeBrowser>> all;
        for (const BrowserPtr &browser : m_engine->browsers())
            all << m_engine->fakeBrowser(browser->identifier());
        return all;
    }
    // How many pages received a message of that name with these arguments.
    int pagesWith(const QString &name, const QStringList &arguments = {}) const
    {
        int count = 0;
        for (const auto &page : pages()) {
            for (const BridgeMessage &m : page->pageReceived()) {
                bool same = m.name() == name;
                for (int i = 0; same && i < arguments.size(); ++i)
                    same = m.stringAt(i) == arguments[i];
                if (same) {
                    ++count;
                    break;
                }
            }
        }
        return count;
    }
    QJsonObject credentials(const QString &ltoken) const
    {
        return {{"IP", "fd00::1"},   {"token", "Authi_P=secret-token; Path=/tesselcore"},
                {"ltoken", ltoken},  {"version", "5.0"},
                {"cert", ""},        {"locale", "en-CA"},
                {"region", "CA"},    {"timeout", 900},
                {"autoRenew", true}, {"extensions", QJsonArray()}};
    }
    // The next app message to Tessel with that id, skipping other frames.
    QJsonObject nextAppMessage(int id, int timeoutMs = kPatienceMs)
    {
        for (QJsonObject frame = m_broker->next(timeoutMs); !frame.isEmpty();
             frame = m_broker->next(timeoutMs)) {
            if (frame.value("command").toInt() == 4 && frame.value("msg-id").toInt() == id)
                return frame;
        }
        return QJsonObject();
    }
    QJsonObject nextCommand(int command)
    {
        for (QJsonObject frame = m_broker->next(); !frame.isEmpty(); frame = m_broker->next()) {
            if (frame.value("command").toInt() == command)
                return frame;
        }
        return QJsonObject();
    }
    bool sendAppMessage(int id, QJsonObject members = {})
    {
        members.insert("msg-id", id);
        members.insert("to", 7);
        return m_broker->send(4, members);
    }

private slots:
    void initTestCase()
    {
        m_engine = std::make_unique<FakeBrowserEngine>();
        m_broker = std::make_unique<PipeBroker>();
        const QJsonObject arguments{{"host-address", "https://[fd00::1]:2708/"},
                                    {"args", QJsonObject{{"url", "/tesselcore"}}},
                                    {"proxy-client-id", 7},
                                    {"launched-by-proxy-client-id", 1},
                                    {"clear-cache", true},
                                    {"anonymous-client", m_broker->viewerEnds()}};
        QByteArray program("glasspane");
        QByteArray encoded =
            QJsonDocument(arguments).toJson(QJsonDocument::Compact).toPercentEncoding();
        char *argv[] = {program.data(), encoded.data(), nullptr};
        const ViewerArguments viewerArguments(2, argv);
        m_application = std::make_unique<GlasspaneApplication>(viewerArguments, nullptr);
        QVERIFY(m_broker->greet());
        QCOMPARE(m_broker->next().value("command").toInt(), 2);
        QCOMPARE(m_broker->next().value("command").toInt(), 13);
        QCOMPARE(m_broker->next().value("command").toInt(), 10);
        m_application->initialiseBrowsers();
        QCOMPARE(pages().size(), 6);
        QTRY_COMPARE(pagesWith("Renderer_CacheSetting", {"version", "1.2.0.50"}), 6);
    }

    // Before credentials there is nothing to renew and no cookie helper; the
    // first payload without a login token means logout on disconnect, confirms
    // the cleared cache and hands the cookie to the engine; a new login token
    // goes to Tessel only when it replaces another one.
    void credentials()
    {
        LogCapture log;
        // The desktop's identity goes to the engine and the certificate store.
        QVERIFY(m_broker->send(14, {{"cert", "CERT PEM"}, {"key", "KEY PEM"}}));
        QTRY_COMPARE(m_engine->clientCertificate(), QByteArray("CERT PEM"));
        QCOMPARE(m_application->clientCertStore()->privateKey(), QStringLiteral("KEY PEM"));
        QtWindowProperties *properties = m_application->windowHelper()->properties();
        QVERIFY(m_broker->send(7, credentials("")));
        QCOMPARE(nextCommand(12).value("version").toString(), QStringLiteral("5.0"));
        QTRY_VERIFY(properties->logoutOnDisconnect);
        QVERIFY(!properties->rememberMeSelected);
        QVERIFY(properties->passwordProtected);
        QCOMPARE(properties->personalTokenExpiry, 900);
        QTRY_COMPARE(m_engine->fakeCookies().cookies().size(), 1);
        QCOMPARE(m_engine->fakeCookies().cookies().at(0).second.name, QStringLiteral("Authi_P"));

        QVERIFY(m_broker->send(7, credentials("first")));
        QVERIFY(!nextCommand(12).isEmpty());
        QTRY_VERIFY(properties->rememberMeSelected);
        QVERIFY(m_broker->send(7, credentials("first")));
        QVERIFY(!nextCommand(12).isEmpty());
        QVERIFY(m_broker->send(7, credentials("second")));
        const QJsonObject changed = nextAppMessage(7);
        QCOMPARE(changed.value("ltoken").toString(), QStringLiteral("second"));
        QCOMPARE(changed.value("to").toInt(), 1);
        // Neither the session's cookie nor a login token reaches the log.
        QVERIFY(!log.lines().isEmpty());
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains("secret-token") && !line.contains("second"), qPrintable(line));
    }

    // "autostart" reaches Courierd twice and no page; any other setting
    // Courierd once and every page.
    void settings()
    {
        emit m_application->windowHelper()->settingSet("autostart", "true");
        emit m_application->windowHelper()->settingSet("theme", "dark");
        // What the credentials sent last (command 12) comes first.
        QCOMPARE(nextCommand(15), (QJsonObject{{"command", 15}, {"autostart", "true"}}));
        QCOMPARE(m_broker->next(), (QJsonObject{{"command", 16}, {"autostart", "true"}}));
        QCOMPARE(m_broker->next(), (QJsonObject{{"command", 15}, {"theme", "dark"}}));
        QCOMPARE(pagesWith("Renderer_CacheSetting", {"autostart"}), 0);
        QCOMPARE(pagesWith("Renderer_CacheSetting", {"theme", "dark"}), 6);
    }

    void attachmentUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("from the origin") << "/x"
                                         << "https://[fd00::1]:2708/x";
        QTest::newRow("relative") << "x?actionType=save"
                                  << "https://[fd00::1]:2708/tesselcore/x?actionType=save";
    }
    void attachmentUrls()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(GlasspaneApplication::attachmentUrl(QUrl(kBase), url), expected);
    }

    // Tessel's app messages: the geometry (maximised), the raise, the
    // connection quality rounded (1.5 is limited, 3.6 unknown) and the
    // enterprise token's expiry.
    void appMessages()
    {
        AnimatedMainWindow *window = m_application->mainWindow();
        QtWindowProperties *properties = m_application->windowHelper()->properties();
        QVERIFY(sendAppMessage(14, {{"win-x", 30.7},
                                    {"win-y", 20},
                                    {"win-width", 900},
                                    {"win-height", 700},
                                    {"win-maximized", true}}));
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), kPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(window->isMaximized(), kPatienceMs);
        window->hide();
        QVERIFY(sendAppMessage(12));
        // Raised from hidden, it grows out of the corner.
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), kPatienceMs);
        QTRY_COMPARE_WITH_TIMEOUT(window->geometry(), window->restoreGeometry(), kPatienceMs);

        QVERIFY(sendAppMessage(17, {{"connection-quality", 1.5}}));
        QTRY_VERIFY(properties->limitedConnectivity);
        QTRY_VERIFY(pagesWith("QtProperties") >= 4);
        QVERIFY(sendAppMessage(17, {{"connection-quality", 3.6}}));
        QTRY_VERIFY(!properties->limitedConnectivity);

        QVERIFY(sendAppMessage(18));
        QTRY_COMPARE(pagesWith("authTokenEnterpriseExpired"), 6);
    }

    // Courierd removes the viewer: the disconnect path sends one close
    // message with the window's geometry and state, closes the windows and
    // lets the broker go; a second disconnect sends nothing more.
    void removedByCourierd()
    {
        AnimatedMainWindow *window = m_application->mainWindow();
        window->showNormal();
        window->setGeometry(40, 30, 900, 700);
        QTRY_COMPARE(window->geometry(), QRect(40, 30, 900, 700));
        QSignalSpy faded(window, &MainWindow::disconnectAnimationFinished);
        QVERIFY(m_broker->send(3, {{"proxy-client-id", 99}}));
        const QJsonObject closing = nextAppMessage(3);
        QCOMPARE(closing.value("win-x").toInt(), 40);
        QCOMPARE(closing.value("win-y").toInt(), 30);
        QCOMPARE(closing.value("win-width").toInt(), 900);
        QCOMPARE(closing.value("win-height").toInt(), 700);
        QCOMPARE(closing.value("win-maximized").toBool(true), false);
        QVERIFY(closing.value("viewer-state").isObject());
        QCOMPARE(closing.value("logout").toBool(), true);
        QTRY_VERIFY(m_application->mainWindow() == nullptr);
        QVERIFY(m_application->broker() == nullptr);
        emit m_application->windowHelper()->v8Disconnect();
        QVERIFY(nextAppMessage(3, 2000).isEmpty());
    }

    void cleanupTestCase()
    {
        m_application.reset();
        m_engine.reset();
    }
};

QTEST_MAIN(TestGlasspaneApplication)
#include "tst_glasspaneapplication.moc"
