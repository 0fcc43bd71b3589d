/*
 * Lists a phone at the simulated cloud, changes how its network behaves, and reads back what the
 * cloud, the phone and the connection manager recorded. Setup steps report a refusal through
 * fail() with a reason, while the readers give back empty, zero or -1 values instead. Those that
 * look at cloud traffic filter the "requests" list of a newly fetched state, so a result is not
 * limited to the latest call. listPhoneAtBridge() needs a signed-in account and the phone's
 * certificate, so both must exist before it runs.
 */
#include "WanRoad.h"

#include "base/CloudSim.h"
#include "zel_p2p.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <vector>

WanRoad::WanRoad(QObject *parent) : LanRoad(Reach::Wan, parent) {}

bool WanRoad::listPhoneAtBridge()
{
    const QString certificate = tunnelCertificate();
    if (certificate.isEmpty() || accountHash().isEmpty())
        return fail(QStringLiteral("the phone's certificate and a signed-in account come first"));
    // Its AAAA record: the tunnel address its certificate gives it.
    const QJsonObject phone{{"fname", "Vantor"},
                            {"address", tunnelAddress()},
                            {"os", "14"},
                            {"service", QJsonObject{{"name", "invoke"}, {"port", 2708}}}};
    const QJsonObject listing{{"login", QString::fromStdString(testsupport::alice.email)},
                              {"devices", QJsonArray{QJsonObject{{"id", kPin},
                                                                 {"type", "smartphone"},
                                                                 {"certificate", certificate},
                                                                 {"phone", phone}}}}};
    if (!cloud().controlBridge(QJsonDocument(listing).toJson().toStdString()))
        return fail(QStringLiteral("the bridge did not take the phone's listing"));
    // The connection manager fetches them at most every few seconds: asked again until
    // the phone is among its peer devices.
    const QByteArray hash = accountHash().toUtf8();
    // With a one second pause per round this allows at most about 60 tries. Only a missing phone
    // is retried; a refresh request that returns an error ends the wait at once.
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        const int refreshed = zel_p2p_request_vexid_peer_device_refresh(hash.constData());
        if (refreshed != ZEL_P2P_OK)
            return fail(
                QStringLiteral("the account's devices were not fetched again (%1)").arg(refreshed));
        // Looks at the list as it stands now, so a phone brought in by an earlier round's refresh
        // is found here too.
        if (isPeerDevice())
            return true;
        // A local event loop rather than a sleep, so that this thread's Qt events are still
        // handled during the pause.
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return fail(QStringLiteral("the connection manager never listed the account's phone"));
}

bool WanRoad::isPeerDevice() const
{
    int count = 0;
    // The call without a buffer only asks for the number of entries, so "buffer too small" is the
    // expected answer here and any other result means there is nothing to read.
    if (zel_p2p_get_peer_devices(nullptr, &count) != ZEL_P2P_BUFFER_TOO_SMALL || count <= 0)
        return false;
    std::vector<zel_p2p_peer_device> devices(static_cast<size_t>(count));
    if (zel_p2p_get_peer_devices(devices.data(), &count) != ZEL_P2P_OK)
        return false;
    // The second call may have written count again, so the vector's size bounds the loop as well.
    for (int i = 0; i < count && i < int(devices.size()); ++i)
        if (qstrncmp(devices[size_t(i)].pin, kPin, sizeof devices[size_t(i)].pin) == 0)
            return true;
    return false;
}

QList<WanRoad::Invite> WanRoad::invites() const
{
    QList<Invite> list;
    // The optional below refers into this tree instead of copying from it, so the state has to
    // stay in a local variable while the entries are read.
    const auto state = cloud().state();
    const auto requests = state.get_child_optional("requests");
    if (!requests)
        return list;
    for (const auto &entry : *requests) {
        const auto &request = entry.second;
        if (request.get("service", "") != "sip" || request.get("method", "") != "INVITE")
            continue;
        Invite invite;
        invite.target = QString::fromStdString(request.get("target", ""));
        // A request with no status, or one that is not a number, gives 0. The dots in the keys
        // below step into the entry's "notes" child.
        invite.status = request.get("status", 0);
        invite.body = QString::fromStdString(request.get("notes.body", ""));
        invite.answerBody = QString::fromStdString(request.get("notes.answer_body", ""));
        invite.answeredBy = QString::fromStdString(request.get("notes.answered_by", ""));
        list << invite;
    }
    return list;
}

// One element per recorded STUN request, so a sender that asked three times appears three times.
QStringList WanRoad::stunSenders() const
{
    QStringList senders;
    const auto state = cloud().state();
    if (const auto requests = state.get_child_optional("requests"))
        for (const auto &entry : *requests)
            if (entry.second.get("service", "") == "stun")
                senders << QString::fromStdString(entry.second.get("target", ""));
    return senders;
}

int WanRoad::sipRequests(const QString &method) const
{
    int count = 0;
    const auto state = cloud().state();
    if (const auto requests = state.get_child_optional("requests"))
        for (const auto &entry : *requests)
            count += entry.second.get("service", "") == "sip" &&
                     entry.second.get("method", "") == method.toStdString();
    return count;
}

QString WanRoad::accountAddressOfRecord() const
{
    QString user = QString::fromStdString(testsupport::alice.email);
    user.replace(QLatin1Char('@'), QLatin1String("%2540"));
    return QStringLiteral("sip:%1@sip.cloudsim.test").arg(user);
}

QString WanRoad::phoneSip(const QString &json) const
{
    return phoneRequest(QStringLiteral("/phonesim/sip"), json);
}

QString WanRoad::phoneWan() const
{
    return phoneRequest(QStringLiteral("/phonesim/wan"));
}

bool WanRoad::setPhoneBehindStrictNat(bool behind)
{
    std::string output;
    if (!behind) {
        // Deleting a table that does not exist is an error in nft, so switching the NAT off works
        // only after it was switched on.
        if (runInPhone({"/usr/sbin/nft", "delete", "table", "inet", "carrier"}, &output) != 0)
            return fail(QStringLiteral("the phone's NAT stayed: ") +
                        QString::fromStdString(output));
        return true;
    }
    QFile rules(m_work.filePath(QStringLiteral("carrier.nft")));
    // Masquerading with fully-random picks a random source port for each new flow, so the port
    // seen by one destination does not tell another where to send. The input chain drops UDP that
    // opens a new flow, while answers belong to a tracked flow and pass. Loopback is exempt from
    // both.
    if (!rules.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        rules.write("table inet carrier {\n"
                    "  chain out {\n"
                    "    type nat hook postrouting priority srcnat; policy accept;\n"
                    "    oifname != \"lo\" meta l4proto udp masquerade fully-random\n"
                    "  }\n"
                    "  chain in {\n"
                    "    type filter hook input priority filter; policy accept;\n"
                    "    iifname != \"lo\" meta l4proto udp ct state new drop\n"
                    "  }\n"
                    "}\n") < 0)
        return fail(QStringLiteral("cannot write the phone's NAT rules"));
    // Closing flushes the buffered text, so that nft, a separate process, reads the complete
    // rules.
    rules.close();
    if (runInPhone({"/usr/sbin/nft", "-f", rules.fileName().toStdString()}, &output) != 0)
        return fail(QStringLiteral("nft did not make the phone's NAT: ") +
                    QString::fromStdString(output));
    return true;
}

bool WanRoad::setPhoneRelay(bool use)
{
    // Stays empty when use is false, and the phone is then sent {"relay": {}}.
    QJsonObject relay;
    if (use) {
        const auto credentials = cloud().relayCredentials("phone");
        const std::string username = credentials.get<std::string>("username", "");
        if (username.empty())
            return fail(QStringLiteral("the cloud gave no credentials for its relay"));
        relay = QJsonObject{
            {"server", QString::fromStdString(credentials.get<std::string>("server", ""))},
            {"username", QString::fromStdString(username)},
            {"password", QString::fromStdString(credentials.get<std::string>("password", ""))}};
    }
    const QString json =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"relay", relay}}).toJson());
    // Success is judged by the reply's content: it must hold the "calls" key of the phone's WAN
    // state.
    if (!phoneRequest(QStringLiteral("/phonesim/wan"), json).contains(QLatin1String("\"calls\"")))
        return fail(QStringLiteral("the phone's WAN end did not take the relay"));
    return true;
}

int WanRoad::phoneTransportState(QString *xml)
{
    zel_p2p_diagnostic_info *info = nullptr;
    if (zel_p2p_get_diagnostic_info(&info) != ZEL_P2P_OK || info == nullptr)
        return -1;
    // Remains -1 if no peer has the phone's pin; the XML is still handed out in that case. When
    // the diagnostics cannot be fetched at all, *xml is left as it was.
    int state = -1;
    for (int i = 0; i < info->peer_count; ++i)
        if (qstrcmp(info->peers[i].pin, kPin) == 0)
            state = info->peers[i].transport_state;
    // fromUtf8 makes its own copy, which must happen before info is freed below.
    if (xml)
        *xml = QString::fromUtf8(info->xml ? info->xml : "");
    zel_p2p_free_diagnostic_info(info);
    return state;
}
