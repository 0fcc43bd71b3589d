// The device manager with its real neighbours: the invoke link to a fake
// broker, the USB mux with phonesim attached through the device-manager
// stand-in, the fake Meshkeeper (account-linked devices, the phone's
// certificate) and phonesim's push broker. The selector model on its own.

#include "AppSettings.h"
#include "CredentialPayload.h"
#include "DeviceSelectorModel.h"
#include "FakeBroker.h"
#include "Invoke.h"
#include "MuxSession.h"
#include "PushPhone.h"
#include "TesselDeviceManager.h"
#include "TestLog.h"
#include "VantorP2P.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <signal.h>

namespace {

// A message without a numeric "command" gives 0, which matches none of the commands the tests look
// for.
int commandOf(const QJsonObject &message)
{
    return message.value(QStringLiteral("command")).toInt();
}

TesselDevice record(const QString &pin, const QString &name = QString())
{
    TesselDevice device;
    device.pin = pin;
    device.name = name;
    return device;
}

QStringList pins(const QList<TesselDevice> &devices)
{
    QStringList list;
    // Keeps the order of the list, so comparing the result with an expected list checks the
    // sorting as well as the membership.
    for (const TesselDevice &device : devices)
        list << device.pin;
    return list;
}

// Whether a thread of this process carries the name (as the kernel keeps
// it: its first 15 bytes).
bool threadRunning(const QString &name)
{
    // The cut is made on the UTF-8 bytes, as the kernel counts bytes. "device auth thread" becomes
    // "device auth thr", and the full name would never match.
    const QByteArray wanted = name.toUtf8().left(15);
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // The kernel ends the name with a newline, hence the trimming. A thread may end between
        // the listing and this open; the open then fails and the entry counts as no match.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == wanted)
            return true;
    }
    return false;
}

} // namespace

// The tests share one manager, phone and broker and run in the order they are declared, each
// building on the state left before it. The phone unplugged at the end of unplugging(), for
// instance, stays so through the next test until viewerMessages() plugs it in again.
class TestDeviceManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    // Members are destroyed in reverse order, so the phone, the state and the broker outlive the
    // invoke link and the manager that use them.
    PushPhone m_phone;
    GlobalConnectionState m_state;
    std::unique_ptr<FakeBroker> m_broker;
    std::unique_ptr<Invoke> m_invoke;
    std::unique_ptr<TesselDeviceManager> m_manager;

    // The list replaces the broker's previous one. Leaving a phone out, or sending an empty array,
    // takes away its network source.
    void sendPairedHosts(const QJsonArray &hosts) { m_broker->send(5, {{"devices", hosts}}); }

    // The viewer states of a connection's first two credential payloads
    // (the login's and the first push's); the connection ends after them.
    QList<QJsonObject> viewerStatesOfNextConnection()
    {
        // The broker keeps the messages of all tests. The position taken before the connection
        // separates its payloads from older ones.
        const int from = m_broker->received().size();
        QList<QJsonObject> states;
        if (!makeCurrent())
            return states;
        // A connection that fails or sends fewer than two payloads within 10 s yields an empty
        // list. The callers expect two entries, so a timeout fails their comparison.
        if (!QTest::qWaitFor([&] { return commandsSince(from, 7).size() >= 2; }, 10000))
            return states;
        for (const QJsonObject &command : commandsSince(from, 7)) {
            CredentialPayload payload;
            CredentialPayload::fromJson(command, payload);
            states << payload.viewerState;
        }
        m_manager->disconnectDevice(false, ReasonNone);
        return states;
    }

    QList<QJsonObject> commandsSince(int from, int command)
    {
        // Takes one copy of the messages and filters that, so the bound and the entries belong to
        // the same moment.
        QList<QJsonObject> list;
        const QList<QJsonObject> received = m_broker->received();
        for (int i = from; i < received.size(); ++i)
            if (commandOf(received.at(i)) == command)
                list << received.at(i);
        return list;
    }

    // The phone's login results, as the authentication machine reports them.
    static TesselDevice loggedIn()
    {
        // No name is set here. The name the tests later find for the current device can therefore
        // come from the device list alone, which shows that login results and list entry are
        // combined.
        TesselDevice device = record(PushPhone::kPin);
        device.ipv6Address = QStringLiteral("::1");
        device.token = QStringLiteral("Authi_P=tok-9");
        device.ltoken = QStringLiteral("long-9");
        device.platformVersion = QStringLiteral("4.5");
        device.locale = QStringLiteral("en");
        device.region = QStringLiteral("US");
        device.autoRenew = true;
        device.timeout = 600;
        return device;
    }

    bool makeCurrent()
    {
        // The device is chosen first and its login results are handed over second, in the order a
        // real login has. The spy is checked without waiting, so the manager must announce the
        // connection before deviceAuthenticated() returns.
        m_manager->connectDevice(PushPhone::kPin);
        QSignalSpy connected(m_manager.get(), &TesselDeviceManager::signal_deviceConnected);
        m_manager->deviceAuthenticated(loggedIn());
        return connected.count() == 1 && m_manager->currentDevice().pin == PushPhone::kPin;
    }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<TestLog>("tst_devicemanager");
        // The phone on USB without its tunnel address: the broker's stays.
        QVERIFY(m_phone.start({"--push-period", "500", "--usb", "--usb-pin", PushPhone::kPin,
                               "--usb-omit", "P2PAddress", "--usb-ipv4", "169.254.10.2"},
                              ", {\"pin\": \"77FF\", \"name\": \"Linked\", \"ipv6\": "
                              "\"fd00::77ff\", \"osVersion\": \"11.0\","
                              " \"hash\": \"ACC-1\"}, {\"pin\": \"99AA\", \"ipv6\": "
                              "\"fd00::99aa\", \"hash\": \"ACC-2\"}"));
        VantorP2P::instance()->initialize();
        QVERIFY(VantorP2P::instance()->waitForInitialization());
        m_phone.giveKeys(m_state);
        // The push client is to reach the simulated broker, so the port is set before the manager
        // that starts this client exists.
        DynamicProperties::setPortForTesting(m_phone.port());

        // The neighbours come up before the manager: the broker first, as the invoke link connects
        // to it at once, then the mux. The manager takes pointers to both and finds them running.
        m_broker = std::make_unique<FakeBroker>(0);
        m_invoke = std::make_unique<Invoke>();
        QVERIFY(m_invoke->connectToServer(1, false));
        QVERIFY(MuxSession::instance()->start());
        m_manager = std::make_unique<TesselDeviceManager>(m_invoke.get(), MuxSession::instance(),
                                                          &m_state, nullptr);
    }

    void cleanupTestCase()
    {
        // A discovery over USB may still wait for the phone's route (up to
        // 15 s) on the device auth thread, and more may be queued behind it.
        // The manager asks the thread to end and leaves it to do so on its
        // own after 5 s; what the thread uses must outlive it, so the mux and
        // this program's statics wait until the thread is gone.
        m_manager.reset();
        // The name is longer than what the kernel keeps, which threadRunning() allows for. A
        // minute leaves room for one 15 s discovery and others queued behind it.
        QTRY_VERIFY_WITH_TIMEOUT(!threadRunning(QStringLiteral("device auth thread")), 60000);
        MuxSession::instance()->stop();
    }

    void mergesTheThreeSources()
    {
        QSignalSpy lists(m_manager.get(), &TesselDeviceManager::signal_deviceListChange);
        // The broker reports the pin in lower case and the manager lists it as "2A5B". That is how
        // this entry and the USB one become a single device.
        sendPairedHosts({QJsonObject{{"Pin", "2a5b"}, {"Name", "Push phone"}, {"IP", "::1"}}});
        // Of the two account-linked phones, 77FF carries the hash ACC-1 and 99AA carries ACC-2.
        // Setting ACC-1 lets 77FF in and keeps 99AA out of the list.
        m_state.setEcoidHash("ACC-1");
        // Transports are bit flags, and 3 is network and USB together. The condition waits for
        // both sources, as either may report first.
        QTRY_VERIFY_WITH_TIMEOUT(pins(m_manager->devices()) == QStringList({"2A5B", "77FF"}) &&
                                     m_manager->devices().at(0).transports == 3,
                                 10000);
        TesselDevice phone;
        QVERIFY(m_manager->findDevice("2A5B", phone));
        TesselDevice lowerCase;
        // Pins are normalised when they enter the list, not when they are looked up, so a caller
        // has to pass the upper-case form.
        QVERIFY(!m_manager->findDevice("2a5b", lowerCase));
        QCOMPARE(phone.ipv6Address, QString("::1"));
        // The phone on USB gave no tunnel address, so the broker's "::1" stays and is not marked
        // as coming from the mux. The IPv4 address and the tunnel type still come from USB.
        QVERIFY(!phone.ipv6FromMux);
        QCOMPARE(phone.tunnelTransport, TunnelMux);
        QCOMPARE(phone.ipv4Address, QString("169.254.10.2"));
        TesselDevice linked;
        QVERIFY(m_manager->findDevice("77FF", linked));
        QCOMPARE(linked.transports, int(TransportNetwork));
        QCOMPARE(linked.name, QString("Linked"));
        QCOMPARE(linked.osVersion, QString("11.0"));
        QCOMPARE(linked.ipv6Address, QString("fd00::77ff"));
        QVERIFY(!lists.isEmpty());
        QCOMPARE(pins(lists.last().at(0).value<QList<TesselDevice>>()),
                 QStringList({"2A5B", "77FF"}));
        QCOMPARE(pins(m_manager->devicesWithTransport(TransportUsb, false)), QStringList{"2A5B"});
        QVERIFY(m_log->text().contains("Device pin: 2A5B, Supported transport: 3, Ipv6: ::1"));

        // The selector mirrors the list and picks the first pin without a default.
        DeviceSelectorModel selector(m_manager.get());
        // A new selector does not read the manager's present list. It stays empty until the next
        // list signal, which refresh() emits before it returns.
        QCOMPARE(selector.deviceCount(), 0);
        m_manager->refresh();
        QCOMPARE(selector.deviceCount(), 2);
        QCOMPARE(selector.selectedDevice().pin, QString("2A5B"));
        QVERIFY(selector.selectDevice("77FF"));
        QCOMPARE(selector.selectedDevice().name, QString("Linked"));
    }

    void anAuthenticatedPhoneBecomesCurrent()
    {
        // Marks where this connection begins, so that the first two messages after it can be
        // checked by position.
        const int from = m_broker->received().size();
        m_phone.control(
            "{\"period\": 500, \"silent\": false, \"locale\": \"en\", \"region\": \"US\"}");
        QSignalSpy connected(m_manager.get(), &TesselDeviceManager::signal_deviceConnected);
        QSignalSpy quality(m_manager.get(), &TesselDeviceManager::signal_connectQuality);
        QVERIFY(makeCurrent());

        // Command 6, then command 7 with the credential payload.
        QTRY_VERIFY_WITH_TIMEOUT(!commandsSince(from, 7).isEmpty(), 5000);
        const QList<QJsonObject> sent = m_broker->received().mid(from);
        // The announcement has to come before the credentials. The comparison is of the whole
        // object, so an additional field would fail it too.
        QCOMPARE(sent.at(0),
                 (QJsonObject{
                     {"command", 6}, {"Pin", "2A5B"}, {"vpkVersion", "4.5"}, {"locale", "en"}}));
        CredentialPayload payload;
        CredentialPayload::fromJson(sent.at(1), payload);
        QCOMPARE(commandOf(sent.at(1)), 7);
        QCOMPARE(payload.IP, QString("::1"));
        QCOMPARE(payload.token, QString("Authi_P=tok-9"));
        QCOMPARE(payload.ltoken, QString("long-9"));
        QCOMPARE(payload.version, QString("4.5"));
        QCOMPARE(payload.timeout, 600);
        // No dead link came before this connection, so there is no viewer state to restore and the
        // field is an empty object.
        QCOMPARE(payload.viewerState, QJsonObject());
        QCOMPARE(AppSettings::instance().defaultHost(), QString("2A5B"));
        // The login results carried no name; "Push phone" was taken over from the device list and
        // stored with the pin.
        QCOMPARE(AppSettings::instance().stringValue("2A5B", "name", QString()),
                 QString("Push phone"));
        QCOMPARE(m_manager->defaultDevice().pin, QString("2A5B"));

        // The push client subscribes; the heartbeat follows the phone.
        QTRY_VERIFY_WITH_TIMEOUT(m_phone.received().contains("personal-token:tok-9") &&
                                     m_phone.received().contains("addListener:device"),
                                 10000);
        // The allowed gap is one and a half times the phone's period: 500 ms gives 750 ms.
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->heartBeatMonitor()->interval(), 750, 5000);
        m_phone.control("{\"silent\": true}");
        // Silence lowers the quality in two steps, first limited and then dead, each reported
        // once. The next heartbeat brings it straight back to good, as the third signal.
        QTRY_COMPARE_WITH_TIMEOUT(quality.count(), 2, 5000);
        QCOMPARE(quality.at(0).at(0).toString(), QString("Push phone"));
        QCOMPARE(quality.at(0).at(1).value<Leafpane::ConnectionQuality>(),
                 Leafpane::QualityLimited);
        QCOMPARE(quality.at(1).at(1).value<Leafpane::ConnectionQuality>(), Leafpane::QualityDead);
        m_phone.control("{\"silent\": false}");
        QTRY_COMPARE_WITH_TIMEOUT(quality.count(), 3, 5000);
        QCOMPARE(quality.at(2).at(1).value<Leafpane::ConnectionQuality>(), Leafpane::QualityGood);

        // A refresh keeps the login of the current device, so a new locale
        // goes out with the credentials.
        QSignalSpy lists(m_manager.get(), &TesselDeviceManager::signal_deviceListChange);
        // The broker's entry knows nothing of tokens. If the refreshed list replaced the current
        // device as a whole, the login would be lost and the credentials sent for the new locale
        // would be empty.
        sendPairedHosts({QJsonObject{{"Pin", "2A5B"}, {"Name", "Push phone"}, {"IP", "::1"}}});
        QTRY_COMPARE_WITH_TIMEOUT(lists.count(), 1, 5000);
        QCOMPARE(m_manager->currentDevice().token, QString("Authi_P=tok-9"));
        const int beforeLocale = m_broker->received().size();
        m_phone.control("{\"locale\": \"fr\", \"region\": \"FR\"}");
        QTRY_VERIFY_WITH_TIMEOUT(!commandsSince(beforeLocale, 7).isEmpty(), 5000);
        // Heartbeats went on all this time, each with the phone's state. One payload means that a
        // changed locale triggers the sending, not the arrival of a push.
        QCOMPARE(commandsSince(beforeLocale, 7).size(), 1); // heartbeats alone send none
        CredentialPayload resent;
        CredentialPayload::fromJson(commandsSince(beforeLocale, 7).first(), resent);
        QCOMPARE(resent.token, QString("Authi_P=tok-9"));
        QCOMPARE(resent.ltoken, QString("long-9"));
        QCOMPARE(resent.region, QString("FR"));
        QCOMPARE(m_manager->currentDevice().locale, QString("fr"));
    }

    void tokenStatusesDisconnect_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("keepsToken");
        QTest::newRow("disconnected by user") << "disconnectedByUser" << 1 << false;
        QTest::newRow("deleted by user") << "deletedByUser" << 3 << false;
        // Expiry is the one row that keeps the stored long-term token, so that a new login can
        // still use it. When the user ended or deleted the session, the token goes too.
        QTest::newRow("expired") << "expired" << 4 << true;
    }

    void tokenStatusesDisconnect()
    {
        QFETCH(QString, status);
        QFETCH(int, reason);
        QFETCH(bool, keepsToken);
        QVERIFY(makeCurrent());
        // The status is pushed to open sessions, so the test waits until the phone counts one and
        // has read the listener subscription. A status sent earlier would reach nobody.
        QTRY_COMPARE_WITH_TIMEOUT(m_phone.control().value("sessions").toInt(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_phone.received().endsWith("addListener:device"), 10000);
        // A known value is planted so that the check after the disconnect can tell "kept" from
        // "cleared" whatever earlier tests left.
        AppSettings::instance().setStringValue("2A5B", "token2", "stored");
        QSignalSpy disconnected(m_manager.get(), &TesselDeviceManager::signal_deviceDisconnected);
        m_phone.control(
            QStringLiteral("{\"status\": [{\"type\": \"personal-token\", \"status\": \"%1\"}]}")
                .arg(status)
                .toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 5000);
        QCOMPARE(disconnected.at(0).at(0).toString(), QString("2A5B"));
        QCOMPARE(int(disconnected.at(0).at(1).value<DisconnectedReason>()), reason);
        QCOMPARE(AppSettings::instance().stringValue("2A5B", "token2", QString()),
                 keepsToken ? QString("stored") : QString());
        // The current device becomes an empty record, while the phone itself stays in the list.
        // That entry must have lost its token, or the phone would still look logged in.
        QCOMPARE(m_manager->currentDevice().pin, QString());
        TesselDevice phone;
        QVERIFY(m_manager->findDevice("2A5B", phone));
        QVERIFY(!phone.hasToken());
        // The push client goes with the connection.
        QTRY_COMPARE_WITH_TIMEOUT(m_phone.control().value("sessions").toInt(), 0, 5000);
    }

    void aLostPushSocketIsADeadLink()
    {
        QVERIFY(makeCurrent());
        QTRY_VERIFY_WITH_TIMEOUT(m_phone.received().endsWith("addListener:device"), 10000);
        // The interval reaches 750 once the phone's first heartbeat has been handled. Waiting for
        // it keeps start-up effects out of the quality spy created next.
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->heartBeatMonitor()->interval(), 750, 5000);
        QSignalSpy quality(m_manager.get(), &TesselDeviceManager::signal_connectQuality);
        m_phone.control("{\"drop\": true}");
        // A closed socket skips the limited stage that silence goes through: the first signal
        // already says dead.
        QTRY_VERIFY_WITH_TIMEOUT(!quality.isEmpty(), 5000);
        QCOMPARE(quality.first().at(1).value<Leafpane::ConnectionQuality>(), Leafpane::QualityDead);
        // The next authentication starts afresh and sends the saved viewer
        // state. The first push's locale sends the credentials again: with the
        // state still, as Courierd keeps only the last payload for the viewer.
        m_invoke->signal_viewerMessage(3, {{"viewer-state", QJsonObject{{"tab", 2}}}});
        const QJsonObject saved{{"tab", 2}};
        QCOMPARE(viewerStatesOfNextConnection(), (QList<QJsonObject>{saved, saved}));
        // The next connection, after no dead link, restores nothing.
        QCOMPARE(viewerStatesOfNextConnection(), (QList<QJsonObject>{{}, {}}));
    }

    void unplugging()
    {
        QVERIFY(makeCurrent());
        QSignalSpy transport(m_manager.get(), &TesselDeviceManager::signal_deviceTransportChange);
        QSignalSpy disconnected(m_manager.get(), &TesselDeviceManager::signal_deviceDisconnected);
        // Still known over the network: only the transports change.
        QVERIFY(::kill(pid_t(m_phone.sim().processId()), SIGUSR1) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(transport.count(), 1, 10000);
        // The second argument holds the transports from before the change, 3 for both, while the
        // device passed with it already shows the network alone.
        QCOMPARE(transport.at(0).at(1).value<DeviceTransport>(), DeviceTransport(3));
        QCOMPARE(transport.at(0).at(0).value<TesselDevice>().transports, int(TransportNetwork));
        QCOMPARE(disconnected.count(), 0);
        QCOMPARE(m_manager->currentDevice().token, QString("Authi_P=tok-9"));

        // Known only over USB, then unplugged: disconnected with reason 0.
        QVERIFY(::kill(pid_t(m_phone.sim().processId()), SIGUSR2) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->currentDevice().transports, 3, 10000);
        sendPairedHosts({});
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->currentDevice().transports, int(TransportUsb), 10000);
        QCOMPARE(disconnected.count(), 0);
        QVERIFY(::kill(pid_t(m_phone.sim().processId()), SIGUSR1) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 10000);
        QCOMPARE(disconnected.at(0).at(0).toString(), QString("2A5B"));
        QCOMPARE(int(disconnected.at(0).at(1).value<DisconnectedReason>()), 0);
    }

    // Reached over the network alone, the current phone leaves the lists (its
    // tunnel service or the connection manager restarts) while its session is
    // open: it stays current, and once listed again its push socket starts
    // anew on the path that came back. Not back within the grace, it goes.
    void aNetworkPhoneOffTheListsKeepsItsSessionAWhile()
    {
        // The phone is still unplugged from the test before, so this entry makes it reachable over
        // the network alone, which is the condition for the grace period.
        sendPairedHosts({QJsonObject{{"Pin", "2A5B"}, {"Name", "Push phone"}, {"IP", "::1"}}});
        TesselDevice listed;
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->findDevice("2A5B", listed) &&
                                     listed.transports == int(TransportNetwork),
                                 10000);
        QVERIFY(makeCurrent());
        QTRY_VERIFY_WITH_TIMEOUT(m_phone.received().endsWith("addListener:device"), 10000);
        QSignalSpy disconnected(m_manager.get(), &TesselDeviceManager::signal_deviceDisconnected);
        // The phone's record of received messages spans all tests. The number so far is the base
        // for recognising exactly one new subscription.
        const int subscriptions = m_phone.received().count("personal-token:tok-9");

        sendPairedHosts({});
        QTRY_VERIFY_WITH_TIMEOUT(m_log->text().contains("the current device left the lists"), 5000);
        // During the grace the token stays with the current device, and the device is still
        // reported by devices() although no source lists it.
        QCOMPARE(m_manager->currentDevice().token, QString("Authi_P=tok-9"));
        QVERIFY(pins(m_manager->devices()).contains("2A5B"));
        sendPairedHosts({QJsonObject{{"Pin", "2A5B"}, {"Name", "Push phone"}, {"IP", "::1"}}});
        QTRY_COMPARE_WITH_TIMEOUT(m_phone.received().count("personal-token:tok-9"),
                                  subscriptions + 1, 10000);
        QCOMPARE(disconnected.count(), 0);

        // A grace of 200 ms lets the second disappearance run out within the test. The default is
        // put back at the end, as the later tests use the same manager.
        m_manager->setVanishedGrace(200);
        sendPairedHosts({});
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 10000);
        QCOMPARE(m_manager->currentDevice().pin, QString());
        QVERIFY(!pins(m_manager->devices()).contains("2A5B"));
        m_manager->setVanishedGrace(TesselDeviceManager::kVanishedGraceMs);
    }

    void viewerMessages()
    {
        QVERIFY(::kill(pid_t(m_phone.sim().processId()), SIGUSR2) == 0);
        // The broker's list was left empty by the test before, so the phone comes back through USB
        // alone.
        QTRY_VERIFY_WITH_TIMEOUT(pins(m_manager->devices()).contains("2A5B"), 10000);
        QVERIFY(makeCurrent());
        QTRY_VERIFY_WITH_TIMEOUT(m_phone.received().endsWith("addListener:device"), 10000);
        // These messages change the current device at once, on the calling thread, so the tokens
        // can be compared right after them. The push client passes the renewed tokens on to the
        // phone later, which is why that check retries.
        m_invoke->signal_viewerMessage(5, {{"authi_p", "Authi_P=renewed"}});
        m_invoke->signal_viewerMessage(4, {{"authi_e", "ent-7"}});
        m_invoke->signal_viewerMessage(7, {{"ltoken", "long-10"}});
        m_invoke->signal_viewerMessage(9, {{"type", "PDF"}});
        QCOMPARE(m_manager->currentDevice().token, QString("Authi_P=renewed"));
        QCOMPARE(m_manager->currentDevice().ltoken, QString("long-10"));
        const QString stored = AppSettings::instance().stringValue("2A5B", "token2", QString());
        // The long-term token is held in memory as it came but stored in another form, so the
        // setting must be filled and yet differ from "long-10".
        QVERIFY(!stored.isEmpty() && stored != "long-10");
        // The type arrived as "PDF" and is kept in lower case under the phone's pin.
        QVERIFY(TesselDevice::extensionsFor("2A5B").contains("pdf"));
        QTRY_VERIFY_WITH_TIMEOUT(m_phone.received().contains("personal-token:renewed") &&
                                     m_phone.received().contains("enterprise-token:ent-7"),
                                 5000);
        m_invoke->signal_viewerMessage(8, {{"remember-me", true}});
        // The default "x" makes sure that the empty result comes from the cleared setting and not
        // from the default.
        QCOMPARE(AppSettings::instance().stringValue("2A5B", "token2", "x"), QString());

        // An expired personal token of a phone that needs no password is a dead link.
        QSignalSpy quality(m_manager.get(), &TesselDeviceManager::signal_connectQuality);
        m_invoke->signal_viewerMessage(6, {});
        QCOMPARE(quality.count(), 1);
        QCOMPARE(quality.at(0).at(1).value<Leafpane::ConnectionQuality>(), Leafpane::QualityDead);

        // The workspace token expiry reaches the viewer as message 18.
        const int from = m_broker->received().size();
        m_phone.control(
            "{\"status\": [{\"type\": \"enterprise-token\", \"status\": \"expired\"}]}");
        QTRY_VERIFY_WITH_TIMEOUT(!commandsSince(from, 4).isEmpty(), 5000);
        // Command 4 is the envelope for messages to the viewer, and the number of the message
        // itself travels inside it as "msg-id".
        QCOMPARE(commandsSince(from, 4).first().value("msg-id").toInt(), 18);
        m_manager->disconnectDevice(false, ReasonNone);
    }

    void aValidMuxAddressWins()
    {
        // Known to the broker as fd00::1, on USB as fd00::2.
        PhoneSim usbPhone;
        QVERIFY(usbPhone.start({"--usb", "--usb-pin", "3C3C", "--usb-p2p-address", "fd00::2"}));
        // The list replaces the previous one, so 2A5B is named again beside the new phone.
        sendPairedHosts({QJsonObject{{"Pin", "2A5B"}, {"IP", "::1"}},
                         QJsonObject{{"Pin", "3C3C"}, {"IP", "fd00::1"}}});
        TesselDevice phone;
        // Both sources have to be in before the address is judged. With one of them alone there is
        // nothing to choose between.
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->findDevice("3C3C", phone) && phone.transports == 3,
                                 10000);
        QCOMPARE(phone.ipv6Address, QString("fd00::2"));
        QVERIFY(phone.ipv6FromMux);
        QVERIFY(m_log->text().contains("[TesselDeviceManager::refresh] ipv6 from mux and p2p do "
                                       "not match (fd00::2, fd00::1)"));
        usbPhone.stop();
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->findDevice("3C3C", phone) &&
                                     phone.transports == int(TransportNetwork),
                                 10000);
        // The mux address took precedence without overwriting the broker's. Once the phone has
        // left USB, fd00::1 is back without a new list from the broker.
        QCOMPARE(phone.ipv6Address, QString("fd00::1"));
    }

    void forgetting()
    {
        QVERIFY(makeCurrent());
        // A phone in use cannot be forgotten: the call leaves a log line and changes nothing, so
        // the phone has to be disconnected first.
        m_manager->forget("2A5B");
        QVERIFY(m_log->text().contains("cannot forget the current device"));
        m_manager->disconnectDevice(false, ReasonNone);
        QVERIFY(
            m_log->text().contains("[TesselDeviceManager::disconnectDevice] Device disconnected"));
        // A second disconnect finds no current device and is ignored, so callers need not check
        // beforehand.
        m_manager->disconnectDevice(false, ReasonNone);
        QVERIFY(m_log->text().contains("disconnect ignored, no current device"));
        m_manager->forget("2A5B");
        QCOMPARE(AppSettings::instance().defaultHost(), QString());
        QCOMPARE(AppSettings::instance().stringValue("2A5B", "name", QString()), QString());
        QVERIFY(m_log->text().contains("device was default, removing default association"));
        QVERIFY(m_log->text().contains("device blacklisted!"));
        // The second argument leaves out blacklisted phones. The forgotten phone is still attached
        // and listed, so it shows up as soon as that filter is off.
        QVERIFY(!pins(m_manager->devicesWithTransport(3, true)).contains("2A5B"));
        QVERIFY(pins(m_manager->devicesWithTransport(3, false)).contains("2A5B"));
    }

    void desktopCertificateFromTheBroker()
    {
        const phonesim::KeyPair pair = PhoneSim::makeIdentity("desktop-2");
        const QString cert = QString::fromStdString(pair.certificatePem);
        const QString key = QString::fromStdString(pair.privateKeyPem);
        // A state and a manager of their own, the latter without link, mux or push neighbours,
        // keep the keys in m_state as they are for the connection tests.
        GlobalConnectionState state;
        TesselDeviceManager manager(nullptr, nullptr, &state, nullptr);
        QSignalSpy certs(&state, &GlobalConnectionState::signal_certUpdated);
        QSignalSpy keys(&state, &GlobalConnectionState::signal_keyUpdated);
        // Certificate and key are taken together or not at all. Three broken pairs are tried: no
        // certificate, no key, and a key cut in half that still begins like a real one. None of
        // them may touch the state, not even where the certificate alone is good.
        manager.certificateReceived("not a certificate", key);
        manager.certificateReceived(cert, "not a key");
        manager.certificateReceived(cert, key.left(key.size() / 2));
        QCOMPARE(certs.count() + keys.count(), 0);
        manager.certificateReceived(cert, key);
        QCOMPARE(certs.count(), 1);
        QCOMPARE(keys.count(), 1);
        QCOMPARE(state.getDevedazCert()->toPem(), cert.toUtf8());
        QVERIFY(!state.getDevedazKey()->isNull());
    }

    // DeviceSelectorModel

    void selectorFollowsTheList_data()
    {
        QTest::addColumn<QString>("defaultHost");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("count");
        QTest::newRow("nothing") << "" << QStringList{} << "" << 0;
        // The phones arrive as B2, A1 and the choice is A1, so "first" means the lowest pin and
        // not the first to arrive.
        QTest::newRow("no default: first pin") << "" << QStringList{"B2", "A1"} << "A1" << 2;
        QTest::newRow("default listed") << "b2" << QStringList{"A1", "B2"} << "B2" << 2;
        // The default phone is added to the two listed ones, which makes 3 entries, and it remains
        // selected although no source reports it at present.
        QTest::newRow("default unlisted stays selectable")
            << "C3" << QStringList{"A1", "B2"} << "C3" << 3;
        QTest::newRow("default alone") << "C3" << QStringList{} << "C3" << 1;
    }

    void selectorFollowsTheList()
    {
        QFETCH(QString, defaultHost);
        QFETCH(QStringList, listed);
        QFETCH(QString, selected);
        QFETCH(int, count);
        AppSettings::instance().setDefaultHost(defaultHost);
        AppSettings::instance().setStringValue(defaultHost.toUpper(), "name", "Default one");
        // The manager has no neighbours here and serves merely as the sender of the list signal,
        // so each row controls exactly what the selector sees.
        TesselDeviceManager manager(nullptr, nullptr, nullptr, nullptr);
        DeviceSelectorModel selector(&manager);
        // The default is selected before any list has arrived, in upper case: "b2" gives "B2".
        // Without a default the pin is empty.
        QCOMPARE(selector.selectedDevice().pin, defaultHost.toUpper());
        QList<TesselDevice> list;
        for (const QString &pin : listed)
            list << record(pin, "Phone " + pin);
        emit manager.signal_deviceListChange(list);
        QCOMPARE(selector.deviceCount(), count);
        QCOMPARE(selector.selectedDevice().pin, selected);
        QVERIFY(m_log->text().contains("[DeviceSelectorModel::onDeviceListChanged] selected pin: " +
                                       selected));
        // Only an exact key can be selected.
        if (!listed.isEmpty()) {
            // A refused selection returns false and leaves the previous one in place.
            QVERIFY(!selector.selectDevice(listed.first().toLower()));
            QCOMPARE(selector.selectedDevice().pin, selected);
            QVERIFY(selector.selectDevice(listed.first()));
            QCOMPARE(selector.selectedDevice().name, "Phone " + listed.first());
        }
        // The setting outlives the row, so it is cleared to keep a default from leaking into the
        // next one.
        AppSettings::instance().setDefaultHost(QString());
    }
};

QTEST_GUILESS_MAIN(TestDeviceManager)
#include "tst_devicemanager.moc"
