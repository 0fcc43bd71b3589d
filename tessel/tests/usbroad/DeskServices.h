#pragma once

// The desktop's services under the USB road, the real programs: the simulated
// cloud with its account "alice" signed in and enabled; a session bus of the
// road's own, which starts the device manager and Meshkeeper on their first
// call, with the folders, machine registry and CA bundle they need; and
// Burrowd with its TAP device, whose tunnel manager gives Meshkeeper the
// workstation's certificate (Tessel's pairing needs it) and takes the phones
// it pairs with.
//
// Runs in the road's network namespace (the bus too: Meshkeeper must reach
// the simulated cloud on its loopback). DNS-SD is each program's own scripted
// world, so nothing of the host leaks in; the road puts the phone's
// announcement on its USB link into Burrowd's.

#include <QProcess>
#include <QString>

#include <memory>
#include <string>

namespace testsupport {
class CloudSim;
}

class DeskServices
{
public:
    // Everything lives below folder; the programs come from binFolder.
    DeskServices(const QString &folder, const QString &binFolder);
    ~DeskServices();
    DeskServices(const DeskServices &) = delete;
    DeskServices &operator=(const DeskServices &) = delete;

    // The cloud and the account settings naming it, the session bus (its
    // address replaces DBUS_SESSION_BUS_ADDRESS of this process, so that
    // what the road starts later uses it), Burrowd.
    bool start();
    // alice signed in through the connection manager and enabled there, as
    // Tessel's sign-in leaves her.
    bool signIn();
    // The same through a client library already started, at that cloud; the
    // reason in error when it fails, the account's hash in accountHash when
    // asked for.
    static bool signInAtCloud(const testsupport::CloudSim &cloud, QString &error,
                              std::string *accountHash = nullptr);
    // The phone announces its "invoke" service over its USB link, where Burrowd
    // finds it (Meshkeeper then knows which of its phones serves there), or
    // withdraws it (when unplugged, or to leave the desk the USB mux alone; a
    // second withdrawal is none). Both speak to Burrowd's DNS-SD world.
    bool announcePhone(const QString &tunnelAddress);
    bool withdrawPhone();
    // Meshkeeper, Burrowd and the device manager as at session end (SIGTERM),
    // then the bus and the cloud.
    void stop();

    QString error() const { return m_error; }
    // Burrowd's tunnel certificate, the one the phone's tunnel end lets in.
    QString tunnelCertificateFile() const;
    QString burrowdOutput() const;

private:
    bool fail(const QString &message);
    bool startBus();
    bool startBurrowd();
    static void endBusService(const QString &name);
    bool tellBurrowdDnssd(const QString &line);

    QString m_folder;
    QString m_binFolder;
    QString m_runtime;
    QString m_programData;
    std::unique_ptr<testsupport::CloudSim> m_cloud;
    QProcess m_bus;
    QProcess m_burrowd;
    QString m_phoneHost;
    bool m_phoneAnnounced = false;
    QString m_error;
};
