// The broker's command dispatch: every command from each kind of client, the
// launch confirmation, the completed credentials and the commands that change
// the user's files and settings.
#include "BrokerFixture.h"
#include "CommonSettings.h"
#include "UserFiles.h"
#include "ViewerProcessMonitor.h"
#include "crypto/Certificates.h"
#include "widgets/FileDownloader.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslKey>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <csignal>

using Ids = QList<int>;
// Lets Ids be a column type of the dispatch table. The macro specialises a Qt template, so it has
// to stand at global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(Ids)

namespace {

// Empty when the variable is unset. initTestCase() fails in that case, because the paths built
// from it would otherwise start at the filesystem root, such as "/fakebin".
QString testHome()
{
    return qEnvironmentVariable("VANTOR_TEST_HOME");
}

// Reduces frames to their command ids, in order of arrival, for comparison with an expected list.
// A frame that marks a timeout becomes -1, which no expected list contains, so a silent peer fails
// the comparison: an answer 5 followed by a timeout gives {5, -1}.
Ids idsOf(const QList<QJsonObject> &frames)
{
    Ids ids;
    for (const QJsonObject &frame : frames)
        ids << (frame.contains("peer-timed-out") ? -1 : frame.value("command").toInt());
    return ids;
}

QString xdgOpenLog()
{
    return testHome() + "/xdg-open.log";
}

} // namespace

// Runs a broker inside the test process with one Tessel peer and one viewer peer attached. QtTest
// calls init() and cleanup() around every test function and every data row, so ids, pairing and
// credentials start afresh each time, while files and stored settings outlive a row. A test
// usually sends a command, then reads or drains the peers, and only then looks at state, files or
// the log, because a drained peer shows that the broker has dealt with what was sent before.
class TestBrokerDispatch : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestPlatform> m_platform;
    std::unique_ptr<TcpServer> m_tcp;
    // Built on the raw pointers of m_tcp and m_platform, which therefore have to outlive it.
    std::unique_ptr<InvokeServer> m_server;
    std::unique_ptr<Peer> m_tessel;
    std::unique_ptr<Peer> m_viewer;
    // The proxy client id set aside in init() for the viewer peer. The viewer does not carry it
    // until it confirms the launch with command 2.
    int m_reservedId = 0;

private slots:
    // Prepares what the whole run shares: the names under which settings are stored, and a PATH on
    // which the test's own opener is found first.
    void initTestCase()
    {
        QVERIFY(!testHome().isEmpty());
        QCoreApplication::setOrganizationName("Vantor");
        QCoreApplication::setApplicationName("Courierd");
        // The desktop's URL opener, replaced by one that writes down what it
        // was asked to open.
        const QString bin = testHome() + "/fakebin";
        QVERIFY(QDir().mkpath(bin));
        QFile opener(bin + "/xdg-open");
        QVERIFY(opener.open(QIODevice::WriteOnly));
        // The script writes one line per argument, so a URL that had been split at a space would
        // show up as several lines in shellLaunch().
        opener.write(("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + xdgOpenLog() +
                      "'; done\n")
                         .toUtf8());
        opener.close();
        // The execute permission is essential: a PATH search passes over a file that cannot be
        // executed and would go on to the real opener.
        QVERIFY(opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Put in front of the old PATH, so that this xdg-open wins over an installed one while the
        // shell's other programs can still be found.
        qputenv("PATH", bin.toUtf8() + ':' + qgetenv("PATH"));
        // No viewer program lies beside this test.
        QVERIFY(!QFile::exists(ViewerProcessMonitor::programPath()));
    }

    // Builds the broker from the bottom up, since each object takes the earlier ones in its
    // constructor. TcpServer::init() has to succeed before the invoke server and the peers are put
    // on top of it.
    void init()
    {
        m_platform = std::make_unique<TestPlatform>();
        m_tcp = std::make_unique<TcpServer>(m_platform.get());
        QVERIFY(m_tcp->init());
        m_server = std::make_unique<InvokeServer>(m_tcp.get(), m_platform.get());
        m_tessel = std::make_unique<Peer>(*m_server, *m_tcp, *m_platform, false);
        m_viewer = std::make_unique<Peer>(*m_server, *m_tcp, *m_platform, true);
        // Taken from the server's own id counter after both peers exist, so it collides with
        // neither of them, and ids given out later are higher, which launchFailureIsReported()
        // relies on.
        m_reservedId = m_server->nextClientId();
        // The reservation holds two values, the id to be taken and the launcher's id.
        // launchConfirmation() sends back both.
        m_viewer->client->setLaunchReservation(m_reservedId, m_tessel->client->clientId());
    }
    // Takes everything down in the reverse order of init(). The peers refer to the server, and the
    // server to the TCP server and the platform, so resetting a lower object first would leave
    // dangling references in the ones above it.
    void cleanup()
    {
        m_viewer.reset();
        m_tessel.reset();
        m_server.reset();
        m_tcp.reset();
        m_platform.reset();
    }

    // Each command from each kind of client: what the sender and the other
    // client receive (before the answer to a paired-host list request that
    // follows it), and what is logged.
    void dispatch_data()
    {
        QTest::addColumn<bool>("fromViewer");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<Ids>("toSender");
        QTest::addColumn<Ids>("toOther");
        QTest::addColumn<QString>("log");
        const Ids none;
        // The log text is a regular expression, hence the \\s* in some rows. Left out, it is
        // empty, and dispatch() then skips the log check for that row.
        auto row = [](const char *name, bool fromViewer, const QByteArray &command,
                      const Ids &toSender, const Ids &toOther, const QString &log = QString()) {
            QTest::newRow(name) << fromViewer << command << toSender << toOther << log;
        };
        // %1 is filled with the command number by arg() in each row. The two texts differ only in
        // the kind of client, so a row also proves that the broker knew who was asking.
        const QString refusedTessel = "refused command %1 from Tessel client";
        const QString refusedViewer = "refused command %1 from viewer client";

        row("0 other name", false, R"({"command":0,"dname":"Mailroom"})", none, none,
            "Don't know how to launch: Mailroom");
        row("0 from viewer", true, R"({"command":0,"dname":""})", none, none, refusedViewer.arg(0));
        row("1 from Tessel", false, R"({"command":1})", none, none,
            "InvokeBrokerClient Received Unsupported command: \\s*1");
        row("2 from Tessel", false, R"({"command":2,"proxy-client-id":3})", none, none,
            refusedTessel.arg(2));
        // 1000 is not the id reserved in init(), so the viewer must keep its old id. The last
        // check in dispatch() confirms that.
        row("2 with another id", true, R"({"command":2,"proxy-client-id":1000})", none, none,
            "refused launch confirmation");
        row("3 from viewer", true, R"({"command":3})", none, none,
            "InvokeBrokerClientEx Received Unknown command: \\s*3");
        row("4 to nobody", true, R"({"command":4,"to":999,"msg-id":1})", none, none,
            "Unable to find client with id: 999");
        row("5 from Tessel", false, R"({"command":5})", Ids{5}, none);
        row("5 from viewer", true, R"({"command":5})", Ids{5}, none);
        // Pairing is announced to both clients with command 8. The locale is left out on purpose:
        // that is logged but does not stop the pairing, unlike a missing pin or version in the
        // next rows.
        row("6 from Tessel", false, R"({"command":6,"Pin":"P9","vpkVersion":"1.2"})", Ids{8},
            Ids{8}, "locale missing");
        row("6 without pin", false, R"({"command":6,"vpkVersion":"1.2"})", none, none,
            "Missing pin");
        // The version is the number 12 instead of a string, and it has to count as missing rather
        // than be converted to "12".
        row("6 without version", false, R"({"command":6,"Pin":"P9","vpkVersion":12})", none, none,
            "Missing vpk version");
        row("6 from viewer", true, R"({"command":6,"Pin":"P9","vpkVersion":"1"})", none, none,
            refusedViewer.arg(6));
        // The viewer hears the credentials once it asked for them.
        row("7 from Tessel", false, R"({"command":7,"token":"t"})", Ids{7}, none);
        row("7 from viewer", true, R"({"command":7,"token":""})", none, none, refusedViewer.arg(7));
        row("8 from Tessel", false, R"({"command":8})", none, none,
            "InvokeBrokerClient Received Unsupported command: \\s*8");
        row("9 from Tessel", false, R"({"command":9,"url":"https://example.invalid/"})", none, none,
            "InvokeBrokerClient Received Unsupported command: \\s*9");
        // An unsupported scheme is dropped without an answer. No log text is given, so this row
        // checks only that both clients hear nothing.
        row("9 ftp from viewer", true, R"({"command":9,"url":"ftp://example.invalid/"})", none,
            none);
        // The request is answered with command 7 even though Tessel has not handed over
        // credentials in this row.
        row("10 from viewer", true, R"({"command":10})", Ids{7}, none);
        row("10 from Tessel", false, R"({"command":10})", none, none, refusedTessel.arg(10));
        row("11 from Tessel", false, R"({"command":11})", none, none);
        row("11 from viewer", true, R"({"command":11})", none, none, refusedViewer.arg(11));
        row("12 from viewer", true, R"({"command":12,"version":"7"})", none, none,
            "setting viewer cache version");
        row("12 from Tessel", false, R"({"command":12,"version":"7"})", none, none,
            refusedTessel.arg(12));
        row("13 from Tessel", false, R"({"command":13})", Ids{14}, none);
        row("13 from viewer", true, R"({"command":13})", Ids{14}, none);
        row("15 from Tessel", false, R"({"command":15,"a":"b"})", none, none,
            refusedTessel.arg(15));
        row("16 from Tessel", false, R"({"command":16,"autostart":"true"})", none, none,
            refusedTessel.arg(16));
        row("17 from Tessel", false, R"({"command":17,"workspaceunlocked":true})", none, none);
        row("17 from viewer", true, R"({"command":17,"workspaceunlocked":true})", none, none);
        row("18 from Tessel", false, R"({"command":18,"source":"/a","destination":"/b"})", none,
            none, refusedTessel.arg(18));
        // An empty proxy address is not met with silence: the viewer gets command 26 back as well
        // as the log line.
        row("19 from viewer", true, R"({"command":19,"proxy_address":""})", Ids{26}, none,
            "Proxy address not set, unable to start browser.");
        row("19 from Tessel", false, R"({"command":19})", none, none, refusedTessel.arg(19));
        row("20 from viewer", true, R"({"command":20})", none, none, "Browser already stopped!");
        row("20 from Tessel", false, R"({"command":20})", none, none, refusedTessel.arg(20));
        row("21 from Tessel", false, R"({"command":21,"x":1})", Ids{22}, none,
            "received hello, sending ack");
        row("21 from viewer", true, R"({"command":21})", none, none, refusedViewer.arg(21));
        row("23 from viewer", true, R"({"command":23,"url":"https://example.invalid/"})", none,
            none, "Browser not started!");
        row("23 from Tessel", false, R"({"command":23})", none, none, refusedTessel.arg(23));
        row("27 from viewer", true, R"({"command":27})", none, none,
            "InvokeBrokerClientEx Received Unknown command: \\s*27");
        // Lies just past 27, the highest command number used in the rows above. It has to be
        // dropped quietly, without an answer to either client.
        row("out of range", true, R"({"command":28})", none, none);
    }
    // Plays one row. The two peers swap the roles of sender and other according to fromViewer, so
    // the same steps serve both kinds of client.
    void dispatch()
    {
        QFETCH(bool, fromViewer);
        QFETCH(QByteArray, command);
        QFETCH(Ids, toSender);
        QFETCH(Ids, toOther);
        QFETCH(QString, log);
        Peer &sender = fromViewer ? *m_viewer : *m_tessel;
        Peer &other = fromViewer ? *m_tessel : *m_viewer;
        // drain() ends at the answer to a paired-host list request of its own. Lists that the
        // command itself should bring are counted first, so that they are not mistaken for that
        // answer.
        const int lists = toSender.count(InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST);

        // Has to exist before the command is sent, or the line the broker logs while handling it
        // would be missed.
        LogCapture capture;
        sender.send(QJsonDocument::fromJson(command).object());
        // The sender is drained first. Its list request follows the command on the same link, so
        // once that is answered the command has been handled, and the other client can be checked
        // for what it caused.
        QCOMPARE(idsOf(sender.drain(lists)), toSender);
        QCOMPARE(idsOf(other.drain()), toOther);
        if (!log.isEmpty())
            QVERIFY2(LogCapture::contains(log), qPrintable(log));
        // A refused command changes nothing that a later command shows.
        QCOMPARE(m_viewer->client->clientId() == m_reservedId, false);
    }

    // The viewer confirms the id reserved for it, once: the launcher learns
    // the viewer's id, and app messages then reach it by that id.
    void launchConfirmation()
    {
        const int tesselId = m_tessel->client->clientId();
        // The id is sent with a fraction to pin down how it is read. With a reserved id of 3 the
        // viewer sends 3.7, which has to be cut to 3: rounding would give 4, which is not the
        // reserved id.
        const QJsonObject confirmation{{"command", 2},
                                       {"proxy-client-id", m_reservedId + 0.7},
                                       {"launched-by-proxy-client-id", tesselId}};
        m_viewer->send(confirmation);
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_APP_LAUNCHED));
        QCOMPARE(m_tessel->last.value("from").toInt(), 0);
        QCOMPARE(m_tessel->last.value("launched-app-proxy-client-id").toInt(), m_reservedId);
        // The launcher gets the confirmation back whole, so the id in this copy still has its
        // fraction, while launched-app-proxy-client-id above is the plain integer.
        QCOMPARE(m_tessel->last.value("launch-request-data").toObject(), confirmation);
        QCOMPARE(m_viewer->client->clientId(), m_reservedId);

        // A second confirmation is refused.
        LogCapture capture;
        // This one asks for Tessel's own id. Were it accepted, the viewer would share the
        // launcher's id and messages addressed to Tessel could reach the viewer, so the viewer has
        // to keep the id it already confirmed.
        m_viewer->send(2, {{"proxy-client-id", tesselId}, {"launched-by-proxy-client-id", 0}});
        QVERIFY(idsOf(m_viewer->drain()).isEmpty());
        QVERIFY(LogCapture::contains("refused launch confirmation"));
        QCOMPARE(m_viewer->client->clientId(), m_reservedId);

        // App messages both ways, forwarded unchanged.
        const QJsonObject toViewer{{"command", 4}, {"to", m_reservedId}, {"msg-id", 12}};
        m_tessel->send(toViewer);
        // The whole object is compared, not just msg-id, so a key that was added, dropped or
        // changed on the way would fail the test.
        QCOMPARE(m_viewer->next(), toViewer);
        const QJsonObject toTessel{
            {"command", 4}, {"to", tesselId}, {"msg-id", 3}, {"logout", true}};
        m_viewer->send(toTessel);
        QCOMPARE(m_tessel->next(), toTessel);
    }

    // A launch whose viewer cannot start is reported to the launcher.
    void launchFailureIsReported()
    {
        LogCapture capture;
        // An empty dname asks for the viewer, whereas a name such as "Mailroom" is only logged in
        // the dispatch table. The start fails because initTestCase() made sure that no viewer
        // program is there.
        m_tessel->send(0, {{"dname", ""}, {"args", QJsonObject{{"url", "/tesselcore"}}}});
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_CLIENT_REMOVED));
        QCOMPARE(m_tessel->last.value("launch-failed").toBool(), true);
        const int reported = m_tessel->last.value("proxy-client-id").toInt();
        // The launch took an id of its own, above the one reserved in init(), so the failure
        // report cannot be confused with the viewer peer's reservation.
        QVERIFY(reported > m_reservedId);
        QVERIFY(LogCapture::contains("Launching new viewer process with args: .*"
                                     "\"launched-by-proxy-client-id\":" +
                                     QString::number(m_tessel->client->clientId())));
        // The monitor of the failed launch may go away only after the report has arrived. The
        // event loop is run until then, unless the list is empty already.
        QVERIFY(m_tcp->viewerMonitors().isEmpty() ||
                QTest::qWaitFor([this] { return m_tcp->viewerMonitors().isEmpty(); }));
        // The next launch reserves a new id.
        m_tessel->send(0, {{"dname", ""}});
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_CLIENT_REMOVED));
        QVERIFY(m_tessel->last.value("proxy-client-id").toInt() > reported);
    }

    // Tessel's credentials are completed for each client: the phone's
    // certificate by its browsed address, else by the payload's address, which
    // then becomes the paired host's; the cache flag when the version moved.
    void credentialsCompleted()
    {
        // The viewer has asked for them (before any came).
        m_viewer->send(10);
        // The answer to this early request has to be read here, or the later nextId() calls on the
        // viewer would be one frame behind.
        QCOMPARE(m_viewer->nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        ServiceRecord record;
        record.pin = "P1";
        record.serviceName = "phone";
        record.name = "Phone";
        record.version = "10.3";
        record.address = QHostAddress("fd00::1");
        record.port = 4433;
        // true announces the phone and false withdraws it. Both clients get the new list without
        // asking, so each has to read it before the next step.
        m_platform->serviceBrowser("invoke")->handleDiscovery(record, true);
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST));
        QCOMPARE(m_viewer->nextId(), int(InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST));
        QCOMPARE(m_viewer->last.value("devices").toArray().first().toObject(),
                 (QJsonObject{
                     {"IP", "fd00::1"}, {"Name", "Phone"}, {"Pin", "P1"}, {"Version", "10.3"}}));

        // The command carries only the pin. The address expected in the device comes from the
        // record browsed above under the same pin, P1.
        m_tessel->send(6, {{"Pin", "P1"}, {"vpkVersion", "5"}, {"locale", "de"}});
        QCOMPARE(m_viewer->nextId(), int(InvokeClient::INVOKE_CMD_PAIRED_HOST));
        QCOMPARE(m_viewer->last.value("device").toObject().value("IP").toString(),
                 QStringLiteral("fd00::1"));
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_PAIRED_HOST));
        QCOMPARE(m_tcp->locale(), QStringLiteral("de"));

        // Set to the version that Tessel sends next, so the first credentials must come with
        // clearCache false. The second payload brings version 6 against the stored 5 and must turn
        // it to true.
        CommonSettings::setViewerCacheVersion("5");
        // Eleven bytes: CERT-1 is six, the zero byte one and junk four. The explicit length keeps
        // the tail, which a plain literal would lose at the zero byte, and the clients must
        // receive only the part before it.
        m_platform->certificates.insert("fd00::1", QByteArray("CERT-1\0junk", 11));
        m_platform->certificates.insert("fd00::5", "CERT-5");
        m_tessel->send(7, {{"IP", "fd00::1"}, {"token", "tok"}, {"version", "5"}});
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        QCOMPARE(m_tessel->last.value("cert").toString(), QStringLiteral("CERT-1"));
        QCOMPARE(m_viewer->nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        QCOMPARE(m_viewer->last.value("cert").toString(), QStringLiteral("CERT-1"));
        QCOMPARE(m_viewer->last.value("clearCache").toBool(), false);

        // Another address (the phone over USB) with a new version.
        m_platform->certificates.remove("fd00::1");
        // With the certificate for the browsed address fd00::1 removed, the lookup can succeed
        // only through the payload's address, fd00::5. That address then has to become the paired
        // host's.
        m_tessel->send(7, {{"IP", "fd00::5"}, {"token", "tok"}, {"version", "6"}});
        QCOMPARE(m_viewer->nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        QCOMPARE(m_viewer->last.value("cert").toString(), QStringLiteral("CERT-5"));
        QCOMPARE(m_viewer->last.value("clearCache").toBool(), true);
        QCOMPARE(m_tcp->pairedHost().address, QHostAddress("fd00::5"));
        // The stored payload itself is not completed.
        QVERIFY(m_tcp->nginxCredentials().cert.isEmpty());
        // Tessel's copy of the second credentials has not been read yet, and it has to be the only
        // frame waiting.
        QVERIFY(m_tessel->drain().size() == 1);

        // No certificate anywhere: the payload goes out without one.
        m_platform->certificates.clear();
        LogCapture capture;
        // This repeated request is answered, unlike the one in
        // credentialsGoOncePerClientUntilTheyChange(), because the completed payload is no longer
        // the same: its certificate is gone.
        m_viewer->send(10);
        QCOMPARE(m_viewer->nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        QVERIFY(m_viewer->last.value("cert").toString().isEmpty());
        QVERIFY(LogCapture::contains("missing p2p device cert"));
    }

    // A viewer hears the credentials once it asked for them (after the
    // desktop certificate, which its pages need first), and then once until
    // they change, however often Tessel hands the same ones over.
    void credentialsGoOncePerClientUntilTheyChange()
    {
        const QJsonObject credentials{{"IP", "fd00::1"}, {"token", "tok"}, {"version", "5"}};
        m_tessel->send(7, credentials);
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        // Tessel got the credentials back without asking, but the viewer has not sent command 10
        // yet and must hear nothing.
        QCOMPARE(idsOf(m_viewer->drain()), Ids());

        // Both requests go out before either answer is read, so the two checks below also prove
        // that the answers keep the order of the requests.
        m_viewer->send(13);
        m_viewer->send(10);
        QCOMPARE(m_viewer->nextId(), int(InvokeClient::INVOKE_CMD_DEVEDAZ_CERT));
        QCOMPARE(m_viewer->nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        QCOMPARE(m_viewer->last.value("token").toString(), QStringLiteral("tok"));

        LogCapture capture;
        // Two ways to cause a needless repeat: the viewer asks again, and Tessel hands over an
        // identical payload. Neither client may get a frame from either.
        m_viewer->send(10);
        m_tessel->send(7, credentials);
        QCOMPARE(idsOf(m_tessel->drain()), Ids());
        QCOMPARE(idsOf(m_viewer->drain()), Ids());
        QVERIFY(LogCapture::contains("client \\d+ has these credentials already"));

        // Only the token differs from the earlier payload, tok2 instead of tok, and that is enough
        // for both clients to be told again, the viewer without a new request.
        m_tessel->send(7, {{"IP", "fd00::1"}, {"token", "tok2"}, {"version", "5"}});
        QCOMPARE(m_tessel->nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        QCOMPARE(m_viewer->nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        QCOMPARE(m_viewer->last.value("token").toString(), QStringLiteral("tok2"));

        // A client that connects later hears them at its own request.
        Peer late(*m_server, *m_tcp, *m_platform, true);
        late.send(10);
        QCOMPARE(late.nextId(), int(InvokeClient::INVOKE_CMD_NGINX_CREDS));
        QCOMPARE(late.last.value("token").toString(), QStringLiteral("tok2"));
    }

    // A phone already browsed when the broker starts is in its first list;
    // when it leaves, the list without it goes out too.
    void aPhoneOfTheFirstListThatLeaves()
    {
        // Uses its own platform and TCP server, because the ones from init() are already running
        // and the phone has to be known before TcpServer::init() is called.
        TestPlatform platform;
        ServiceRecord record;
        record.pin = "P9";
        record.serviceName = "invoke-p9";
        record.address = QHostAddress("fd00::9");
        platform.serviceBrowser("invoke")->handleDiscovery(record, true);
        TcpServer tcp(&platform);
        // Connected before init(), which emits the first list while it runs. A spy made afterwards
        // would miss it.
        QSignalSpy lists(&tcp, &TcpServer::pairedHostListChanged);
        QVERIFY(tcp.init());
        QCOMPARE(lists.size(), 1);
        QCOMPARE(lists.at(0).at(0).value<QList<ServiceRecord>>().size(), 1);
        platform.serviceBrowser("invoke")->handleDiscovery(record, false);
        QTRY_COMPARE(lists.size(), 2);
        QVERIFY(lists.at(1).at(0).value<QList<ServiceRecord>>().isEmpty());
    }

    // Checks how the records of two service browsers become one list: one entry per pin, in order
    // of pin, with the invoke record preferred to the friendly one.
    void browseRecords()
    {
        ServiceBrowser *invoke = m_platform->serviceBrowser("invoke");
        ServiceBrowser *friendly = m_platform->serviceBrowser("friendly");
        auto record = [](const char *pin, const char *address, const char *name) {
            ServiceRecord r;
            r.pin = pin;
            r.serviceName = name;
            r.name = name;
            r.address = QHostAddress(address);
            return r;
        };
        QSignalSpy lists(m_tcp.get(), &TcpServer::pairedHostListChanged);
        // Pin B is found by both browsers at different addresses, the friendly record first, so
        // the expected invoke-b cannot be explained by the first arrival winning.
        friendly->handleDiscovery(record("B", "fd00::2", "friendly-b"), true);
        invoke->handleDiscovery(record("B", "fd00::3", "invoke-b"), true);
        invoke->handleDiscovery(record("A", "fd00::4", "invoke-a"), true);
        // Our own address is not a phone.
        invoke->handleDiscovery(record("C", "fd00::99", "self"), true);
        // Three lists for four discoveries: friendly B, invoke B and invoke A each change the
        // result, while C has the address that TestPlatform gives as the local one and is left
        // out.
        QTRY_COMPARE(lists.size(), 3);
        const QList<ServiceRecord> records = m_tcp->collectRecords();
        QCOMPARE(records.size(), 2);
        // A was found after B but comes first, so the order does not depend on discovery.
        QCOMPARE(records[0].pin, QStringLiteral("A"));
        QCOMPARE(records[1].serviceName, QStringLiteral("invoke-b"));
        // An unchanged list is not advertised again, an address change is.
        invoke->handleDiscovery(record("A", "fd00::4", "invoke-a"), true);
        // The step from fd00::4 to fd00::6 is the one change that brings the count from three to
        // four. The repeat before it adds nothing.
        invoke->handleDiscovery(record("A", "fd00::6", "invoke-a"), true);
        QTRY_COMPARE(lists.size(), 4);
        // An empty pin keeps the device.
        m_tcp->setPairedHost("A", "3", "fr");
        // Created after the first pairing, so only a change caused by the call with the empty pin
        // would be counted.
        QSignalSpy paired(m_tcp.get(), &TcpServer::pairedHostChanged);
        m_tcp->setPairedHost("", "4", "de");
        QCOMPARE(paired.size(), 0);
        QCOMPARE(m_tcp->vpkVersion(), QStringLiteral("3"));
        // Pairing with A picked up its latest browsed address, not fd00::4, under which it was
        // first found.
        QCOMPARE(m_tcp->pairedHost().address, QHostAddress("fd00::6"));
    }

    // Settings, start at log-on and the workspace flag.
    void settingsAndAutostart()
    {
        // One string, one number and one boolean. Only the string may be stored, and the other two
        // are left out rather than turned into text.
        m_viewer->send(15, {{"zoom", "2"}, {"number", 3}, {"flag", true}});
        m_viewer->send(16, {{"autostart", "true"}});
        m_viewer->send(17, {{"workspaceunlocked", true}});
        QVERIFY(m_viewer->drain().isEmpty());
        QCOMPARE(CommonSettings::untrustedValue("zoom"), QStringLiteral("2"));
        QVERIFY(!CommonSettings::untrustedValues().contains("number"));
        QVERIFY(!CommonSettings::untrustedValues().contains("flag"));
        QVERIFY(m_server->browserMonitor()->workspaceUnlocked());

        QFile entry(UserFiles::autostartEntryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        entry.close();
        // The program path is expected in quotes, so that a folder name with a space in it remains
        // a single word of the Exec line.
        QVERIFY2(text.contains("Exec=\"" + QCoreApplication::applicationDirPath() + "/tessel\"\n"),
                 qPrintable(text));
        QVERIFY(text.startsWith("[Desktop Entry]\n"));

        // Only exactly "true" keeps it; a non-string changes nothing.
        m_viewer->send(16, {{"autostart", 1}});
        QVERIFY(m_viewer->drain().isEmpty());
        QVERIFY(entry.exists());
        // A string other than exactly "true" switches autostart off, so the entry file disappears.
        // The number 1 sent before it was no string and left the file in place.
        m_viewer->send(16, {{"autostart", "TRUE"}});
        QVERIFY(m_viewer->drain().isEmpty());
        QVERIFY(!entry.exists());

        // Without the C++ escapes, a quote, dollar sign or backtick gets two backslashes in front
        // and a backslash becomes four: one level for quoting in Exec, doubled by the string
        // escapes of desktop entry files. A percent sign is doubled because a single one starts a
        // field code.
        QCOMPARE(UserFiles::quoteExecArgument("/a b/c\"d$e`f\\g%h"),
                 QStringLiteral("\"/a b/c\\\\\"d\\\\$e\\\\`f\\\\\\\\g%%h\""));
        // A path with a line break would spill into a further line of the entry, so the function
        // returns an empty string for it.
        QVERIFY(UserFiles::quoteExecArgument("/a\nb").isEmpty());
    }

    // Shell launch from a viewer: http, https and file URLs go to the
    // desktop's opener as one argument; other schemes are ignored.
    void shellLaunch()
    {
        // The opener only appends, so a log left by an earlier run would spoil the exact
        // comparison at the end.
        QFile::remove(xdgOpenLog());
        m_viewer->send(9, {{"url", "ftp://example.invalid/x"}});
        m_viewer->send(9, {{"url", 5}});
        m_viewer->send(9, {{"url", "https://example.invalid/a b;$(touch x)"}});
        QVERIFY(m_viewer->drain().isEmpty());
        // The opener is a process of its own and may still be running after the viewer has been
        // drained, so the test waits for its output.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(xdgOpenLog()).size() > 0, true, 10000);
        QFile log(xdgOpenLog());
        QVERIFY(log.open(QIODevice::ReadOnly));
        // A single line means a single argument. The two spaces arrive as %20, and the semicolon
        // and $( ) arrive as plain characters, so no shell has interpreted them.
        QCOMPARE(QString::fromUtf8(log.readAll()),
                 QStringLiteral("https://example.invalid/a%20b;$(touch%20x)\n"));
    }

    // The viewer's command line: the arguments as one percent-encoded
    // argument, the switches, the locale inside its own argument.
    void viewerCommandLine()
    {
        const QByteArrayList line = ViewerProcessMonitor::commandLine({{"locale", "de"}});
        // The first argument is {"locale":"de"} with its braces, quotes and colon percent-encoded.
        // The locale appears once more, in the spell-check switch.
        QCOMPARE(line,
                 (QByteArrayList{"%7B%22locale%22%3A%22de%22%7D", "--enable-ipv6",
                                 "--touch-events=enabled", "--override-spell-check-lang=de"}));
        QCOMPARE(ViewerProcessMonitor::commandLine({}).last(),
                 QByteArray("--override-spell-check-lang="));

        // The phone's key, as the engine names keys: SHA-256 of the DER
        // SubjectPublicKeyInfo, in base64.
        const std::unique_ptr<ECPrivateKey> key(ECPrivateKey::generate("prime256v1"));
        QVERIFY(key);
        const std::unique_ptr<X509Certificate> phone(
            X509Certificate::createSelfSigned(key.get(), "phone"));
        QVERIFY(phone);
        const QByteArray digest = phone->publicKeySha256();
        // The expected digest is worked out separately with Qt's own certificate classes, so a
        // mistake in publicKeySha256() cannot confirm itself.
        QCOMPARE(digest, QCryptographicHash::hash(
                             QSslCertificate(phone->toPem().toLatin1()).publicKey().toDer(),
                             QCryptographicHash::Sha256));
        // The switch for the phone's key is added at the end when a digest is passed. In the calls
        // above, without one, the spell-check switch comes last.
        QCOMPARE(ViewerProcessMonitor::commandLine({}, digest).last(),
                 "--ignore-certificate-errors-spki-list=" + digest.toBase64());
        QVERIFY(!X509Certificate::fromPem("not a certificate"));
    }

    // The numbers are raw wait statuses: an exit code sits in the second byte, so exit 1 is 1 <<
    // 8, or 256, while a terminating signal stands in the low bits as it is.
    void crashes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("killedByCourierd");
        QTest::addColumn<bool>("crash");
        QTest::newRow("exit 0") << 0 << false << false;
        QTest::newRow("exit 1") << (1 << 8) << false << false;
        QTest::newRow("segmentation fault") << int(SIGSEGV) << false << true;
        QTest::newRow("abort") << int(SIGABRT) << false << true;
        QTest::newRow("killed by someone") << int(SIGKILL) << false << true;
        // The same status as the row before it. Only the flag tells a viewer that Courierd ended
        // itself from one killed by something else, which counts as a crash.
        QTest::newRow("killed by Courierd") << int(SIGKILL) << true << false;
    }
    void crashes()
    {
        QFETCH(int, status);
        QFETCH(bool, killedByCourierd);
        QFETCH(bool, crash);
        QCOMPARE(ViewerProcessMonitor::isCrash(status, killedByCourierd), crash);
    }

    // Moving files: only out of the attachments and download folders, only
    // into the user's folders, replacing an existing file.
    void moveFile_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<bool>("moved");
        const QString home = QDir::homePath();
        const QString attachments = attachmentsFolderPath();
        const QString downloads =
            QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        QTest::newRow("attachment to documents")
            << attachments + "/a.txt" << home + "/Documents/a.txt" << true;
        QTest::newRow("download over an existing file")
            << downloads + "/d.txt" << home + "/Documents/existing.txt" << true;
        QTest::newRow("other source")
            << home + "/Documents/existing.txt" << home + "/Documents/b.txt" << false;
        // As text this path begins with the attachments folder, but it resolves to a file beside
        // that folder, so comparing prefixes without resolving the path would let it through.
        QTest::newRow("dot-dot out of attachments")
            << attachments + "/../secret.txt" << home + "/Documents/s.txt" << false;
        // The link itself lies in a permitted folder, but it points to a file in Documents, which
        // is not a permitted source.
        QTest::newRow("link in attachments")
            << attachments + "/link.txt" << home + "/Documents/l.txt" << false;
        QTest::newRow("destination outside home")
            << attachments + "/a.txt" << testHome() + "/elsewhere.txt" << false;
        // The text of the path is under the home folder, but outlink leads to the outside folder
        // in the test home, so the destination's parent has to be resolved too.
        QTest::newRow("destination through a link out of home")
            << attachments + "/a.txt" << home + "/outlink/a.txt" << false;
        QTest::newRow("relative") << "a.txt" << home + "/Documents/a.txt" << false;
    }
    // Lays out all files again for each row, since an earlier row may have moved or replaced them.
    // Then it sends command 18 and compares the disk before and after.
    void moveFile()
    {
        QFETCH(QString, source);
        QFETCH(QString, destination);
        QFETCH(bool, moved);
        const QString home = QDir::homePath();
        const QString attachments = attachmentsFolderPath();
        const QString downloads =
            QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        const QString secret = attachments + "/../secret.txt";
        QVERIFY(QDir().mkpath(attachments));
        QVERIFY(QDir().mkpath(downloads));
        QVERIFY(QDir().mkpath(home + "/Documents"));
        QVERIFY(QDir().mkpath(testHome() + "/outside"));
        // Also returns false when nothing was written, so a failed setup stops the test instead of
        // looking like a refused move.
        auto write = [](const QString &path, const QByteArray &data) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) > 0;
        };
        QVERIFY(write(attachments + "/a.txt", "attachment"));
        QVERIFY(write(downloads + "/d.txt", "download"));
        QVERIFY(write(home + "/Documents/existing.txt", "old"));
        QVERIFY(write(secret, "secret"));
        // QFile::link() does not replace an existing name, so the link left by the previous row
        // has to go first. The same holds for outlink below.
        QFile::remove(attachments + "/link.txt");
        QVERIFY(QFile::link(home + "/Documents/existing.txt", attachments + "/link.txt"));
        QFile::remove(home + "/outlink");
        QVERIFY(QFile::link(testHome() + "/outside", home + "/outlink"));

        // A file that cannot be opened reads as "(none)", so a destination that was absent before
        // and after a refusal compares equal.
        auto read = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
        };
        // Read before the command is sent, because a successful move leaves nothing at the source
        // to compare with.
        const QByteArray content = read(source);
        const QByteArray destinationBefore = read(destination);
        LogCapture capture;
        m_viewer->send(18, {{"source", source}, {"destination", destination}});
        QVERIFY(m_viewer->drain().isEmpty());
        if (moved) {
            QVERIFY(!QFile::exists(source));
            QFile result(destination);
            QVERIFY(result.open(QIODevice::ReadOnly));
            QCOMPARE(result.readAll(), content);
        } else {
            QVERIFY(LogCapture::contains("refused to move"));
            // Compared with its earlier content instead of expected to be absent: the first row
            // leaves Documents/a.txt behind, so the row with the relative source already finds a
            // file there.
            QCOMPARE(read(destination), destinationBefore);
        }
        QFile existing(home + "/Documents/existing.txt");
        QVERIFY(existing.open(QIODevice::ReadOnly));
        // Checked in every row. The file holds "download" only after the row that moves d.txt over
        // it. Otherwise it has to stay "old", also where it is itself the refused source or the
        // target of the link.
        QCOMPARE(existing.readAll(), moved && destination.endsWith("existing.txt")
                                         ? QByteArray("download")
                                         : QByteArray("old"));
        QVERIFY(QFile::exists(secret));
    }
};

// Provides a main() with a QCoreApplication and no GUI, so the test runs without a display and
// still has the event loop that the waiting checks depend on.
QTEST_GUILESS_MAIN(TestBrokerDispatch)
#include "tst_brokerdispatch.moc"
