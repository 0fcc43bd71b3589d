// The render side's state kept in Glasspane, on the deterministic fake
// engine: which objects a browser's later documents get, the state written
// into its page script, the revision that stamps each state message, and
// what a page may change of it.
#include "BridgeMessages.h"
#include "ClientRenderDelegate.h"
#include "FakeBrowserEngine.h"
#include "PageScript.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using client_renderer::ClientRenderDelegate;
using PageObjects::ViewType;

namespace {

// The host is stored bare and the page address carries it in brackets, as a URL needs for IPv6, so
// the tests cover the step from one form to the other.
const QString kPhoneHost = QStringLiteral("fd00::1");
const QUrl kPhonePage(QStringLiteral("https://[fd00::1]:2708/tesselcore/dashboard"));

// The configuration written in front of the page script's body.
QJsonObject configurationOf(const QString &source)
{
    // The JSON is the argument of the call that ends the script. For "f\n({});\n", 8 characters
    // long, start is 1 and mid(3, 2) gives "{}": two characters are dropped in front for the line
    // break and the bracket, three at the end for ");\n". The last match is the right one because
    // a JSON string can't hold a raw line break.
    const int start = source.lastIndexOf(QLatin1String("\n("));
    if (start < 0 || !source.endsWith(QLatin1String(");\n")))
        return {};
    const QString json = source.mid(start + 2, source.size() - start - 2 - 3);
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

// Keeps the order of the array, so the tests that compare against a list also fix the order in
// which objects are written.
QStringList objectNames(const QJsonObject &config)
{
    QStringList names;
    for (const QJsonValue &object : config.value("objects").toArray())
        names << object.toObject().value("name").toString();
    return names;
}

// Turns a JSON list of [key, value] arrays into a table, so a comparison doesn't depend on the
// order of the entries.
QHash<QString, QString> pairs(const QJsonValue &list)
{
    QHash<QString, QString> table;
    for (const QJsonValue &pair : list.toArray())
        table.insert(pair.toArray().at(0).toString(), pair.toArray().at(1).toString());
    return table;
}

} // namespace

// QtTest runs each private slot as a test, except init and cleanup, which surround every test and
// every data row, and the "_data" slots, which supply the rows for the test of the same name.
// Because the class is declared in a .cpp file, moc's output has to be included at the end.
class TestRenderDelegate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void aBrowserStartsWithSettingsOnly();
    void viewTypeDecidesLaterDocuments_data();
    void viewTypeDecidesLaterDocuments();
    void stateMessagesAreStampedAndWrittenIntoTheScript();
    void pageSignalsPassUnchanged();
    void pagesChangeTheirPropertiesOnlyFromThePhone_data();
    void pagesChangeTheirPropertiesOnlyFromThePhone();
    void phoneHostReachesEveryScript();
    void cacheKeepsItsBound();
    void scaleFactorFromTheEngineSwitches_data();
    void scaleFactorFromTheEngineSwitches();
    void privilegedOriginAsBrowsersWriteIt_data();
    void privilegedOriginAsBrowsersWriteIt();
    void closedBrowsersAreForgotten();

private:
    std::shared_ptr<FakeBrowser> open(const QUrl &url = kPhonePage);
    QJsonObject config(const std::shared_ptr<FakeBrowser> &browser) const;

    std::unique_ptr<FakeBrowserEngine> m_engine;
    std::shared_ptr<ClientRenderDelegate> m_delegate;
};

// Every test starts with a new engine and delegate, so revisions count from 0 again. The host is
// set before a browser opens, which lets aBrowserStartsWithSettingsOnly find the origin in the
// very first script.
void TestRenderDelegate::init()
{
    m_engine = std::make_unique<FakeBrowserEngine>();
    m_delegate = std::make_shared<ClientRenderDelegate>();
    m_delegate->setPhoneHost(kPhoneHost);
    m_engine->setRenderHandler(m_delegate);
}

void TestRenderDelegate::cleanup()
{
    // The engine goes first, so the delegate still exists while the engine is torn down.
    m_engine.reset();
    m_delegate.reset();
}

std::shared_ptr<FakeBrowser> TestRenderDelegate::open(const QUrl &url)
{
    // The engine returns the general browser pointer. Looking it up by its identifier gives the
    // fake one, whose pageScripts, pageReceived and pageSend let a test stand on the page's side.
    const BrowserPtr browser = m_engine->createBrowserSync(nullptr, nullptr, url);
    return m_engine->fakeBrowser(browser->identifier());
}

// Parses the script registered at the moment of the call. After sending a message a test must call
// this again, since an object read earlier doesn't change.
QJsonObject TestRenderDelegate::config(const std::shared_ptr<FakeBrowser> &browser) const
{
    return configurationOf(
        browser->pageScripts().value(QLatin1String(ClientRenderDelegate::kScriptName)));
}

// Pins the defaults that hold before any message: no view type, so only the settings object, and
// revision 0, which the first state message raises to 1.
void TestRenderDelegate::aBrowserStartsWithSettingsOnly()
{
    const auto browser = open();
    const QJsonObject first = config(browser);
    QCOMPARE(objectNames(first), QStringList{"qtSettings"});
    QCOMPARE(first.value("origin").toString(), QStringLiteral("https://[fd00::1]:2708"));
    QCOMPARE(first.value("state").toObject().value("revision").toInt(), 0);
    QCOMPARE(first.value("scale").toString(), QStringLiteral("1.0"));
    QCOMPARE(first.value("menu").toObject().value("items").toInt(), 100);
    QCOMPARE(first.value("menu").toObject().value("itemLength").toInt(), 1000);
}

void TestRenderDelegate::viewTypeDecidesLaterDocuments_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("idOffset"); // 0: the browser's own id
    QTest::addColumn<QStringList>("objects");
    // Four view types share this full set. The two popup views below get one window object of
    // their own instead of the first three, and the settings object is in every row.
    const QStringList main{"qtWindow", "qtBrowser", "qtPage", "qtSettings"};
    for (const char *view : {"dashboard", "parley", "messages", "other"})
        QTest::newRow(view) << view << 0 << main;
    QTest::newRow("notifications")
        << "notifications" << 0 << QStringList{"qtNotificationWindow", "qtSettings"};
    QTest::newRow("reminders") << "reminders" << 0 << QStringList{"qtReminderWindow", "qtSettings"};
    // Offset 1 names an id that isn't this browser's. The message is still stamped and passed to
    // the page, but the browser keeps the settings object alone and an empty view.
    QTest::newRow("another browser's id") << "dashboard" << 1 << QStringList{"qtSettings"};
}

void TestRenderDelegate::viewTypeDecidesLaterDocuments()
{
    QFETCH(QString, message);
    QFETCH(int, idOffset);
    QFETCH(QStringList, objects);
    const auto browser = open();
    // The message name itself is the view type and its argument the browser id. No page is loaded
    // again here: the change shows in the script that later documents will run.
    QVERIFY(browser->sendProcessMessage(
        BridgeMessage(message).add(qint32(browser->identifier() + idOffset))));
    QCOMPARE(objectNames(config(browser)), objects);
    QCOMPARE(config(browser).value("view").toString(), idOffset ? QString() : message);
    // The page gets the message with the state's revision after its argument.
    QCOMPARE(browser->pageReceived().last(),
             BridgeMessage(message).add(qint32(browser->identifier() + idOffset)).add(qint32(1)));
}

// Five state messages give revisions 1 to 5 in the order sent, so the message at index n of the
// received list carries stamp n + 1. The script must end with the last revision and the latest
// values.
void TestRenderDelegate::stateMessagesAreStampedAndWrittenIntoTheScript()
{
    const auto browser = open();
    browser->sendProcessMessage(BridgeMessage("dashboard").add(qint32(browser->identifier())));
    browser->sendProcessMessage(
        BridgeMessage("Renderer_CacheSetting").add("version").add("1.2.0.50"));
    // The same key is sent twice. Both messages reach the page, with stamps 3 and 4, but the
    // script holds only the second value.
    browser->sendProcessMessage(BridgeMessage("Renderer_Storage").add("k").add("first"));
    // Text outside ASCII, with one character that takes two UTF-16 units, must survive both the
    // message and the JSON in the script.
    browser->sendProcessMessage(BridgeMessage("Renderer_Storage").add("k").add("日本 🙂"));
    QtWindowProperties properties;
    properties.locale = QStringLiteral("de_DE");
    properties.personalTokenExpiry = 120;
    browser->sendProcessMessage(
        BridgeMessage("QtProperties").add(QString::fromUtf8(properties.toJson())));

    const QList<BridgeMessage> received = browser->pageReceived();
    QCOMPARE(received.size(), 5);
    QCOMPARE(received.at(1),
             BridgeMessage("Renderer_CacheSetting").add("version").add("1.2.0.50").add(qint32(2)));
    QCOMPARE(received.at(3),
             BridgeMessage("Renderer_Storage").add("k").add("日本 🙂").add(qint32(4)));
    // The properties are one JSON string at index 0, so the stamp follows at index 1.
    QCOMPARE(received.at(4).intAt(1), 5);

    const QJsonObject state = config(browser).value("state").toObject();
    QCOMPARE(state.value("revision").toInt(), 5);
    QCOMPARE(pairs(state.value("settings")), (QHash<QString, QString>{{"version", "1.2.0.50"}}));
    QCOMPARE(pairs(state.value("storage")), (QHash<QString, QString>{{"k", "日本 🙂"}}));
    const QJsonObject written = state.value("windowProperties").toObject();
    QCOMPARE(written.value("locale").toString(), QStringLiteral("de_DE"));
    QCOMPARE(written.value("personalTokenExpiry").toInt(), 120);
    // Only two properties were set, yet nine are written: those left at their defaults are in the
    // script too.
    QCOMPARE(written.size(), 9);
}

void TestRenderDelegate::pageSignalsPassUnchanged()
{
    const auto browser = open();
    // The whole script text is kept, so a change anywhere in it would fail the comparison below,
    // not just one in the revision.
    const QString before = browser->pageScripts().value(ClientRenderDelegate::kScriptName);
    const BridgeMessage signal = BridgeMessage("navigateToRoute").add("parley").add("/x");
    browser->sendProcessMessage(signal);
    browser->sendProcessMessage(BridgeMessage("somethingElse").add(qint32(3)));
    QCOMPARE(browser->pageReceived(),
             (QList<BridgeMessage>{signal, BridgeMessage("somethingElse").add(qint32(3))}));
    QCOMPARE(browser->pageScripts().value(ClientRenderDelegate::kScriptName), before);
    QCOMPARE(m_delegate->revision(browser->identifier()), 0);
}

// The phone's page counts only if scheme, host and port all match. Each refused row differs from
// the accepted page's origin in exactly one of them.
void TestRenderDelegate::pagesChangeTheirPropertiesOnlyFromThePhone_data()
{
    QTest::addColumn<QUrl>("page");
    QTest::addColumn<bool>("taken");
    QTest::newRow("the phone's page") << kPhonePage << true;
    QTest::newRow("another port") << QUrl("https://[fd00::1]:2710/") << false;
    QTest::newRow("plain http") << QUrl("http://[fd00::1]:2708/") << false;
    QTest::newRow("another host") << QUrl("https://[fd00::2]:2708/") << false;
}

void TestRenderDelegate::pagesChangeTheirPropertiesOnlyFromThePhone()
{
    QFETCH(QUrl, page);
    QFETCH(bool, taken);
    const auto browser = open(page);
    // Whether the write is taken depends on the page's address, so the test lets the event loop
    // run until the main frame has it.
    QTRY_COMPARE(browser->mainFrameUrl(), page);
    QtWindowProperties written;
    written.locale = QStringLiteral("fr_FR");
    // pageSend goes from the page to the delegate, the opposite way to sendProcessMessage. Only
    // this direction is subject to the origin check.
    browser->pageSend(BridgeMessage("QtProperties").add(QString::fromUtf8(written.toJson())));
    // Both the delegate's copy and the script are checked, since a refused write must show in
    // neither. The pointer can be followed because the browser is open; after closing it is null,
    // as closedBrowsersAreForgotten shows.
    QCOMPARE(m_delegate->properties(browser->identifier())->locale,
             taken ? QStringLiteral("fr_FR") : QString());
    const QJsonObject state = config(browser).value("state").toObject();
    QCOMPARE(state.value("windowProperties").toObject().value("locale").toString(),
             taken ? QStringLiteral("fr_FR") : QString());
    // A page's write is no message of Glasspane's: the revision stays.
    QCOMPARE(state.value("revision").toInt(), 0);
}

void TestRenderDelegate::phoneHostReachesEveryScript()
{
    const auto first = open();
    const auto second = open();
    // The host changes after both browsers exist, so their registered scripts must be rewritten,
    // not just those of browsers opened later. The capitals come back in lower case.
    m_delegate->setPhoneHost(QStringLiteral("Phone.Test"));
    for (const auto &browser : {first, second})
        QCOMPARE(config(browser).value("origin").toString(),
                 QStringLiteral("https://phone.test:2708"));
    // Without a host there is no privileged origin, and the one written before must not stay in
    // the script.
    m_delegate->setPhoneHost(QString());
    QCOMPARE(config(first).value("origin").toString(), QString());
}

void TestRenderDelegate::cacheKeepsItsBound()
{
    const auto browser = open();
    // Three such values take at most the bound less 30 characters, which leaves room for the short
    // keys but not for a fourth. With a bound of 3000, each would be 990 and the three 2970.
    const QString big(RendererDataCache::kMaxCharacters / 3 - 10, QLatin1Char('x'));
    for (const char *key : {"a", "b", "c"})
        browser->sendProcessMessage(BridgeMessage("Renderer_Storage").add(key).add(big));
    // This has to stand before the message that causes the warning. It also makes the warning
    // required: QtTest fails the test if it doesn't come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not kept for new pages"));
    // A setting is refused although only storage values were added, because both tables count
    // towards one bound.
    browser->sendProcessMessage(BridgeMessage("Renderer_CacheSetting").add("d").add(big));
    const RendererDataCache *cache = m_delegate->dataCache(browser->identifier());
    QCOMPARE(cache->storageValue("c").size(), big.size());
    QVERIFY(cache->cacheSetting("d").isEmpty());
    // The page still got it; in place of a big value, it fits.
    QCOMPARE(browser->pageReceived().last().stringAt(0), QStringLiteral("d"));
    // Replacing "a" gives back the space of its old value. Two big values and a small one remain,
    // so the setting refused before now fits.
    browser->sendProcessMessage(BridgeMessage("Renderer_Storage").add("a").add("small"));
    browser->sendProcessMessage(BridgeMessage("Renderer_CacheSetting").add("d").add(big));
    QCOMPARE(cache->cacheSetting("d").size(), big.size());
}

// The factor is passed on as text, so "2" stays "2" and doesn't become "2.0". A missing, empty or
// overlong value falls back to "1.0".
void TestRenderDelegate::scaleFactorFromTheEngineSwitches_data()
{
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<QString>("scale");
    QTest::newRow("none") << QStringList{"--disable-gpu"} << "1.0";
    QTest::newRow("device scale") << QStringList{"--device-scale-factor=1.5"} << "1.5";
    QTest::newRow("forced scale") << QStringList{"--force-device-scale-factor=2"} << "2";
    QTest::newRow("empty value") << QStringList{"--device-scale-factor="} << "1.0";
    QTest::newRow("too long") << QStringList{"--device-scale-factor=" + QString(40, '1')} << "1.0";
}

void TestRenderDelegate::scaleFactorFromTheEngineSwitches()
{
    QFETCH(QStringList, switches);
    QFETCH(QString, scale);
    QCOMPARE(PageScript::scaleFactor(switches), scale);
    // Takes the place of the delegate from init before a browser opens, so the script is built
    // from these switches. The line above checks the parsing alone, this part its way into the
    // script.
    m_engine->setRenderHandler(std::make_shared<ClientRenderDelegate>(switches));
    QCOMPARE(config(open()).value("scale").toString(), scale);
}

// The expected origins are in the form browsers give them: lower case, IPv6 shortened and in
// brackets, and international names in their ASCII form. Page origins are compared as text, so
// another spelling of the same host wouldn't match.
void TestRenderDelegate::privilegedOriginAsBrowsersWriteIt_data()
{
    QTest::addColumn<QString>("phoneHost");
    QTest::addColumn<QString>("origin");
    QTest::newRow("IPv4") << "127.0.0.1"
                          << "https://127.0.0.1:2708";
    QTest::newRow("IPv6, long form") << "FD00:0:0::1"
                                     << "https://[fd00::1]:2708";
    QTest::newRow("name in capitals") << "Phone.Test"
                                      << "https://phone.test:2708";
    QTest::newRow("international name") << "bücher.test"
                                        << "https://xn--bcher-kva.test:2708";
    QTest::newRow("none") << ""
                          << "";
}

void TestRenderDelegate::privilegedOriginAsBrowsersWriteIt()
{
    QFETCH(QString, phoneHost);
    QFETCH(QString, origin);
    QCOMPARE(Bridge::privilegedOrigin(phoneHost), origin);
    // An origin built from a host must in turn be accepted as privileged for that host, in
    // whatever spelling the host was given. An empty origin has no page to try.
    if (!origin.isEmpty())
        QVERIFY(Bridge::isPrivilegedPage(QUrl(origin + "/tesselcore/"), phoneHost));
}

void TestRenderDelegate::closedBrowsersAreForgotten()
{
    const auto browser = open();
    // Kept apart because the delegate is asked about this id after the browser has closed.
    const int id = browser->identifier();
    browser->sendProcessMessage(BridgeMessage("parley").add(qint32(id)));
    // Shows that there is state to forget; otherwise the checks after closing would prove nothing.
    QCOMPARE(m_delegate->viewType(id), ViewType::Parley);
    browser->closeBrowser(true);
    // Closing may finish only once the event loop has run, so the test waits before it looks at
    // the delegate.
    QTRY_VERIFY(browser->isClosed());
    QVERIFY(!m_delegate->properties(id));
    QCOMPARE(m_delegate->viewType(id), ViewType::None);
}

QTEST_MAIN(TestRenderDelegate)

#include "tst_renderdelegate.moc"
