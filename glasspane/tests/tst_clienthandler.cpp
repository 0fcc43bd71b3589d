// The client handler of Glasspane's browsers on the deterministic engine:
// request headers and cache bypass, certificate errors, the desktop identity,
// load errors, render processes that end and closing.
#include "Certificates.h"
#include "ClientHandler.h"
#include "FakeBrowserEngine.h"
#include "StandardPaths.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

phonesim::KeyPair keyPair(const std::string &name)
{
    return phonesim::generateSelfSigned(name);
}

// The pair is made on the first call and shared by every later one, so the certificate the handler
// is told about and the one in the server's chain are the same. A fresh pair per call would turn
// the matching rows of certificateErrors into mismatches.
const phonesim::KeyPair &phonePair()
{
    static const phonesim::KeyPair pair = keyPair("phone");
    return pair;
}

const phonesim::KeyPair &desktopPair()
{
    static const phonesim::KeyPair pair = keyPair("desktop");
    return pair;
}

QSslCertificate certificateOf(const phonesim::KeyPair &pair)
{
    return QSslCertificate(QByteArray::fromStdString(pair.certificatePem));
}

QByteArray headerValue(const FakeRequest &request, const QByteArray &name)
{
    for (const auto &header : request.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray("<none>");
}

} // namespace

// Qt Test calls init and cleanup around every data row as well as every test function, so no row
// sees the browsers, responses or header values of another.
class TestClientHandler : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void requestHeaders_data();
    void requestHeaders();
    void headerValuesChangeWhileRequestsReadThem();
    void certificateErrors_data();
    void certificateErrors();
    void desktopIdentity_data();
    void desktopIdentity();
    void loadErrors();
    void renderProcessEnds_data();
    void renderProcessEnds();
    void closeAllFromAnotherThread();

private:
    std::shared_ptr<FakeBrowser> create();
    // Loads url and waits for the load to end; true when it succeeded.
    bool load(const QUrl &url);

    std::unique_ptr<FakeBrowserEngine> m_engine;
    std::unique_ptr<ClientCertStore> m_store;
    std::shared_ptr<ClientHandler> m_handler;
};

void TestClientHandler::init()
{
    m_engine = std::make_unique<FakeBrowserEngine>();
    m_store = std::make_unique<ClientCertStore>();
    // The handler gets the phone's address without brackets, while the URLs in the tests write it
    // as "[fd00::1]". It also gets a bare pointer to the store, which therefore has to exist
    // first.
    m_handler = std::make_shared<ClientHandler>(QStringLiteral("fd00::1"), m_store.get());
}

void TestClientHandler::cleanup()
{
    // Ending the engine closes its browsers, which reports to their client, so the handler is
    // still there at that point. The store goes last because the handler was given a bare pointer
    // to it.
    m_engine.reset();
    m_handler.reset();
    m_store.reset();
}

std::shared_ptr<FakeBrowser> TestClientHandler::create()
{
    // The cast is unchecked and holds because the engine is the fake one. The empty URL leaves it
    // to the test to choose the first address.
    return std::static_pointer_cast<FakeBrowser>(
        m_engine->createBrowserSync(nullptr, m_handler, QUrl()));
}

bool TestClientHandler::load(const QUrl &url)
{
    const auto browser = create();
    // The spy is in place before loadUrl, so a failure signalled at once is counted too.
    QSignalSpy failed(m_handler.get(), &QClientHandler::loadFailed);
    // The engine's list grows over a whole test, and requestHeaders loads twice, so the wait looks
    // for growth past this count and not for a fixed size.
    const int before = m_engine->requests().size();
    browser->loadUrl(url);
    bool ended = false;
    // On a timeout QTRY_VERIFY leaves the enclosing function with a bare return, which a function
    // returning bool cannot have. The lambda takes that return instead, and ended stays false.
    [&] {
        QTRY_VERIFY_WITH_TIMEOUT(m_engine->requests().size() > before || !failed.isEmpty(), 30000);
        ended = true;
    }();
    return ended && failed.isEmpty();
}

void TestClientHandler::requestHeaders_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("bypass");
    const QString phone = QStringLiteral("https://[fd00::1]:2708");
    QTest::newRow("broker at any depth") << phone + "/tesselcore/a/b/broker/x" << true;
    QTest::newRow("sbroker") << phone + "/tesselcore/sbroker/poll" << true;
    QTest::newRow("files") << phone + "/tesselcore/parley/files/1" << true;
    QTest::newRow("device") << phone + "/tesselcore/device/info" << true;
    QTest::newRow("locale") << phone + "/tesselcore/tessel/locale/en" << true;
    QTest::newRow("locale_region") << phone + "/tesselcore/tessel/locale_region/en" << true;
    // "%64" is the letter d, so this path means /tesselcore/device/info: the decoded path decides,
    // not its spelling.
    QTest::newRow("encoded path") << phone + "/tesselcore/%64evice/info" << true;
    QTest::newRow("broker outside tesselcore") << phone + "/other/broker/x" << false;
    QTest::newRow("letter case differs") << phone + "/tesselcore/Device/info" << false;
    QTest::newRow("cacheable page") << phone + "/tesselcore/dashboard" << false;
    // The path alone decides on the bypass; the host plays no part.
    QTest::newRow("another host, listed path") << "https://example.test/tesselcore/device/" << true;
}

void TestClientHandler::requestHeaders()
{
    QFETCH(QString, url);
    QFETCH(bool, bypass);

    // Before the first payload both headers go out empty.
    QVERIFY(load(QUrl(url)));
    FakeRequest request = m_engine->requests().last();
    QCOMPARE(headerValue(request, "Accept-Language"), QByteArray());
    QCOMPARE(headerValue(request, "TesselRegion"), QByteArray());

    // The handler stays the same between the two loads: new values have to reach the next request
    // without a new handler or engine.
    m_handler->setHeaderValues(QStringLiteral("de-CH"), QStringLiteral("CH"));
    QVERIFY(load(QUrl(url)));
    request = m_engine->requests().last();
    QCOMPARE(headerValue(request, "Accept-Language"), QByteArray("de-CH"));
    QCOMPARE(headerValue(request, "TesselRegion"), QByteArray("CH"));
    // Without the bypass the header has to be missing altogether, not merely hold another value.
    QCOMPARE(headerValue(request, "Cache-Control"),
             bypass ? QByteArray("no-cache") : QByteArray("<none>"));
}

void TestClientHandler::headerValuesChangeWhileRequestsReadThem()
{
    // A request reads both values of one payload, never one of each.
    std::atomic<bool> stop{false};
    // Both counters are written by the reader thread, and the writing loop below polls reads while
    // that thread runs.
    std::atomic<int> torn{0}, reads{0};
    QThread *reader = QThread::create([&] {
        while (!stop) {
            ResourceRequest request(QUrl(QStringLiteral("https://[fd00::1]:2708/")));
            m_handler->onBeforeResourceLoad(nullptr, request);
            // The two headers are read by position, so they have to stay the first two that
            // onBeforeResourceLoad adds. Another header put before them would break the
            // comparison.
            const QByteArray language = request.headers().at(0).second;
            const QByteArray region = request.headers().at(1).second;
            // Dropping the first letter leaves the payload's number: "l57" with "r57" compares 57
            // to 57, while "l57" with "r58" counts as torn.
            if (language.mid(1) != region.mid(1))
                ++torn;
            ++reads;
        }
    });
    m_handler->setHeaderValues(QStringLiteral("l0"), QStringLiteral("r0"));
    reader->start();
    // At least 19999 changes are made, and more until the reader has done 1000 reads, so a thread
    // that starts late still overlaps with the writing.
    for (int i = 1; i < 20000 || reads < 1000; ++i)
        m_handler->setHeaderValues(QStringLiteral("l%1").arg(i), QStringLiteral("r%1").arg(i));
    stop = true;
    // The thread uses this function's locals by reference, and a QThread must not be deleted while
    // it runs. The final value of torn is also settled only after this wait.
    reader->wait();
    delete reader;
    QCOMPARE(torn.load(), 0);
}

// Acceptance takes the phone's host, a known phone certificate and that same certificate from the
// server. Each refused row breaks exactly one of the three.
void TestClientHandler::certificateErrors_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("phoneCertificateKnown");
    QTest::addColumn<bool>("serverIsPhone");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("phone's host and certificate") << "[fd00::1]" << true << true << true;
    QTest::newRow("phone's host, another certificate") << "[fd00::1]" << true << false << false;
    QTest::newRow("another host, phone's certificate") << "[fd00::2]" << true << true << false;
    QTest::newRow("before the first payload") << "[fd00::1]" << false << true << false;
}

void TestClientHandler::certificateErrors()
{
    QFETCH(QString, host);
    QFETCH(bool, phoneCertificateKnown);
    QFETCH(bool, serverIsPhone);
    QFETCH(bool, accepted);

    if (phoneCertificateKnown)
        m_handler->setPhoneCertificate(QString::fromStdString(phonePair().certificatePem));
    const QUrl url("https://" + host + ":2708/tesselcore/dashboard");
    FakeResponse response;
    response.certificateError = true;
    response.certificateErrorCode = -200; // the name does not match: still the phone
    // The desktop's pair serves as the wrong certificate here: well formed, but not the one the
    // handler was given.
    response.serverChain = {certificateOf(serverIsPhone ? phonePair() : desktopPair())};
    m_engine->setResponse(url, response);
    QCOMPARE(load(url), accepted);
}

// The identity is presented only for the phone's host, on port 2708, with a key at hand. Each of
// the other rows takes away one of these.
void TestClientHandler::desktopIdentity_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("keyKnown");
    QTest::addColumn<bool>("presented");
    QTest::newRow("phone's pages") << "https://[fd00::1]:2708/" << true << true;
    QTest::newRow("phone's host, another port") << "https://[fd00::1]:443/" << true << false;
    QTest::newRow("a linked site") << "https://example.test:2708/" << true << false;
    QTest::newRow("no key yet") << "https://[fd00::1]:2708/" << false << false;
}

void TestClientHandler::desktopIdentity()
{
    QFETCH(QString, url);
    QFETCH(bool, keyKnown);
    QFETCH(bool, presented);

    const QString certificate = QString::fromStdString(desktopPair().certificatePem);
    // The certificate arrives in every row and only the key may be missing, so the last row shows
    // that half an identity is not presented.
    m_store->OnClientCertReceived(
        certificate, keyKnown ? QString::fromStdString(desktopPair().privateKeyPem) : QString());
    FakeResponse response;
    response.asksClientCertificate = true;
    m_engine->setResponse(QUrl(url), response);
    // The load has to succeed in the rows without an identity too: declining to present one does
    // not end it.
    QVERIFY(load(QUrl(url)));
    QCOMPARE(m_engine->requests().last().clientCertificate,
             presented ? certificate.toLatin1() : QByteArray());
}

void TestClientHandler::loadErrors()
{
    const QUrl aborted(QStringLiteral("https://[fd00::1]:2708/aborted"));
    const QUrl changed(QStringLiteral("https://[fd00::1]:2708/changed"));
    FakeResponse response;
    response.errorCode = BrowserError::Aborted;
    m_engine->setResponse(aborted, response);
    response.errorCode = BrowserError::NetworkChanged;
    m_engine->setResponse(changed, response);

    QSignalSpy failed(m_handler.get(), &QClientHandler::loadFailed);
    const auto browser = create();
    // The aborted load goes first. Were it reported, its address would be the first signal's and
    // the check on changed would fail.
    browser->loadUrl(aborted);
    browser->loadUrl(changed);
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), changed.toString());
    QCOMPARE(failed.at(0).at(1).toInt(), int(BrowserError::NetworkChanged));
}

// The number in brackets is the status as an integer, followed by the exit code: Crashed with 11
// gives "crashed (2), exit code 11".
void TestClientHandler::renderProcessEnds_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("recorded"); // the dump's status line, empty for none
    QTest::newRow("normal") << int(RenderTermination::Normal) << 0 << QString();
    QTest::newRow("abnormal") << int(RenderTermination::Abnormal) << 3
                              << "termination status: abnormal (1), exit code 3";
    QTest::newRow("crashed") << int(RenderTermination::Crashed) << 11
                             << "termination status: crashed (2), exit code 11";
    QTest::newRow("killed") << int(RenderTermination::Killed) << 9
                            << "termination status: killed (3), exit code 9";
}

// A render process that did not end normally leaves a dump where Glassling's
// own would be, with how it ended and the page's address without its query.
void TestClientHandler::renderProcessEnds()
{
    QFETCH(int, status);
    QFETCH(int, exitCode);
    QFETCH(QString, recorded);
    const QDir logs(StandardPaths::logsPath());
    // The log folder outlasts each row, so the dump of the "abnormal" row would otherwise make the
    // count two in the "crashed" row.
    for (const QString &old : logs.entryList({QStringLiteral("Glassling_*.dmp")}))
        QVERIFY(QFile::remove(logs.filePath(old)));

    const QUrl page(QStringLiteral("https://[fd00::1]:2708/tesselcore/index.html?token=secret"));
    QVERIFY(load(page));
    // load() has dropped its own pointer by now; the handler's list still holds the browser, the
    // newest one last.
    const auto browser = std::static_pointer_cast<FakeBrowser>(m_handler->browsers().last());
    browser->endRenderProcess({RenderTermination(status), exitCode, 4242});

    // The folder is read without waiting, so the dump has to be complete when endRenderProcess
    // returns.
    const QStringList dumps = logs.entryList({QStringLiteral("Glassling_*.dmp")});
    if (recorded.isEmpty()) {
        QVERIFY(dumps.isEmpty());
        return;
    }
    QCOMPARE(dumps.size(), 1);
    QVERIFY(QRegularExpression(QStringLiteral("^Glassling_\\d{8}_\\d{9}\\.dmp$"))
                .match(dumps[0])
                .hasMatch());
    QFile dump(logs.filePath(dumps[0]));
    // Only the read bits of group and others are masked out; an empty result means that neither
    // may read the dump.
    QCOMPARE(dump.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(dump.readAll()).split(QLatin1Char('\n'));
    // value() gives an empty string past the end, so a dump that is too short fails the comparison
    // instead of stopping the program on a bad index.
    QCOMPARE(lines.value(0), QStringLiteral("Vantor crash dump"));
    QCOMPARE(lines.value(1), QStringLiteral("pid: 4242"));
    QVERIFY2(lines.contains(recorded), qPrintable(lines.join(" | ")));
    QVERIFY(lines.contains(QStringLiteral("page: https://[fd00::1]:2708/tesselcore/index.html")));
}

void TestClientHandler::closeAllFromAnotherThread()
{
    const auto first = create();
    const auto second = create();
    QCOMPARE(m_handler->browsers().size(), 2);

    QThread *worker = QThread::create([this] { m_handler->CloseAllBrowsers(true); });
    worker->start();
    // This thread is blocked here and handles no events, so the call made on the worker must
    // return without waiting for it.
    QVERIFY(worker->wait(30000));
    delete worker;
    // The browser is still open: the closing itself is left to this thread, which has not run its
    // event loop since the call.
    QVERIFY(!first->isClosed());

    // The wait runs the event loop, which lets the closing happen. first and second keep the
    // browsers alive, so they can be asked even after the handler has let go of them.
    QTRY_VERIFY_WITH_TIMEOUT(first->isClosed() && second->isClosed(), 30000);
    QVERIFY(m_handler->isClosing());
    QVERIFY(m_handler->browsers().isEmpty());
}

QTEST_MAIN(TestClientHandler)
#include "tst_clienthandler.moc"
