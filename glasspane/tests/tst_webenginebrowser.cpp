// The browser layer on Qt WebEngine, against the simulated phone in a network
// namespace of the test's own (the phone takes its real port 2708 there):
// the desktop certificate from Glasspane's own NSS database (and out of the
// user's shared one), cookies handed over before
// the first request, process messages through a real page, the bridge
// dispatcher's trust in the phone's pages only, popups, the main window's
// context menu and drags, the reload after a network change, developer
// tools, and the record of a crashed render process.
#include "ChromeView.h"
#include "CookieHelper.h"
#include "MainWindow.h"
#include "MainWindowClientHandler.h"
#include "NssClientIdentity.h"
#include "OutsideJson.h"
#include "QtWindowHelper.h"
#include "StandardPaths.h"
#include "WebEngineBackend.h"
#include "crypto/Certificates.h"
#include "qt/PhoneSim.h"
#include "viewers/RecordingClient.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <QtTest>

#include <csignal>

namespace {

constexpr int kWait = 60000; // generous: a loaded machine starts Chromium slowly

QStringList g_warnings;
QStringList g_infos;
QtMessageHandler g_previousHandler = nullptr;

// Keeps warnings and infos for the tests and still passes each message on, so the normal log
// output is unchanged. init() empties both lists, so a test sees only its own messages.
void keepWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings << message;
    if (type == QtInfoMsg)
        g_infos << message;
    g_previousHandler(type, context, message);
}

// The page's side of the tests: it answers every message with the same name
// and arguments, and tells its text when asked.
const char kEchoScript[] = R"(
glasspaneBridge.onMessage(function (name, args) {
    if (name === 'reportText') {
        glasspaneBridge.send('pageText', [document.body ? document.body.innerText : '']);
        return;
    }
    if (name === 'go') {
        location.href = args[0];
        return;
    }
    if (name === 'back') {
        history.back();
        return;
    }
    if (name === 'reload') {
        location.reload();
        return;
    }
    if (name === 'openPopup') {
        window.open(args[0]);
        return;
    }
    if (name === 'deleteBridge') {
        new QWebChannel(qt.webChannelTransport, function (channel) {
            channel.objects.glasspaneBridge.deleteLater();
            glasspaneBridge.send('deleteTried', []);
        });
        return;
    }
    glasspaneBridge.send(name, args);
});
)";

struct DesktopIdentity
{
    QByteArray certificatePem;
    QByteArray keyPem;
};

// A desktop identity as Courierd makes it: P-521, self-signed, ECDSA with SHA-1.
DesktopIdentity makeDesktop()
{
    std::unique_ptr<PrivateKey> key(ECPrivateKey::generate(QStringLiteral("secp521r1")));
    std::unique_ptr<X509Certificate> certificate(
        X509Certificate::createSelfSigned(key.get(), QStringLiteral("tessel")));
    return {certificate->toPem().toLatin1(), key->toPem(QString()).toLatin1()};
}

// The application's side of the main window's handler: the phone's pages stay
// in the browser that opens them.
class AcceptingCallback : public ClientHandlerCallback
{
public:
    QtWindowHelper *helper = nullptr;
    QStringList dragged;
    QList<int> loaded;

    void onLoadError() override {}
    void onBrowserLoaded(int id) override { loaded << id; }
    QUrl baseUrl() const override { return QUrl(QStringLiteral("https://127.0.0.1:2708/")); }
    QtWindowHelper *windowHelper() const override { return helper; }
    void setDraggedFiles(const QStringList &files) override { dragged = files; }
    // Answers yes whatever the address, so the view that asked keeps the page and the handler has
    // no reason to call loadUrlInTab().
    bool acceptNavigation(int, const QString &) override { return true; }
    void loadUrlInTab(const QString &) override {}
    void openMailTo(const QUrl &) override {}
};

// The application's part between the main window's handler and the window.
class WindowCallback : public ClientHandlerCallback
{
public:
    // Has to be set before the handler's first call: baseUrl(), onBrowserLoaded() and the
    // navigation calls use it without a check. The tests therefore create the window, set this,
    // and only then make the handler.
    MainWindow *window = nullptr;
    QtWindowHelper *helper = nullptr;
    QList<int> loaded;

    void onLoadError() override {}
    void onBrowserLoaded(int id) override
    {
        loaded << id;
        window->onBrowserLoaded(id);
    }
    QUrl baseUrl() const override { return window->baseUrl(); }
    QtWindowHelper *windowHelper() const override { return helper; }
    void setDraggedFiles(const QStringList &) override {}
    bool acceptNavigation(int id, const QString &url) override
    {
        return window->acceptNavigation(id, url);
    }
    void loadUrlInTab(const QString &url) override { window->loadUrlInTab(url); }
    void openMailTo(const QUrl &url) override { window->openMailTo(url); }
};

// Every message on its way to a page.
class ToPageRecorder : public RenderHandler
{
public:
    // Grows for the whole test. A test notes its size before an action and looks at what was added
    // since.
    QList<BridgeMessage> sent;
    void onMessageToPage(const BrowserPtr &, BridgeMessage &message) override { sent << message; }
    QStringList names() const
    {
        QStringList all;
        for (const BridgeMessage &m : sent)
            all << m.name();
        return all;
    }
};

// A handler that changes the host's addresses whenever one of its loads starts.
class NetworkChangingHandler : public ClientHandler
{
public:
    using ClientHandler::ClientHandler;
    // Counts load starts, reloads included, and supplies the last part of the address added at
    // each start.
    int starts = 0;
    // While false, loads start without touching the network, which gives
    // networkChangeReloadsOnce() its comparison case.
    bool changeNetwork = true;

    void onLoadStart(const BrowserPtr &browser) override
    {
        ClientHandler::onLoadStart(browser);
        ++starts;
        // execute() returns when the tool has ended, so the address is in place before the load
        // goes on. Each start adds a different address, since adding one that is already present
        // changes nothing.
        if (changeNetwork)
            QProcess::execute(
                QStringLiteral("ip"),
                {"addr", "add", QStringLiteral("10.77.0.%1/32").arg(starts), "dev", "lo"});
    }
};

// Glasspane's client handler, keeping what the page says and how loads end.
class PhoneHandler : public ClientHandler
{
public:
    using ClientHandler::ClientHandler;
    // Messages stop here: the override does not call the base class, so a page's text reaches the
    // test without being dispatched anywhere.
    QList<BridgeMessage> messages;
    // One entry for each finished load, "end" or "error" with its address. loadAndWait() empties
    // it first and judges a load by the first entry.
    QStringList ends;
    int certificateErrors = 0;

    bool onCertificateError(const BrowserPtr &browser, int code, const QUrl &url,
                            const QList<QSslCertificate> &chain,
                            std::shared_ptr<CertificateErrorCallback> callback) override
    {
        ++certificateErrors;
        return ClientHandler::onCertificateError(browser, code, url, chain, std::move(callback));
    }

    bool onProcessMessageReceived(const BrowserPtr &, const BridgeMessage &message) override
    {
        messages << message;
        return true;
    }
    void onLoadEnd(const BrowserPtr &browser, int status) override
    {
        // The base class runs first, so its own work for the load is done when a waiting test sees
        // the new entry.
        ClientHandler::onLoadEnd(browser, status);
        ends << QStringLiteral("end %1").arg(browser->mainFrameUrl().toString());
    }
    void onLoadError(const BrowserPtr &browser, int code, const QString &text,
                     const QUrl &url) override
    {
        ClientHandler::onLoadError(browser, code, text, url);
        ends << QStringLiteral("error %1").arg(url.toString());
    }
};

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // True only when write() took all the bytes; the file is closed on return, so a tool started
    // next finds the whole content.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Runs one of the NSS or OpenSSL tools; true when it ended with 0.
bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    // A tool that asks for input, such as a password, then meets the end of its input and gives up
    // instead of waiting for the full time.
    tool.closeWriteChannel();
    // False both on a timeout and when the program could not be started; the exit code is read
    // only after a true.
    const bool ended = tool.waitForFinished(kWait);
    const bool ok = ended && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    if (!ok)
        qWarning("%s failed: %s", qPrintable(program), tool.readAll().constData());
    return ok;
}

// What "certutil -L" lists of the NSS database in folder.
QString listedIn(const QString &folder)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // The exit code is not looked at and error text is merged in, so a failed listing comes back
    // as ordinary text. A check that a name is absent therefore needs a second check that
    // something known is present.
    tool.start("certutil", {"-L", "-d", "sql:" + folder});
    tool.waitForFinished(kWait);
    return QString::fromLocal8Bit(tool.readAll());
}

} // namespace

class TestWebEngineBrowser : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the slots in the order they are declared. Some tests depend on it: the handler
    // certificate test wants a host name that has not been used yet, and the identity test has to
    // be last.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void identityStaysOutOfTheSharedNssDatabase();
    void firstRequestCarriesCertificateAndHandedOverCookie();
    void phoneRefusesAnotherCertificate();
    void messagesRoundTripThroughThePage_data();
    void messagesRoundTripThroughThePage();
    void onlyThePhonesPagesReachSignals();
    void windowPropertiesRoundTripAndRepeatSendsNothing();
    void quickHandOversCompleteInOrder();
    void abortedLoadsSayMinusThree();
    void closeTakesTwoSteps();
    void handlerRequestsAsThePhoneSeesThem();
    void handlerCertificatesOnThePhonesHost();
    void knownPhonesPagesComeFromTheCache();
    void desktopIdentityOnlyForThePhonesPort();
    void popupsAskTheClient();
    void popupThatNeverNavigatesIsClosed();
    void pageMenuFollowsTheEditingEntries();
    void draggedFilesReachTheApplication();
    void networkChangeReloadsOnce();
    void developerToolsInTheirTab();
    void mainWindowOverThePhonesPages();
    void windowsDeletedByTheirOwner();
    void crashedRenderProcessLeavesADump();
    // Last: it gives the engine another identity.
    void aNewIdentityServesTheNextLoad();

private:
    // The main window's handler on the phone's pages, with the desktop
    // identity and the phone's certificate.
    template <class Handler>
    std::shared_ptr<Handler> phoneHandler(std::shared_ptr<Handler> handler);
    QWidget *openMenuAt(QWidget *view, const QPoint &where);
    // Loads url in browser and waits until its load ended; true when it loaded.
    bool loadAndWait(const std::shared_ptr<PhoneHandler> &handler, const BrowserPtr &browser,
                     const QUrl &url);
    QJsonObject echoThrough(const std::shared_ptr<PhoneHandler> &handler,
                            const BrowserPtr &browser);

    BrowserPtr openPage(const QUrl &url);
    BridgeMessage roundTrip(const BrowserPtr &browser, const BridgeMessage &message);
    QJsonObject echoOf(const BrowserPtr &browser);

    QTemporaryDir m_work;
    DesktopIdentity m_desktop;
    // Pinned by m_otherPhone. The engine offers it only after aNewIdentityServesTheNextLoad()
    // switches over, so until then that phone refuses the engine's loads.
    DesktopIdentity m_otherDesktop;
    PhoneSim m_phone;      // port 2708, pins m_desktop; also serves port 2710
    PhoneSim m_otherPhone; // port 2711, pins another desktop
    PhoneSim m_knownPhone; // 127.0.0.2:2708, a key of its own that the engine trusts
    std::unique_ptr<WebEngineBackend> m_engine;
    QtWindowHelper m_helper;
    ClientCertStore m_certStore; // the desktop identity as the broker hands it over
    std::unique_ptr<QWidget> m_window;
    std::shared_ptr<RecordingClient> m_client;
    QStringList m_log;
    QUrl m_base;
};

void TestWebEngineBrowser::initTestCase()
{
    // Installed before anything else and taken out last, so messages from the engine's start and
    // its end pass through it too.
    g_previousHandler = qInstallMessageHandler(keepWarnings);
    QVERIFY(m_work.isValid());
    m_desktop = makeDesktop();
    m_otherDesktop = makeDesktop();
    const DesktopIdentity &other = m_otherDesktop;
    QVERIFY(!m_desktop.certificatePem.isEmpty() && !other.certificatePem.isEmpty());

    const QString pages = m_work.filePath("pages");
    QVERIFY(QDir().mkpath(pages));
    QVERIFY(writeFile(pages + "/index.html",
                      "<!DOCTYPE html><html><body><p>phone page</p></body></html>"));
    QVERIFY(writeFile(pages + "/menu.html",
                      "<!DOCTYPE html><html><body style='margin:0'>"
                      "<textarea id='t' style='width:400px;height:200px'>some text</textarea>"
                      "</body></html>"));
    const phonesim::KeyPair phoneIdentity = PhoneSim::makeIdentity(QStringLiteral("127.0.0.1"));
    const QString phoneCert = m_work.filePath("phone.pem");
    const QString phoneKey = m_work.filePath("phone.key");
    QVERIFY(PhoneSim::writeIdentity(phoneIdentity, phoneCert, phoneKey));
    QVERIFY(writeFile(m_work.filePath("desktop.pem"), m_desktop.certificatePem));
    QVERIFY(writeFile(m_work.filePath("other.pem"), other.certificatePem));

    const QStringList common{"--address", "127.0.0.1", "--cert",       phoneCert,
                             "--key",     phoneKey,    "--pages-root", pages};
    // The two faults serve the load tests: one page is held back for 60 seconds, so a load can be
    // caught while it is pending, and one has its connection closed without an answer.
    QVERIFY(m_phone.start(common + QStringList{"--port", "2708", "--desktop-cert",
                                               m_work.filePath("desktop.pem"), "--https-port",
                                               "2710", "--fault", "path=/slow.html,delay_ms=60000",
                                               "--fault", "path=/gone.html,refuse=close"}));
    QVERIFY(m_otherPhone.start(
        common + QStringList{"--port", "2711", "--desktop-cert", m_work.filePath("other.pem")}));
    // The certificate carries a name that is not this phone's host. Its pages still load without a
    // certificate error, because its key is handed to acceptServerKeys() below.
    const phonesim::KeyPair knownIdentity = PhoneSim::makeIdentity(QStringLiteral("known"));
    QVERIFY(PhoneSim::writeIdentity(knownIdentity, m_work.filePath("known.pem"),
                                    m_work.filePath("known.key")));
    QVERIFY(m_knownPhone.start({"--address", "127.0.0.2", "--port", "2708", "--cert",
                                m_work.filePath("known.pem"), "--key", m_work.filePath("known.key"),
                                "--pages-root", pages, "--desktop-cert",
                                m_work.filePath("desktop.pem")}));
    // Before the engine starts, as Glasspane does for the last phone it showed.
    QVERIFY(WebEngineBackend::acceptServerKeys(
        {QSslCertificate(QByteArray::fromStdString(knownIdentity.certificatePem))}));
    m_base = QUrl(QStringLiteral("https://127.0.0.1:2708/"));

    // The user's shared database as an earlier version left it: the desktop
    // entry beside one of the user's own.
    const QString shared = NssClientIdentity::sharedDatabaseFolder();
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(writeFile(m_work.filePath("desktop.key"), m_desktop.keyPem));
    // The database has to exist before pk12util and certutil can put entries into it; the steps up
    // to the listing build the state that identityStaysOutOfTheSharedNssDatabase() expects to be
    // cleaned up.
    QVERIFY(runTool("certutil", {"-N", "-d", "sql:" + shared, "--empty-password"}));
    QVERIFY(
        runTool("openssl", {"pkcs12", "-export", "-in", m_work.filePath("desktop.pem"), "-inkey",
                            m_work.filePath("desktop.key"), "-name", NssClientIdentity::nickname(),
                            "-passout", "pass:", "-out", m_work.filePath("earlier.p12")}));
    QVERIFY(runTool("pk12util",
                    {"-i", m_work.filePath("earlier.p12"), "-d", "sql:" + shared, "-W", ""}));
    // The certificate is borrowed from the second desktop; what matters is the entry's name, which
    // must survive the removal of the desktop entry.
    QVERIFY(runTool("certutil", {"-A", "-d", "sql:" + shared, "-n", "the user's own", "-t", ",,",
                                 "-i", m_work.filePath("other.pem")}));
    // Proves the old entry is really there; without this the later check that it has gone would
    // hold for an empty database too.
    QVERIFY(listedIn(shared).contains(NssClientIdentity::nickname()));

    QVERIFY(NssClientIdentity::openPrivateDatabase());
    m_engine = std::make_unique<WebEngineBackend>();
    m_engine->setClientIdentity(m_desktop.certificatePem, m_desktop.keyPem);
    m_helper.setPhoneHost(QStringLiteral("127.0.0.1"));
    // The same pair goes to the engine above and to this store, which the client handlers under
    // test are given; the two must match.
    m_certStore.OnClientCertReceived(QString::fromLatin1(m_desktop.certificatePem),
                                     QString::fromLatin1(m_desktop.keyPem));

    m_window = std::make_unique<QWidget>();
    m_window->resize(640, 480);
    m_window->show();
}

void TestWebEngineBrowser::init()
{
    m_log.clear();
    m_client = std::make_shared<RecordingClient>(&m_log);
    m_client->headers = {{"X-Vantor-Test", "layer"}};
    QFile phoneCert(m_work.filePath("phone.pem"));
    QVERIFY(phoneCert.open(QIODevice::ReadOnly));
    m_client->trustedServerDer = QSslCertificate(phoneCert.readAll()).toDer();
    m_client->certificatePem = m_desktop.certificatePem;
    m_client->keyPem = m_desktop.keyPem;
    // Messages of the bridge go on to the dispatcher, as the viewer's handlers pass them.
    m_client->onMessage = [this](const BrowserPtr &, const BridgeMessage &message) {
        // Names the bridge does not list for this direction stay with the recording client, which
        // has them in its messages either way.
        if (Bridge::find(message.name(), Bridge::Direction::FromPage))
            m_helper.handleMessage(message);
    };
    g_warnings.clear();
    g_infos.clear();
}

void TestWebEngineBrowser::cleanup()
{
    // Detaches a recorder the test may have set, so it does not collect the messages of the next
    // one.
    m_engine->setRenderHandler(nullptr);
    for (const BrowserPtr &browser : m_engine->browsers())
        browser->closeBrowser(true);
    // Closing takes several turns of the event loop; the next test counts browsers and relies on
    // starting from none.
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->browsers().isEmpty(), kWait);
    // Closing a browser also closes the window it sits in, as closeTakesTwoSteps() shows, so the
    // shared window is shown again for the next test.
    m_window->show();
}

void TestWebEngineBrowser::cleanupTestCase()
{
    m_window.reset();
    m_engine.reset();
    qInstallMessageHandler(g_previousHandler);
}

BrowserPtr TestWebEngineBrowser::openPage(const QUrl &url)
{
    // Created without an address, then given the script, then loaded: the script must be
    // registered before the document is created, or the page would not answer messages.
    BrowserPtr browser = m_engine->createBrowserSync(m_window.get(), m_client, QUrl());
    browser->setPageScript(QStringLiteral("echo"), QString::fromLatin1(kEchoScript), false);
    browser->loadUrl(url);
    const QString loaded = QStringLiteral("loadEnd %1").arg(browser->identifier());
    // Ends on this browser's load end or on any load error, so a refused load does not use up the
    // whole wait. The browser is returned in both cases; the caller reads m_log to learn which it
    // was.
    if (!QTest::qWaitFor(
            [&] { return m_log.contains(loaded) || m_log.join(' ').contains("loadError"); }, kWait))
        qWarning("no load end for %s: %s", qPrintable(url.toString()),
                 qPrintable(m_log.join(" | ")));
    return browser;
}

BridgeMessage TestWebEngineBrowser::roundTrip(const BrowserPtr &browser,
                                              const BridgeMessage &message)
{
    // The answer is found by position: the first message recorded after this count. Sending a
    // second message before the first is answered would mix them up.
    const int before = m_client->messages.size();
    browser->sendProcessMessage(message);
    if (!QTest::qWaitFor([&] { return m_client->messages.size() > before; }, kWait))
        qWarning("no answer from the page to %s", qPrintable(message.name()));
    // A silent page gives an empty message, so a comparison with the expected name fails instead
    // of reading past the list.
    return m_client->messages.size() > before ? m_client->messages.at(before) : BridgeMessage();
}

QJsonObject TestWebEngineBrowser::echoOf(const BrowserPtr &browser)
{
    // The phone's echo page is JSON text shown as the body; the page reports that text and it is
    // parsed here. No answer ends in an empty object, whose values read as empty.
    const BridgeMessage text = roundTrip(browser, BridgeMessage("reportText"));
    return OutsideJson::parse(text.stringAt(0).toUtf8()).object();
}

void TestWebEngineBrowser::identityStaysOutOfTheSharedNssDatabase()
{
    // The earlier version's entry went; the user's own stayed.
    const QString shared = listedIn(NssClientIdentity::sharedDatabaseFolder());
    QVERIFY2(!shared.contains(NssClientIdentity::nickname()), qPrintable(shared));
    QVERIFY2(shared.contains("the user's own"), qPrintable(shared));

    // Glasspane's own database: in the runtime folder, the user's alone.
    const QString folder = NssClientIdentity::databaseFolder();
    QVERIFY(folder.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/vantor/"));
    QVERIFY(listedIn(folder).contains(NssClientIdentity::nickname()));
    // Qt reports the owner's rights twice, as Owner and as User bits, when the running user owns
    // the folder; together they mean mode 0700.
    QCOMPARE(QFileInfo(folder).permissions(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadUser |
                                                  QFile::WriteUser | QFile::ExeUser);
    for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files))
        QVERIFY2(!(file.permissions() &
                   (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther)),
                 qPrintable(file.filePath()));
}

void TestWebEngineBrowser::firstRequestCarriesCertificateAndHandedOverCookie()
{
    CookieHelper cookies;
    QSignalSpy set(&cookies, &CookieHelper::cookiesSet);
    cookies.setCookies({QNetworkCookie("Authi_P", "personal-1")}, m_base);
    // The load must wait for this signal: only then is the cookie in the store, and the very first
    // request is to carry it.
    QTRY_COMPARE_WITH_TIMEOUT(set.size(), 1, kWait);

    const BrowserPtr browser = openPage(m_base.resolved(QUrl("/phonesim/echo")));
    QVERIFY2(m_log.contains(QStringLiteral("loadEnd %1").arg(browser->identifier())),
             qPrintable(m_log.join(" | ")));
    QVERIFY(m_log.contains(
        QStringLiteral("selectClientCertificate %1 //127.0.0.1:2708").arg(browser->identifier())));
    const QJsonObject echo = echoOf(browser);
    const QJsonObject headers = echo.value("headers").toObject();
    QCOMPARE(echo.value("path").toString(), QStringLiteral("/phonesim/echo"));
    QCOMPARE(headers.value("Cookie").toString(), QStringLiteral("Authi_P=personal-1"));
    QCOMPARE(headers.value("X-Vantor-Test").toString(), QStringLiteral("layer"));
    // The engine asks about requests on its UI thread.
    QVERIFY(!m_client->requestsOnUiThread.isEmpty());
    QVERIFY(!m_client->requestsOnUiThread.contains(false));
    QVERIFY(!g_warnings.join('\n').contains("did not confirm"));
}

void TestWebEngineBrowser::phoneRefusesAnotherCertificate()
{
    // This phone insists on the second desktop's certificate while the engine has the first one.
    const BrowserPtr browser = openPage(QUrl("https://127.0.0.1:2711/phonesim/echo"));
    QVERIFY2(m_log.join(' ').contains(QStringLiteral("loadError %1").arg(browser->identifier())),
             qPrintable(m_log.join(" | ")));
    // A load error alone could have many causes; the phone's log names this one.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_otherPhone.log().contains("client certificate is not the desktop's: refused"), kWait);
}

void TestWebEngineBrowser::messagesRoundTripThroughThePage_data()
{
    QTest::addColumn<BridgeMessage>("message");
    QTest::newRow("no arguments") << BridgeMessage("ping");
    QTest::newRow("every kind")
        << BridgeMessage("kinds").add("text").add(qint32(-7)).add(true).add(false);
    // An empty position has to keep its place: gaps at the start and the end must not shorten the
    // list or move the text from position 1.
    QTest::newRow("empty positions") << BridgeMessage("gaps").addEmpty().add("x").addEmpty();
    // JavaScript numbers are doubles, which hold both ends of the 32-bit range exactly; the way
    // back must still yield integers.
    QTest::newRow("32-bit bounds") << BridgeMessage("bounds")
                                          .add(std::numeric_limits<qint32>::min())
                                          .add(std::numeric_limits<qint32>::max());
    // The smiley takes two UTF-16 units, and quote, backslash and newline need escaping on the
    // way; the last argument is empty text, which is not the same as an empty position.
    QTest::newRow("text beyond ASCII")
        << BridgeMessage("text").add(QStringLiteral("Grüße, 日本, 🙂, \"\\\n")).add("");
}

void TestWebEngineBrowser::messagesRoundTripThroughThePage()
{
    QFETCH(BridgeMessage, message);
    const QUrl page = m_base.resolved(QUrl("/index.html"));
    const BrowserPtr browser = openPage(page);
    const BridgeMessage back = roundTrip(browser, message);
    QCOMPARE(back, message);
    // Kinds are compared on their own too, so an argument that came back as another kind, say a
    // number as text, shows in the failure.
    QCOMPARE(back.describeKinds(), message.describeKinds());
    // The sender's address is what the dispatcher later judges a message by, so it must name the
    // page that sent it.
    QCOMPARE(back.sourceUrl(), page);
}

void TestWebEngineBrowser::onlyThePhonesPagesReachSignals()
{
    QSignalSpy disconnected(&m_helper, &QtWindowHelper::v8Disconnect);
    const BrowserPtr phonePage = openPage(m_base.resolved(QUrl("/index.html")));
    // The page echoes the message, and init()'s hook hands the echo to the dispatcher, which emits
    // v8Disconnect before the count below is read.
    QCOMPARE(roundTrip(phonePage, BridgeMessage("disconnect")).name(),
             QStringLiteral("disconnect"));
    QCOMPARE(disconnected.size(), 1);

    // The same message from the same host on another port reaches the client, not the dispatcher.
    const QUrl otherPort(QStringLiteral("https://127.0.0.1:2710/index.html"));
    const BrowserPtr other = openPage(otherPort);
    const BridgeMessage back = roundTrip(other, BridgeMessage("disconnect"));
    QCOMPARE(back.name(), QStringLiteral("disconnect"));
    QCOMPARE(back.sourceUrl(), otherPort);
    // Still one: the count from the phone's own page, with nothing added by the other port.
    QCOMPARE(disconnected.size(), 1);
    QVERIFY(g_warnings.join('\n').contains("disconnect dropped: not from a page of the phone"));

    // A page that tries to delete the bridge object does not end the bridge:
    // the next document of the browser has it still.
    QCOMPARE(roundTrip(other, BridgeMessage("deleteBridge")).name(), QStringLiteral("deleteTried"));
    // The log already holds a load end of this browser; without clearing it the wait below would
    // end at once.
    m_log.clear();
    other->loadUrl(otherPort);
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains(QStringLiteral("loadEnd %1").arg(other->identifier())),
                             kWait);
    QCOMPARE(roundTrip(other, BridgeMessage("ping")).name(), QStringLiteral("ping"));
}

void TestWebEngineBrowser::windowPropertiesRoundTripAndRepeatSendsNothing()
{
    const BrowserPtr browser = openPage(m_base.resolved(QUrl("/index.html")));
    QtWindowProperties *properties = m_helper.properties();
    properties->locale = QStringLiteral("ja_JP 日本語");
    properties->personalTokenExpiry = 120;
    properties->fileManagerTransfers = QStringLiteral("1/2 🙂");
    properties->passwordProtected = true;
    // Taken before the round trip as the yardstick: after the page has sent the properties back,
    // the copy must still serialise to the same bytes.
    const QByteArray sent = properties->toJson();
    QSignalSpy loaded(&m_helper, &QtWindowHelper::dashboardLoaded);

    // Yields a message because the properties differ from what was last sent. Asked again below,
    // after the page returned the same values, it yields none, which stops the two sides from
    // answering each other without end.
    std::optional<BridgeMessage> message = m_helper.propertiesMessageIfChanged();
    QVERIFY(message);
    // The page sends the same properties back: Glasspane's copy takes them unchanged.
    const BridgeMessage back = roundTrip(browser, *message);
    QCOMPARE(back.name(), QStringLiteral("QtProperties"));
    QCOMPARE(properties->toJson(), sent);
    QCOMPARE(loaded.size(), 0);
    QVERIFY(!m_helper.propertiesMessageIfChanged());

    // A page's change arrives through the same message.
    QtWindowProperties pageCopy;
    // Starts from the same state, so dashboardIsLoaded is the only difference and one
    // dashboardLoaded signal is the right result.
    QVERIFY(pageCopy.fromJson(sent));
    pageCopy.dashboardIsLoaded = true;
    roundTrip(browser, BridgeMessage("QtProperties").add(QString::fromUtf8(pageCopy.toJson())));
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.first().first().toBool(), true);
    QVERIFY(properties->dashboardIsLoaded);
}

void TestWebEngineBrowser::quickHandOversCompleteInOrder()
{
    CookieHelper cookies;
    QStringList order;
    connect(
        &cookies, &CookieHelper::cookiesSet, this, [&] { order << "set"; }, Qt::QueuedConnection);
    // The second hand-over starts before the first has finished. Both must signal their own
    // completion, and the later value of the shared cookie name must win: "second", not "first".
    cookies.setCookies({QNetworkCookie("Authi_P", "first")}, m_base);
    cookies.setCookies({QNetworkCookie("Authi_P", "second"), QNetworkCookie("Authi_E", "e")},
                       m_base);
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, kWait);
    // Nothing to store is still a hand-over: the signal must come, or a caller waiting for it
    // would hang.
    cookies.setCookies({}, m_base);
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, kWait);

    const BrowserPtr browser = openPage(m_base.resolved(QUrl("/phonesim/echo")));
    const QString cookieHeader =
        echoOf(browser).value("headers").toObject().value("Cookie").toString();
    // The order of cookies in the header is not part of the check, so the parts are sorted before
    // comparing.
    QStringList sorted = cookieHeader.split(QStringLiteral("; "));
    sorted.sort();
    QCOMPARE(sorted, QStringList({"Authi_E=e", "Authi_P=second"}));
    QVERIFY(!g_warnings.join('\n').contains("did not confirm"));
}

void TestWebEngineBrowser::abortedLoadsSayMinusThree()
{
    const QUrl slow = m_base.resolved(QUrl("/slow.html"));
    const QUrl page = m_base.resolved(QUrl("/index.html"));
    // Made directly because openPage() would wait for the end of a load that is meant to be cut
    // short.
    const BrowserPtr browser = m_engine->createBrowserSync(m_window.get(), m_client, QUrl());
    const int id = browser->identifier();
    m_log.clear();

    // A load that another replaces.
    browser->loadUrl(slow);
    // The load must have started, or there would be nothing to abort and no error to look for.
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains(QStringLiteral("loadStart %1").arg(id)), kWait);
    browser->loadUrl(page);
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains(QStringLiteral("loadEnd %1").arg(id)), kWait);
    // -3 is Chromium's code for an aborted load. It must carry the address of the page that was
    // replaced, not of the one that took its place.
    QVERIFY2(m_log.contains(QStringLiteral("loadError %1 -3 %2").arg(id).arg(slow.toString())),
             qPrintable(m_log.join(" | ")));
    QCOMPARE(m_log.filter("loadError").size(), 1);

    // A load stopped.
    m_log.clear();
    browser->loadUrl(slow);
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains(QStringLiteral("loadStart %1").arg(id)), kWait);
    // Stopping gives the same report as replacing: one error, code -3, with the slow page's
    // address.
    browser->stopLoad();
    QTRY_COMPARE_WITH_TIMEOUT(
        m_log.filter("loadError"),
        QStringList{QStringLiteral("loadError %1 -3 %2").arg(id).arg(slow.toString())}, kWait);
}

void TestWebEngineBrowser::closeTakesTwoSteps()
{
    const BrowserPtr browser = openPage(m_base.resolved(QUrl("/index.html")));
    const int id = browser->identifier();
    // From here the log is compared whole, so the close must produce these two entries in this
    // order and nothing else.
    m_log.clear();
    browser->closeBrowser(true);
    QTRY_VERIFY_WITH_TIMEOUT(browser->isClosed(), kWait);
    QCOMPARE(m_log, QStringList({QStringLiteral("doClose %1").arg(id),
                                 QStringLiteral("beforeClose %1").arg(id)}));
    QVERIFY(!m_window->isVisible()); // the engine closed the browser's window
    QVERIFY(!m_engine->browser(id));
}

// A render process that crashes runs no handler of ours: the client handler
// records how it ended where its dump would be.
void TestWebEngineBrowser::crashedRenderProcessLeavesADump()
{
    auto handler =
        phoneHandler(std::make_shared<PhoneHandler>(QStringLiteral("127.0.0.1"), &m_certStore));
    const BrowserPtr browser = m_engine->createBrowserSync(m_window.get(), handler, QUrl());
    // The query is there to be left out: the dump is expected to give the page's address without
    // it.
    QVERIFY(loadAndWait(handler, browser, m_base.resolved(QUrl("/index.html?crash"))));
    QWebEnginePage *page = qobject_cast<QWebEngineView *>(browser->view())->page();
    QTRY_VERIFY_WITH_TIMEOUT(page->renderProcessPid() > 0, kWait);
    // Kept now, because after the crash the page no longer has this process, while the dump must
    // name it.
    const qint64 pid = page->renderProcessPid();
    const QDir logs(StandardPaths::logsPath());
    // An older dump would satisfy the count below, so the folder must start without one.
    QVERIFY(logs.entryList({QStringLiteral("Glassling_*.dmp")}).isEmpty());
    // A signal from outside ends the process as a real fault would, and Qt reports it as
    // CrashedTerminationStatus, whose value is 2.
    QVERIFY(::kill(pid_t(pid), SIGSEGV) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(logs.entryList({QStringLiteral("Glassling_*.dmp")}).size(), 1, kWait);
    QFile dump(logs.filePath(logs.entryList({QStringLiteral("Glassling_*.dmp")}).first()));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(dump.readAll());
    QVERIFY2(text.startsWith(QStringLiteral("Vantor crash dump\npid: %1\n").arg(pid)),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("termination status: crashed (2)")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("page: https://127.0.0.1:2708/index.html\n")),
             qPrintable(text));
}

void TestWebEngineBrowser::aNewIdentityServesTheNextLoad()
{
    // The same pair again changes nothing; a new one is in place at once.
    m_engine->setClientIdentity(m_desktop.certificatePem, m_desktop.keyPem);
    // From here the engine no longer holds the pair that m_phone insists on, which is why this
    // test is declared last.
    m_engine->setClientIdentity(m_otherDesktop.certificatePem, m_otherDesktop.keyPem);
    // The client answers the engine's certificate question with its own pair, so it has to change
    // together with the engine.
    m_client->certificatePem = m_otherDesktop.certificatePem;
    m_client->keyPem = m_otherDesktop.keyPem;
    const BrowserPtr browser = openPage(QUrl("https://127.0.0.1:2711/phonesim/echo"));
    QVERIFY2(m_log.contains(QStringLiteral("loadEnd %1").arg(browser->identifier())),
             qPrintable(m_log.join(" | ")));
    QCOMPARE(echoOf(browser).value("path").toString(), QStringLiteral("/phonesim/echo"));
}

template <class Handler>
std::shared_ptr<Handler> TestWebEngineBrowser::phoneHandler(std::shared_ptr<Handler> handler)
{
    QFile phoneCert(m_work.filePath("phone.pem"));
    if (phoneCert.open(QIODevice::ReadOnly))
        handler->setPhoneCertificate(QString::fromLatin1(phoneCert.readAll()));
    return handler;
}

bool TestWebEngineBrowser::loadAndWait(const std::shared_ptr<PhoneHandler> &handler,
                                       const BrowserPtr &browser, const QUrl &url)
{
    // Entries of earlier loads would end the wait at once.
    handler->ends.clear();
    browser->loadUrl(url);
    if (!QTest::qWaitFor([&] { return !handler->ends.isEmpty(); }, kWait))
        return false;
    // The first entry decides. Both a timeout and a failed load give false; ends tells them apart,
    // being empty after a timeout.
    return handler->ends.first().startsWith(QLatin1String("end "));
}

QJsonObject TestWebEngineBrowser::echoThrough(const std::shared_ptr<PhoneHandler> &handler,
                                              const BrowserPtr &browser)
{
    // The same search by position as roundTrip(), over the messages PhoneHandler keeps; silence
    // from the page gives an empty object.
    const int before = handler->messages.size();
    browser->sendProcessMessage(BridgeMessage("reportText"));
    if (!QTest::qWaitFor([&] { return handler->messages.size() > before; }, kWait))
        return {};
    return QJsonDocument::fromJson(handler->messages.at(before).stringAt(0).toUtf8()).object();
}

void TestWebEngineBrowser::handlerRequestsAsThePhoneSeesThem()
{
    auto handler =
        phoneHandler(std::make_shared<PhoneHandler>(QStringLiteral("127.0.0.1"), &m_certStore));
    const BrowserPtr browser = m_engine->createBrowserSync(m_window.get(), handler, QUrl());
    browser->setPageScript(QStringLiteral("echo"), QString::fromLatin1(kEchoScript), false);
    const QUrl echo = m_base.resolved(QUrl("/phonesim/echo"));

    // Before the first credentials both headers go out empty.
    QVERIFY(loadAndWait(handler, browser, echo));
    QJsonObject headers = echoThrough(handler, browser).value("headers").toObject();
    // Asked for by name first: value() also returns an empty text for a header that is missing, so
    // the comparison below could not tell the two apart.
    QVERIFY2(headers.contains("TesselRegion"), qPrintable(QJsonDocument(headers).toJson()));
    QCOMPARE(headers.value("TesselRegion").toString(), QString());
    QCOMPARE(headers.value("Accept-Language").toString(), QString());

    // Then the credentials' values, one of each.
    handler->setHeaderValues(QStringLiteral("de-DE"), QStringLiteral("DE"));
    // The query makes this a different address with the same path, so the phone is asked anew with
    // the new header values.
    QVERIFY(loadAndWait(handler, browser, echo.resolved(QUrl("?2"))));
    headers = echoThrough(handler, browser).value("headers").toObject();
    QCOMPARE(headers.value("Accept-Language").toString(), QStringLiteral("de-DE"));
    QCOMPARE(headers.value("TesselRegion").toString(), QStringLiteral("DE"));

    // A live path reaches the phone on every load (whatever the answer). The
    // engine keeps nothing in its cache from a server whose certificate was
    // accepted past an error, as this phone's is (the engine was not given
    // its key), so the page between the two loads (cacheable for an hour) is
    // fetched twice as well.
    const QUrl live = m_base.resolved(QUrl("/tesselcore/device/info.html"));
    const QUrl cached = m_base.resolved(QUrl("/cacheable.html"));
    for (int round = 0; round < 2; ++round) {
        // Whether the page loaded does not matter, since the phone may answer this path with an
        // error; only the end of the load is required.
        loadAndWait(handler, browser, live);
        QVERIFY2(!handler->ends.isEmpty(), "no end of the live page's load");
        QVERIFY2(loadAndWait(handler, browser, cached), qPrintable(handler->ends.join(", ")));
    }
    const QStringList log = m_phone.log().split('\n');
    // The trailing " from" in the pattern ends the path, so requests with a query are not counted.
    QCOMPARE(log.filter("GET /tesselcore/device/info.html from").size(), 2);
    QCOMPARE(log.filter("GET /cacheable.html from").size(), 2);
}

// The engine was started trusting the known phone's key: its pages come
// without a certificate error, so the engine keeps them in its cache, while
// the live paths still reach the phone on every load.
void TestWebEngineBrowser::knownPhonesPagesComeFromTheCache()
{
    auto handler = std::make_shared<PhoneHandler>(QStringLiteral("127.0.0.2"), &m_certStore);
    QFile known(m_work.filePath("known.pem"));
    QVERIFY(known.open(QIODevice::ReadOnly));
    handler->setPhoneCertificate(QString::fromLatin1(known.readAll()));
    const BrowserPtr browser = m_engine->createBrowserSync(m_window.get(), handler, QUrl());
    const QUrl base(QStringLiteral("https://127.0.0.2:2708/"));
    const QUrl live = base.resolved(QUrl("/tesselcore/device/known.html"));
    const QUrl cached = base.resolved(QUrl("/known-cacheable.html"));
    for (int round = 0; round < 2; ++round) {
        loadAndWait(handler, browser, live);
        QVERIFY2(!handler->ends.isEmpty(), "no end of the live page's load");
        QVERIFY2(loadAndWait(handler, browser, cached), qPrintable(handler->ends.join(", ")));
    }
    // Zero shows that the engine accepted the key by itself; a handler saying yes after an error
    // would keep the pages out of the cache.
    QCOMPARE(handler->certificateErrors, 0);
    const QStringList log = m_knownPhone.log().split('\n');
    QCOMPARE(log.filter("GET /tesselcore/device/known.html from").size(), 2);
    // One request for two loads: the second came from the cache. The live page, asked for in the
    // same rounds, was fetched twice.
    QCOMPARE(log.filter("GET /known-cacheable.html from").size(), 1);
}

void TestWebEngineBrowser::handlerCertificatesOnThePhonesHost()
{
    // The engine remembers a certificate it was told to accept for a host, so
    // the refusal comes first, on a name no other test used.
    const QUrl byName(QStringLiteral("https://localhost:2708/index.html?byname"));
    auto wrong =
        phoneHandler(std::make_shared<PhoneHandler>(QStringLiteral("localhost"), &m_certStore));
    // Replaces the phone's certificate that phoneHandler() has just set, so the handler expects a
    // certificate the phone does not show.
    wrong->setPhoneCertificate(QString::fromLatin1(m_otherDesktop.certificatePem));
    const BrowserPtr refused = m_engine->createBrowserSync(m_window.get(), wrong, QUrl());
    QVERIFY(!loadAndWait(wrong, refused, byName));

    // The phone's certificate passes although it names another host.
    auto right =
        phoneHandler(std::make_shared<PhoneHandler>(QStringLiteral("localhost"), &m_certStore));
    const BrowserPtr named = m_engine->createBrowserSync(m_window.get(), right, QUrl());
    QVERIFY2(loadAndWait(right, named, byName), qPrintable(right->ends.join(", ")));
    // One request for two attempts: the refused one ended before the page was asked for.
    QCOMPARE(m_phone.log().count("GET /index.html?byname from"), 1);
}

void TestWebEngineBrowser::desktopIdentityOnlyForThePhonesPort()
{
    // A server on the phone's host with the phone's certificate, on another
    // port, that insists on a client certificate.
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // -Verify makes the server demand a client certificate, so a load without one fails and leaves
    // a line in the server's output.
    server.start(QStringLiteral("openssl"),
                 {"s_server", "-accept", "127.0.0.1:2712", "-cert", m_work.filePath("phone.pem"),
                  "-key", m_work.filePath("phone.key"), "-Verify", "1", "-www"});
    QVERIFY(server.waitForStarted());
    QString output;
    // The server prints ACCEPT once it listens; a load started earlier could fail for that reason
    // and prove nothing.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // readAll() returns only what is new, so the pieces are gathered: a line may arrive
            // split over two reads.
            output += QString::fromLocal8Bit(server.readAll());
            return output.contains("ACCEPT");
        },
        kWait));

    auto handler =
        phoneHandler(std::make_shared<PhoneHandler>(QStringLiteral("127.0.0.1"), &m_certStore));
    const BrowserPtr browser = m_engine->createBrowserSync(m_window.get(), handler, QUrl());
    QVERIFY(!loadAndWait(handler, browser, QUrl("https://127.0.0.1:2712/")));
    // The failed load is not enough: this line shows that the reason was the certificate held
    // back.
    QVERIFY(QTest::qWaitFor(
        [&] {
            output += QString::fromLocal8Bit(server.readAll());
            return output.contains("did not return a certificate");
        },
        kWait));
    server.kill();
    server.waitForFinished();

    // The phone's pages get it.
    QVERIFY(loadAndWait(handler, browser, m_base.resolved(QUrl("/index.html?identity"))));
}

void TestWebEngineBrowser::popupsAskTheClient()
{
    const BrowserPtr opener = openPage(m_base.resolved(QUrl("/index.html")));
    const QUrl target = m_base.resolved(QUrl("/index.html?popup"));
    const QString asked =
        QStringLiteral("beforePopup %1 %2").arg(opener->identifier()).arg(target.toString());

    m_client->preventPopups = true;
    opener->sendProcessMessage(BridgeMessage("openPopup").add(target.toString()));
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains(asked), kWait);
    // Leaves time for a popup to appear despite the refusal before the browsers are counted.
    QTest::qWait(500);
    QCOMPARE(m_engine->browsers().size(), 1);

    // Allowed: a top-level browser of the same client shows it.
    m_log.clear();
    m_client->preventPopups = false;
    opener->sendProcessMessage(BridgeMessage("openPopup").add(target.toString()));
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->browsers().size(), 2, kWait);
    const BrowserPtr popup = m_engine->browsers().last();
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains(QStringLiteral("loadEnd %1").arg(popup->identifier())),
                             kWait);
    // The client is asked once for one popup, not again when the new browser loads the address.
    QCOMPARE(m_log.filter("beforePopup"), QStringList{asked});
    QCOMPARE(popup->mainFrameUrl(), target);
    QVERIFY(popup->view()->isWindow());
    QVERIFY(popup->view()->isVisible());
}

void TestWebEngineBrowser::popupThatNeverNavigatesIsClosed()
{
    const BrowserPtr opener = openPage(m_base.resolved(QUrl("/index.html")));
    // An empty address opens a window that has nowhere to go. With no address there is nothing to
    // ask the client, so no beforePopup is logged, and the engine closes the new page itself.
    opener->sendProcessMessage(BridgeMessage("openPopup").add(""));
    QTRY_VERIFY_WITH_TIMEOUT(g_infos.join('\n').contains("a popup that never navigated is closed"),
                             kWait);
    QVERIFY(m_log.filter("beforePopup").isEmpty());
    QCOMPARE(m_engine->browsers().size(), 1);
}

QWidget *TestWebEngineBrowser::openMenuAt(QWidget *view, const QPoint &where)
{
    // Qt WebEngine takes mouse input in an inner widget, which the view names as its focus proxy;
    // a click sent to the view itself would not open the menu.
    QWidget *target = view->focusProxy() ? view->focusProxy() : view;
    QTest::mouseClick(target, Qt::RightButton, {}, where);
    // The menu comes after the render process has reported what lies under the mouse, so it has to
    // be waited for. The result is null after the timeout.
    if (!QTest::qWaitFor([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); },
                         kWait))
        return nullptr;
    return QApplication::activePopupWidget();
}

void TestWebEngineBrowser::pageMenuFollowsTheEditingEntries()
{
    AcceptingCallback callback;
    callback.helper = &m_helper;
    auto handler = phoneHandler(std::make_shared<MainWindowClientHandler>(
        &callback, QStringLiteral("127.0.0.1"), &m_certStore));
    auto recorder = std::make_shared<ToPageRecorder>();
    m_engine->setRenderHandler(recorder);
    const BrowserPtr browser = m_engine->createBrowserSync(m_window.get(), handler, QUrl());
    browser->setPageScript(QStringLiteral("echo"), QString::fromLatin1(kEchoScript), false);
    browser->loadUrl(m_base.resolved(QUrl("/menu.html")));
    QTRY_VERIFY_WITH_TIMEOUT(callback.loaded.contains(browser->identifier()), kWait);

    // The page gives its entries (as the pages do before a menu opens).
    browser->sendProcessMessage(
        BridgeMessage("showContextMenu").add("Open & go").add("<b>Bold</b>\tnext"));
    // The menu is built from the entries the handler has at that moment, so they must have arrived
    // before the click.
    QTRY_COMPARE_WITH_TIMEOUT(handler->pageMenuItems().size(), 2, kWait);

    auto *menu = qobject_cast<QMenu *>(openMenuAt(browser->view(), QPoint(50, 50)));
    QVERIFY(menu);
    QStringList labels;
    QList<QAction *> items;
    for (QAction *action : menu->actions()) {
        QVERIFY(!action->isSeparator());
        labels << action->text();
        items << action;
    }
    // Plain text: the ampersand shows as itself, the tab does not start a shortcut column.
    QCOMPARE(labels.mid(labels.size() - 2), QStringList({"Open && go", "<b>Bold</b> next"}));
    QVERIFY2(labels.size() > 2, qPrintable(labels.join(", "))); // the editing entries come first
    for (const char *gone : {"Back", "Forward", "Reload", "View page source"})
        QVERIFY2(!labels.contains(QLatin1String(gone)), gone);

    const int before = recorder->sent.size();
    // Second from the end is the first of the page's two entries, hence position 0 in the message.
    QTest::mouseClick(menu, Qt::LeftButton, {},
                      menu->actionGeometry(items.at(items.size() - 2)).center());
    QTRY_COMPARE_WITH_TIMEOUT(recorder->names().mid(before),
                              QStringList({"ctxMenuClicked", "contextMenuClosed"}), kWait);
    QCOMPARE(recorder->sent.at(before).intAt(0), 0);
    QVERIFY(handler->pageMenuItems().isEmpty());

    // Closed without a choice: only the close.
    menu = qobject_cast<QMenu *>(openMenuAt(browser->view(), QPoint(50, 50)));
    QVERIFY(menu);
    const int again = recorder->sent.size();
    menu->close();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->names().mid(again), QStringList({"contextMenuClosed"}),
                              kWait);
    // callback lives on this function's stack and the handler points to it, so the browser has to
    // be gone before the function returns; cleanup() would be too late.
    browser->closeBrowser(true);
    QTRY_VERIFY_WITH_TIMEOUT(browser->isClosed(), kWait);
}

void TestWebEngineBrowser::draggedFilesReachTheApplication()
{
    AcceptingCallback callback;
    auto handler = phoneHandler(std::make_shared<MainWindowClientHandler>(
        &callback, QStringLiteral("127.0.0.1"), &m_certStore));
    const BrowserPtr browser = m_engine->createBrowserSync(m_window.get(), handler, QUrl());
    browser->loadUrl(m_base.resolved(QUrl("/index.html")));
    QTRY_VERIFY_WITH_TIMEOUT(callback.loaded.contains(browser->identifier()), kWait);

    QMimeData files;
    // Only the local file may reach the application; the web address is dropped.
    files.setUrls({QUrl::fromLocalFile("/tmp/a b.txt"), QUrl("https://example.test/x")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers at once, so the event and its data may live on the stack and the result
    // can be read on the next line.
    QApplication::sendEvent(browser->view(), &enter);
    QCOMPARE(callback.dragged, QStringList{"file:///tmp/a b.txt"});
    QDragLeaveEvent leave;
    QApplication::sendEvent(browser->view(), &leave);

    // A text selection carries no files and keeps the list.
    QMimeData text;
    text.setText(QStringLiteral("words"));
    QDragEnterEvent textEnter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton,
                              Qt::NoModifier);
    QApplication::sendEvent(browser->view(), &textEnter);
    QApplication::sendEvent(browser->view(), &leave);
    QCOMPARE(callback.dragged, QStringList{"file:///tmp/a b.txt"});
    browser->closeBrowser(true);
    QTRY_VERIFY_WITH_TIMEOUT(browser->isClosed(), kWait);
}

void TestWebEngineBrowser::networkChangeReloadsOnce()
{
    auto handler = phoneHandler(
        std::make_shared<NetworkChangingHandler>(QStringLiteral("127.0.0.1"), &m_certStore));
    QSignalSpy failed(handler.get(), &QClientHandler::loadFailed);
    const QUrl gone = m_base.resolved(QUrl("/gone.html"));
    {
        // In a block of its own, so the view is destroyed before the wait for its browser to be
        // gone.
        ChromeView view(QStringLiteral("other"), m_window.get());
        view.createBrowser(handler);
        view.loadUrl(gone);
        // The first failure came while the network changed: one reload, which
        // fails the same way and is only logged.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, kWait);
        // The handler adds an address at each start, so the reload fails under a network change as
        // well; both failures carry that code, and the second must not bring a third start.
        QCOMPARE(failed.at(0).at(1).toInt(), BrowserError::NetworkChanged);
        QCOMPARE(failed.at(1).at(1).toInt(), BrowserError::NetworkChanged);
        QTRY_VERIFY_WITH_TIMEOUT(g_warnings.join('\n').contains("url not reloaded"), kWait);
        QTest::qWait(500);
        // Two starts: the first load and its one reload. The pause before gives a further reload
        // time to show.
        QCOMPARE(handler->starts, 2);

        // A failure without a network change is not retried.
        handler->changeNetwork = false;
        view.loadUrl(gone);
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 3, kWait);
        QCOMPARE(failed.at(2).at(1).toInt(), BrowserError::Failed);
        QTest::qWait(500);
        QCOMPARE(handler->starts, 3);
        view.closeBrowser(true);
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->browsers().isEmpty(), kWait);
    // Takes the added addresses off again; the range covers whatever the handler added during this
    // test.
    QProcess::execute(QStringLiteral("ip"), {"addr", "flush", "dev", "lo", "to", "10.77.0.0/16"});
}

void TestWebEngineBrowser::developerToolsInTheirTab()
{
    QTabWidget tabs;
    tabs.resize(800, 600);
    tabs.show();
    auto handler =
        phoneHandler(std::make_shared<ClientHandler>(QStringLiteral("127.0.0.1"), &m_certStore));
    {
        ChromeView view(QStringLiteral("dashboard"), m_window.get());
        // Given a tab widget, the view puts its developer tools in a tab named after the view.
        view.createBrowser(handler, &tabs);
        view.loadUrl(m_base.resolved(QUrl("/index.html")));
        QCOMPARE(tabs.count(), 1);
        QCOMPARE(tabs.tabText(0), QStringLiteral("dashboard"));
        const auto views = tabs.widget(0)->findChildren<QWebEngineView *>();
        QCOMPARE(views.size(), 1);
        // The tools are a page of their own, tied to the inspected one by inspectedPage(); that
        // tie and the devtools address may arrive after the call, hence the waits.
        QWebEnginePage *tools = views.first()->page();
        QTRY_COMPARE_WITH_TIMEOUT(tools->inspectedPage(),
                                  qobject_cast<QWebEngineView *>(view.browser()->view())->page(),
                                  kWait);
        QTRY_COMPARE_WITH_TIMEOUT(tools->url().scheme(), QStringLiteral("devtools"), kWait);
        // The tools' window fills its tab and follows the tab when it is resized.
        QWidget *tab = tabs.widget(0);
        QTRY_COMPARE(views.first()->geometry(), QRect(QPoint(0, 0), tab->size()));
        tabs.resize(1000, 700);
        // Waits for the tab itself to grow, or the comparison below could pass on the old size.
        QTRY_VERIFY(tab->width() > 800 && tab->height() > 600);
        QTRY_COMPARE(views.first()->geometry(), QRect(QPoint(0, 0), tab->size()));
        view.closeBrowser(true);
    }
    // tabs is on the stack, so browsers still living in it are closed and waited for before it
    // goes.
    for (const BrowserPtr &browser : m_engine->browsers())
        browser->closeBrowser(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->browsers().isEmpty(), kWait);
}

void TestWebEngineBrowser::mainWindowOverThePhonesPages()
{
    auto recorder = std::make_shared<ToPageRecorder>();
    m_engine->setRenderHandler(recorder);
    WindowCallback callback;
    callback.helper = &m_helper;
    // Not held by a smart pointer: once its browsers have closed, the window deletes itself, as
    // the end of this test checks.
    auto *window = new MainWindow(m_base, &m_helper, nullptr, nullptr);
    callback.window = window;
    auto handler = phoneHandler(
        std::make_shared<MainWindowClientHandler>(&callback, m_base.host(), &m_certStore));
    window->createBrowser(handler);
    const QList<ChromeView *> views{window->dashboardView(), window->parleyView(),
                                    window->messagesView(), window->otherView()};
    // Before the first load, so the pages can be told by message to follow a link, go back, reload
    // or open a popup.
    for (ChromeView *view : views)
        view->browser()->setPageScript(QStringLiteral("echo"), QString::fromLatin1(kEchoScript),
                                       false);
    const auto shows = [](ChromeView *view, const QString &url) {
        return QTest::qWaitFor([&] { return view->currentUrl().toString() == url; }, kWait);
    };
    const QString base = m_base.toString();
    QSignalSpy hiddenTabs(window, &MainWindow::hiddenTabsLoaded);
    QSignalSpy failures(handler.get(), &QClientHandler::loadFailed);
    // What the dashboard's page went through, should it never show its address.
    QWebEnginePage *dashboardPage =
        qobject_cast<QWebEngineView *>(window->dashboardView()->browser()->view())->page();
    QSignalSpy progress(dashboardPage, &QWebEnginePage::loadProgress);
    QSignalSpy renderEnds(dashboardPage, &QWebEnginePage::renderProcessTerminated);

    // The visible view first, the others once the window showed its content.
    window->loadUrl(m_base);
    window->resize(900, 700);
    window->show();
    // On failure the test gathers what is known, the failed loads, the progress, the end of the
    // render process and the phone's last 15 log lines, because a load that hangs tells nothing by
    // itself. qMax keeps the start at 0 when the log is shorter.
    if (!shows(window->dashboardView(), base)) {
        QStringList failed;
        for (const QList<QVariant> &failure : failures)
            failed << failure.at(0).toString() + " (" + failure.at(1).toString() + ")";
        QStringList steps;
        for (const QList<QVariant> &step : progress)
            steps << step.at(0).toString();
        const QStringList phoneLog = m_phone.log().split('\n');
        QStringList ends;
        for (const QList<QVariant> &end : renderEnds)
            ends << QStringLiteral("status %1 code %2")
                        .arg(end.at(0).toInt())
                        .arg(end.at(1).toInt());
        QFAIL(qPrintable(
            QStringLiteral("the dashboard shows \"%1\"; failed loads: %2; "
                           "progress: %3; render process ended: %4; "
                           "the phone's last lines:\n%5")
                .arg(window->dashboardView()->currentUrl().toString(),
                     failed.join(QStringLiteral(", ")), steps.join(QStringLiteral(" ")),
                     ends.join(QStringLiteral(", ")),
                     phoneLog.mid(qMax(0, phoneLog.size() - 15)).join(QStringLiteral("\n")))));
    }
    QCOMPARE(window->windowTitle(), QStringLiteral("Dashboard - Vantor Tessel"));
    // The hidden views are still empty: their addresses wait until loadQueued(), which must not
    // bring another view forward.
    QVERIFY(window->messagesView()->currentUrl().isEmpty());
    window->loadQueued();
    QTRY_COMPARE_WITH_TIMEOUT(hiddenTabs.size(), 1, kWait);
    QCOMPARE(window->currentView(), window->dashboardView());
    QVERIFY(window->parleyView()->isHidden());

    // A link of the dashboard into parley opens in the parley view, which comes forward.
    window->dashboardView()->browser()->sendProcessMessage(
        BridgeMessage("go").add(base + "parley/chat.html"));
    QVERIFY(shows(window->parleyView(), base + "parley/chat.html"));
    QTRY_COMPARE_WITH_TIMEOUT(window->currentView(), window->parleyView(), kWait);
    QCOMPARE(window->windowTitle(), QStringLiteral("Parley - Vantor Tessel"));
    QCOMPARE(window->dashboardView()->currentUrl().toString(), base);

    // A link to another host goes to the page as "httpLinkClicked".
    const int before = recorder->sent.size();
    window->parleyView()->browser()->sendProcessMessage(
        BridgeMessage("go").add("https://example.test/elsewhere"));
    QTRY_VERIFY_WITH_TIMEOUT(recorder->names().mid(before).contains("httpLinkClicked"), kWait);
    QCOMPARE(window->parleyView()->currentUrl().toString(), base + "parley/chat.html");
    // Links taken over end as loads the layer stopped (-3), not as failures.
    QCOMPARE(failures.size(), 0);

    // History steps are blocked; a reload reaches the phone again.
    const auto hits = [this] {
        // Counts how often the phone was asked for this page; a reload answered from the cache
        // would leave the number as it was.
        return m_phone.log().split('\n').filter("GET /parley/chat.html from").size();
    };
    const int loadsBefore = hits();
    window->parleyView()->browser()->sendProcessMessage(BridgeMessage("back"));
    // A blocked step leaves no event to wait for, so time is given for one that wrongly went
    // through.
    QTest::qWait(1000);
    QCOMPARE(window->parleyView()->currentUrl().toString(), base + "parley/chat.html");
    // The view's id may be in the list from its earlier load; once cleared, the list gains it
    // again only when the reload ends.
    callback.loaded.clear();
    window->parleyView()->browser()->sendProcessMessage(BridgeMessage("reload"));
    QTRY_COMPARE_WITH_TIMEOUT(hits(), loadsBefore + 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(callback.loaded.contains(window->parleyView()->browserId()), kWait);

    // A popup into the messages opens in the messages view, not in a window of its own.
    window->parleyView()->browser()->sendProcessMessage(
        BridgeMessage("openPopup").add(base + "messages/new.html"));
    QVERIFY(shows(window->messagesView(), base + "messages/new.html"));
    QTRY_COMPARE_WITH_TIMEOUT(window->currentView(), window->messagesView(), kWait);
    // The four views and nothing more: the popup did not leave a browser behind.
    QCOMPARE(m_engine->browsers().size(), 4);

    // What the views show survives a disconnection.
    const QJsonObject state = window->stateAtDisconnect();
    QCOMPARE(state.value("active").toString(), QStringLiteral("messages"));
    // Addresses are kept relative to the base address, so a dashboard at the base itself is empty.
    // The messages view is stored under "mailroom", while "active" calls it "messages".
    QCOMPARE(state.value("dashboard").toString(), QString());
    QCOMPARE(state.value("parley").toString(), QStringLiteral("parley/chat.html"));
    QCOMPARE(state.value("mailroom").toString(), QStringLiteral("messages/new.html"));

    // The last view's close ends the loop, and the window, closed by its
    // browsers, deletes itself: an owner holds it by QPointer.
    const QPointer<MainWindow> alive(window);
    QSignalSpy last(handler.get(), &MainWindowClientHandler::lastBrowserClosed);
    window->closeBrowser(true);
    // The signal comes after the fourth browser has gone, so the engine's list is empty by then
    // without a wait.
    QTRY_COMPARE_WITH_TIMEOUT(last.size(), 1, kWait);
    QVERIFY(m_engine->browsers().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), kWait);
}

// A window without delete-on-close is its owner's to delete: after its
// browser's two-step close, and with its browsers still open or loading.
void TestWebEngineBrowser::windowsDeletedByTheirOwner()
{
    const auto handler = phoneHandler(std::make_shared<ClientHandler>(m_base.host(), &m_certStore));
    {
        auto window = std::make_unique<ChromeWindowBase>(QStringLiteral("other"), nullptr);
        window->createBrowser(handler);
        window->loadUrl(m_base);
        window->show();
        QTRY_COMPARE_WITH_TIMEOUT(window->view()->currentUrl(), m_base, kWait);
        const int id = window->view()->browserId();
        QVERIFY(!window->close()); // the first request closes the browser
        QTRY_VERIFY_WITH_TIMEOUT(!m_engine->browser(id), kWait);
        QVERIFY(!window->isVisible()); // the second one closed the window
        // Deleted with its browser already gone; the next block deletes a window whose page is
        // still loading.
        window.reset();
    }
    {
        auto window = std::make_unique<ChromeWindowBase>(QStringLiteral("other"), nullptr);
        window->createBrowser(handler);
        window->loadUrl(m_base.resolved(QUrl("/slow.html")));
        window->show();
        const int id = window->view()->browserId();
        // Makes sure there is a browser to lose; otherwise the wait below would hold from the
        // start.
        QVERIFY(m_engine->browser(id));
        window.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!m_engine->browser(id), kWait);
    }
    WindowCallback callback;
    callback.helper = &m_helper;
    auto *window = new MainWindow(m_base, &m_helper, nullptr, nullptr);
    callback.window = window;
    window->createBrowser(phoneHandler(
        std::make_shared<MainWindowClientHandler>(&callback, m_base.host(), &m_certStore)));
    window->loadUrl(m_base);
    window->show();
    QTRY_COMPARE_WITH_TIMEOUT(window->dashboardView()->currentUrl(), m_base, kWait);
    // Deleted while its browsers are open: they must go with it. The wait also keeps callback
    // alive until the last browser has gone.
    delete window;
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->browsers().isEmpty(), kWait);
}

int main(int argc, char **argv)
{
    // Qt WebEngine needs shared OpenGL contexts, and the attribute only takes effect when set
    // before the application object is made.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Xvfb has no GL.
    WebEngineBackend::appendChromiumSwitch(QStringLiteral("disable-gpu"));
    QApplication app(argc, argv);
    TestWebEngineBrowser test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webenginebrowser.moc"
