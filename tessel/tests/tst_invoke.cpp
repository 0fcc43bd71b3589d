// Tessel's invoke link against a small fake broker on the real local socket.

#include "AppSettings.h"
#include "CredentialPayload.h"
#include "FakeBroker.h"
#include "Invoke.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"
#include "SameUserClientHelper.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// Gives the command number of a message. A missing or non-numeric command also reads as 0, which
// is the number launchViewer sends, so that message is compared as a whole object instead.
int commandOf(const QJsonObject &message)
{
    return message.value(QStringLiteral("command")).toInt();
}

} // namespace

// Checks both directions of the link: what Invoke writes is read back from the broker's list of
// received messages, and what the broker sends is seen through signal spies. With true as its
// second argument connectToServer first sends command 21 and needs an acknowledgement; with false
// the first message is command 13. Socket traffic is asynchronous, so the tests poll a count
// before they read the messages behind it.
class TestInvoke : public QObject
{
    Q_OBJECT
private slots:
    void handshakeAnsweredDuringTheThirdWait()
    {
        FakeBroker broker(1200);
        Invoke invoke;
        QElapsedTimer clock;
        clock.start();
        // Ten unanswered rounds take at least 5000 ms in the next test, so a round is about 500
        // ms. An answer at 1200 ms falls into the third one, 1000 to 1500 ms, and the call is
        // expected to return only when that round is over, hence the lower bound of 1500.
        QVERIFY(invoke.connectToServer(3, true));
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= 1500 && elapsed < 5000, qPrintable(QString::number(elapsed)));
        QTRY_COMPARE(broker.received().size(), 2);
        QCOMPARE(commandOf(broker.received().at(0)), 21);
        QCOMPARE(commandOf(broker.received().at(1)), 13);
        QCOMPARE(broker.connections(), 1);
    }

    void noAcknowledgementFailsAfterTenRounds()
    {
        // With -1 the broker accepts the connection but never acknowledges, so the call has to
        // give up by itself, and command 13 must not follow the hello.
        FakeBroker broker(-1);
        Invoke invoke;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!invoke.connectToServer(1, true));
        QVERIFY(clock.elapsed() >= 5000);
        QCOMPARE(broker.received().size(), 1); // only the hello
    }

    void missingBrokerIsReported()
    {
        // A socket file left behind by an earlier run could get in the way; removing it makes sure
        // there is nothing to connect to.
        QLocalServer::removeServer(InvokeClient::defaultServerName());
        Invoke invoke;
        QSignalSpy errors(&invoke, &LocalClient::error);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!invoke.connectToServer(2, false));
        QVERIFY(clock.elapsed() >= 1000); // one second between the tries
        QVERIFY(errors.count() >= 2);
    }

    void serverOfAnotherUserGetsNothing()
    {
        FakeBroker broker(0);
        // The fake broker runs in this process under the current user, so expecting the next user
        // id makes the ownership check fail without needing a second account.
        Invoke invoke(new SameUserClientHelper(::geteuid() + 1));
        QVERIFY(!invoke.connectToServer(1, false));
        invoke.setCurrentDevice(QStringLiteral("2A5B"), QStringLiteral("1"), QStringLiteral("en"));
        invoke.sendWorkspaceUnlocked(true);
        // The connection itself is made; the refusal comes afterwards and has to hold back
        // commands 6 and 17, which the two calls above would otherwise write.
        QTRY_COMPARE(broker.connections(), 1);
        QTest::qWait(200); // let anything that was wrongly written arrive
        QCOMPARE(broker.received().size(), 0);
    }

    void currentDeviceAndCredentials()
    {
        FakeBroker broker(0);
        Invoke invoke;
        QVERIFY(invoke.connectToServer(1, false));
        QSignalSpy changed(&invoke, &Invoke::pairedDeviceChanged);

        // The pin is given in lower case and is expected in upper case in what Invoke stores and
        // sends, so pins match whatever their case.
        invoke.setCurrentDevice(QStringLiteral("2a5b"), QStringLiteral("1.2.3"),
                                QStringLiteral("en_GB"));
        broker.send(8,
                    {{"device",
                      QJsonObject{{"Pin", "2A5B"}, {"Name", "Work phone"}, {"IP", "fd00::2a5b"}}}});
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(invoke.currentDevice().pin, QStringLiteral("2A5B"));
        QCOMPARE(changed.at(0).at(0).value<TesselDevice>().name, QStringLiteral("Work phone"));
        invoke.setCurrentDevice(QStringLiteral("2A5B"), QStringLiteral("1.2.3"),
                                QStringLiteral("en_GB")); // same: nothing
        // One changed field, here the version, is enough for a second command 6; a change in the
        // pin's case alone is not.
        invoke.setCurrentDevice(QStringLiteral("2a5b"), QStringLiteral("1.2.4"),
                                QStringLiteral("en_GB"));

        // extensionsFor looks this setting up by pin and splits it at the commas, so it has to be
        // stored before the device record is filled below.
        AppSettings::instance().setStringValue(QStringLiteral("2A5B"), QStringLiteral("ext"),
                                               QStringLiteral("doc,pdf"));
        TesselDevice device;
        device.pin = QStringLiteral("2A5B");
        device.ipv6Address = QStringLiteral("fd00::2a5b");
        device.token = QStringLiteral("Authi_P=abc");
        device.ltoken = QStringLiteral("long");
        device.platformVersion = QStringLiteral("4.5");
        device.timeout = 600;
        device.autoRenew = true;
        device.locale = QStringLiteral("en_GB");
        device.region = QStringLiteral("GB");
        device.extensions = TesselDevice::extensionsFor(device.pin);
        invoke.sendCredentials(device, QJsonObject{{"page", "home"}});
        QCOMPARE(invoke.currentDevice().token, QStringLiteral("Authi_P=abc"));
        QCOMPARE(invoke.currentDevice().extensions, QStringList({"doc", "pdf"}));

        // Command 13 from connecting, command 6 twice for three setCurrentDevice calls, then
        // command 7.
        QTRY_COMPARE(broker.received().size(), 4);
        const QList<QJsonObject> sent = broker.received();
        QCOMPARE(commandOf(sent.at(0)), 13);
        QCOMPARE(
            sent.at(1),
            (QJsonObject{
                {"command", 6}, {"Pin", "2A5B"}, {"vpkVersion", "1.2.3"}, {"locale", "en_GB"}}));
        QCOMPARE(sent.at(2).value("Pin").toString(), QStringLiteral("2A5B"));
        QCOMPARE(sent.at(2).value("vpkVersion").toString(), QStringLiteral("1.2.4"));
        const QJsonObject credentials = sent.at(3);
        QCOMPARE(commandOf(credentials), 7);
        CredentialPayload payload;
        // Decoding into the payload also checks the renamed fields: ipv6Address travels as IP and
        // platformVersion as version.
        CredentialPayload::fromJson(credentials, payload);
        QCOMPARE(payload.IP, QStringLiteral("fd00::2a5b"));
        QCOMPARE(payload.token, QStringLiteral("Authi_P=abc"));
        QCOMPARE(payload.ltoken, QStringLiteral("long"));
        QCOMPARE(payload.version, QStringLiteral("4.5"));
        QCOMPARE(payload.timeout, 600);
        QCOMPARE(payload.autoRenew, true);
        QCOMPARE(payload.region, QStringLiteral("GB"));
        QCOMPARE(payload.extensions, QStringList({"doc", "pdf"}));
        QCOMPARE(payload.viewerState, (QJsonObject{{"page", "home"}}));
    }

    void brokerCommandsBecomeSignals()
    {
        FakeBroker broker(0);
        Invoke invoke;
        QVERIFY(invoke.connectToServer(1, false));
        QSignalSpy launched(&invoke, &Invoke::signal_viewerLaunched);
        QSignalSpy gone(&invoke, &Invoke::signal_viewerDisconnected);
        QSignalSpy message(&invoke, &Invoke::signal_viewerMessage);
        QSignalSpy list(&invoke, &Invoke::pairedDeviceListChanged);
        QSignalSpy certificate(&invoke, &Invoke::certificateReceived);

        // The id arrives as a JSON number and is rounded, not cut: 6.6 becomes 7, where truncation
        // would give 6.
        broker.send(1, {{"launched-app-proxy-client-id", 6.6}});
        QTRY_COMPARE(launched.count(), 1);
        QCOMPARE(invoke.viewerClientId(), 7);
        // Client 8 is not the viewer with id 7, so its leaving must change nothing. The device
        // list sent next serves as a marker: messages on one socket keep their order, so once the
        // list has arrived this one was handled.
        broker.send(3, {{"proxy-client-id", 8}});
        // Four entries give two devices: the bare 5 is skipped, aa11 and AA11 fall on one key
        // where the later name Two wins, and bb22 is kept although it has no name.
        broker.send(5, {{"devices", QJsonArray{QJsonObject{{"Pin", "aa11"}, {"Name", "One"}}, 5,
                                               QJsonObject{{"Pin", "AA11"}, {"Name", "Two"}},
                                               QJsonObject{{"Pin", "bb22"}}}}});
        QTRY_COMPARE(list.count(), 1);
        QCOMPARE(gone.count(), 0); // another client's id
        QCOMPARE(invoke.viewerClientId(), 7);
        const PairedDeviceMap devices = list.at(0).at(0).value<PairedDeviceMap>();
        QCOMPARE(devices.keys(), QStringList({"AA11", "BB22"}));
        QCOMPARE(devices.value("AA11").name, QStringLiteral("Two"));
        QCOMPARE(invoke.pairedDevices().size(), 2);

        // A message without a devices array is still announced as a list, an empty one, rather
        // than being ignored.
        broker.send(5, {});
        QTRY_COMPARE(list.count(), 2);
        QVERIFY(list.at(1).at(0).value<PairedDeviceMap>().isEmpty());

        // Sent while the viewer id is still 7, which becomes the "to" field; the logout below
        // resets the id to 0.
        invoke.sendViewerMessage(12, QJsonObject{{"x", 1}});
        // One message does three things: it is passed on with its msg-id, the logout flag reports
        // the viewer gone with true, and the viewer id is cleared.
        broker.send(4, {{"msg-id", 3}, {"logout", true}});
        QTRY_COMPARE(message.count(), 1);
        QCOMPARE(gone.count(), 1);
        QCOMPARE(gone.at(0).at(0).toBool(), true);
        QCOMPARE(message.at(0).at(0).toInt(), 3);
        QCOMPARE(invoke.viewerClientId(), 0);

        broker.send(14, {{"cert", "CERT"}, {"key", "KEY"}});
        QTRY_COMPARE(certificate.count(), 1);
        QCOMPARE(certificate.at(0).at(0).toString(), QStringLiteral("CERT"));
        QCOMPARE(certificate.at(0).at(1).toString(), QStringLiteral("KEY"));

        invoke.linkClicked(QUrl(QStringLiteral("mailto:someone@example.org")));
        invoke.linkClicked(QUrl(QStringLiteral("https://example.org/a")));
        invoke.sendWorkspaceUnlocked(true);
        invoke.requestPeerDeviceRefresh();
        invoke.launchViewer(QJsonObject{{"a", 1}});
        QTRY_COMPARE(broker.received().size(), 6);
        const QList<QJsonObject> sent = broker.received();
        QCOMPARE(sent.at(1), (QJsonObject{{"command", 4}, {"x", 1}, {"to", 7}, {"msg-id", 12}}));
        QCOMPARE(sent.at(2), (QJsonObject{{"command", 9}, {"url", "https://example.org/a"}}));
        QCOMPARE(sent.at(3), (QJsonObject{{"command", 17}, {"workspaceunlocked", true}}));
        QCOMPARE(commandOf(sent.at(4)), 11);
        QCOMPARE(sent.at(5),
                 (QJsonObject{{"command", 0},
                              {"dname", ""},
                              {"args", QJsonObject{{"a", 1}, {"url", "/tesselcore"}}}}));
    }

    // The broker ends: what Tessel sends meanwhile is dropped with a log
    // line, not written to the dead socket; a new broker reached without
    // blocking is told the device, the credentials and the workspace flag as
    // last sent, then asked for the certificate and a refresh.
    void aNewBrokerIsToldWhatTheLostOneKnew()
    {
        auto broker = std::make_unique<FakeBroker>(0);
        Invoke invoke;
        QVERIFY(invoke.connectToServer(1, true));
        invoke.setCurrentDevice(QStringLiteral("2a5b"), QStringLiteral("1.0"),
                                QStringLiteral("de"));
        TesselDevice device;
        device.pin = QStringLiteral("2A5B");
        device.token = QStringLiteral("Authi_P=abc");
        invoke.sendCredentials(device, QJsonObject());
        invoke.sendWorkspaceUnlocked(true);
        QTRY_COMPARE(broker->received().size(), 5);
        broker->send(1, {{"launched-app-proxy-client-id", 7}});
        QTRY_VERIFY(invoke.isViewerRunning());

        QSignalSpy lost(&invoke, &Invoke::linkLost);
        broker.reset();
        QVERIFY(lost.wait(5000));
        QVERIFY(!invoke.isViewerRunning()); // it ended with its broker
        QTest::ignoreMessage(QtWarningMsg,
                             "[InvokeClient::sendCommand] the link is down: command 4 dropped");
        invoke.sendViewerMessage(12);
        QTest::ignoreMessage(QtWarningMsg,
                             "[InvokeClient::sendCommand] the link is down: command 6 dropped");
        // The command is dropped but the device is remembered: the restored link below announces
        // 3C6D, not 2A5B.
        invoke.setCurrentDevice(QStringLiteral("3c6d"), QStringLiteral("2.0"),
                                QStringLiteral("fr"));

        // No broker yet: the attempt fails without blocking.
        QSignalSpy attempts(&invoke, &Invoke::linkAttemptFinished);
        QElapsedTimer clock;
        clock.start();
        // attemptLink only starts the attempt; its result comes later through linkAttemptFinished,
        // so the call itself has to return quickly.
        invoke.attemptLink();
        QVERIFY(clock.elapsed() < 500);
        QVERIFY(attempts.wait(5000));
        // Taking the entry out empties the spy, so the check after the next attempt reads that
        // attempt's result.
        QCOMPARE(attempts.takeFirst().at(0).toBool(), false);

        broker = std::make_unique<FakeBroker>(300);
        invoke.attemptLink();
        QVERIFY(attempts.wait(5000));
        QCOMPARE(attempts.takeFirst().at(0).toBool(), true);
        QSignalSpy restored(&invoke, &Invoke::linkRestored);
        // Replaying the state is a separate step after a successful attempt. linkRestored is
        // checked without waiting, so it has to be emitted inside this call.
        invoke.restoreBrokerState();
        QCOMPARE(restored.count(), 1);
        QTRY_COMPARE(broker->received().size(), 6);
        const QList<QJsonObject> sent = broker->received();
        QCOMPARE(commandOf(sent.at(0)), 21);
        QCOMPARE(commandOf(sent.at(1)), 13);
        QCOMPARE(sent.at(2),
                 (QJsonObject{
                     {"command", 6}, {"Pin", "3C6D"}, {"vpkVersion", "2.0"}, {"locale", "fr"}}));
        QCOMPARE(commandOf(sent.at(3)), 7);
        QCOMPARE(sent.at(3).value("token").toString(), QStringLiteral("Authi_P=abc"));
        QCOMPARE(sent.at(4), (QJsonObject{{"command", 17}, {"workspaceunlocked", true}}));
        QCOMPARE(commandOf(sent.at(5)), 11);
        QTest::qWait(200); // nothing sent while the link was down comes late
        QCOMPARE(broker->received().size(), 6);
    }
};

QTEST_GUILESS_MAIN(TestInvoke)
#include "tst_invoke.moc"
