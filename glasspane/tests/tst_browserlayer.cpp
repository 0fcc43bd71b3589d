// The browser layer's contract, on the deterministic fake engine: browser ids,
// the two-step close, the order of UI and IO tasks, loads, and process
// messages through their wire form.
#include "Certificates.h"
#include "FakeBrowserEngine.h"
#include "viewers/RecordingClient.h"

#include <QCloseEvent>
#include <QMutex>
#include <QtTest>

namespace {

// A top-level window as the viewer's windows behave: it may refuse a close,
// or, like the viewer's browser windows, turn the first close request into a
// close of its browser and accept the second.
class TestWindow : public QWidget
{
public:
    explicit TestWindow(QStringList *log) : m_log(log) {}
    bool refuse = false;
    BrowserPtr closeFirst; // closed (forced) on a request while the client is not closing
    // Not owned. closeEvent reads closing through it to tell the first request from the second;
    // with either this or closeFirst unset, the window accepts at once.
    const RecordingClient *client = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        // Logged before any decision, so a refused request leaves a "closeEvent" entry too; the
        // expected lists count on that.
        m_log->append(QStringLiteral("closeEvent"));
        if (refuse) {
            event->ignore();
            return;
        }
        // With browser 1, the first request finds closing false, asks for the browser's close and
        // keeps the window. The second finds closing true and falls through to accept(), which
        // gives "closeEvent", "doClose 1", "closeEvent", "beforeClose 1".
        if (closeFirst && client && !client->closing) {
            closeFirst->closeBrowser(true);
            event->ignore();
            return;
        }
        event->accept();
    }

private:
    // Not owned: this is the fixture's log, which outlives the window because the window is local
    // to one test function.
    QStringList *m_log;
};

QSslCertificate testCertificate()
{
    // Static, so that repeated calls return the same certificate. certificateAnswers calls this
    // once for the server's chain and once for the trusted DER bytes, and the two have to match.
    static const QSslCertificate certificate(
        QByteArray::fromStdString(phonesim::generateSelfSigned("phone.test").certificatePem));
    return certificate;
}

} // namespace

// The client's callbacks and the test windows' close events write into the one m_log, so a test
// can check their order relative to each other by comparing a single list.
class TestBrowserLayer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void idsAreUniqueAndKept();
    void closeSequence_data();
    void closeSequence();
    void tasksRunInPostingOrderOnTheirThreads();
    void loadSequence();
    void loadAbortedByTheNextLoad();
    void certificateAnswers_data();
    void certificateAnswers();
    void messageRoundTrip_data();
    void messageRoundTrip();
    void malformedWireIsDropped_data();
    void malformedWireIsDropped();
    void closedBrowserTakesNoCalls();

private:
    std::shared_ptr<FakeBrowser> create(QWidget *parent = nullptr);

    std::unique_ptr<FakeBrowserEngine> m_engine;
    std::shared_ptr<RecordingClient> m_client;
    QStringList m_log;
};

// Qt Test runs this before each test function and before each data row. A new engine counts
// browser ids from 1 again, which is why the expected logs can name "1" and "2" outright.
void TestBrowserLayer::init()
{
    m_log.clear();
    m_engine = std::make_unique<FakeBrowserEngine>();
    m_client = std::make_shared<RecordingClient>(&m_log);
}

void TestBrowserLayer::cleanup()
{
    m_client.reset();
    m_engine.reset();
    // The engine registers itself in a static instance. It has to be gone here, or the next init()
    // would create a second engine beside a stale one.
    QVERIFY(!BrowserEngine::instance());
}

// Makes a browser with the shared client and an empty URL, leaving any load to the test. The
// static cast is unchecked; it holds because m_engine is a FakeBrowserEngine.
std::shared_ptr<FakeBrowser> TestBrowserLayer::create(QWidget *parent)
{
    BrowserPtr browser = m_engine->createBrowserSync(parent, m_client, QUrl());
    return std::static_pointer_cast<FakeBrowser>(browser);
}

void TestBrowserLayer::idsAreUniqueAndKept()
{
    const auto first = create();
    const auto second = create();
    const auto third = create();
    QCOMPARE(first->identifier(), 1);
    QCOMPARE(second->identifier(), 2);
    QCOMPARE(third->identifier(), 3);
    // Compared without waiting: afterCreated has already been called when create() returns, unlike
    // the close and load callbacks.
    QCOMPARE(m_log, QStringList({"afterCreated 1", "afterCreated 2", "afterCreated 3"}));
    QVERIFY(m_engine->browser(2)->isSame(second));
    QVERIFY(!first->isSame(second));

    second->closeBrowser(true);
    QTRY_VERIFY(second->isClosed());
    // The test's own pointer still keeps the closed browser object alive, but the engine no longer
    // finds it by its id.
    QVERIFY(!m_engine->browser(2));
    // An id is never given again.
    const auto fourth = create();
    QCOMPARE(fourth->identifier(), 4);
    QList<int> open;
    for (const BrowserPtr &b : m_engine->browsers())
        open << b->identifier();
    QCOMPARE(open, QList<int>({1, 3, 4}));
}

// Carried through the data table as int. ForcedWindowAccepts and TwoBrowsersInOneWindow have no
// case of their own in closeSequence() and share its default branch.
enum CloseScenario
{
    ForcedWindowAccepts,
    WindowRefuses,
    PageRefusesUnload,
    PageAllowsUnload,
    ClientClosesWindow,
    WindowTurnsRequestIntoBrowserClose,
    TwoBrowsersInOneWindow
};

// The expected list holds what is logged after the browsers are created; closed is the state of
// browser 1 at the end, whichever browser was asked to close.
void TestBrowserLayer::closeSequence_data()
{
    QTest::addColumn<int>("scenario");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("closed");

    QTest::newRow("forced, the window accepts")
        << int(ForcedWindowAccepts) << QStringList{"doClose 1", "closeEvent", "beforeClose 1"}
        << true;
    QTest::newRow("the window refuses")
        << int(WindowRefuses) << QStringList{"doClose 1", "closeEvent"} << false;
    QTest::newRow("the page's unload handler refuses, a forced close follows")
        << int(PageRefusesUnload) << QStringList{"doClose 1", "closeEvent", "beforeClose 1"}
        << true;
    QTest::newRow("the page's unload handler allows")
        << int(PageAllowsUnload) << QStringList{"doClose 1", "closeEvent", "beforeClose 1"} << true;
    // No "closeEvent" here: the client's window is destroyed rather than asked to close, and the
    // browser goes with it.
    QTest::newRow("the client closes the window itself")
        << int(ClientClosesWindow) << QStringList{"doClose 1", "beforeClose 1"} << true;
    QTest::newRow("the window's first request closes the browser, the second closes it")
        << int(WindowTurnsRequestIntoBrowserClose)
        << QStringList{"closeEvent", "doClose 1", "closeEvent", "beforeClose 1"} << true;
    // Browser 2 is asked to close and its window accepts. That one closeEvent takes browser 1
    // along, which gets beforeClose without a doClose of its own.
    QTest::newRow("every browser of the window goes, the closing one first")
        << int(TwoBrowsersInOneWindow)
        << QStringList{"doClose 2", "closeEvent", "beforeClose 2", "beforeClose 1"} << true;
}

void TestBrowserLayer::closeSequence()
{
    QFETCH(int, scenario);
    QFETCH(QStringList, expected);
    QFETCH(bool, closed);

    auto window = std::make_unique<TestWindow>(&m_log);
    window->resize(200, 100);
    const auto browser = create(window.get());
    std::shared_ptr<FakeBrowser> closing = browser;
    if (scenario == TwoBrowsersInOneWindow)
        closing = create(window.get());
    // Drops the afterCreated entries, so that the expected lists start with the close.
    m_log.clear();

    // Stays false where the log may already have entries at the check below: the event loop has
    // run by then, or window->close() has delivered its closeEvent inside the call.
    bool calledDirectly = false; // the close was asked right here
    switch (scenario) {
    case WindowRefuses:
        window->refuse = true;
        browser->closeBrowser(true);
        calledDirectly = true;
        break;
    case PageRefusesUnload:
        browser->setPageRefusesUnload(true);
        browser->closeBrowser(false);
        QTest::qWait(50); // only events already posted could run here
        QVERIFY(m_log.isEmpty());
        // A forced close goes through although the page still refuses to unload.
        browser->closeBrowser(true);
        break;
    case ClientClosesWindow:
        m_client->closeItself = true;
        browser->closeBrowser(true);
        QTRY_COMPARE(m_log, QStringList{"doClose 1"});
        // doClose alone does not end the browser; it stays open until its window goes.
        QVERIFY(!browser->isClosed());
        window.reset(); // the client's own close of its window
        break;
    case WindowTurnsRequestIntoBrowserClose:
        window->closeFirst = browser;
        window->client = m_client.get();
        // Shown first, so that the isVisible() check at the end tells a window that was closed
        // from one that was never on screen.
        window->show();
        window->close();
        break;
    case PageAllowsUnload:
        browser->closeBrowser(false);
        calledDirectly = true;
        break;
    default:
        closing->closeBrowser(true);
        calledDirectly = true;
        break;
    }
    // A close goes on from the event loop, never inside the call.
    if (calledDirectly)
        QVERIFY(m_log.isEmpty());

    QTRY_COMPARE(m_log, expected);
    QCoreApplication::processEvents();
    // QTRY_COMPARE stops at the first match, so a surplus entry could still be on its way; the
    // pass through the event loop gives it a chance to show up.
    QCOMPARE(m_log, expected); // and nothing after
    QCOMPARE(browser->isClosed(), closed);
    QCOMPARE(bool(m_engine->browser(browser->identifier())), !closed);
    if (closed) {
        // The test still holds the browser, so these pointers must have been cleared by the close
        // itself and not by the browser's destruction.
        QVERIFY(!browser->client());
        QVERIFY(!browser->view());
    }
    if (scenario == WindowTurnsRequestIntoBrowserClose)
        QVERIFY(!window->isVisible());

    // A refused close leaves the browser open and able to close later: once the window accepts, a
    // new request runs through to beforeClose.
    if (scenario == WindowRefuses) {
        window->refuse = false;
        browser->closeBrowser(true);
        QTRY_VERIFY(browser->isClosed());
        QCOMPARE(m_log.last(), QStringLiteral("beforeClose 1"));
    }
}

void TestBrowserLayer::tasksRunInPostingOrderOnTheirThreads()
{
    constexpr int kEach = 50;
    // Guards ran and threadsRight, which tasks on both threads write while the test thread polls
    // them.
    QMutex mutex;
    QMap<QString, QList<int>> ran; // by series, in running order
    bool threadsRight = true;
    // Builds one task that records its number under its series. The arguments are captured by
    // value because the task runs after this call has returned.
    const auto task = [&](const QString &series, int number, EngineThread thread) {
        return [&, series, number, thread] {
            const EngineThread other =
                thread == EngineThread::UI ? EngineThread::IO : EngineThread::UI;
            QMutexLocker lock(&mutex);
            // Collected here and verified at the end, since a failing QVERIFY would return from
            // the lambda and not from the test. One wrong thread keeps the flag false for good.
            threadsRight = threadsRight && BrowserEngine::currentlyOn(thread) &&
                           !BrowserEngine::currentlyOn(other);
            // Order is kept per series, so how UI and IO tasks interleave is left open.
            ran[series] << number;
        };
    };
    QVERIFY(BrowserEngine::currentlyOn(EngineThread::UI));
    for (int i = 0; i < kEach; ++i) {
        QVERIFY(BrowserEngine::postTask(EngineThread::UI, task("ui", i, EngineThread::UI)));
        QVERIFY(BrowserEngine::postTask(EngineThread::IO, task("io", i, EngineThread::IO)));
    }
    // What an IO task posts to the UI thread keeps its order too.
    BrowserEngine::postTask(EngineThread::IO, [&] {
        for (int i = 0; i < kEach; ++i)
            BrowserEngine::postTask(EngineThread::UI, task("back", i, EngineThread::UI));
    });
    const auto count = [&] {
        QMutexLocker lock(&mutex);
        return ran.value("ui").size() + ran.value("io").size() + ran.value("back").size();
    };
    // Three series of 50 make 150 tasks. The count is polled from the event loop, which the "ui"
    // and "back" tasks need in order to run.
    QTRY_COMPARE_WITH_TIMEOUT(count(), 3 * kEach, 30000);
    QList<int> wanted;
    for (int i = 0; i < kEach; ++i)
        wanted << i;
    // Taken only after the last count(), which locks the same non-recursive mutex; locking earlier
    // would deadlock the polling and block the tasks.
    QMutexLocker lock(&mutex);
    QVERIFY(threadsRight);
    QCOMPARE(ran.value("ui"), wanted);
    QCOMPARE(ran.value("io"), wanted);
    QCOMPARE(ran.value("back"), wanted);
}

void TestBrowserLayer::loadSequence()
{
    m_client->headers = {{"Accept-Language", "de-CH"}, {"TesselRegion", "CH"}};
    const QUrl url(QStringLiteral("https://phone.test:2708/dashboard"));
    const auto browser = create();
    m_log.clear();
    browser->loadUrl(url);
    QVERIFY(m_log.isEmpty()); // loads run from the event loop
    QTRY_COMPARE(m_log,
                 QStringList({"beforeBrowse 1 " + url.toString(), "loadStart 1", "loadEnd 1"}));
    QCOMPARE(browser->mainFrameUrl(), url);
    QCOMPARE(m_engine->requests().size(), 1);
    QCOMPARE(m_engine->requests().first().headers, m_client->headers);

    // A cancelled navigation leaves the page where it was.
    m_log.clear();
    m_client->cancelNavigation = true;
    browser->loadUrl(QUrl(QStringLiteral("https://elsewhere.test/")));
    // A single entry means that neither loadStart nor loadEnd followed the refused navigation.
    QTRY_COMPARE(m_log.size(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(m_log.size(), 1);
    QCOMPARE(browser->mainFrameUrl(), url);
}

void TestBrowserLayer::loadAbortedByTheNextLoad()
{
    const QUrl first(QStringLiteral("https://phone.test:2708/a"));
    const QUrl second(QStringLiteral("https://phone.test:2708/b"));
    FakeResponse failing;
    failing.errorCode = BrowserError::NetworkChanged;
    m_engine->setResponse(second, failing);
    const auto browser = create();
    m_log.clear();
    browser->loadUrl(first);
    browser->loadUrl(second);
    // Both loads are asked for before the event loop runs. The first therefore ends with -3 and
    // never reaches beforeBrowse, while the second starts and ends with -21, the code set for its
    // response.
    QTRY_COMPARE(m_log, QStringList({"loadError 1 -3 " + first.toString(),
                                     "beforeBrowse 1 " + second.toString(), "loadStart 1",
                                     "loadError 1 -21 " + second.toString()}));
    // Neither load succeeded, so the main frame has no URL, even though the second one got as far
    // as loadStart.
    QVERIFY(browser->mainFrameUrl().isEmpty());
}

// The outcome is the last log entry. An empty answer stands for a client that offers no
// certificate.
void TestBrowserLayer::certificateAnswers_data()
{
    QTest::addColumn<bool>("serverTrusted");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("trusted server, the accepted certificate")
        << true << QByteArray("desktop") << "loadEnd 1";
    QTest::newRow("trusted server, another certificate")
        << true << QByteArray("other") << "loadError 1 -2 https://phone.test:2708/";
    QTest::newRow("trusted server, no certificate")
        << true << QByteArray() << "loadError 1 -2 https://phone.test:2708/";
    QTest::newRow("untrusted server")
        << false << QByteArray("desktop") << "loadError 1 -202 https://phone.test:2708/";
}

void TestBrowserLayer::certificateAnswers()
{
    QFETCH(bool, serverTrusted);
    QFETCH(QByteArray, answer);
    QFETCH(QString, outcome);

    const QUrl url(QStringLiteral("https://phone.test:2708/"));
    FakeResponse response;
    response.certificateError = true;
    response.serverChain = {testCertificate()};
    response.asksClientCertificate = true;
    response.acceptedClientCertificate = "desktop";
    m_engine->setResponse(url, response);
    // The bytes "x" are no certificate's DER form, so the server's certificate cannot match them.
    m_client->trustedServerDer = serverTrusted ? testCertificate().toDer() : QByteArray("x");
    m_client->certificatePem = answer;
    const auto browser = create();
    m_log.clear();
    browser->loadUrl(url);
    // value() yields an empty string while the log is still empty, where last() would assert.
    QTRY_COMPARE(m_log.value(m_log.size() - 1), outcome);
    QVERIFY(m_log.contains("certificateError 1 -202"));
    // The client certificate is asked for only once the server's has been accepted; with an
    // untrusted server the load ends before that.
    QCOMPARE(m_log.contains("selectClientCertificate 1 //phone.test:2708"), serverTrusted);
    if (outcome == QLatin1String("loadEnd 1"))
        QCOMPARE(m_engine->requests().last().clientCertificate, answer);
}

void TestBrowserLayer::messageRoundTrip_data()
{
    QTest::addColumn<BridgeMessage>("message");
    QTest::newRow("no arguments") << BridgeMessage("authTokenPersonalRenewed");
    QTest::newRow("every kind")
        << BridgeMessage("kinds").add("text").add(qint32(-7)).add(true).add(false);
    // Three positions, the first and last empty. The trailing one has to survive the wire, or
    // size() would drop from 3 to 2.
    QTest::newRow("empty positions, one last")
        << BridgeMessage("gaps").addEmpty().add("x").addEmpty();
    QTest::newRow("32-bit bounds") << BridgeMessage("bounds")
                                          .add(std::numeric_limits<qint32>::min())
                                          .add(std::numeric_limits<qint32>::max());
    QTest::newRow("text beyond ASCII and the empty string")
        << BridgeMessage("QtProperties")
               .add(QStringLiteral("Grüße, 日本, 🙂, \"\\\n"))
               .add("");
}

void TestBrowserLayer::messageRoundTrip()
{
    QFETCH(BridgeMessage, message);
    const QUrl page(QStringLiteral("https://phone.test:2708/"));
    const auto browser = create();
    browser->loadUrl(page);
    // The page has to be loaded before anything is sent, because the echoed message must name it
    // as its source URL.
    QTRY_COMPARE(browser->mainFrameUrl(), page);
    browser->setPageEchoes(true);

    QVERIFY(browser->sendProcessMessage(message));
    // The page has the message as soon as sendProcessMessage() returns, while the echo to the
    // client is waited for below.
    QCOMPARE(browser->pageReceived().size(), 1);
    QCOMPARE(browser->pageReceived().first(), message);
    QCOMPARE(browser->pageReceived().first().describeKinds(), message.describeKinds());
    QTRY_COMPARE(m_client->messages.size(), 1);
    QCOMPARE(m_client->messages.first(), message);
    QCOMPARE(m_client->messages.first().size(), message.size());
    QCOMPARE(m_client->messages.first().sourceUrl(), page);
}

void TestBrowserLayer::malformedWireIsDropped_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("taken");

    QTest::newRow("the smallest message") << QByteArray(R"({"name":"n","args":[]})") << true;
    QTest::newRow("null positions") << QByteArray(R"({"name":"n","args":[null,1,null]})") << true;
    QTest::newRow("not JSON") << QByteArray("{\"name\":") << false;
    QTest::newRow("not an object") << QByteArray(R"(["n",[]])") << false;
    QTest::newRow("no name") << QByteArray(R"({"args":[]})") << false;
    QTest::newRow("empty name") << QByteArray(R"({"name":"","args":[]})") << false;
    QTest::newRow("name not a string") << QByteArray(R"({"name":5,"args":[]})") << false;
    // The name is 129 characters long, put between two raw string pieces that supply the quotes
    // and the rest of the object.
    QTest::newRow("name too long")
        << QByteArray(R"({"name":")" + QByteArray(129, 'n') + R"(","args":[]})") << false;
    QTest::newRow("no argument list") << QByteArray(R"({"name":"n"})") << false;
    QTest::newRow("arguments not a list") << QByteArray(R"({"name":"n","args":{}})") << false;
    QTest::newRow("an object argument") << QByteArray(R"({"name":"n","args":[{}]})") << false;
    QTest::newRow("a list argument") << QByteArray(R"({"name":"n","args":[[1]]})") << false;
    QTest::newRow("a fraction") << QByteArray(R"({"name":"n","args":[1.5]})") << false;
    // This is 2^31, one more than the largest qint32, 2147483647.
    QTest::newRow("past 32 bits") << QByteArray(R"({"name":"n","args":[2147483648]})") << false;
    // A double this large has no fractional part, so a check for fractions alone would let it
    // through.
    QTest::newRow("far past 32 bits") << QByteArray(R"({"name":"n","args":[-1e300]})") << false;
    QByteArray many = R"({"name":"n","args":[)";
    // Builds "1,1,...,1" with 257 numbers; the first goes without a comma to keep the JSON valid,
    // so that the count is the reason for the refusal.
    for (int i = 0; i < 257; ++i)
        many += i ? ",1" : "1";
    QTest::newRow("too many arguments") << QByteArray(many + "]}") << false;
    // The text alone is 1 MiB, so the whole message comes out slightly larger than that.
    QTest::newRow("too large") << QByteArray(R"({"name":"n","args":[")" +
                                             QByteArray(1024 * 1024, 'a') + R"("]})")
                               << false;
}

void TestBrowserLayer::malformedWireIsDropped()
{
    QFETCH(QByteArray, wire);
    QFETCH(bool, taken);
    const auto browser = create();
    // Has to be set up before the wire is sent. It also makes the test fail if the warning never
    // comes, so a message cannot be dropped silently.
    if (!taken)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^\\[Browser::receiveFromPage\\] dropped"));
    browser->pageSendWire(wire);
    // No waiting here: the client has the message, or the wire has been dropped, by the time
    // pageSendWire() returns.
    QCOMPARE(m_client->messages.size(), taken ? 1 : 0);
}

// After the close, calls from either side, the application's and the page's, must have no effect
// on the log, the client or the page.
void TestBrowserLayer::closedBrowserTakesNoCalls()
{
    const auto browser = create();
    browser->closeBrowser(true);
    QTRY_VERIFY(browser->isClosed());
    m_log.clear();
    browser->loadUrl(QUrl(QStringLiteral("https://phone.test:2708/")));
    browser->closeBrowser(true);
    QVERIFY(!browser->sendProcessMessage(BridgeMessage("late")));
    browser->pageSend(BridgeMessage("late"));
    QCoreApplication::processEvents();
    // Gives work that was wrongly posted by the calls above time to run before the logs are
    // checked for being empty.
    QTest::qWait(20);
    QVERIFY(m_log.isEmpty());
    QVERIFY(m_client->messages.isEmpty());
    QVERIFY(browser->pageReceived().isEmpty());
}

// The tests create widgets, so they need the application object and event loop that this main
// function sets up.
QTEST_MAIN(TestBrowserLayer)
#include "tst_browserlayer.moc"
