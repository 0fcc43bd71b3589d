// The USB mux session against the real device manager on a private bus, with
// phones attached from this process: records built from the properties,
// arrival and removal, devices that cannot be told apart, and the checks of
// verifyStatus.
#include "MuxSession.h"
#include "PhoneAttachment.h"
#include "log4qt/LogManager.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

using usbdevmgr::PropertyList;

namespace {

// Events cross the bus and a thread: on a loaded machine they take their time.
constexpr int kWaitMs = 30000;

} // namespace

// Keeps what the session announced, on the test's thread.
class Recorder : public QObject
{
    Q_OBJECT
public:
    QList<TesselDevice> connected;
    QList<TesselDevice> disconnected;
public slots:
    void onConnected(TesselDevice device) { connected.append(device); }
    void onDisconnected(TesselDevice device) { disconnected.append(device); }
};

// Attaches and detaches phones on the device manager and checks what the MuxSession singleton
// announces, lists and logs. The session, the phone attachment and the log file live through the
// whole run, and the tests build on each other in their declared order: starting fails first, then
// the session starts with a phone already attached, the next two tests work with the running
// session, and the last one stops it and lets verifyStatus start it again. Each test that attaches
// phones detaches them too, so the next finds an empty list.
class TestMuxSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void withoutTheDeviceManagerStartFails();
    void recordsFromTheProperties();
    void plugAndUnplug();
    void devicesWithoutAValidPinAreLeftOut();
    void verifyStatusChecksOnTheGuiThreadOnly();
    void cleanupTestCase();

private:
    // Reads the file anew on each call. Text of earlier tests stays in it, so a count covers the
    // run up to this point.
    QString log() const;
    static PropertyList phone(uint32_t pin, const std::string &p2p, uint32_t ipv4);
    uint64_t attach(const PropertyList &properties);

    QTemporaryDir m_folder;
    QString m_logFile;
    std::unique_ptr<usbdevmgr::PhoneAttachment> m_phones;
    Recorder m_recorder;
};

void TestMuxSession::initTestCase()
{
    m_logFile = m_folder.filePath(QStringLiteral("usbmux.log"));
    const QString properties = m_folder.filePath(QStringLiteral("log4qt.properties"));
    QFile file(properties);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Only the USBMUX logger is given the file, from INFO up, and the pattern puts the level and a
    // bar before the text; log checks below search for this form, such as INFO|PIN: 2A5B1C0D.
    file.write("log4j.rootLogger=WARN\n"
               "log4j.logger.USBMUX=INFO, A1\n"
               "log4j.appender.A1=org.apache.log4j.FileAppender\n"
               "log4j.appender.A1.File=" +
               m_logFile.toUtf8() +
               "\n"
               "log4j.appender.A1.layout=org.apache.log4j.PatternLayout\n"
               "log4j.appender.A1.layout.ConversionPattern=%p|%m%n\n");
    file.close();
    QVERIFY(Log4Qt::LogManager::configureFromFile(properties));

    m_phones = std::make_unique<usbdevmgr::PhoneAttachment>(usbdevmgr::PhoneAttachment::Handlers{});
    std::string error;
    QVERIFY2(m_phones->connect(error), error.c_str());

    MuxSession *session = MuxSession::instance();
    connect(session, &MuxSession::deviceConnected, &m_recorder, &Recorder::onConnected);
    connect(session, &MuxSession::deviceDisconnected, &m_recorder, &Recorder::onDisconnected);
}

// Empties the lists so each test counts from zero. An event still on its way would be counted in
// the next test, so a test has to wait for its own removals.
void TestMuxSession::init()
{
    m_recorder.connected.clear();
    m_recorder.disconnected.clear();
}

void TestMuxSession::cleanupTestCase()
{
    MuxSession::instance()->stop();
    m_phones.reset();
}

QString TestMuxSession::log() const
{
    QFile file(m_logFile);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

// VTPIN has to stay the first entry: devicesWithoutAValidPinAreLeftOut removes or overwrites it by
// position. There is no name property, so the session uses the pin as the name.
PropertyList TestMuxSession::phone(uint32_t pin, const std::string &p2p, uint32_t ipv4)
{
    return {{"VTPIN", pin},
            {"OSVersion", std::string("10.3.0")},
            {"P2PAddress", p2p},
            {"ipv4address", ipv4},
            {"P2PPort", uint32_t(2708)},
            {"GUID", std::string("{guid}")}};
}

// A failed attach only logs a warning; the test then fails when the announcement it waits for does
// not come.
uint64_t TestMuxSession::attach(const PropertyList &properties)
{
    uint64_t id = 0;
    std::string error;
    if (!m_phones->attach(properties, false, id, error))
        qWarning("attach failed: %s", error.c_str());
    return id;
}

void TestMuxSession::withoutTheDeviceManagerStartFails()
{
    // The saved address is put back at the end so that the next tests reach the private bus again.
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    MuxSession *session = MuxSession::instance();
    QVERIFY(!session->start());
    QVERIFY(log().contains(QStringLiteral(
        "ERROR|Mux: Failed to grab instance of DeviceManager. Is VantorDeviceManager running?")));
    QVERIFY(!session->verifyStatus());
    QVERIFY(log().contains(
        QStringLiteral("[MuxSession::verifyStatus] MUX not initialized.  Attempt to restart")));
    QVERIFY(log().contains(
        QStringLiteral("ERROR|[MuxSession::verifyStatus] MUX initialization failed.")));
    QVERIFY(session->devices().isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

void TestMuxSession::recordsFromTheProperties()
{
    // 192.168.0.1 with its lowest byte first.
    const uint64_t a = attach(phone(0x2a5b1c0d, "FD00::1", 0x0100A8C0));
    MuxSession *session = MuxSession::instance();
    // The phone was attached before the start, so it has to be found by the session as already
    // present, not as a later arrival.
    QVERIFY(session->start());
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.connected.size(), 1, kWaitMs);
    const TesselDevice device = m_recorder.connected.at(0);
    QCOMPARE(device.pin, QStringLiteral("2A5B1C0D"));
    QCOMPARE(device.name, QStringLiteral("2A5B1C0D"));
    QCOMPARE(device.osVersion, QStringLiteral("10.3.0"));
    QCOMPARE(device.ipv6Address, QStringLiteral("FD00::1"));
    // 0x0100A8C0 read from its lowest byte gives C0, A8, 00, 01, which is 192, 168, 0, 1.
    QCOMPARE(device.ipv4Address, QStringLiteral("192.168.0.1"));
    QCOMPARE(device.tunnelTransport, TunnelUnknown);
    QCOMPARE(session->devices().keys(), QStringList{QStringLiteral("2A5B1C0D")});
    QVERIFY(log().contains(QStringLiteral("INFO|Mux: -- Device 1 --")));
    QVERIFY(log().contains(QStringLiteral("INFO|PIN: 2A5B1C0D")));
    QVERIFY(log().contains(QStringLiteral("INFO|USBIP: 192.168.0.1")));
    std::string error;
    QVERIFY(m_phones->detach(a, error));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.disconnected.size(), 1, kWaitMs);
    QVERIFY(session->devices().isEmpty());
}

void TestMuxSession::plugAndUnplug()
{
    MuxSession *session = MuxSession::instance();
    QVERIFY(session->verifyStatus()); // started before: the check passes
    QVERIFY(session->devices().isEmpty());

    const uint64_t a = attach(phone(0xabcd, "fe80::1", 0x0100007f));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.connected.size(), 1, kWaitMs);
    // The pin is the number in upper-case hex without leading zeros: 0xabcd gives ABCD, not
    // 0000ABCD.
    QCOMPARE(m_recorder.connected.at(0).pin, QStringLiteral("ABCD"));
    // A refused p2p address costs only the address; the phone itself is still announced.
    QCOMPARE(m_recorder.connected.at(0).ipv6Address, QString());
    QVERIFY(log().contains(QStringLiteral("Ignoring invalid p2p address: fe80::1")));

    // The same phone plugged in twice without removal is announced once.
    const uint64_t again = attach(phone(0xabcd, "fd00::2", 0x0100007f));
    // Plugged in after the duplicate, so when this phone is announced as the second one the
    // duplicate has been passed over.
    const uint64_t b = attach(phone(0x1234, "fd00::3", 0x0200007f));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.connected.size(), 2, kWaitMs);
    QCOMPARE(m_recorder.connected.at(1).pin, QStringLiteral("1234"));
    QCOMPARE(session->devices().size(), 2);

    // Removing one of two phones reports that one only.
    std::string error;
    QVERIFY(m_phones->detach(b, error));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.disconnected.size(), 1, kWaitMs);
    QCOMPARE(m_recorder.disconnected.at(0).pin, QStringLiteral("1234"));
    QCOMPARE(session->devices().keys(), QStringList{QStringLiteral("ABCD")});

    QVERIFY(m_phones->detach(again, error));
    QVERIFY(m_phones->detach(a, error));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.disconnected.size(), 2, kWaitMs);
    QCOMPARE(m_recorder.disconnected.at(1).pin, QStringLiteral("ABCD"));
    // Announced gone once, also when it was listed twice: events come in
    // order, so a second report would be here before the next arrival.
    const uint64_t next = attach(phone(0x99, "fd00::7", 1));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.connected.size(), 3, kWaitMs);
    QCOMPARE(m_recorder.disconnected.size(), 2);
    QVERIFY(m_phones->detach(next, error));
    // Waits out the removal so that it does not fall into the next test's lists.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.disconnected.size(), 3, kWaitMs);
}

void TestMuxSession::devicesWithoutAValidPinAreLeftOut()
{
    PropertyList noPin = phone(1, "fd00::4", 1);
    // One phone has no pin at all, the other has text where a number belongs; both have to be
    // refused with the same message.
    noPin.erase(noPin.begin());
    PropertyList textPin = phone(1, "fd00::5", 1);
    textPin[0].second = std::string("xyz");
    const uint64_t first = attach(noPin);
    const uint64_t second = attach(textPin);
    const uint64_t good = attach(phone(0x77, "fd00::6", 1));
    // Events come in order: once the good one is announced, the others were seen.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.connected.size(), 1, kWaitMs);
    QCOMPARE(m_recorder.connected.at(0).pin, QStringLiteral("77"));
    // The count covers the whole log, which works because no earlier test attached a phone without
    // a valid pin.
    QCOMPARE(log().count(QStringLiteral("ERROR|Mux: ignoring a device without a valid pin")), 2);
    QVERIFY(log().contains(QStringLiteral("ERROR|Error retrieving device PIN")));
    QVERIFY(log().contains(QStringLiteral("ERROR|Error occured retrieving device properties")));
    QCOMPARE(MuxSession::instance()->devices().keys(), QStringList{QStringLiteral("77")});
    std::string error;
    for (uint64_t id : {first, second, good})
        QVERIFY(m_phones->detach(id, error));
    // Three phones leave but one removal is reported, since the two without a valid pin were never
    // announced.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder.disconnected.size(), 1, kWaitMs);
}

void TestMuxSession::verifyStatusChecksOnTheGuiThreadOnly()
{
    MuxSession *session = MuxSession::instance();
    session->stop();
    // Earlier starts have written this line too, so the number before is kept and only the
    // difference counts.
    const int before = log().count(QStringLiteral("Mux: Listening"));
    QFuture<bool> worker = QtConcurrent::run([session] { return session->verifyStatus(); });
    // Off the GUI thread verifyStatus returns true although the session is stopped, and starts
    // nothing, so true is no proof of a running session there. result blocks this thread until the
    // worker is done, so the worker cannot rely on this thread's event loop.
    QVERIFY(worker.result());
    QVERIFY(log().contains(
        QStringLiteral("ERROR|[MuxSession::verifyStatus] verifyStatus called on invalid thread.")));
    QCOMPARE(log().count(QStringLiteral("Mux: Listening")), before); // not restarted

    // On the GUI thread a stopped session starts again.
    QVERIFY(session->verifyStatus());
    QCOMPARE(log().count(QStringLiteral("Mux: Listening")), before + 1);
    // Holds because the test before detached its phones and waited for the removal.
    QVERIFY(log().contains(QStringLiteral("Mux: No devices found")));
}

QTEST_GUILESS_MAIN(TestMuxSession)
#include "tst_muxsession.moc"
