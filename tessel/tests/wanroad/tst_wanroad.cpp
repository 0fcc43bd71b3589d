// The WAN road end to end on the real programs: the phone, never plugged in and not on
// the LAN, is listed at the cloud's bridge under the signed-in account with its tunnel
// certificate and registered at the cloud's SIP registrar. Tessel picks it and logs in:
// Burrowd asks for a WAN channel, Meshkeeper invites the phone through the cloud's SIP
// proxy, the checks find the UDP path between the namespaces, and Burrowd's DTLS runs
// over it with the phone's pinned certificate. A hang-up at the phone closes the channel;
// then the phone calls the desk, and the tunnel comes up again. Behind a carrier's NAT
// that lets no check in, the phone's call fails, until the phone has the cloud's relay:
// then the tunnel runs through it. The desk, which blacklists the phone, hangs up.

#include "WanRoad.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "zel_p2p.h"

#include <unistd.h>

class TestWanRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void tesselReachesTheAccountPhoneOverTheWan();
    void aHangUpAtThePhoneClosesTheWanChannel();
    void thePhoneCallsTheDeskAndTheTunnelComesUp();
    void behindAStrictNatOnlyTheRelayCarriesThePhonesCall();
    void theDeskEndsTheCallOfAPhoneItBlacklists();

private:
    QString diagnosis();
    // phonesim's WAN end of its latest call has its DTLS up (with the desk's pinned
    // certificate), or is closed.
    bool latestWanCall(const char *flag);
    // The same of the phone's WAN call of that number.
    bool wanCall(int number, const char *flag);
    // The number of the phone's latest WAN call, 0 before any.
    int latestWanCallNumber();
    // The phone calls the desk's account (the address the first call's envelope named);
    // true once the desk answered 200; its answer's body then in answer.
    bool phoneCallsTheDesk(QString &answer);
    WanRoad m_road;
    bool m_connected = false; // the first call came up
};

QString TestWanRoad::diagnosis()
{
    QString invites;
    for (const WanRoad::Invite &invite : m_road.invites())
        invites += QStringLiteral("%1 -> %2\n").arg(invite.target).arg(invite.status);
    // The SIP bodies' line ends would hide what follows them.
    return QStringLiteral("%1\n--- phonesim:\n%2\n--- phone's WAN: %3\n--- phone's SIP: %4\n"
                          "--- INVITEs:\n%5--- end of burrowd's output:\n%6\n"
                          "--- end of meshkeeper's log:\n%7\n--- end of tessel's log:\n%8")
        .arg(m_road.error(), m_road.phoneOutput().right(3000), m_road.phoneWan(),
             m_road.phoneSip().right(2000).remove(QLatin1Char('\r')), invites,
             m_road.burrowdOutput().right(3000), m_road.meshkeeperLog().right(5000),
             m_road.tesselLog().right(3000));
}

bool TestWanRoad::latestWanCall(const char *flag)
{
    return wanCall(0, flag);
}

bool TestWanRoad::wanCall(int number, const char *flag)
{
    const QJsonArray calls =
        QJsonDocument::fromJson(m_road.phoneWan().toUtf8()).object().value("calls").toArray();
    for (int i = calls.size() - 1; i >= 0; --i) {
        const QJsonObject call = calls.at(i).toObject();
        if (number == 0 || call.value("call").toInt() == number)
            return call.value(QLatin1String(flag)).toBool();
    }
    return false;
}

int TestWanRoad::latestWanCallNumber()
{
    const QJsonArray calls =
        QJsonDocument::fromJson(m_road.phoneWan().toUtf8()).object().value("calls").toArray();
    return calls.isEmpty() ? 0 : calls.last().toObject().value("call").toInt();
}

bool TestWanRoad::phoneCallsTheDesk(QString &answer)
{
    // The desk's tunnel address, as the first call's envelope named it.
    const auto sipCalls = [this] {
        return QJsonDocument::fromJson(m_road.phoneSip().toUtf8()).object().value("calls").toArray();
    };
    const QJsonArray before = sipCalls();
    if (before.isEmpty())
        return false;
    const QString desk = before.first().toObject().value("myipv6").toString();
    if (desk.isEmpty())
        return false;
    const QString call = QStringLiteral("{\"call\": {\"to\": \"%1\", \"youripv6\": \"%2\"}}")
                             .arg(m_road.accountAddressOfRecord(), desk);
    if (!m_road.phoneSip(call).contains("\"registered\""))
        return false;
    // The phone's call is its SIP agent's latest outgoing one.
    const auto placed = [&] {
        const QJsonArray calls = sipCalls();
        if (calls.size() <= before.size())
            return QJsonObject();
        for (int i = calls.size() - 1; i >= before.size(); --i)
            if (calls.at(i).toObject().value("direction").toString() == QLatin1String("out"))
                return calls.at(i).toObject();
        return QJsonObject();
    };
    const QDeadlineTimer deadline(30000);
    while (placed().value("status").toInt() != 200 && !deadline.hasExpired())
        QTest::qWait(100);
    answer = placed().value("body").toString();
    return placed().value("status").toInt() == 200;
}

void TestWanRoad::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("needs root for namespaces, TAP and TUN devices");
    QVERIFY2(m_road.prepare(true), qPrintable(m_road.error()));
    QVERIFY2(m_road.signIn(), qPrintable(m_road.error()));
    QVERIFY2(m_road.startTessel(), qPrintable(m_road.error()));
    // The phone registers at the cloud; its bridge listing names its tunnel certificate.
    QVERIFY2(m_road.startPhone(), qPrintable(diagnosis()));
    QVERIFY2(m_road.listPhoneAtBridge(), qPrintable(diagnosis()));
}

// Outgoing: Tessel's login to the account's phone goes to its tunnel address; with no
// other way there, Burrowd's WAN channel carries it.
void TestWanRoad::tesselReachesTheAccountPhoneOverTheWan()
{
    QVERIFY2(m_road.connectOverNetwork(120000), qPrintable(diagnosis()));
    m_connected = true;
    QCOMPARE(m_road.pageTransportCode(), 4); // WAN
    const QString log = m_road.tesselLog();
    QVERIFY2(log.contains("type: p2p, address: [" + m_road.tunnelAddress() + "]"),
             qPrintable(diagnosis()));
    QVERIFY2(log.contains("sys.loom loaded 200"), qPrintable(diagnosis()));

    // The INVITE through the cloud to the phone's registration, answered 200: its body
    // is the desk's envelope naming the phone's tunnel address, the answer the phone's.
    const QList<WanRoad::Invite> invites = m_road.invites();
    QVERIFY2(!invites.isEmpty(), qPrintable(diagnosis()));
    const WanRoad::Invite &invite = invites.first();
    QCOMPARE(invite.status, 200);
    QVERIFY2(invite.target.startsWith(QStringLiteral("sip:%1@").arg(WanRoad::kPin)),
             qPrintable(invite.target));
    // {"DiscoveryRequest":{"AppData":{..."eventContent":{"sdp":"SDP","myipv6":"DESK",
    // "youripv6":"PHONE","devid":"ID"}}}}: the SDP with one UDP/DTLS line and its token.
    const QRegularExpression envelope(QStringLiteral(
        "^\\{\"DiscoveryRequest\":\\{\"AppData\":\\{\"eventType\":\"p2p_connect_request\","
        "\"eventContent\":\\{\"sdp\":\"v=0\r\n[^\"]*m=application \\d+ UDP/DTLS[^\"]*"
        "a=check-token:[0-9a-fA-F]{32}\r\n[^\"]*\",\"myipv6\":\"(fd[0-9a-f:]+)\","
        "\"youripv6\":\"([0-9a-f:]+)\",\"devid\":\"[^\"]+\"\\}\\}\\}\\}$"));
    const QRegularExpressionMatch fields = envelope.match(invite.body);
    QVERIFY2(fields.hasMatch(), qPrintable(invite.body));
    QCOMPARE(fields.captured(2), m_road.tunnelAddress());
    // Its host candidate on the veth; both ends asked the cloud's STUN server for their
    // address as the WAN sees it (the same here: no NAT between the namespaces). The
    // desk's relayed address too, allocated at the cloud's relay with the credentials
    // the cloud gave the signed-in account.
    QVERIFY2(invite.body.count(QRegularExpression(
                 QStringLiteral(" %1 \\d+ typ host").arg(WanRoad::kDeskIpv4))) == 1,
             qPrintable(invite.body));
    QVERIFY2(invite.body.count(QRegularExpression(
                 QStringLiteral(" %1 \\d+ typ relay").arg(WanRoad::kDeskIpv4))) == 1,
             qPrintable(invite.body));
    const QString stun = m_road.stunSenders().join(QLatin1Char(' '));
    QVERIFY2(stun.contains(QStringLiteral("%1:").arg(WanRoad::kDeskIpv4)) &&
                 stun.contains(QStringLiteral("%1:").arg(WanRoad::kPhoneIpv4)),
             qPrintable(stun));
    // The phone received that very envelope and answered with what the cloud passed on.
    const QJsonArray calls =
        QJsonDocument::fromJson(m_road.phoneSip().toUtf8()).object().value("calls").toArray();
    QVERIFY2(!calls.isEmpty(), qPrintable(diagnosis()));
    QCOMPARE(calls.first().toObject().value("body").toString(), invite.body);
    QVERIFY2(invite.answerBody.contains("DiscoveryResponse"), qPrintable(invite.answerBody));

    // The phone's end: the path up and the DTLS with the desk's pinned certificate.
    QVERIFY2(latestWanCall("dtlsUp"), qPrintable(diagnosis()));
    // Data both ways through Burrowd's DTLS over the UDP path.
    QVERIFY2(m_road.echoOverTunnel(25).contains("\"path\": \"/phonesim/echo\""),
             qPrintable(diagnosis()));

    // The call connected at the connection manager: its diagnostics show the WAN.
    QString xml;
    QTRY_COMPARE_WITH_TIMEOUT(m_road.phoneTransportState(&xml), 3, 30000);
    // Its WAN call, connected once the tunnel manager told the path works.
    QVERIFY2(xml.contains(WanRoad::kPin) && xml.contains("<WanConnection>") &&
                 xml.contains("<State>Connected</State>") &&
                 xml.contains("<IceSuccessful>true</IceSuccessful>"),
             qPrintable(xml));
}

// The phone hangs up (Tessel gone first, so that nothing asks for a new call): its BYE
// reaches the desk, whose WAN channel closes, and the connection manager's call ends.
void TestWanRoad::aHangUpAtThePhoneClosesTheWanChannel()
{
    if (!m_connected)
        QSKIP("no call to hang up");
    m_road.stop();
    QVERIFY(m_road.phoneSip(QStringLiteral("{\"hangup\": true}")).contains("\"registered\""));
    QTRY_VERIFY2_WITH_TIMEOUT(wanCall(1, "closed"), qPrintable(diagnosis()), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(m_road.sipRequests(QStringLiteral("BYE")) >= 1,
                              qPrintable(diagnosis()), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(m_road.phoneTransportState() != 3, qPrintable(diagnosis()), 30000);
}

// Incoming: the phone invites the desk's account; Meshkeeper hands the offer to the tunnel
// manager, whose answer goes back; the checks find the path and the tunnel comes up.
void TestWanRoad::thePhoneCallsTheDeskAndTheTunnelComesUp()
{
    if (!m_connected)
        QSKIP("the desk's address comes from the first call");
    QString answer;
    QVERIFY2(phoneCallsTheDesk(answer), qPrintable(diagnosis()));
    QVERIFY2(answer.startsWith("{\"DiscoveryResponse\""), qPrintable(diagnosis()));
    QTRY_VERIFY2_WITH_TIMEOUT(wanCall(2, "dtlsUp"), qPrintable(diagnosis()), 30000);
    QVERIFY2(m_road.echoOverTunnel(25).contains("\"path\": \"/phonesim/echo\""),
             qPrintable(diagnosis()));
    QTRY_COMPARE_WITH_TIMEOUT(m_road.phoneTransportState(), 3, 30000);
}

// The phone behind a carrier's NAT: its UDP to each address and port leaves from a port
// of its own, and nothing comes in that is no answer to it. The desk's checks never
// reach it and its checks come from addresses it did not name, so without a relay the
// call's checks fail. With the relay the cloud hands it credentials for, the phone's
// relayed address answers the desk's checks and the tunnel runs through the relay, data
// both ways.
void TestWanRoad::behindAStrictNatOnlyTheRelayCarriesThePhonesCall()
{
    if (!wanCall(2, "dtlsUp"))
        QSKIP("no call of the phone's came up directly");
    QVERIFY(m_road.phoneSip(QStringLiteral("{\"hangup\": true}")).contains("\"registered\""));
    QTRY_VERIFY2_WITH_TIMEOUT(wanCall(2, "closed"), qPrintable(diagnosis()), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(m_road.phoneTransportState() != 3, qPrintable(diagnosis()), 30000);
    QVERIFY2(m_road.setPhoneBehindStrictNat(true), qPrintable(m_road.error()));

    QString answer;
    QVERIFY2(phoneCallsTheDesk(answer), qPrintable(diagnosis()));
    const int direct = latestWanCallNumber();
    QVERIFY2(direct > 2, qPrintable(diagnosis()));
    // Its checks fail, or the desk's fail first and the desk hangs up: no path either way.
    QTRY_VERIFY2_WITH_TIMEOUT(wanCall(direct, "checksFailed") || wanCall(direct, "closed"),
                              qPrintable(diagnosis()), 60000);
    QVERIFY2(!wanCall(direct, "pathUp"), qPrintable(diagnosis()));

    QVERIFY2(m_road.setPhoneRelay(true), qPrintable(m_road.error()));
    QVERIFY2(phoneCallsTheDesk(answer), qPrintable(diagnosis()));
    const int relayed = latestWanCallNumber();
    QVERIFY2(relayed > direct, qPrintable(diagnosis()));
    QTRY_VERIFY2_WITH_TIMEOUT(wanCall(relayed, "dtlsUp"), qPrintable(diagnosis()), 60000);
    QVERIFY2(wanCall(relayed, "relayed"), qPrintable(diagnosis()));
    QVERIFY2(m_road.echoOverTunnel(25).contains("\"path\": \"/phonesim/echo\""),
             qPrintable(diagnosis()));
    QTRY_COMPARE_WITH_TIMEOUT(m_road.phoneTransportState(), 3, 30000);
}

// The desk's end: the phone blacklisted, Burrowd no longer trusts it and closes its WAN
// tunnel; the tunnel manager's WAN close reaches Meshkeeper, which hangs up (BYE).
void TestWanRoad::theDeskEndsTheCallOfAPhoneItBlacklists()
{
    const int call = latestWanCallNumber();
    if (call < 2 || !wanCall(call, "dtlsUp"))
        QSKIP("no call of the phone's to end");
    const int byes = m_road.sipRequests(QStringLiteral("BYE"));
    QCOMPARE(zel_p2p_blacklist_device(WanRoad::kPin, 1), ZEL_P2P_OK);
    QTRY_VERIFY2_WITH_TIMEOUT(wanCall(call, "closed"), qPrintable(diagnosis()), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(m_road.sipRequests(QStringLiteral("BYE")) > byes,
                              qPrintable(diagnosis()), 30000);
}

QTEST_MAIN(TestWanRoad)
#include "tst_wanroad.moc"
