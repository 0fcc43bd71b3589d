#pragma once

// The LAN road: the USB road's programs with the real connection manager, and the phone
// in a network namespace of its own ("phone"), joined to the test's ("desk") by veth.
//
// Desk: a session bus on a path (both namespaces reach it) on which the device manager
// and Meshkeeper are started by activation, Burrowd with its TAP device, a system bus
// with avahi-daemon on the veth, and Tessel (starting Courierd) on the run's display.
// Phone: phonesim with its tunnel end (its TUN device holds the tunnel address), a
// system bus and avahi-daemon of its own, through which the phone's services are
// announced over the veth: a real mDNS exchange.
//
// Needs root in a network and mount namespace of its own (unshare --net --mount).

#include "UsbRoad.h"

#include <memory>

class LanRoad : public UsbRoad
{
    Q_OBJECT
public:
    static constexpr const char *kDeskIpv4 = "10.79.0.1";
    static constexpr const char *kPhoneIpv4 = "10.79.0.2";
    static constexpr int kTunnelPort = 7443;

    explicit LanRoad(QObject *parent = nullptr);
    ~LanRoad() override;

    // The namespaces, their buses and avahi-daemons, Burrowd; then the programs'
    // folder as the USB road has it.
    bool prepare(bool inspect) override;
    // An account signed in at the simulated cloud through the connection manager and
    // enabled there, as Tessel's sign-in leaves it (before Tessel starts).
    bool signIn();
    // phonesim in the phone's namespace with its tunnel end, plugged in by USB.
    bool startPhone() override;
    bool unplugPhone() override;

    // The phone's host record and its "tunnel" and "invoke" services announced on
    // the phone's avahi-daemon.
    bool announcePhone();

    // Pairs the phone by hand through the connection manager's client library, with
    // the certificate of its tunnel end, as Tessel does once the passkey is accepted.
    bool pairByHand();
    // What the phone's plain web server answers at /phonesim/echo, reached at its tunnel
    // address (through Burrowd's TAP device and the tunnel); empty when nothing came.
    QString echoOverTunnel(int timeoutSeconds);

    // From Tessel's first screen, the network path with the signed-in account: its one
    // phone chosen, paired (the passkey accepted) and logged in with the password,
    // until "device-connected".
    bool connectOverNetwork(int timeoutMs);

    // The phone's tunnel address and its certificate (as phonesim printed and wrote them).
    QString tunnelAddress() const;
    QString tunnelCertificate() const;
    // The certificates the tunnel service trusts for root (tetherkit's trusted folder).
    QStringList trustedCertificates() const;
    // phonesim's view of its tunnel end (GET /phonesim/tunnel), as JSON text.
    QString phoneTunnelState() const;
    QString phoneOutput() const;
    // Meshkeeper's log.
    QString meshkeeperLog() const;

private:
    struct World;
    std::unique_ptr<World> m_world;
    bool startClientLibrary();
    bool m_clientLibrary = false;
};
