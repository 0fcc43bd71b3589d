// Courierd's link to the connection manager, through the real client library,
// against the fake connection manager on a private session bus: the "invoke"
// registration, the browses that make the paired-host list, the phone's
// certificate in the credentials, and the loss of the connection manager with
// the retries that bring everything back. The clocks are the test's.
#include "BrokerFixture.h"
#include "Certificates.h"
#include "LogInitializer.h"
#include "meshkeeper/FakeMeshkeeperControl.h"

#include <QFile>
#include <QJsonArray>

#include <csignal>

namespace {

const QString kPhonePin = QStringLiteral("2A5B0001");
const QString kPhoneAddress = QStringLiteral("fd00::2a5b");
// A phone whose texts fill the record's fields, with no terminator.
const QString kWidePin = QString(128, QLatin1Char('c'));
const QString kWideName = QString(128, QLatin1Char('N'));
const QString kWideVersion = QString(128, QLatin1Char('V'));
const QString kWideAddressText = QStringLiteral("fd00:0000:0000:0000:0000:0000:10.10.10.1");

class TestClock : public Courierd::RetryClock
{
public:
    void start(int milliseconds) override
    {
        starts << milliseconds;
        running = true;
    }
    void stop() override { running = false; }
    void fire()
    {
        running = false;
        emit timeout();
    }

    QList<int> starts;
    bool running = false;
};

QJsonObject device(const QString &pin, const QString &name, const QString &address,
                   const QString &certificate = QString())
{
    return {{"pin", pin},       {"name", name},     {"osVersion", "10.3.1"},
            {"ipv6", address},  {"type", "Vantor"}, {"certificate", certificate},
            {"hash", "HASH-A"}, {"hardwareId", 7}};
}

QJsonObject sighting(const QString &service, const QString &pin)
{
    return {{"service", service}, {"pin", pin}, {"port", 4443}, {"flags", 1}};
}

QStringList pinsOf(const QJsonObject &list)
{
    QStringList pins;
    for (const QJsonValue &entry : list.value("devices").toArray())
        pins << entry.toObject().value("Pin").toString();
    return pins;
}

} // namespace

class TestPeerService : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogInitializer> m_logs;
    QJsonObject m_script;
    QByteArray m_phoneCertificate;
    TestClock *m_clock = nullptr;
    TestClock *m_settleClock = nullptr;
    std::unique_ptr<Courierd::PlatformIntegration> m_platform;
    std::unique_ptr<TcpServer> m_tcp;
    std::unique_ptr<InvokeServer> m_server;
    std::unique_ptr<Peer> m_tessel;
    std::unique_ptr<Peer> m_viewer;

    QString log() const
    {
        QFile file(m_logs->logFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The next paired-host list Tessel gets whose pins are these; empty on
    // time-out.
    QJsonObject listWithPins(QStringList pins)
    {
        pins.sort();
        for (int frames = 0; frames < 20; ++frames) {
            if (m_tessel->nextId() == -1)
                break;
            if (m_tessel->last.value("command").toInt() !=
                InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST)
                continue;
            QStringList got = pinsOf(m_tessel->last);
            got.sort();
            if (got == pins)
                return m_tessel->last;
        }
        return QJsonObject();
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName("Vantor");
        QCoreApplication::setApplicationName("Courierd");
        char name[] = "tst_peerservice";
        char *argv[] = {name, nullptr};
        m_logs = std::make_unique<LogInitializer>("PeerService", 1, argv, Log4Qt::Level::DEBUG_INT);

        m_phoneCertificate = phonesim::generateSelfSigned("phone").certificatePem.c_str();
        QJsonObject wide = device(kWidePin, kWideName, kWideAddressText);
        wide.insert("osVersion", kWideVersion);
        wide.insert("type", QString(128, QLatin1Char('T')));
        wide.insert("certificateSha1", QString(128, QLatin1Char('S')));
        wide.insert("hash", QString(128, QLatin1Char('H')));
        wide.insert("hardwareId", 4294967295.0);
        m_script = {
            {"devices", QJsonArray{device(kPhonePin, "Work phone", kPhoneAddress,
                                          QString::fromLatin1(m_phoneCertificate)),
                                   wide, device("", "no pin", "fd00::3"),
                                   device("12 34", "spaced pin", "fd00::4"),
                                   device("PHONE", "not hexadecimal", "fd00::5")}},
            {"sightings", QJsonArray{sighting("invoke", kPhonePin), sighting("friendly", kWidePin),
                                     sighting("invoke", ""), sighting("invoke", "12 34"),
                                     sighting("friendly", "PHONE")}}};
        FakeMeshkeeperControl::writeScript(QJsonDocument(m_script).toJson().toStdString());

        m_clock = new TestClock;
        m_settleClock = new TestClock;
        m_platform =
            std::make_unique<Courierd::PlatformIntegration>(nullptr, m_clock, m_settleClock);
        QVERIFY(m_platform->initialize());
        m_tcp = std::make_unique<TcpServer>(m_platform.get());
        QVERIFY(m_tcp->init());
        m_server = std::make_unique<InvokeServer>(m_tcp.get(), m_platform.get());
        m_tessel = std::make_unique<Peer>(*m_server, *m_tcp, *m_platform, false);
        m_viewer = std::make_unique<Peer>(*m_server, *m_tcp, *m_platform, true);
    }
    void cleanupTestCase()
    {
        m_viewer.reset();
        m_tessel.reset();
        m_server.reset();
        m_tcp.reset();
        m_platform.reset();
    }

    // The TLS link is advertised on its port with exactly the two TXT pairs.
    void registersTheLink()
    {
        FakeMeshkeeperControl fake;
        QVERIFY(fake.called("GenerateP2PCertificate Invoke"));
        std::string line;
        QVERIFY(fake.calledWithPrefix("RegisterP2PService ", &line));
        QVERIFY2(QRegularExpression(QStringLiteral("^RegisterP2PService invoke tcp %1 3 "
                                                   "\\.txtvers=1\\.protovers=2 "
                                                   "win32_mutex::p2psvc-%2-\\d+\\.lock$")
                                        .arg(m_tcp->serverPort())
                                        .arg(QCoreApplication::applicationPid()))
                     .match(QString::fromStdString(line))
                     .hasMatch(),
                 line.c_str());
    }

    // Both browses feed one list; phones without a well-formed pin never
    // make it, and say so in the log.
    void announcedPhonesMakeTheList()
    {
        const QJsonObject list = listWithPins({kPhonePin, kWidePin});
        QVERIFY2(!list.isEmpty(), "no paired-host list with the two phones");
        const QJsonArray devices = list.value("devices").toArray();
        QJsonObject phone, wide;
        for (const QJsonValue &entry : devices)
            (entry.toObject().value("Pin") == kPhonePin ? phone : wide) = entry.toObject();
        QCOMPARE(phone, (QJsonObject{{"IP", kPhoneAddress},
                                     {"Name", "Work phone"},
                                     {"Pin", kPhonePin},
                                     {"Version", "10.3.1"}}));
        // Every field read within its width.
        QCOMPARE(wide, (QJsonObject{{"IP", "fd00::a0a:a01"},
                                    {"Name", kWideName},
                                    {"Pin", kWidePin},
                                    {"Version", kWideVersion}}));
        QTRY_COMPARE_WITH_TIMEOUT(log().count("Dropping a browse report with a malformed pin"), 3,
                                  10000);
        QVERIFY(log().contains("Device discovery changed name: invoke flags: 1 pin: " + kPhonePin));
    }

    // The viewer's credentials carry the paired phone's certificate, found by
    // the phone's address.
    void credentialsCarryThePhoneCertificate()
    {
        m_tessel->send(InvokeClient::INVOKE_CMD_SET_CURRENT_DEVICE,
                       {{"Pin", kPhonePin}, {"vpkVersion", "1.0"}, {"locale", "en"}});
        m_tessel->send(InvokeClient::INVOKE_CMD_NGINX_CREDS,
                       {{"token", "tok"}, {"version", "1.0"}});
        // The viewer hears them once it asked (before or after Tessel's).
        m_viewer->send(InvokeClient::INVOKE_CMD_NGINX_CREDS_REQUEST);
        for (int id = m_viewer->nextId(); id != InvokeClient::INVOKE_CMD_NGINX_CREDS ||
                                          m_viewer->last.value("token") != QLatin1String("tok");
             id = m_viewer->nextId())
            QVERIFY(id != -1);
        QCOMPARE(m_viewer->last.value("cert").toString().toLatin1(), m_phoneCertificate);
        QCOMPARE(m_viewer->last.value("token").toString(), QStringLiteral("tok"));
    }

    // A phone that leaves is taken off the list; it comes back when seen again.
    void phoneLeavesAndReturns()
    {
        FakeMeshkeeperControl fake;
        fake.announce("invoke", kPhonePin.toStdString(), 4443, 0);
        QVERIFY(!listWithPins({kWidePin}).isEmpty());
        fake.announce("invoke", kPhonePin.toStdString(), 4443, 1);
        QVERIFY(!listWithPins({kPhonePin, kWidePin}).isEmpty());
    }

    void peerDeviceRefresh()
    {
        m_platform->refreshPeerDevices();
        FakeMeshkeeperControl fake;
        QTRY_VERIFY_WITH_TIMEOUT(fake.called("RequestPeerDeviceRefresh "), 10000);
    }

    // The connection manager ends and the bus starts it again at once: the
    // phones stay listed (Tessel hears no list without them), the browses and
    // the registration come back with no retry, and a phone it does not see
    // again is taken off once the new browses had their time.
    void connectionManagerRestarts()
    {
        QJsonObject script = m_script;
        QJsonArray sightings;
        for (const QJsonValue &entry : m_script.value("sightings").toArray())
            if (entry.toObject().value("pin") != kWidePin)
                sightings.append(entry);
        script.insert("sightings", sightings);
        FakeMeshkeeperControl::writeScript(QJsonDocument(script).toJson().toStdString());
        FakeMeshkeeperControl fake;
        const uint32_t first = fake.pid();
        const int restarts = log().count("Meshkeeper restart succeeded");
        const QString seen = "Device discovery changed name: invoke flags: 1 pin: " + kPhonePin;
        const int seenBefore = log().count(seen);
        ::kill(pid_t(first), SIGTERM);

        QTRY_VERIFY_WITH_TIMEOUT(log().count("Meshkeeper restart succeeded") > restarts, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(fake.calledWithPrefix("StartBrowseP2PService invoke "), 10000);
        // The new browse saw the phone again.
        QTRY_VERIFY_WITH_TIMEOUT(log().count(seen) > seenBefore, 10000);
        QVERIFY(fake.pid() != first);
        QVERIFY(m_clock->starts.isEmpty());
        QVERIFY(m_settleClock->running);
        const auto pins = [this](const char *type) {
            QStringList found;
            for (const ServiceRecord &record : m_platform->serviceBrowser(type)->records())
                found << record.pin;
            return found;
        };
        QCOMPARE(pins("friendly"), QStringList{kWidePin});
        QCOMPARE(pins("invoke"), QStringList{kPhonePin});

        m_settleClock->fire();
        QVERIFY(pins("friendly").isEmpty());
        QCOMPARE(pins("invoke"), QStringList{kPhonePin});
        QVERIFY(!listWithPins({kPhonePin}).isEmpty());
        // Every list Tessel got on the way named the phone.
        const QList<QJsonObject> frames = m_tessel->drain();
        QVERIFY(std::none_of(frames.begin(), frames.end(), [](const QJsonObject &frame) {
            return frame.value("command").toInt() == InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST &&
                   !pinsOf(frame).contains(kPhonePin);
        }));
        FakeMeshkeeperControl::writeScript(QJsonDocument(m_script).toJson().toStdString());
    }

    // The connection manager ends and cannot start again: every phone is
    // taken off the list, and attempts every 5 s bring back the browses and
    // the registration once the library can start again (here at the third
    // attempt, the first one at once).
    void connectionManagerLost()
    {
        QJsonObject script = m_script;
        script.insert("failCount", QJsonObject{{"VerifyStatus", 2}});
        FakeMeshkeeperControl::writeScript(QJsonDocument(script).toJson().toStdString());
        FakeMeshkeeperControl fake;
        const uint32_t first = fake.pid();
        ::kill(pid_t(first), SIGTERM);

        QVERIFY(!listWithPins({}).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_clock->starts, QList<int>{5000}, 10000);
        QVERIFY(m_clock->running);
        QVERIFY(m_platform->serviceBrowser("invoke")->records().isEmpty());
        QVERIFY(m_platform->serviceBrowser("friendly")->records().isEmpty());
        QVERIFY(log().contains("Meshkeeper disconnection event"));

        m_clock->fire();
        QCOMPARE(m_clock->starts, (QList<int>{5000, 5000}));
        QCOMPARE(log().count("Meshkeeper restart failed"), 2);
        m_clock->fire();
        QVERIFY(!m_clock->running);
        QCOMPARE(m_clock->starts.size(), 2);
        QVERIFY(log().contains("Meshkeeper restart succeeded"));

        QVERIFY(fake.pid() != first);
        QVERIFY(!listWithPins({kPhonePin, kWidePin}).isEmpty());
        QVERIFY(fake.calledWithPrefix("StartBrowseP2PService invoke "));
        QVERIFY(fake.calledWithPrefix("StartBrowseP2PService friendly "));
        QVERIFY(fake.calledWithPrefix(QStringLiteral("RegisterP2PService invoke tcp %1 3 "
                                                     ".txtvers=1.protovers=2 ")
                                          .arg(m_tcp->serverPort())
                                          .toStdString()));
        const std::vector<std::string> calls = fake.calls();
        QCOMPARE(std::count(calls.begin(), calls.end(), "refused VerifyStatus"), 2);
    }
};

QTEST_GUILESS_MAIN(TestPeerService)
#include "tst_peerservice.moc"
