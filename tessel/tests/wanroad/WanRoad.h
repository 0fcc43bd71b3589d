#pragma once

// The WAN road: the LAN road's namespaces, the phone without USB or DNS-SD. The phone is
// listed at the cloud's bridge under the signed-in account with its tunnel certificate; it
// registers at the cloud's SIP registrar under its pin, and each call's tunnel runs over
// the UDP path between the namespaces, its checks and Burrowd's DTLS.

#include "LanRoad.h"

#include <QList>

class WanRoad : public LanRoad
{
    Q_OBJECT
public:
    explicit WanRoad(QObject *parent = nullptr);

    // The phone at the cloud's bridge under the signed-in account: its tunnel certificate,
    // its "friendly" service (its name) and its "invoke" service; then the account's
    // devices fetched again by the connection manager.
    bool listPhoneAtBridge();

    // The phone among the connection manager's peer devices.
    bool isPeerDevice() const;

    // An INVITE the cloud's SIP proxy passed on, as it recorded it.
    struct Invite
    {
        QString target;     // its Request-URI
        int status = 0;     // the final answer's
        QString body;       // the INVITE's body, byte for byte
        QString answerBody; // the 2xx answer's
        QString answeredBy; // the contact that answered
    };
    QList<Invite> invites() const;
    // The senders of the STUN Bindings and the SIP requests of a method the cloud saw.
    QStringList stunSenders() const;
    int sipRequests(const QString &method) const;
    // The desktop account's address of record at the cloud.
    QString accountAddressOfRecord() const;

    // phonesim's SIP agent: a control request (POST), or its state (GET) without one.
    QString phoneSip(const QString &json = QString()) const;
    // phonesim's WAN ends: {"calls": [{"call", "pathUp", "dtlsUp", "closed", ...}]}.
    QString phoneWan() const;

    // The phone behind a carrier's NAT, made with nftables in its namespace, or not: its
    // UDP leaves from a fresh port for every address and port it goes to, and only the
    // answers of what it sent come back, so that no check of the desk's reaches it.
    bool setPhoneBehindStrictNat(bool behind);
    // The phone's WAN calls from now on with the cloud's relay and the credentials the
    // cloud hands out for it, or without.
    bool setPhoneRelay(bool use);

    // The phone's entry in the connection manager's diagnostics: its transport state
    // (3: WAN), -1 when the phone is not listed; the diagnostics XML.
    int phoneTransportState(QString *xml = nullptr);
};
