// A stand-in for Meshkeeper's session-bus service, for tests of its clients.
//
// It serves the same interfaces (the adaptors generated from the XML) over a
// scripted state read at start from $VANTOR_TEST_HOME/fake-meshkeeper.json
// (when present), and a control interface through which a test raises events
// and reads the calls the fake received:
//
//   com.vantor.test.FakeMeshkeeper at /com/vantor/test/FakeMeshkeeper
//     Calls() -> as            one line per state-changing call, in order
//     ClientCount() -> i       advised clients
//     FireUpdate(i evt)        HandleMeshkeeperUpdate to every client
//     FireLogin(s hash)        HandleVexidLoginEvent
//     FireLogout(s hash, i reason)  HandleVexidLogoutEvent
//     FireStatus(s pin, i type, i status, i error, i detail)  HandleConnectionStatusEvent
//     Announce(s service, s pin, n port, i flags)  HandleServiceAvailable to the browsers
//     FailWith(s method, s errorName)  that method answers the D-Bus error name ("" clears)
//
// Script members (all optional): "ecoid", "certificate", "ipv6", "friendlyName",
// "diagnostics" (XML text), "generatedKey", "generatedCertificate",
// "remoteAccessUid", "enabled" (hashes), "fail" (method names answering E_FAIL),
// "failCount" {method name: n} (its first n calls answer E_FAIL; "VerifyStatus"
// refuses a client's initialisation),
// "devices" [{"pin","type","name","osVersion","ipv6","certificate",
// "certificateSha1","hash","hardwareId","manual","tunnel":[c,ct,tt,f]}],
// "principals" [{"hash","email","displayName","firstName","lastName"}],
// "session" {"returnUrl","loginUrl","header","postData","appid","handle"},
// "verify" {"response","principal","error"}, "sightings" [{"service","pin","port","flags"}],
// "usbAddresses" {pin: ipv6} (the tunnel address a phone paired by hand has: the
// one Meshkeeper learns from the phone's USB link).
// Without "generatedKey", GenerateP2PCertificate makes a new elliptic-curve key
// and a self-signed certificate naming the common name, as Meshkeeper does.
// Every call is answered at once, also those that Meshkeeper answers from its
// workers or once what they stored is on the disk.

#include "Certificates.h"
#include "MeshkeeperBus.h"
#include "com.vantor.MeshkeeperClient_proxy.h"
#include "com.vantor.Meshkeeper_adaptor.h"
#include "com.vantor.PeerDevice_adaptor.h"
#include "com.vantor.VEXIDManager_adaptor.h"
#include "com.vantor.VEXIDPrincipal_adaptor.h"
#include "com.vantor.WorkstationService_adaptor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace com::vantor::Meshkeeper;
namespace mb = meshkeeper_bus;

namespace {

// A missing member or one that is not a string gives an empty string, which is why the script's
// members need no presence check.
std::string str(const QJsonValue &value)
{
    return value.toString().toStdString();
}

// Ends the current method call: sdbus-c++ catches an sdbus::Error thrown out of a handler and
// sends it as the call's error reply. Handlers that take a Result may therefore throw too, as long
// as they have not returned results yet.
[[noreturn]] void fail(uint32_t hresult, const std::string &message = "E_FAIL")
{
    throw sdbus::Error(mb::errorName(hresult), message);
}

struct Device
{
    std::string pin, type, name, osVersion, ipv6, certificate, certificateSha1, hash;
    int32_t hardwareId = 0;
    bool manual = false;
    int16_t connected = 0;
    int32_t connectionType = 0, transportType = 0, flags = 0;
    std::set<std::string> services;
};

struct Principal
{
    std::string hash, email, displayName, firstName, lastName;
};

class FakeState;

// One phone on the bus. The object is exported in its constructor and withdrawn in its destructor,
// so creating or erasing it is what makes the phone appear or disappear. Both calls belong in this
// most derived class, because the handlers that the registration calls are its virtual functions.
class DeviceObject : public sdbus::AdaptorInterfaces<IPeerDevice_adaptor, IPeerDevice2_adaptor,
                                                     IPeerDevice3_adaptor>
{
public:
    DeviceObject(sdbus::IConnection &connection, const std::string &path, Device device)
        : AdaptorInterfaces(connection, path), m_device(std::move(device))
    {
        registerAdaptor();
    }
    ~DeviceObject() { unregisterAdaptor(); }
    Device m_device;

private:
    std::string pin() override { return m_device.pin; }
    std::string type() override { return m_device.type; }
    int16_t IsManuallyPaired() override
    {
        return m_device.manual ? mb::kVariantTrue : mb::kVariantFalse;
    }
    std::string VEXIDPrincipalEcoIDHash() override { return m_device.hash; }
    std::string CertificateHashSha1() override { return m_device.certificateSha1; }
    // Just kVariantTrue switches a service on; another value switches it off. Repeating a call
    // changes nothing, as the uids form a set.
    void EnableWorkstationService(const std::string &uid, const int16_t &enable) override
    {
        if (enable == mb::kVariantTrue)
            m_device.services.insert(uid);
        else
            m_device.services.erase(uid);
    }
    int16_t IsWorkstationServiceEnabled(const std::string &uid) override
    {
        return m_device.services.count(uid) ? mb::kVariantTrue : mb::kVariantFalse;
    }
    std::string FriendlyName() override { return m_device.name; }
    int32_t HardwareId() override { return m_device.hardwareId; }
    std::string OsVersion() override { return m_device.osVersion; }
    std::string Ipv6() override { return m_device.ipv6; }
    std::string Certificate() override { return m_device.certificate; }
    // The last item is derived: it is true when connectionType is 1. tunnelTransport gives out the
    // same fields unconverted, together with the flags.
    std::tuple<int16_t, int32_t, int16_t> TransportState() override
    {
        return {m_device.connected, m_device.transportType,
                m_device.connectionType == 1 ? mb::kVariantTrue : mb::kVariantFalse};
    }
};

// One signed-in user on the bus, with the same lifetime rule as DeviceObject. The ecoid and
// AccessToken calls answer E_NOTIMPL whatever the script says.
class PrincipalObject : public sdbus::AdaptorInterfaces<IVEXIDPrincipal_adaptor>
{
public:
    PrincipalObject(sdbus::IConnection &connection, const std::string &path, Principal principal)
        : AdaptorInterfaces(connection, path), m_principal(std::move(principal))
    {
        registerAdaptor();
    }
    ~PrincipalObject() { unregisterAdaptor(); }
    Principal m_principal;

private:
    std::string EmailAddress() override { return m_principal.email; }
    std::string ecoid() override { fail(mb::kENotImpl, "E_NOTIMPL"); }
    std::string FirstName() override { return m_principal.firstName; }
    std::string LastName() override { return m_principal.lastName; }
    std::string DisplayName() override { return m_principal.displayName; }
    int16_t IsLoggedIn() override { return mb::kVariantTrue; }
    std::string EcoIDHash() override { return m_principal.hash; }
    std::string AccessToken() override { fail(mb::kENotImpl, "E_NOTIMPL"); }
};

class WorkstationServiceObject : public sdbus::AdaptorInterfaces<IWorkstationService_adaptor>
{
public:
    WorkstationServiceObject(sdbus::IConnection &connection, const std::string &path)
        : AdaptorInterfaces(connection, path)
    {
        registerAdaptor();
    }
    ~WorkstationServiceObject() { unregisterAdaptor(); }

private:
    std::string Name() override { return "zel::remote_access"; }
    void ApplyConfiguration(const std::string &) override {}
    int16_t IsDeviceEnabled(const std::string &) override { return mb::kVariantFalse; }
};

// The way back to one advised client. FakeState keeps it under the cookie from Advise, and
// destroying it is what ends the deliveries to that client.
class ClientProxy
    : public sdbus::ProxyInterfaces<IMeshkeeperClient_proxy, IMeshkeeperClient2_proxy,
                                    IMeshkeeperClient3_proxy, IMeshkeeperClient4_proxy,
                                    IMeshkeeperClient5_proxy>
{
public:
    ClientProxy(sdbus::IConnection &connection, const std::string &name, const std::string &path)
        : ProxyInterfaces(connection, name, path), owner(name)
    {
        registerProxy();
    }
    ~ClientProxy() { unregisterProxy(); }
    // Bus name of the caller of Advise, compared by clientVanished when a name loses its owner.
    std::string owner;
    std::set<std::string> browses;
};

// State shared by MeshkeeperObject, VexidManagerObject and the control interface in main. Their
// handlers run on the thread of the connection's event loop, so nothing here is locked; code that
// touches it from another thread would need a lock.
class FakeState
{
public:
    explicit FakeState(sdbus::IConnection &connection) : m_connection(connection) {}

    // Called once before the loop starts. Phones, principals and counters are unpacked here, while
    // members such as "session", "verify" and "sightings" stay in m_script and are looked up when
    // a call needs them.
    void load(const QJsonObject &script)
    {
        m_script = script;
        for (const QJsonValue &name : script.value("fail").toArray())
            m_failing.insert(str(name));
        const QJsonObject counts = script.value("failCount").toObject();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            m_failCounts[it.key().toStdString()] = it.value().toInt();
        for (const QJsonValue &hash : script.value("enabled").toArray())
            m_enabled.push_back(str(hash));
        m_friendlyName = str(script.value("friendlyName"));
        for (const QJsonValue &value : script.value("devices").toArray()) {
            const QJsonObject o = value.toObject();
            Device d;
            d.pin = str(o.value("pin"));
            d.type = str(o.value("type"));
            d.name = str(o.value("name"));
            d.osVersion = str(o.value("osVersion"));
            d.ipv6 = str(o.value("ipv6"));
            d.certificate = str(o.value("certificate"));
            d.certificateSha1 = str(o.value("certificateSha1"));
            d.hash = str(o.value("hash"));
            // Goes through double and a 64-bit integer because an id may use all 32 bits, more
            // than toInt() can return. 4294967295 becomes int32_t -1, with its bits unchanged.
            d.hardwareId = int32_t(uint32_t(int64_t(o.value("hardwareId").toDouble())));
            d.manual = o.value("manual").toBool();
            const QJsonArray tunnel = o.value("tunnel").toArray();
            if (tunnel.size() == 4) {
                d.connected = tunnel[0].toBool() ? mb::kVariantTrue : mb::kVariantFalse;
                d.connectionType = tunnel[1].toInt();
                d.transportType = tunnel[2].toInt();
                d.flags = tunnel[3].toInt();
            }
            addDevice(d);
        }
        for (const QJsonValue &value : script.value("principals").toArray()) {
            const QJsonObject o = value.toObject();
            Principal p{str(o.value("hash")), str(o.value("email")), str(o.value("displayName")),
                        str(o.value("firstName")), str(o.value("lastName"))};
            // VEXIDPrincipals and principalPath build this path again from the hash, so the three
            // must stay alike.
            const std::string path = mb::kPrincipalPathPrefix + mb::pathElement(p.hash);
            m_principals[p.hash] = std::make_unique<PrincipalObject>(m_connection, path, p);
        }
        if (script.contains("remoteAccessUid"))
            m_remoteAccess = std::make_unique<WorkstationServiceObject>(
                m_connection, mb::kWorkstationServicePathPrefix +
                                  mb::pathElement(str(script.value("remoteAccessUid"))));
    }

    // Adds a line for Calls() and echoes it on stderr. The texts are what a test reads back, so
    // their wording and order are part of the fake's interface.
    void record(const std::string &line)
    {
        m_calls.push_back(line);
        std::fprintf(stderr, "fake-meshkeeper: %s\n", line.c_str());
    }

    // Throws when the script or FailWith wants this method to fail. An error set by FailWith wins
    // over "fail", and that over "failCount", whose count is left untouched meanwhile. Handlers
    // call this before record(), so a refused call leaves no ordinary line.
    void checkFailing(const std::string &method)
    {
        const auto named = m_failingWith.find(method);
        if (named != m_failingWith.end())
            throw sdbus::Error(named->second, "scripted failure");
        if (m_failing.count(method))
            fail(mb::kEFail);
        auto counted = m_failCounts.find(method);
        // With a count of 2 the first two calls are refused and noted, the count reaches 0, and
        // the third goes through.
        if (counted != m_failCounts.end() && counted->second > 0) {
            --counted->second;
            record("refused " + method);
            fail(mb::kEFail);
        }
    }

    // Gives the path for a pin whether or not such a phone exists, so events can name a phone that
    // was never added.
    std::string devicePath(const std::string &pin) const
    {
        return mb::kPeerDevicePathPrefix + mb::pathElement(pin);
    }

    // The argument must not refer to a Device inside m_devices: the erase would destroy it before
    // it is used again. addManualPairing passes a copy of its own.
    void addDevice(const Device &device)
    {
        // A known pin is replaced: its old object leaves the bus path first.
        m_devices.erase(device.pin);
        m_devices[device.pin] =
            std::make_unique<DeviceObject>(m_connection, devicePath(device.pin), device);
    }

    // Null for an unknown pin. The pointer holds until the phone is removed or replaced by
    // addDevice.
    DeviceObject *device(const std::string &pin)
    {
        auto it = m_devices.find(pin);
        return it == m_devices.end() ? nullptr : it->second.get();
    }

    // With all set the hash is not looked at. The paths come out sorted by pin, the order of the
    // map.
    std::vector<sdbus::ObjectPath> devicePaths(const std::string &hash, bool all)
    {
        std::vector<sdbus::ObjectPath> result;
        for (const auto &entry : m_devices)
            if (all || entry.second->m_device.hash == hash)
                result.emplace_back(devicePath(entry.first));
        return result;
    }

    // Calls every advised client (or those browsing a service); a client
    // that fails is logged and kept, as Meshkeeper does.
    template <typename F> void forClients(F &&call, const std::string &browse = std::string())
    {
        for (auto &entry : m_clients) {
            if (!browse.empty() && !entry.second->browses.count(browse))
                continue;
            try {
                call(*entry.second);
            } catch (const sdbus::Error &e) {
                std::fprintf(stderr, "fake-meshkeeper: client %d failed: %s\n", entry.first,
                             e.getName().c_str());
            }
        }
    }

    // One program may have advised several times, so the loop goes on after a match. erase()
    // returns the next entry, which keeps the iteration valid.
    void clientVanished(const std::string &owner)
    {
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (it->second->owner == owner) {
                record("vanished " + std::to_string(it->first));
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
    }

    void announce(const std::string &service, const std::string &pin, int16_t port, int32_t flags)
    {
        // A TXT record of one string, led by its length: the 9 counts the characters after it.
        const std::vector<uint8_t> txt{9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1'};
        forClients(
            [&](ClientProxy &c) {
                c.HandleServiceAvailable(service, "tcp", port, txt, devicePath(pin), flags);
            },
            service);
    }

    sdbus::IConnection &m_connection;
    QJsonObject m_script;
    std::set<std::string> m_failing;
    std::map<std::string, int> m_failCounts;
    std::map<std::string, std::string> m_failingWith; // method -> D-Bus error name
    std::vector<std::string> m_enabled;
    std::string m_friendlyName;
    std::map<std::string, std::unique_ptr<DeviceObject>> m_devices;
    std::map<std::string, std::unique_ptr<PrincipalObject>> m_principals;
    std::unique_ptr<WorkstationServiceObject> m_remoteAccess;
    std::map<int32_t, std::unique_ptr<ClientProxy>> m_clients;
    // Counts up and is not reset, so the cookie of a client that left is not given out again.
    int32_t m_nextCookie = 1;
    std::vector<std::string> m_calls;
};

// The main service object. Many handlers take a Result and only unpack and reply; their work sits
// in a helper of nearly the same name, which returns plain values or throws through fail(). The
// reply is sent after the helper has succeeded, so such a call is answered either with results or
// with an error.
class MeshkeeperObject : public sdbus::AdaptorInterfaces<IMeshkeeper_adaptor, IMeshkeeper2_adaptor,
                                                         IMeshkeeper3_adaptor, IMeshkeeper4_adaptor,
                                                         IMeshkeeper5_adaptor, IMeshkeeper6_adaptor>
{
public:
    MeshkeeperObject(sdbus::IConnection &connection, FakeState &state)
        : AdaptorInterfaces(connection, mb::kMeshkeeperPath), m_state(state)
    {
        registerAdaptor();
    }
    ~MeshkeeperObject() { unregisterAdaptor(); }

private:
    // The name serves twice, as the script member to read and as the name given to checkFailing.
    // "fail" and FailWith therefore reach WorkstationIpV6Address under "ipv6" and
    // GetP2pDiagnosticInfo under "diagnostics".
    std::string scripted(const char *name)
    {
        m_state.checkFailing(name);
        return str(m_state.m_script.value(name));
    }

    void WorkstationRootCertificate(sdbus::Result<std::string> &&result) override
    {
        result.returnResults(rootCertificate());
    }
    std::string rootCertificate()
    {
        m_state.checkFailing("WorkstationRootCertificate");
        return str(m_state.m_script.value("certificate"));
    }
    std::string WorkstationEcoID() override
    {
        m_state.checkFailing("WorkstationEcoID");
        return str(m_state.m_script.value("ecoid"));
    }
    void AddManualPairing(sdbus::Result<> &&result, std::string pin, std::string type,
                          std::string pem) override
    {
        addManualPairing(pin, type, pem);
        result.returnResults();
    }
    void addManualPairing(const std::string &pin, const std::string &type, const std::string &pem)
    {
        m_state.checkFailing("AddManualPairing");
        // Just the first characters are tested, not the certificate: text before the marker, even
        // a line break, is refused, and the refused call is not recorded.
        if (pem.rfind("-----BEGIN CERTIFICATE-----", 0) != 0)
            fail(mb::kEFail);
        m_state.record("AddManualPairing " + pin + " " + type);
        Device d;
        // A phone that is already known keeps its name, hash, tunnel state and enabled services;
        // the pin, type, certificate and manual mark are set anew.
        if (DeviceObject *existing = m_state.device(pin))
            d = existing->m_device;
        d.pin = pin;
        d.type = type;
        d.certificate = pem;
        d.manual = true;
        // An address the phone already has wins over "usbAddresses". Without an entry there
        // either, the phone is added with no address.
        if (d.ipv6.empty())
            d.ipv6 = str(m_state.m_script.value("usbAddresses")
                             .toObject()
                             .value(QString::fromStdString(pin)));
        m_state.addDevice(d);
    }
    void RemoveManualPairing(sdbus::Result<> &&result, std::string pin) override
    {
        removeManualPairing(pin);
        result.returnResults();
    }
    void removeManualPairing(const std::string &pin)
    {
        m_state.checkFailing("RemoveManualPairing");
        // Recorded before the lookup, so an attempt to remove an unknown pin shows up in Calls()
        // although it is answered with E_FAIL.
        m_state.record("RemoveManualPairing " + pin);
        if (!m_state.m_devices.erase(pin))
            fail(mb::kEFail);
    }
    void PeerDevices(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result) override
    {
        m_state.checkFailing("PeerDevices");
        result.returnResults(m_state.devicePaths(std::string(), true));
    }
    void VEXIDPrincipalPeerDevices(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result,
                                   std::string hash) override
    {
        // Phones without a hash would match an empty one, so it is refused here;
        // refreshPeerDevices accepts it.
        if (hash.empty())
            fail(mb::kEFail);
        result.returnResults(m_state.devicePaths(hash, false));
    }
    void WorkstationIpV6Address(sdbus::Result<std::string> &&result) override
    {
        result.returnResults(workstationIpV6Address());
    }
    std::string workstationIpV6Address()
    {
        const std::string address = scripted("ipv6");
        unsigned char bytes[16] = {};
        static const unsigned char zero[16] = {};
        // The address must parse as IPv6 and have at least one bit set: "::" parses to sixteen
        // zero bytes and is refused like a malformed text. What goes out is the script's own
        // spelling, not a normalised form.
        if (inet_pton(AF_INET6, address.c_str(), bytes) != 1 || std::equal(bytes, bytes + 16, zero))
            fail(mb::kEFail);
        return address;
    }
    sdbus::ObjectPath WorkstationService(const std::string &uid) override
    {
        // The null test comes first, so that a script without the member does not accept an empty
        // uid.
        if (!m_state.m_remoteAccess || uid != str(m_state.m_script.value("remoteAccessUid")))
            fail(mb::kEInvalidArg, "E_INVALIDARG");
        return sdbus::ObjectPath(mb::kWorkstationServicePathPrefix + mb::pathElement(uid));
    }
    void GetPeerDeviceByPin(sdbus::Result<sdbus::ObjectPath> &&result, std::string pin) override
    {
        if (pin.empty() || !m_state.device(pin))
            fail(mb::kEFail);
        result.returnResults(sdbus::ObjectPath(m_state.devicePath(pin)));
    }
    void GetPeerDeviceByIpV6(sdbus::Result<> &&result, std::vector<uint8_t> address) override
    {
        // The length of an IPv6 address is the one thing checked; no phone is looked up and the
        // reply carries no data.
        if (address.size() != 16)
            fail(mb::kEInvalidArg, "E_INVALIDARG");
        result.returnResults();
    }
    void EnableVEXIDPeerToPeerLink(sdbus::Result<> &&result, std::string hash,
                                   int16_t enable) override
    {
        m_state.checkFailing("EnableVEXIDPeerToPeerLink");
        if (hash.empty())
            fail(mb::kEFail);
        m_state.record("EnableVEXIDPeerToPeerLink " + hash + " " + std::to_string(enable));
        auto &enabled = m_state.m_enabled;
        // Taking the hash out first keeps it from being listed twice. Enabling it again moves it
        // to the end, and disabling one that is not listed is no error.
        enabled.erase(std::remove(enabled.begin(), enabled.end(), hash), enabled.end());
        if (enable == mb::kVariantTrue)
            enabled.push_back(hash);
        result.returnResults();
    }
    std::vector<std::string> EnabledPeerToPeerLinkVEXIDs() override { return m_state.m_enabled; }
    void SetWorkstationFriendlyName(sdbus::Result<> &&result, std::string name) override
    {
        setWorkstationFriendlyName(name);
        result.returnResults();
    }
    void setWorkstationFriendlyName(const std::string &name)
    {
        if (name.empty())
            fail(mb::kEFail);
        m_state.m_friendlyName = name;
    }
    std::string GetWorkstationFriendlyName() override { return m_state.m_friendlyName; }
    void RegisterWanP2PService(const std::string &, const std::string &, const std::string &,
                               const int16_t &, const std::vector<uint8_t> &,
                               const std::string &) override
    {
        fail(mb::kEFail);
    }
    int32_t Advise(const sdbus::ObjectPath &client) override
    {
        // The argument is only an object path, so the bus name to call back comes from the
        // message. That message is available just while the handler runs, hence the copy.
        const std::string sender = getObject().getCurrentlyProcessedMessage()->getSender();
        const int32_t cookie = m_state.m_nextCookie++;
        m_state.m_clients[cookie] =
            std::make_unique<ClientProxy>(m_state.m_connection, sender, client);
        m_state.record("Advise " + std::to_string(cookie));
        return cookie;
    }
    void Unadvise(const int32_t &cookie) override
    {
        m_state.record("Unadvise " + std::to_string(cookie));
        // Drops the client with its browses. An unknown cookie is no error, but the call is
        // recorded all the same.
        m_state.m_clients.erase(cookie);
    }
    void RefreshPeerDevices(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result,
                            std::string hash) override
    {
        result.returnResults(refreshPeerDevices(hash));
    }
    // Nothing is refreshed: for a non-empty hash the list is what VEXIDPrincipalPeerDevices would
    // give, and the difference is the recorded line.
    std::vector<sdbus::ObjectPath> refreshPeerDevices(const std::string &hash)
    {
        m_state.record("RefreshPeerDevices " + hash);
        return m_state.devicePaths(hash, false);
    }
    void BlacklistDevice(sdbus::Result<> &&result, std::string id, int16_t blacklist) override
    {
        blacklistDevice(id, blacklist);
        result.returnResults();
    }
    void blacklistDevice(const std::string &id, int16_t blacklist)
    {
        m_state.checkFailing("BlacklistDevice");
        m_state.record("BlacklistDevice " + id + " " + std::to_string(blacklist));
    }
    void RegisterP2PService(sdbus::Result<> &&result, std::string name, std::string protocol,
                            int16_t port, std::vector<uint8_t> txt, int32_t flags,
                            std::string monitor) override
    {
        registerP2PService(name, protocol, port, txt, flags, monitor);
        result.returnResults();
    }
    void registerP2PService(const std::string &name, const std::string &protocol, int16_t port,
                            const std::vector<uint8_t> &txt, int32_t flags,
                            const std::string &monitor)
    {
        m_state.checkFailing("RegisterP2PService");
        // The flags may combine the two named bits, or be 0; another bit is refused. The monitor
        // has to begin with the prefix, and what follows it is not looked at.
        if ((flags & ~(mb::eSF_LanRegister | mb::eSF_WanRegister)) != 0 ||
            monitor.rfind("win32_mutex::", 0) != 0)
            fail(mb::kEFail);
        std::string txtText;
        // Bytes outside printable ASCII become dots, which keeps the record on one line: a length
        // byte of 9 followed by txtvers=1 reads ".txtvers=1".
        for (uint8_t byte : txt)
            txtText += (byte >= 0x20 && byte < 0x7f) ? char(byte) : '.';
        // The bus carries the port as a signed 16-bit number. The cast undoes this: 50000 arrives
        // as -15536 and is recorded as 50000.
        m_state.record("RegisterP2PService " + name + " " + protocol + " " +
                       std::to_string(uint16_t(port)) + " " + std::to_string(flags) + " " +
                       txtText + " " + monitor);
    }
    void StartBrowseP2PService(sdbus::Result<> &&result, std::string name, int32_t cookie) override
    {
        startBrowseP2PService(name, cookie);
        result.returnResults();
    }
    void startBrowseP2PService(const std::string &name, int32_t cookie)
    {
        auto it = m_state.m_clients.find(cookie);
        if (it == m_state.m_clients.end())
            fail(mb::kEFail);
        m_state.record("StartBrowseP2PService " + name + " " + std::to_string(cookie));
        // Has to precede the sightings, since announce delivers to clients that have the name in
        // browses. The announcements reach the other clients browsing it as well, and they are
        // made before this call is answered.
        it->second->browses.insert(name);
        for (const QJsonValue &value : m_state.m_script.value("sightings").toArray()) {
            const QJsonObject o = value.toObject();
            if (str(o.value("service")) == name)
                m_state.announce(name, str(o.value("pin")), int16_t(o.value("port").toInt()),
                                 o.value("flags").toInt(mb::eSF_LanRegister));
        }
    }
    void StopBrowseP2PService(sdbus::Result<> &&result, std::string name, int32_t cookie) override
    {
        stopBrowseP2PService(name, cookie);
        result.returnResults();
    }
    void stopBrowseP2PService(const std::string &name, int32_t cookie)
    {
        auto it = m_state.m_clients.find(cookie);
        // erase() returns 0 when the client was not browsing the name; that is refused and, unlike
        // a successful stop, not recorded.
        if (it == m_state.m_clients.end() || !it->second->browses.erase(name))
            fail(mb::kEFail);
        m_state.record("StopBrowseP2PService " + name + " " + std::to_string(cookie));
    }
    void GenerateP2PCertificate(sdbus::Result<std::string, std::string> &&result,
                                std::string commonName) override
    {
        const auto [key, certificate] = generateP2PCertificate(commonName);
        result.returnResults(key, certificate);
    }
    std::tuple<std::string, std::string> generateP2PCertificate(const std::string &commonName)
    {
        m_state.checkFailing("GenerateP2PCertificate");
        m_state.record("GenerateP2PCertificate " + commonName);
        // The key's presence decides. A script that gives it should give "generatedCertificate"
        // too, as a missing one is returned as empty text.
        if (m_state.m_script.contains("generatedKey"))
            return {str(m_state.m_script.value("generatedKey")),
                    str(m_state.m_script.value("generatedCertificate"))};
        const phonesim::KeyPair made = phonesim::generateSelfSignedEc(commonName);
        if (!made.valid())
            fail(mb::kEFail);
        return {made.privateKeyPem, made.certificatePem};
    }
    void GetP2pDiagnosticInfo(sdbus::Result<std::string> &&result) override
    {
        result.returnResults(scripted("diagnostics"));
    }
    void RequestPeerDeviceRefresh(const std::string &hash) override
    {
        m_state.checkFailing("RequestPeerDeviceRefresh");
        m_state.record("RequestPeerDeviceRefresh " + hash);
    }
    void VerifyStatus() override { m_state.checkFailing("VerifyStatus"); }
    void GetTunnelTransport(sdbus::Result<int16_t, int32_t, int32_t, int32_t> &&result,
                            std::string uid) override
    {
        const auto [connected, connectionType, transportType, flags] = tunnelTransport(uid);
        result.returnResults(connected, connectionType, transportType, flags);
    }
    // Passes on the script's four tunnel values as stored. They do not change while the fake runs,
    // and a phone that was paired by hand without a script entry has zeros.
    std::tuple<int16_t, int32_t, int32_t, int32_t> tunnelTransport(const std::string &uid)
    {
        DeviceObject *d = m_state.device(uid);
        if (!d)
            fail(mb::kEFail);
        return {d->m_device.connected, d->m_device.connectionType, d->m_device.transportType,
                d->m_device.flags};
    }

    FakeState &m_state;
};

// Logins and principals, served from the script and the same FakeState. The plain and the extended
// form of a login call share one helper, and the plain one leaves out what its reply has no field
// for.
class VexidManagerObject
    : public sdbus::AdaptorInterfaces<IVEXIDManager_adaptor, IVEXIDManager2_adaptor,
                                      IVEXIDManager3_adaptor>
{
public:
    VexidManagerObject(sdbus::IConnection &connection, FakeState &state)
        : AdaptorInterfaces(connection, mb::kVexidManagerPath), m_state(state)
    {
        registerAdaptor();
    }
    ~VexidManagerObject() { unregisterAdaptor(); }

private:
    // Read anew on each use; without a "session" member the texts come out empty and the handle 0.
    QJsonObject session() const { return m_state.m_script.value("session").toObject(); }

    void CreateVEXIDLoginSession(
        sdbus::Result<std::string, std::string, std::string, std::string, int32_t> &&result,
        std::string style, std::string locale) override
    {
        // Shares the OAuth helper, so this call too is recorded, and made to fail, under the name
        // CreateOAuthVEXIDLoginSession. The header is dropped because this reply has no place for
        // it.
        auto [returnUrl, loginUrl, header, postData, appid, handle] =
            createOAuthVEXIDLoginSession(style, locale);
        (void)header;
        result.returnResults(returnUrl, loginUrl, postData, appid, handle);
    }
    void CancelVEXIDLoginSession(const int32_t &token) override
    {
        m_state.record("CancelVEXIDLoginSession " + std::to_string(token));
    }
    void VerifyVEXIDLoginSessionResponse(sdbus::Result<sdbus::ObjectPath> &&result, int32_t token,
                                         std::string response) override
    {
        result.returnResults(std::get<1>(verifyVEXIDLoginSessionResponseEx(token, response)));
    }
    void VEXIDPrincipals(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result) override
    {
        std::vector<sdbus::ObjectPath> paths;
        for (const auto &entry : m_state.m_principals)
            paths.emplace_back(mb::kPrincipalPathPrefix + mb::pathElement(entry.first));
        result.returnResults(paths);
    }
    void LogoutPrincipal(sdbus::Result<> &&result, std::string hash) override
    {
        logoutPrincipal(hash);
        result.returnResults();
    }
    // The principal stays listed and its object stays on the bus; FireLogout is a separate step
    // for the test.
    void logoutPrincipal(const std::string &hash)
    {
        m_state.checkFailing("LogoutPrincipal");
        m_state.record("LogoutPrincipal " + hash);
    }
    void GetPrincipal(sdbus::Result<sdbus::ObjectPath> &&result, std::string hash) override
    {
        result.returnResults(principalPath(hash));
    }
    sdbus::ObjectPath principalPath(const std::string &hash)
    {
        if (!m_state.m_principals.count(hash))
            fail(mb::kEFail);
        return sdbus::ObjectPath(mb::kPrincipalPathPrefix + mb::pathElement(hash));
    }
    void CreateOAuthVEXIDLoginSession(sdbus::Result<std::string, std::string, std::string,
                                                    std::string, std::string, int32_t> &&result,
                                      std::string style, std::string locale) override
    {
        const auto [returnUrl, loginUrl, header, postData, appid, handle] =
            createOAuthVEXIDLoginSession(style, locale);
        result.returnResults(returnUrl, loginUrl, header, postData, appid, handle);
    }
    std::tuple<std::string, std::string, std::string, std::string, std::string, int32_t>
    createOAuthVEXIDLoginSession(const std::string &style, const std::string &locale)
    {
        m_state.checkFailing("CreateOAuthVEXIDLoginSession");
        m_state.record("CreateOAuthVEXIDLoginSession " + style + " " + locale);
        const QJsonObject s = session();
        return {str(s.value("returnUrl")), str(s.value("loginUrl")), str(s.value("header")),
                str(s.value("postData")),  str(s.value("appid")),    s.value("handle").toInt()};
    }
    void VerifyVEXIDLoginSessionResponseEx(sdbus::Result<uint32_t, sdbus::ObjectPath> &&result,
                                           int32_t token, std::string response) override
    {
        const auto [error, principal] = verifyVEXIDLoginSessionResponseEx(token, response);
        result.returnResults(error, principal);
    }
    std::tuple<uint32_t, sdbus::ObjectPath>
    verifyVEXIDLoginSessionResponseEx(int32_t token, const std::string &response)
    {
        const QJsonObject verify = m_state.m_script.value("verify").toObject();
        // Recorded ahead of the comparison, so refused responses are listed as well.
        m_state.record("VerifyVEXIDLoginSessionResponseEx " + std::to_string(token));
        // Both the handle given out with the session and the scripted response must match. On a
        // mismatch "error" travels as the message text of E_FAIL: 5 is sent as "5".
        if (token != session().value("handle").toInt() || response != str(verify.value("response")))
            fail(mb::kEFail, std::to_string(verify.value("error").toInt()));
        // On success the error is 0; a "principal" that is not among the scripted ones still ends
        // in E_FAIL through principalPath.
        return {0u, principalPath(str(verify.value("principal")))};
    }

    FakeState &m_state;
};

} // namespace

int main(int argc, char **argv)
{
    std::string busName = mb::kServiceName;
    // Stops one short of the end so that a value follows the option. The last --bus-name wins and
    // other arguments are ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--bus-name")
            busName = argv[i + 1];

    QJsonObject script;
    // Without the variable or a readable file the fake starts with an empty script: no phones, no
    // principals, no failures.
    if (const char *home = std::getenv("VANTOR_TEST_HOME")) {
        QFile file(QString::fromLocal8Bit(home) + "/fake-meshkeeper.json");
        if (file.open(QIODevice::ReadOnly)) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
            // Stopping here keeps a test from running against an empty state by mistake; JSON
            // whose top level is not an object is refused too.
            if (!doc.isObject()) {
                std::fprintf(stderr, "fake-meshkeeper: bad script: %s\n",
                             error.errorString().toLocal8Bit().constData());
                return 2;
            }
            script = doc.object();
        }
    }

    auto connection = sdbus::createSessionBusConnection();
    // Order matters for the end as well: locals are destroyed in reverse, so the objects go before
    // the state they refer to, and the state before the connection.
    FakeState state(*connection);
    state.load(script);
    MeshkeeperObject meshkeeper(*connection, state);
    VexidManagerObject vexid(*connection, state);

    // The handlers below capture main's locals by reference, which holds because they run inside
    // enterEventLoop, before main returns.
    auto control = sdbus::createObject(*connection, "/com/vantor/test/FakeMeshkeeper");
    const char *iface = "com.vantor.test.FakeMeshkeeper";
    // The list is not cleared by reading; a test that wants the new lines has to remember how many
    // it has seen.
    control->registerMethod("Calls").onInterface(iface).implementedAs(
        [&] { return state.m_calls; });
    control->registerMethod("ClientCount").onInterface(iface).implementedAs([&] {
        return int32_t(state.m_clients.size());
    });
    // The Fire methods return normally even if a client fails, since forClients catches and logs
    // its error.
    control->registerMethod("FireUpdate").onInterface(iface).implementedAs([&](int32_t evt) {
        state.forClients([&](ClientProxy &c) { c.HandleMeshkeeperUpdate(evt); });
    });
    control->registerMethod("FireLogin")
        .onInterface(iface)
        .implementedAs([&](const std::string &hash) {
            state.forClients([&](ClientProxy &c) { c.HandleVexidLoginEvent(hash); });
        });
    control->registerMethod("FireLogout")
        .onInterface(iface)
        .implementedAs([&](const std::string &hash, int32_t reason) {
            state.forClients([&](ClientProxy &c) { c.HandleVexidLogoutEvent(hash, reason); });
        });
    control->registerMethod("FireStatus")
        .onInterface(iface)
        .implementedAs([&](const std::string &pin, int32_t type, int32_t status, int32_t error,
                           int32_t detail) {
            state.forClients([&](ClientProxy &c) {
                c.HandleConnectionStatusEvent(sdbus::ObjectPath(state.devicePath(pin)), type,
                                              status, error, detail);
            });
        });
    control->registerMethod("Announce")
        .onInterface(iface)
        .implementedAs([&](const std::string &service, const std::string &pin, int16_t port,
                           int32_t flags) { state.announce(service, pin, port, flags); });
    // The name is the one a handler gives to checkFailing; methods that do not call it cannot be
    // made to fail this way. The error stays in force for each call until it is cleared.
    control->registerMethod("FailWith")
        .onInterface(iface)
        .implementedAs([&](const std::string &method, const std::string &errorName) {
            if (errorName.empty())
                state.m_failingWith.erase(method);
            else
                state.m_failingWith[method] = errorName;
        });
    control->finishRegistration();

    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Clients that end without Unadvise are noticed here. The bus sends the signal with an empty
    // new owner when a name is given up, and its old owner is the unique name stored by Advise.
    bus->registerSignalHandler("org.freedesktop.DBus", "NameOwnerChanged",
                               [&](sdbus::Signal &signal) {
                                   std::string name, oldOwner, newOwner;
                                   signal >> name >> oldOwner >> newOwner;
                                   if (!oldOwner.empty() && newOwner.empty())
                                       state.clientVanished(oldOwner);
                               });
    bus->finishRegistration();

    // Comes last, because clients may call as soon as the name appears: objects, control methods
    // and the signal handler are in place by then.
    connection->requestName(busName);
    std::fprintf(stderr, "fake-meshkeeper: serving %s\n", busName.c_str());
    try {
        connection->enterEventLoop();
    } catch (const sdbus::Error &e) {
        // The bus went away (the test's session ended).
        std::fprintf(stderr, "fake-meshkeeper: %s\n", e.getMessage().c_str());
    }
    return 0;
}
