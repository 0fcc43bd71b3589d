// The courierd program as the user's session runs it: a copy in a folder of
// its own with stand-ins for Tessel beside it and elsewhere.
#include "Certificates.h"
#include "CommonSettings.h"
#include "InvokeClient.h"
#include "StandardPaths.h"
#include "WorkspaceFlag.h"
#include "commonutilities/StalledSenders.h"
#include "meshkeeper/FakeMeshkeeperControl.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

QString testHome()
{
    return QString::fromLocal8Bit(qgetenv("VANTOR_TEST_HOME"));
}

QString appFolder()
{
    return testHome() + "/app";
}

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
qint64 statusKiB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// A started process and the lines it prints.
struct Program
{
    explicit Program(const QString &path,
                     const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                     const QStringList &arguments = QStringList(),
                     const QString &folder = QString())
    {
        process.setProcessEnvironment(env);
        process.setProgram(path);
        process.setArguments(arguments);
        process.setWorkingDirectory(folder);
        process.start();
        started = process.waitForStarted(10000);
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    // The next line the stub prints, past its error reports; empty on time-out.
    QString nextLine()
    {
        for (;;) {
            while (!process.canReadLine()) {
                if (!process.waitForReadyRead(10000))
                    return QString();
            }
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (!line.startsWith(QLatin1String("error ")))
                return line;
        }
    }
    // The next command the stub prints with that id, skipping others;
    // empty on time-out.
    QJsonObject nextCommand(int id)
    {
        const QString prefix = QStringLiteral("cmd %1 ").arg(id);
        for (QString line = nextLine(); !line.isEmpty(); line = nextLine()) {
            if (line.startsWith(prefix))
                return QJsonDocument::fromJson(line.mid(prefix.size()).toUtf8()).object();
        }
        return QJsonObject();
    }
    void send(int id, const QJsonObject &object)
    {
        process.write("send " + QByteArray::number(id) + ' ' +
                      QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    }
    bool endsWithCode(int code)
    {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(10000))
            return false;
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code;
    }
    QProcess process;
    bool started = false;
};

} // namespace

class TestCourierd : public QObject
{
    Q_OBJECT

    QString m_logFile;
    qint64 m_logStart = 0;

    // What Courierd logged since the current test function began.
    QString log() const
    {
        QFile file(m_logFile);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_logStart))
            return QString();
        return QString::fromUtf8(file.readAll());
    }
    bool logged(const QString &pattern) const
    {
        return QRegularExpression(pattern).match(log()).hasMatch();
    }

    std::unique_ptr<Program> startCourierd(int startupTimeout = 0)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (startupTimeout > 0)
            env.insert("VANTOR_COURIERD_STARTUP_TIMEOUT_MS", QString::number(startupTimeout));
        return std::make_unique<Program>(appFolder() + "/courierd", env);
    }

    // The fake connection manager starts again with this script when it is
    // next called.
    static bool restartFake(const QJsonObject &script)
    {
        FakeMeshkeeperControl::writeScript(QJsonDocument(script).toJson().toStdString());
        FakeMeshkeeperControl fake;
        if (fake.running())
            ::kill(pid_t(fake.pid()), SIGTERM);
        QElapsedTimer timer;
        timer.start();
        while (fake.running()) {
            if (timer.hasExpired(10000))
                return false;
            QTest::qWait(20);
        }
        return true;
    }

    // The port of the TLS link, once Courierd has logged it; 0 on time-out.
    int tlsPort()
    {
        const QRegularExpression bound("Bound on port\\s+(\\d+)");
        QElapsedTimer timer;
        timer.start();
        while (!timer.hasExpired(10000)) {
            const QRegularExpressionMatch match = bound.match(log());
            if (match.hasMatch())
                return match.captured(1).toInt();
            QTest::qWait(20);
        }
        return 0;
    }

    bool waitListening(int count = 1)
    {
        QElapsedTimer timer;
        timer.start();
        while (log().count("[InvokeServer::start] listening on") < count) {
            if (timer.hasExpired(10000))
                return false;
            QTest::qWait(20);
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!testHome().isEmpty());
        const QString bin = QString::fromLocal8Bit(qgetenv("VANTOR_BIN_DIR"));
        const QString stub = QCoreApplication::applicationDirPath() + "/tessel_stub";
        QVERIFY(QDir().mkpath(appFolder()));
        QVERIFY(QDir().mkpath(testHome() + "/other"));
        QVERIFY(QFile::copy(bin + "/courierd", appFolder() + "/courierd"));
        for (const QString &copy :
             {appFolder() + "/tessel", appFolder() + "/Tessel", appFolder() + "/tessel.exe",
              appFolder() + "/tessel_stub", testHome() + "/other/tessel"})
            QVERIFY(QFile::copy(stub, copy));
        QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/glasspane_stub",
                            appFolder() + "/glasspane"));
        m_logFile = StandardPaths::logsPath() + "Courierd.log";
    }

    void init() { m_logStart = QFileInfo(m_logFile).size(); }

    // The lines of the n-th viewer started (in order of start), once it has
    // written a line that starts with prefix; empty on time-out.
    QStringList viewerLines(int n, const QString &prefix)
    {
        QElapsedTimer timer;
        timer.start();
        while (!timer.hasExpired(10000)) {
            const QFileInfoList files =
                QDir(testHome())
                    .entryInfoList({"glasspane-*.out"}, QDir::Files, QDir::Time | QDir::Reversed);
            if (files.size() > n) {
                QFile file(files[n].filePath());
                if (file.open(QIODevice::ReadOnly)) {
                    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
                    for (const QString &line : lines)
                        if (line.startsWith(prefix))
                            return lines;
                }
            }
            QTest::qWait(20);
        }
        return QStringList();
    }
    static QString lineWith(const QStringList &lines, const QString &prefix)
    {
        for (const QString &line : lines)
            if (line.startsWith(prefix))
                return line.mid(prefix.size());
        return QString();
    }

    // Only Tessel from Courierd's own folder gets in.
    void admission()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());

        for (const QString &path : {appFolder() + "/Tessel", appFolder() + "/tessel.exe",
                                    appFolder() + "/tessel_stub", testHome() + "/other/tessel"}) {
            Program refused(path);
            QVERIFY(refused.started);
            QCOMPARE(refused.nextLine(), QStringLiteral("link closed"));
            QVERIFY(refused.endsWithCode(0));
            QVERIFY2(logged("Process connected with name " + QRegularExpression::escape(path)),
                     qPrintable(path));
        }
        QCOMPARE(log().count(QRegularExpression("Close\\s+true")), 4);

        Program tessel(appFolder() + "/tessel");
        QString line = tessel.nextLine();
        QVERIFY2(line.startsWith("cmd 22 ") && line.contains("\"from\":\"stub\""),
                 qPrintable(line));
        Program second(appFolder() + "/tessel");
        line = second.nextLine();
        QVERIFY2(line.startsWith("cmd 22 "), qPrintable(line));
        QVERIFY(logged("Close\\s+false"));

        // The second leaves: the first is told its id (the first client had 1).
        second.process.closeWriteChannel();
        QVERIFY(second.endsWithCode(0));
        QCOMPARE(tessel.nextLine(), QStringLiteral("cmd 3 {\"command\":3,\"proxy-client-id\":2}"));
        QVERIFY(courierd->process.state() == QProcess::Running);

        // The last client leaves: Courierd ends.
        tessel.process.closeWriteChannel();
        QVERIFY(tessel.endsWithCode(0));
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("No more clients, exiting..."));
        QVERIFY(logged("Rc is\\s+0"));
        QVERIFY(!logged("No clients connected within"));
        // The start-up checked the cipher suites; this library lacks the
        // fixed-key ones only.
        QVERIFY(logged("Checking ssl ciphers\\."));
        QVERIFY(logged("Missing ssl ciphers: ECDH-ECDSA-AES256-SHA384, ECDH-ECDSA-AES256-SHA\n"));
        // Folders made before Courierd named itself carry its own name.
        QVERIFY(!QFileInfo::exists(StandardPaths::makerDataPath() + "/courierd"));
    }

    // Frames that repeat a key are refused one by one, each with a log line,
    // without the memory Qt's parser would leak on them; the link goes on.
    void repeatedKeysAreRefused()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(!tessel.nextCommand(InvokeClient::INVOKE_CMD_HELLO_ACK).isEmpty());
        const qint64 pid = courierd->process.processId();
        const qint64 before = statusKiB(pid, "VmRSS");
        QVERIFY(before > 0);

        tessel.process.write("repeated 50 1048576\n");
        QElapsedTimer timer;
        timer.start();
        while (log().count("repeats in one object") < 50 && !timer.hasExpired(60000))
            QTest::qWait(50);
        QCOMPARE(log().count("[OutsideJson::parse] refused a JSON document: the key \"a\" "
                             "repeats in one object (offset 9)"),
                 50);
        const qint64 after = statusKiB(pid, "VmRSS");
        QVERIFY2(after - before < 20 * 1024,
                 qPrintable(QStringLiteral("%1 KiB, then %2 KiB").arg(before).arg(after)));

        // None of them was carried out; the next frame is.
        tessel.send(InvokeClient::INVOKE_CMD_HELLO, {{"after", true}});
        const QJsonObject ack = tessel.nextCommand(InvokeClient::INVOKE_CMD_HELLO_ACK);
        QCOMPARE(ack.value("after"), QJsonValue(true));
    }

    // Tessel sets the device, sends credentials and launches the viewer; the
    // viewer confirms and gets the desktop certificate and the credentials;
    // app messages go both ways; an empty token closes the viewers; a crash
    // raises the safe-mode flags.
    void viewerLaunch()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        const QJsonObject hello = tessel.nextCommand(InvokeClient::INVOKE_CMD_HELLO_ACK);
        QVERIFY(!hello.isEmpty());

        // The locale comes from the phone: it stays one argument.
        const QString locale = "de --remote-debugging-port=1976";
        tessel.send(6, {{"Pin", "1234"}, {"vpkVersion", "1.0"}, {"locale", locale}});
        QCOMPARE(tessel.nextCommand(InvokeClient::INVOKE_CMD_PAIRED_HOST),
                 (QJsonObject{{"command", 8}, {"device", QJsonObject()}}));
        tessel.send(7, {{"token", "tok"}, {"IP", "fd00::7"}, {"version", "1.0"}});
        QCOMPARE(tessel.nextCommand(InvokeClient::INVOKE_CMD_NGINX_CREDS).value("token"),
                 QJsonValue("tok"));
        tessel.send(0, {{"dname", ""}, {"args", QJsonObject{{"url", "/tesselcore"}}}});
        const QJsonObject launched = tessel.nextCommand(InvokeClient::INVOKE_CMD_APP_LAUNCHED);
        const int viewerId = launched.value("launched-app-proxy-client-id").toInt();
        QVERIFY2(viewerId > 1, qPrintable(QJsonDocument(launched).toJson()));

        // What the viewer was started with.
        QStringList lines = viewerLines(0, "creds ");
        QVERIFY(!lines.isEmpty());
        const QJsonArray argv = QJsonDocument::fromJson(lineWith(lines, "start ").toUtf8()).array();
        QCOMPARE(argv.size(), 5);
        QCOMPARE(argv[0].toString(), appFolder() + "/glasspane");
        QCOMPARE(argv[2].toString(), QStringLiteral("--enable-ipv6"));
        QCOMPARE(argv[3].toString(), QStringLiteral("--touch-events=enabled"));
        QCOMPARE(argv[4].toString(), "--override-spell-check-lang=" + locale);
        const QJsonObject arguments =
            QJsonDocument::fromJson(QByteArray::fromPercentEncoding(argv[1].toString().toLatin1()))
                .object();
        QCOMPARE(arguments.value("proxy-client-id").toInt(), viewerId);
        QCOMPARE(arguments.value("launched-by-proxy-client-id").toInt(), 1);
        QCOMPARE(arguments.value("locale").toString(), locale);
        QCOMPARE(arguments.value("clear-cache").toBool(), true);
        // No browse saw the phone: the address from the credentials serves.
        QCOMPARE(arguments.value("host-address").toString(),
                 QStringLiteral("https://[fd00::7]:2708/"));
        QCOMPARE(arguments.value("args").toObject().value("url").toString(),
                 QStringLiteral("/tesselcore"));
        QVERIFY(!arguments.contains("dname") && !arguments.contains("command"));
        // Started at Courierd's own integrity: it logs where Courierd does.
        QCOMPARE(lineWith(lines, "logs "), StandardPaths::logsPath());
        // Its attachments folder exists.
        QVERIFY(QFileInfo(StandardPaths::appDataPath() + "/low").isDir());
        // Its pipe ends and nothing else of Courierd's (its log file, its
        // sockets) beside the standard channels.
        QCOMPARE(lineWith(lines, "descriptors "), QStringLiteral("0 1 2 3 4"));
        QCOMPARE(lineWith(lines, "fds "), arguments.value("anonymous-client").toString() + " open");
        QCOMPARE(launched.value("launch-request-data").toObject().value("proxy-client-id").toInt(),
                 viewerId);

        // The desktop certificate, valid for its key.
        const QJsonObject material =
            QJsonDocument::fromJson(lineWith(lines, "cert ").toUtf8()).object();
        const QByteArray certificatePem = material.value("cert").toString().toUtf8();
        const QByteArray keyPem = material.value("key").toString().toUtf8();
        BIO *bio = BIO_new_mem_buf(certificatePem.constData(), certificatePem.size());
        X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(keyPem.constData(), keyPem.size());
        EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        QVERIFY(certificate && key);
        QCOMPARE(X509_check_private_key(certificate, key), 1);
        QCOMPARE(X509_verify(certificate, key), 1);
        X509_free(certificate);
        EVP_PKEY_free(key);
        const QJsonObject credentials =
            QJsonDocument::fromJson(lineWith(lines, "creds ").toUtf8()).object();
        QCOMPARE(credentials.value("token").toString(), QStringLiteral("tok"));
        QCOMPARE(credentials.value("clearCache").toBool(), true);

        // App messages by client id, both ways.
        tessel.send(4, {{"to", viewerId}, {"msg-id", 12}, {"stub-action", "echo"}});
        const QJsonObject echo = tessel.nextCommand(InvokeClient::INVOKE_CMD_APP_MESSAGE);
        QCOMPARE(echo.value("msg-id").toInt(), 1);
        QCOMPARE(echo.value("to").toInt(), 1);
        QCOMPARE(echo.value("echo").toObject().value("msg-id").toInt(), 12);

        // An empty token ends every viewer.
        tessel.send(7, {{"token", ""}});
        QCOMPARE(tessel.nextCommand(InvokeClient::INVOKE_CMD_CLIENT_REMOVED)
                     .value("proxy-client-id")
                     .toInt(),
                 viewerId);
        QVERIFY(logged("terminating viewer \\d+"));
        // Ended, not quit: it wrote no end line.
        QVERIFY(lineWith(viewerLines(0, "creds "), "end ").isEmpty());
        QVERIFY(!QSettings(CommonSettings::viewerStorePath(), QSettings::IniFormat)
                     .value("safeMode")
                     .toBool());
        QVERIFY(!logged("Safe mode flag"));

        // A viewer that crashes is noticed.
        tessel.send(7, {{"token", "tok2"}});
        tessel.send(0, {{"dname", ""}});
        const int secondId = tessel.nextCommand(InvokeClient::INVOKE_CMD_APP_LAUNCHED)
                                 .value("launched-app-proxy-client-id")
                                 .toInt();
        QVERIFY(secondId > viewerId);
        // No cache to clear now that the version is the viewer cache's.
        QVERIFY(!viewerLines(1, "creds ").isEmpty());
        tessel.send(4, {{"to", secondId}, {"msg-id", 12}, {"stub-action", "crash"}});
        QCOMPARE(tessel.nextCommand(InvokeClient::INVOKE_CMD_CLIENT_REMOVED)
                     .value("proxy-client-id")
                     .toInt(),
                 secondId);
        auto viewerStore = [](const char *key) {
            return QSettings(CommonSettings::viewerStorePath(), QSettings::IniFormat)
                .value(key)
                .toBool();
        };
        QTRY_VERIFY_WITH_TIMEOUT(viewerStore("safeModeWarning"), 60000);
        QVERIFY(viewerStore("safeMode"));
        QVERIFY(logged("Safe mode flag was set due to viewer crash."));

        tessel.process.closeWriteChannel();
        QVERIFY(courierd->endsWithCode(0));
    }

    void secondInstance()
    {
        auto first = startCourierd();
        QVERIFY(first->started);
        QVERIFY(waitListening());
        auto second = startCourierd();
        QVERIFY(second->started);
        QVERIFY(second->endsWithCode(0));
        QVERIFY(logged("The single application with id "
                       "\\{3AF8D058-A16E-4E1D-B416-84CC2D487655\\} is already running\\."));
        QCOMPARE(log().count("listening on"), 1);

        // The first one is undisturbed.
        QCOMPARE(first->process.state(), QProcess::Running);
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));
    }

    // Senders on Courierd's single-instance socket that send nothing, or stop
    // halfway, hold up nothing: Tessel's round trips stay quick, and the
    // connections are let go.
    void stalledSingleInstanceSenders()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));

        const StalledSenders stalled =
            openStalledSenders(QStringLiteral("{3AF8D058-A16E-4E1D-B416-84CC2D487655}"), 200);
        QVERIFY(!stalled.empty());

        QList<qint64> roundTrips;
        for (int i = 0; i < 9; ++i) {
            QElapsedTimer clock;
            clock.start();
            tessel.send(InvokeClient::INVOKE_CMD_HELLO, {{"round", i}});
            const QJsonObject ack = tessel.nextCommand(InvokeClient::INVOKE_CMD_HELLO_ACK);
            roundTrips << clock.elapsed();
            QCOMPARE(ack.value("round").toInt(), i);
        }
        std::sort(roundTrips.begin(), roundTrips.end());
        QStringList shown;
        for (qint64 ms : roundTrips)
            shown << QString::number(ms);
        QVERIFY2(roundTrips[roundTrips.size() / 2] <= 50,
                 qPrintable("round trips (ms): " + shown.join(' ')));

        // Courierd lets go of them all within its deadline.
        QTRY_VERIFY_WITH_TIMEOUT(allLetGo(stalled), 20000);
        QVERIFY(logged("QtLocalPeer: Message reception failed"));
        QCOMPARE(courierd->process.state(), QProcess::Running);
    }

    // Peers that would make Courierd hold more than its bounds are dropped
    // with a log line, and once they are gone Courierd is back to its size.
    void memoryStaysBounded_data()
    {
        QTest::addColumn<QStringList>("flood");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("large documents on a thousand links")
            << QStringList{"1000", "body", "67108864", "1048576"}
            << QStringList{"dropping the peer: its document is too large",
                           "links are open already: refusing another one"};
        QTest::newRow("answers left unread on many links")
            << QStringList{"12", "requests", "13", "2600"}
            << QStringList{"dropping the peer: the links hold more than their budget"};
    }
    void memoryStaysBounded()
    {
        QFETCH(QStringList, flood);
        QFETCH(QStringList, expected);
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        // The link that keeps Courierd running.
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));
        const qint64 pid = courierd->process.processId();
        const qint64 start = statusKiB(pid, "VmRSS");
        QVERIFY(start > 0);

        {
            QProcess flooder;
            flooder.start(appFolder() + "/tessel", QStringList{"--flood"} + flood);
            QVERIFY(flooder.waitForStarted(10000));
            QVERIFY(QTest::qWaitFor([&] { return flooder.canReadLine(); }, 120000));
            const QString report = QString::fromUtf8(flooder.readLine()).trimmed();
            QVERIFY2(report.startsWith("links " + flood[0]), qPrintable(report));
            for (const QString &line : expected)
                QVERIFY2(QTest::qWaitFor([&] { return logged(QRegularExpression::escape(line)); },
                                         30000),
                         qPrintable(line));
            const qint64 peak = statusKiB(pid, "VmHWM");
            qInfo("Courierd's RSS: %lld KiB at start, at most %lld KiB under the flood", start,
                  peak);
            QVERIFY2(peak - start < 200 * 1024,
                     qPrintable(QString("peak %1 KiB, start %2 KiB").arg(peak).arg(start)));
            flooder.closeWriteChannel();
            QVERIFY(flooder.waitForFinished(20000));
        }

        // The first link is still served, and Courierd gave the memory back.
        tessel.send(InvokeClient::INVOKE_CMD_HELLO, {});
        QVERIFY(!tessel.nextCommand(InvokeClient::INVOKE_CMD_HELLO_ACK).isEmpty());
        qint64 now = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] { return (now = statusKiB(pid, "VmRSS")) - start <= 20 * 1024; }, 20000),
                 qPrintable(QString("RSS %1 KiB, start %2 KiB").arg(now).arg(start)));
        QCOMPARE(courierd->process.state(), QProcess::Running);
    }

    // A viewer that asks and asks without reading the answers is dropped, and
    // the memory its answers took comes back.
    void viewerThatDoesNotReadIsDropped()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(!tessel.nextCommand(InvokeClient::INVOKE_CMD_HELLO_ACK).isEmpty());
        const int viewersBefore = QDir(testHome()).entryList({"glasspane-*.out"}).size();
        tessel.send(7, {{"token", "tok"}, {"IP", "fd00::7"}, {"version", "1.0"}});
        tessel.send(0, {{"dname", ""}});
        const int viewerId = tessel.nextCommand(InvokeClient::INVOKE_CMD_APP_LAUNCHED)
                                 .value("launched-app-proxy-client-id")
                                 .toInt();
        QVERIFY(viewerId > 1);
        const qint64 pid = courierd->process.processId();
        const qint64 start = statusKiB(pid, "VmRSS");

        tessel.send(4, {{"to", viewerId}, {"msg-id", 12}, {"stub-action", "flood"}});
        QCOMPARE(tessel.nextCommand(InvokeClient::INVOKE_CMD_CLIENT_REMOVED)
                     .value("proxy-client-id")
                     .toInt(),
                 viewerId);
        QVERIFY(logged("dropping the peer: it does not read what it is sent"));
        QCOMPARE(lineWith(viewerLines(viewersBefore, "end "), "end "), QStringLiteral("flooded"));
        qint64 now = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] { return (now = statusKiB(pid, "VmRSS")) - start <= 20 * 1024; }, 20000),
                 qPrintable(QString("RSS %1 KiB, start %2 KiB").arg(now).arg(start)));
    }

    // The end of the session.
    void sigterm()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));
        ::kill(pid_t(courierd->process.processId()), SIGTERM);
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("Got signal 15, exiting"));
        QVERIFY(logged("Rc is\\s+0"));
        QCOMPARE(tessel.nextLine(), QStringLiteral("link closed"));
    }

    void noClientInTime()
    {
        auto courierd = startCourierd(300);
        QVERIFY(courierd->started);
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("No clients connected within allotted timeframe, exiting..."));
        QVERIFY(logged("Rc is\\s+0"));
    }

    // A client within the start-up time stops the timer; Courierd then lives
    // until its last client leaves.
    void clientInTime()
    {
        auto courierd = startCourierd(3000);
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));
        QTRY_VERIFY_WITH_TIMEOUT(logged("start-up timer stopped"), 5000);
        tessel.process.closeWriteChannel();
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("No more clients, exiting..."));
        QVERIFY(!logged("No clients connected within"));
    }

    // The TLS link listens on a port of the system's choice, advertised as
    // "invoke" with exactly the two TXT pairs, and speaks TLS 1.2 with an
    // ECDSA suite; the suites OpenSSL 3 lacks are listed at the start.
    void tlsLinkAdvertised()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        const int port = tlsPort();
        QVERIFY(port > 0);
        QVERIFY(
            logged("Missing ssl ciphers:\\s+ECDH-ECDSA-AES256-SHA384, ECDH-ECDSA-AES256-SHA\\n"));

        FakeMeshkeeperControl fake;
        const QString registered =
            QStringLiteral("RegisterP2PService invoke tcp %1 3 .txtvers=1.protovers=2 "
                           "win32_mutex::p2psvc-%2-\\d+\\.lock")
                .arg(port)
                .arg(courierd->process.processId());
        bool found = false;
        for (const std::string &call : fake.calls())
            found = found || QRegularExpression("^" + registered + "$")
                                 .match(QString::fromStdString(call))
                                 .hasMatch();
        QVERIFY2(found, qPrintable(registered));
        QVERIFY(fake.called("GenerateP2PCertificate Invoke"));

        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start("openssl", {"s_client", "-connect", QStringLiteral("[::1]:%1").arg(port),
                                 "-tls1_2", "-brief", "-nocommands"});
        QVERIFY(client.waitForStarted());
        QString output;
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += QString::fromUtf8(client.readAll()),
             output.contains("Ciphersuite:") || client.state() == QProcess::NotRunning),
            20000);
        client.closeWriteChannel();
        QVERIFY(client.waitForFinished(20000));
        QVERIFY2(output.contains("Ciphersuite: ECDHE-ECDSA-AES256-SHA"), qPrintable(output));

        // The service's lock file goes with the broker.
        const QString locks = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/vantor";
        const QStringList ours = {
            QStringLiteral("p2psvc-%1-*.lock").arg(courierd->process.processId())};
        QCOMPARE(QDir(locks).entryList(ours, QDir::Files).size(), 1);
        ::kill(pid_t(courierd->process.processId()), SIGTERM);
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(QDir(locks).entryList(ours, QDir::Files).isEmpty());
    }

    // Without the connection manager's library the broker cannot serve: it
    // ends with 1 before anything listens.
    void libraryRefused()
    {
        QVERIFY(restartFake({{"fail", QJsonArray{"VerifyStatus"}}}));
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        const bool ended = courierd->endsWithCode(1);
        QVERIFY(restartFake(QJsonObject()));
        QVERIFY(ended);
        QVERIFY(logged("Failed to initialize service library"));
        QVERIFY(logged("Rc is\\s+1"));
        QVERIFY(!logged("listening on"));
    }

    // Key material that does not fit the broker's buffers is no key material.
    void keyMaterialTooLong()
    {
        const phonesim::KeyPair pair = phonesim::generateSelfSignedEc("Invoke");
        const QString longKey = QString::fromStdString(pair.privateKeyPem) + QString(3000, '#');
        QVERIFY(
            restartFake({{"generatedKey", longKey},
                         {"generatedCertificate", QString::fromStdString(pair.certificatePem)}}));
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        const bool ended = courierd->endsWithCode(0);
        QVERIFY(restartFake(QJsonObject()));
        QVERIFY(ended);
        QVERIFY(logged("failed to generate key material"));
        QVERIFY(logged("Failed to start TcpServer"));
        QVERIFY(logged("Rc is\\s+-1"));
    }

    // With its logging configured from a properties file, Courierd's log is
    // still private (an earlier run's readable one is tightened), and the
    // viewer starts with its pipe ends and nothing else of Courierd's.
    void viewerStartsWithItsOwnDescriptorsWhenLoggingIsConfigured()
    {
        const QString folder = testHome() + "/configured";
        QVERIFY(QDir().mkpath(folder));
        const QString configured = folder + "/courierd.log";
        QFile earlier(configured);
        QVERIFY(earlier.open(QIODevice::WriteOnly | QIODevice::Truncate));
        earlier.close();
        QVERIFY(earlier.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                       QFile::ReadOther));
        QFile properties(folder + "/log4qt.properties");
        QVERIFY(properties.open(QIODevice::WriteOnly | QIODevice::Truncate));
        properties.write("log4j.rootLogger=DEBUG, F\n"
                         "log4j.appender.F=org.apache.log4j.RollingFileAppender\n"
                         "log4j.appender.F.File=" +
                         QFile::encodeName(configured) +
                         "\n"
                         "log4j.appender.F.Append=true\n"
                         "log4j.appender.F.layout=org.apache.log4j.TTCCLayout\n");
        properties.close();
        const QStringList before = QDir(testHome()).entryList({"glasspane-*.out"}, QDir::Files);

        Program courierd(appFolder() + "/courierd", QProcessEnvironment::systemEnvironment(),
                         {"--log-loadcfgfile"}, folder);
        QVERIFY(courierd.started);
        // Qt's own messages stay out of a configured log: the socket tells
        // that it listens.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(InvokeClient::defaultServerName()), 10000);
        QCOMPARE(QFileInfo(configured).permissions(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

        Program tessel(appFolder() + "/tessel");
        QVERIFY(!tessel.nextCommand(InvokeClient::INVOKE_CMD_HELLO_ACK).isEmpty());
        tessel.send(6, {{"Pin", "1234"}, {"vpkVersion", "1.0"}});
        tessel.send(7, {{"token", "tok"}, {"IP", "fd00::7"}, {"version", "1.0"}});
        tessel.send(0, {{"dname", ""}, {"args", QJsonObject{{"url", "/tesselcore"}}}});
        QVERIFY(!tessel.nextCommand(InvokeClient::INVOKE_CMD_APP_LAUNCHED).isEmpty());
        const QStringList lines = viewerLines(before.size(), "descriptors ");
        QCOMPARE(lineWith(lines, "descriptors "), QStringLiteral("0 1 2 3 4"));
        tessel.process.closeWriteChannel();
        QVERIFY(courierd.endsWithCode(0));
    }

    // Command 17 sets the flag that Springboard reads, in another process,
    // by the segment's key.
    void workspaceFlag()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));

        auto flag = [] {
            WorkspaceFlag segment;
            return segment.attach() ? segment.value() : QByteArray();
        };
        QCOMPARE(flag(), QByteArray("0"));
        tessel.send(17, {{"workspaceunlocked", true}});
        QTRY_COMPARE_WITH_TIMEOUT(flag(), QByteArray("1"), 10000);
        tessel.send(17, {{"workspaceunlocked", false}});
        QTRY_COMPARE_WITH_TIMEOUT(flag(), QByteArray("0"), 10000);
        tessel.process.closeWriteChannel();
        QVERIFY(courierd->endsWithCode(0));
    }

    // Another process serving the broker's name: Courierd gives up.
    void nameTaken()
    {
        QLocalServer other;
        QVERIFY(other.listen(InvokeClient::defaultServerName()));
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("Error creating QLocalServer"));
        QVERIFY(logged("Failed to start InvokeServer"));
        QVERIFY(logged("Rc is\\s+-1"));
    }

    // A socket file left by a crashed broker is taken over.
    void staleSocketFile()
    {
        const QByteArray path = QFile::encodeName(InvokeClient::defaultServerName());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(QString::fromLocal8Bit(path)));

        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));
    }
};

QTEST_GUILESS_MAIN(TestCourierd)
#include "tst_courierd.moc"
