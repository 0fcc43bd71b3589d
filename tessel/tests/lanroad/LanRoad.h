#pragma once

// The LAN road: the USB road's programs with the real connection manager, and the phone
// in a network namespace of its own ("phone"), joined to the test's ("desk") by veth.
//
// Desk: a session bus on a path (both namespaces reach it) on which the device manager
// and Meshkeeper are started by activation, Burrowd with its TAP device, a system bus
// with avahi-daemon on the veth, and Tessel (starting Courierd) on the run's display.
// Phone: phonesim with its tunnel end (its TUN device holds the tunnel address), a
// system bus and avahi-daemon of its own, through which the phone's services are
// announced over the veth: a real mDNS exchange. A second veth pair stands for the
// phone's USB-side network link: its USB address lives there and goes away with the
// link when the phone is unplugged, while its LAN address stays.
//
// Reached over the WAN, the phone has no USB and no DNS-SD announcement: it registers at
// the simulated cloud's SIP registrar, which the desk reaches at its veth address too, and
// carries each call over the UDP "WAN" between the namespaces with its WAN end.
//
// Needs root in a network and mount namespace of its own (unshare --net --mount).

#include "UsbRoad.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {
class CloudSim;
}

class LanRoad : public UsbRoad
{
    Q_OBJECT
public:
    static constexpr const char *kDeskIpv4 = "10.79.0.1";
    static constexpr const char *kPhoneIpv4 = "10.79.0.2";
    static constexpr int kTunnelPort = 7443;
    // The USB-side link's addresses (the phone's "ipv4address").
    static constexpr const char *kDeskUsbIpv4 = "10.79.1.1";
    static constexpr const char *kPhoneUsbIpv4 = "10.79.1.2";

    // How the desk reaches the phone.
    enum class Reach
    {
        Lan, // plugged in by USB, announced by DNS-SD on the LAN
        Wan  // calls through the cloud's SIP proxy, the UDP path between the namespaces
    };

    explicit LanRoad(Reach reach = Reach::Lan, QObject *parent = nullptr);
    ~LanRoad() override;

    // The namespaces, their buses and avahi-daemons, Burrowd; then the programs'
    // folder as the USB road has it.
    bool prepare(bool inspect) override;
    // An account signed in at the simulated cloud through the connection manager and
    // enabled there, as Tessel's sign-in leaves it (before Tessel starts).
    bool signIn();
    // phonesim in the phone's namespace with its tunnel end: plugged in by USB, or, reached
    // over the WAN, registered at the cloud's SIP registrar with its WAN end.
    bool startPhone() override;
    // Detached from the device manager, its USB-side link down.
    bool unplugPhone() override;
    // Another phone in the phone's namespace, on the LAN only (never plugged in), with a
    // tunnel certificate of its own; the phone before it ends first (both take the same
    // ports) and its announcements go with it.
    bool startLanPhone();
    // The current phone becomes a device of the signed-in account at the simulated
    // cloud's bridge, under that pin and name, with its tunnel certificate (the bridge
    // publishes its "friendly" service and its tunnel address for it).
    bool linkPhoneToAccount(const QString &pin, const QString &name);

    // The phone's host record at its LAN address and its "tunnel" and "invoke" services
    // announced on the phone's avahi-daemon (in place of its announcement over USB).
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
    // Asks the connection manager to fetch the account's phones from the bridge again,
    // as Courierd does for Tessel (it fetches at most once in 10 s).
    bool refreshAccountPhones();
    // Tessel (and the Courierd it started) ended and started again, its connection page
    // open to the road.
    bool restartTessel();
    // Answers the page's challenges as they come (the phone's tile of that name, or the
    // first one when empty; the passkey; the password) until "device-connected".
    bool followUntilConnected(const QString &tileName, int timeoutMs);
    // Once Tessel lost its phone (the flow back at its login), its "switch devices":
    // the phone of that name chosen, paired (the passkey accepted) and logged in, until
    // "device-connected".
    bool switchToPhone(const QString &name, int timeoutMs);

    // Burrowd started (as prepare does, and as the service manager does after a
    // crash), or killed as a crash would end it.
    bool startBurrowd();
    bool killBurrowd();
    // Meshkeeper's process on the road's session bus; 0 when none owns its name.
    static qint64 meshkeeperPid();
    // What in Burrowd's runtime folder and among the user's service locks no running
    // program holds: a socket nobody listens at, a rendezvous file that leads nowhere,
    // a lock nobody holds, anything else there.
    QStringList staleRuntimeFiles() const;

    // The phone's tunnel address and its certificate (as phonesim printed and wrote them).
    QString tunnelAddress() const;
    QString tunnelCertificate() const;
    // The certificates the tunnel service trusts for root (tetherkit's trusted folder).
    QStringList trustedCertificates() const;
    // phonesim's view of its tunnel end (GET /phonesim/tunnel), as JSON text.
    QString phoneTunnelState() const;
    QString phoneOutput() const;
    // Meshkeeper's log; what Burrowd wrote to its standard output.
    QString meshkeeperLog() const;
    QString burrowdOutput() const;

protected:
    testsupport::CloudSim &cloud() const;
    // The signed-in account's hash (after signIn).
    QString accountHash() const;
    // A JSON request to the phone's plain web server (GET without a body), its answer.
    QString phoneRequest(const QString &path, const QString &json = QString()) const;
    // A command run in the phone's network namespace: its exit code (-2: it did not end).
    int runInPhone(const std::vector<std::string> &command, std::string *output = nullptr) const;
    Reach m_reach;

private:
    struct World;
    std::unique_ptr<World> m_world;
    bool startClientLibrary();
    bool launchPhone(bool usb);
    // The phone's host record at that address and its "invoke" service (with tunnel,
    // its "tunnel" service too), in place of what the phone announced before.
    bool publishPhone(const char *address, bool tunnel);
    bool m_clientLibrary = false;
};
