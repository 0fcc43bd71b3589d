// The work browser as a viewer asks for it (commands 19, 20 and 23), with a
// stand-in "chromium" first on PATH: it writes down its descriptors and its
// arguments, keeps copies of the run's manifests and proxy script and the
// modes of the run's files, then waits or exits as the test tells it. Last,
// Debian's chromium itself, headless, loads a page through a proxy that stands
// for the phone's.
#include "BrokerFixture.h"
#include "log4qt/LogManager.h"
#include "log4qt/Logger.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString testHome()
{
    return qEnvironmentVariable("VANTOR_TEST_HOME");
}

QString stubFolder()
{
    return testHome() + "/fakebin";
}

QString recordsFolder()
{
    return testHome() + "/chromium-runs";
}

// What every run of the stand-in left, oldest first.
QStringList runs()
{
    QStringList names =
        QDir(recordsFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.toLongLong() < b.toLongLong(); });
    for (QString &name : names)
        name = recordsFolder() + '/' + name;
    return names;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const char kStub[] = R"sh(#!/bin/sh
# A stand-in for the browser: see tst_workbrowser.cpp.
n=$(date +%s%N)
out="$VANTOR_TEST_HOME/chromium-runs/$n"
mkdir -p "$out"
ls -l /proc/$$/fd > "$out/fds"
printf '%s\n' "$@" > "$out/args"
profile=""; extensions=""; newtab=""
for a in "$@"; do
    case "$a" in
        --user-data-dir=*) profile="${a#--user-data-dir=}" ;;
        --load-extension=*) extensions="${a#--load-extension=}" ;;
        --newtab) newtab=1 ;;
    esac
done
if [ -n "$newtab" ]; then
    touch "$out/done"
    exit 0
fi
proxy="${extensions%%,*}"
theme="${extensions#*,}"
run="$(dirname "$profile")"
echo "$run" > "$out/run"
cp "$profile/NativeMessagingHosts/com.vantor.tessel.json" "$out/host.json"
cp "$proxy/nmh-manifest.json" "$out/nmh-manifest.json"
cp "$proxy/proxy_settings.js" "$out/proxy_settings.js"
stat -c '%a %n' "$run" > "$out/modes"
find "$proxy" "$theme" -type f -exec stat -c '%a %n' {} + >> "$out/modes"
touch "$out/done"
mode="$(cat "$VANTOR_TEST_HOME/chromium.mode" 2>/dev/null)"
case "$mode" in
    exit*) exit "${mode#exit }" ;;
    *) exec sleep 600 ;;
esac
)sh";

// The phone's proxy as the browser sees it: port 2713 on a loopback address
// of its own, writing down each request line and answering with a small page
// (or refusing a tunnel). It forwards nothing.
class RecordingProxy : public QObject
{
    Q_OBJECT
public:
    QString address;
    QStringList requests;

    bool listen()
    {
        for (int tries = 0; tries < 20 && !m_server.isListening(); ++tries) {
            const quint32 host = (127u << 24) | (QRandomGenerator::global()->bounded(1u << 22) + 2);
            m_server.listen(QHostAddress(host), BrowserProcessMonitor::ProxyPort);
        }
        address = m_server.serverAddress().toString();
        connect(&m_server, &QTcpServer::newConnection, this, &RecordingProxy::accept);
        return m_server.isListening();
    }

private slots:
    void accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

private:
    void answer(QTcpSocket *socket)
    {
        if (!socket->canReadLine() || socket->property("answered").toBool())
            return;
        const QByteArray line = socket->readLine().trimmed();
        socket->setProperty("answered", true);
        requests << QString::fromLatin1(line);
        const QByteArray page = "<html><body>work</body></html>";
        socket->write(line.startsWith("CONNECT")
                          ? QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                          : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" +
                                page);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
};

} // namespace

class TestWorkBrowser : public QObject
{
    Q_OBJECT

    QByteArray m_path;
    std::unique_ptr<TestPlatform> m_platform;
    std::unique_ptr<TcpServer> m_tcp;
    std::unique_ptr<InvokeServer> m_server;
    std::unique_ptr<Peer> m_tessel;
    std::unique_ptr<Peer> m_viewer;

    static void setMode(const QByteArray &mode)
    {
        QFile file(testHome() + "/chromium.mode");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(mode);
    }

    // The stand-in as "chromium" on PATH: a script, not executable, or an
    // executable that cannot run.
    static void placeStub(const QByteArray &content, bool executable)
    {
        QFile file(stubFolder() + "/chromium");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (executable)
            permissions |= QFileDevice::ExeOwner;
        QVERIFY(file.setPermissions(permissions));
    }

    // The next command the viewer gets, past paired-host lists.
    int nextViewerCommand()
    {
        int id;
        do
            id = m_viewer->nextId();
        while (id == InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST);
        return id;
    }

    // The run folders left in the temporary folder.
    static QStringList leftoverFolders()
    {
        return QDir(QDir::tempPath()).entryList({"Courierd-*"}, QDir::Dirs);
    }

    void startBrowser(const QString &password, const QString &url)
    {
        m_viewer->send(InvokeClient::INVOKE_CMD_BROWSER_START, {{"proxy_address", "fd00::1"},
                                                                {"proxy_user", "ann"},
                                                                {"proxy_pass", password},
                                                                {"url", url}});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!testHome().isEmpty());
        QCoreApplication::setOrganizationName("Vantor");
        QCoreApplication::setApplicationName("Courierd");
        QVERIFY(QDir().mkpath(stubFolder()));
        m_path = qgetenv("PATH");
        qputenv("PATH", stubFolder().toUtf8() + ':' + m_path);
        placeStub(kStub, true);
        QVERIFY(!QStandardPaths::findExecutable("node").isEmpty());
    }

    void init()
    {
        QDir(recordsFolder()).removeRecursively();
        setMode("wait");
        m_platform = std::make_unique<TestPlatform>();
        m_tcp = std::make_unique<TcpServer>(m_platform.get());
        QVERIFY(m_tcp->init());
        m_server = std::make_unique<InvokeServer>(m_tcp.get(), m_platform.get());
        m_tessel = std::make_unique<Peer>(*m_server, *m_tcp, *m_platform, false);
        m_viewer = std::make_unique<Peer>(*m_server, *m_tcp, *m_platform, true);
    }
    void cleanup()
    {
        m_viewer.reset();
        m_tessel.reset();
        m_server.reset();
        m_tcp.reset();
        m_platform.reset();
        placeStub(kStub, true);
        qputenv("PATH", stubFolder().toUtf8() + ':' + m_path);
    }

    // A run: the browser's arguments in order, its extensions writable, both
    // host manifests naming Springboard for the proxy extension, the
    // credentials script private and faithful; started and stopped reach
    // every client, and the run leaves nothing behind.
    void run()
    {
        const QString password = QStringLiteral("p\"a\\s\ns\r\u2028w\u2029o'rd</script>");
        startBrowser(password, "https://intranet.example/start?a=1&b=2");
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_STARTED));
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_BROWSER_STARTED));
        QTRY_VERIFY_WITH_TIMEOUT(runs().size() == 1 && QFile::exists(runs()[0] + "/done"), 10000);
        const QString record = runs()[0];
        const QString folder = QString::fromUtf8(readFile(record + "/run")).trimmed();
        QVERIFY(folder.startsWith(QDir::tempPath() + "/Courierd-"));

        const QString extensions = folder + "/extensions";
        QCOMPARE(QString::fromUtf8(readFile(record + "/args")).split('\n', Qt::SkipEmptyParts),
                 (QStringList{"--user-data-dir=" + folder + "/userdata", "--no-first-run", "--bwsi",
                              "--enable-ipv6", "--no-default-browser-check",
                              "--load-extension=" + extensions + "/proxy_settings," + extensions +
                                  "/tessel_theme",
                              "--proxy-server=http://[fd00::1]:2713",
                              "https://intranet.example/start?a=1&b=2"}));

        // The run folder is the user's alone, the credentials script too;
        // every copied extension file may be written.
        const QStringList modes = QString::fromUtf8(readFile(record + "/modes")).split('\n');
        QCOMPARE(modes.first(), "700 " + folder);
        QVERIFY(modes.contains("600 " + extensions + "/proxy_settings/proxy_settings.js"));
        QVERIFY(modes.contains("600 " + extensions + "/proxy_settings/manifest.json"));
        QVERIFY(modes.contains("600 " + extensions + "/tessel_theme/dashboard-logo.png"));
        for (const QString &line : modes) {
            if (line.contains("/extensions/"))
                QVERIFY2(line.startsWith("600 ") || line.startsWith("644 "), qPrintable(line));
        }

        // The host manifest, beside the extension and in the profile.
        const QByteArray manifest =
            "{\n"
            "    \"name\": \"com.vantor.tessel\",\n"
            "    \"description\": \"Vantor Tessel application\",\n"
            "    \"path\": \"" +
            QCoreApplication::applicationDirPath().toUtf8() +
            "/springboard\",\n"
            "    \"type\": \"stdio\",\n"
            "    \"allowed_origins\": [\n"
            "        \"chrome-extension://appifilceneheeappoagcdkgjijgedlc/\"\n"
            "    ]\n"
            "}";
        QCOMPARE(readFile(record + "/nmh-manifest.json"), manifest);
        QCOMPARE(readFile(record + "/host.json"), manifest);
        QVERIFY(QJsonDocument::fromJson(manifest).isObject());

        // The script gives back exactly what the viewer sent.
        QProcess node;
        node.start("node", {"-e",
                            "const vm = require('vm'), fs = require('fs'); const s = {};"
                            "vm.runInNewContext(fs.readFileSync(process.argv[1], 'utf8'), s);"
                            "process.stdout.write(JSON.stringify(s));",
                            record + "/proxy_settings.js"});
        QVERIFY(node.waitForFinished(30000));
        QCOMPARE(node.exitCode(), 0);
        const QJsonObject settings = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
        QCOMPARE(settings, (QJsonObject{{"proxy_ip", "fd00::1"},
                                        {"proxy_port", 2713},
                                        {"proxy_user", "ann"},
                                        {"proxy_pass", password},
                                        {"authRequests", QJsonObject()}}));

        // A second start while it runs, and a new tab.
        startBrowser("x", QString());
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_LAUNCH_ERROR));
        QCOMPARE(m_viewer->last.value("errcode").toInt(), 3);
        m_viewer->send(InvokeClient::INVOKE_CMD_BROWSER_OPEN_URL, {{"url", "https://b.example/"}});
        QTRY_VERIFY_WITH_TIMEOUT(runs().size() == 2 && QFile::exists(runs()[1] + "/done"), 10000);
        QCOMPARE(QString::fromUtf8(readFile(runs()[1] + "/args")).split('\n', Qt::SkipEmptyParts),
                 (QStringList{"--user-data-dir=" + folder + "/userdata", "--newtab",
                              "https://b.example/"}));

        m_viewer->send(InvokeClient::INVOKE_CMD_BROWSER_STOP);
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_STOPPED));
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_BROWSER_STOPPED));
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(leftoverFolders().isEmpty());
    }

    // The browser starts with its standard channels only: neither a log file
    // that a properties file configured nor a descriptor some library left
    // open without close-on-exec reaches it.
    void browserStartsWithItsChannelsOnly()
    {
        const QString log = testHome() + "/configured.log";
        QFile properties(testHome() + "/log4qt.properties");
        QVERIFY(properties.open(QIODevice::WriteOnly | QIODevice::Truncate));
        properties.write("log4j.rootLogger=DEBUG, F\n"
                         "log4j.appender.F=org.apache.log4j.FileAppender\n"
                         "log4j.appender.F.File=" +
                         QFile::encodeName(log) +
                         "\n"
                         "log4j.appender.F.layout=org.apache.log4j.TTCCLayout\n");
        properties.close();
        QVERIFY(Log4Qt::LogManager::configureFromFile(properties.fileName()));
        Log4Qt::Logger::rootLogger()->info("the browser starts");
        QVERIFY(QFileInfo(log).size() > 0);
        const QString marker = testHome() + "/left-open";
        const int leftOpen =
            ::open(QFile::encodeName(marker).constData(), O_WRONLY | O_CREAT, 0600);
        QVERIFY(leftOpen >= 0);

        startBrowser("x", QString());
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_STARTED));
        QTRY_VERIFY_WITH_TIMEOUT(runs().size() == 1 && QFile::exists(runs()[0] + "/done"), 10000);
        ::close(leftOpen);
        const QString script = stubFolder() + "/chromium";
        const QString fds = QString::fromUtf8(readFile(runs()[0] + "/fds"));
        const QRegularExpression entry(QStringLiteral(" (\\d+) -> (.*)$"),
                                       QRegularExpression::MultilineOption);
        QMap<int, QString> open;
        for (auto it = entry.globalMatch(fds); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            open.insert(match.captured(1).toInt(), match.captured(2));
        }
        QVERIFY2(open.contains(0) && open.contains(1) && open.contains(2), qPrintable(fds));
        // Beside the standard channels only the shell's own: its script, and
        // its copy of the standard output it redirected.
        for (auto it = open.cbegin(); it != open.cend(); ++it)
            QVERIFY2(it.key() <= 2 || it.value() == script || it.value() == "/dev/null",
                     qPrintable(fds));
        QVERIFY(!fds.contains(log) && !fds.contains(marker));
        m_viewer->send(InvokeClient::INVOKE_CMD_BROWSER_STOP);
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_STOPPED));
    }

    // A browser that ends by itself: started, then stopped, folder gone; a
    // url that looks like a switch is left out.
    void browserEndsByItself()
    {
        setMode("exit 3");
        startBrowser("pw", "--utility-cmd-prefix=/bin/evil");
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_STARTED));
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_STOPPED));
        QCOMPARE(runs().size(), 1);
        const QStringList args =
            QString::fromUtf8(readFile(runs()[0] + "/args")).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(args.size(), 7);
        QVERIFY(!args.last().startsWith("--utility"));
        QVERIFY(leftoverFolders().isEmpty());
    }

    // Starts that cannot work answer 26 and leave nothing behind, so that
    // the next start succeeds.
    void failedStarts_data()
    {
        QTest::addColumn<QByteArray>("stub");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<bool>("onPath");
        QTest::addColumn<int>("errcode");
        QTest::newRow("no chromium") << QByteArray(kStub) << true << false << 1;
        QTest::newRow("not executable") << QByteArray(kStub) << false << true << 1;
        QTest::newRow("cannot be executed")
            << QByteArray("#!/nonexistent/interpreter\n") << true << true << 6;
    }
    void failedStarts()
    {
        QFETCH(QByteArray, stub);
        QFETCH(bool, executable);
        QFETCH(bool, onPath);
        QFETCH(int, errcode);
        placeStub(stub, executable);
        // No chromium of the system behind the stand-in either.
        const QString emptyFolder = testHome() + "/emptybin";
        QVERIFY(QDir().mkpath(emptyFolder));
        qputenv("PATH", QFile::encodeName(onPath ? stubFolder() : emptyFolder));

        startBrowser("pw", QString());
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_LAUNCH_ERROR));
        QCOMPARE(m_viewer->last.value("errcode").toInt(), errcode);
        QVERIFY(leftoverFolders().isEmpty());
        QVERIFY(!m_server->browserMonitor()->isActive());

        placeStub(kStub, true);
        qputenv("PATH", stubFolder().toUtf8() + ':' + m_path);
        startBrowser("pw", QString());
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_STARTED));
        m_viewer->send(InvokeClient::INVOKE_CMD_BROWSER_STOP);
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_STOPPED));
    }

    // The browser's proxy: the phone's address with port 2713; anything that
    // is no host name or address starts nothing.
    void proxyAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("proxy");
        QTest::newRow("IPv6") << "fd00::1"
                              << "http://[fd00::1]:2713";
        QTest::newRow("IPv4") << "169.254.1.2"
                              << "http://169.254.1.2:2713";
        QTest::newRow("host name") << "phone.local"
                                   << "http://phone.local:2713";
        QTest::newRow("a second rule") << "fd00::1;https=evil.example"
                                       << "";
        QTest::newRow("a port of its own") << "evil.example:80"
                                           << "";
        QTest::newRow("a scheme") << "socks5://evil.example"
                                  << "";
        QTest::newRow("blank") << "a b"
                               << "";
    }
    void proxyAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, proxy);
        QCOMPARE(BrowserProcessMonitor::proxyServer(address), proxy);
        if (!proxy.isEmpty())
            return;
        m_viewer->send(InvokeClient::INVOKE_CMD_BROWSER_START,
                       {{"proxy_address", address}, {"proxy_user", "ann"}, {"proxy_pass", "pw"}});
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_LAUNCH_ERROR));
        QCOMPARE(m_viewer->last.value("errcode").toInt(), 2);
        QVERIFY(runs().isEmpty());
    }

    // Debian's chromium, headless, loads the page it was started with
    // through the phone's proxy.
    void pageGoesThroughThePhonesProxy()
    {
        const QString chromium =
            QStandardPaths::findExecutable("chromium", QString::fromLocal8Bit(m_path).split(':'));
        if (chromium.isEmpty())
            QSKIP("chromium is not installed (scripts/install-deps installs it)");
        RecordingProxy proxy;
        QVERIFY(proxy.listen());
        // The headless switches, and as root the sandbox off, on top of
        // what Courierd gives it.
        // Its complaints go to a file of the test's folder; its singleton
        // socket goes to the short runtime folder (the temporary folder of a
        // test is too long a path for a socket).
        placeStub(QString("#!/bin/sh\n"
                          "exec 2>>\"$VANTOR_TEST_HOME/chromium.err\"\n"
                          "export TMPDIR=\"$XDG_RUNTIME_DIR\"\n"
                          "[ \"$(id -u)\" = 0 ] && set -- --no-sandbox \"$@\"\n"
                          "exec '%1' --headless --disable-gpu --no-first-run "
                          "--disable-background-networking --disable-component-update "
                          "--disable-sync \"$@\"\n")
                      .arg(chromium)
                      .toUtf8(),
                  true);

        m_viewer->send(InvokeClient::INVOKE_CMD_BROWSER_START,
                       {{"proxy_address", proxy.address},
                        {"proxy_user", "ann"},
                        {"proxy_pass", "pw"},
                        {"url", "http://intranet.example/start?from=work"}});
        QCOMPARE(nextViewerCommand(), int(InvokeClient::INVOKE_CMD_BROWSER_STARTED));
        const QString wanted("GET http://intranet.example/start?from=work HTTP/1.1");
        QTRY_VERIFY_WITH_TIMEOUT(
            proxy.requests.contains(wanted) || !m_server->browserMonitor()->isActive(), 60000);
        QVERIFY2(
            proxy.requests.contains(wanted),
            qPrintable(proxy.requests.join('\n') + "\n" + readFile(testHome() + "/chromium.err")));

        m_viewer->send(InvokeClient::INVOKE_CMD_BROWSER_STOP);
        const QDeadlineTimer deadline(60000);
        int id;
        do
            id = nextViewerCommand();
        while (id == -1 && !deadline.hasExpired());
        QCOMPARE(id, int(InvokeClient::INVOKE_CMD_BROWSER_STOPPED));
    }
};

QTEST_GUILESS_MAIN(TestWorkBrowser)
#include "tst_workbrowser.moc"
