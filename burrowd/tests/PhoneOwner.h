#pragma once

// A small device owner that drives our connecting side of a control connection to the
// simulated phone as a device would, and the helpers its tests share.

#include "GenericTunnel.h"
#include "SSLTransport.h"
#include "TlsTestSupport.h"
#include "TunnelProtocol.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace burrowd::test {

constexpr auto kPhoneDeadline = std::chrono::seconds(30);

X509Ptr CertificateOf(const std::string &pem);
std::string PemOf(X509 *certificate);
Ipv6Address ToIpv6(const uint8_t *address);
// A TCP connection (close-on-exec) to there, or -1.
int ConnectTo(const sockaddr_in &address);

// Answers the hello with its address, checks the phone's address and path kind,
// accepts, and opens the data path (plain UDP or DTLS) with tunnels that answer the
// phone's pings.
struct DeviceOwner : TunnelCallbacks
{
    Ipv6Address expectedPeer{};
    SslIdentity identity; // the desk's, and the phone's certificate trusted
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint16_t> types;
    int gone = 0;
    int ups = 0;
    int closes = 0;
    std::vector<std::vector<uint8_t>> frames; // from the kind on
    std::vector<uint16_t> pathFlags;
    PingSlave *slave = new PingSlave;
    GenericTunnel *udpTunnel = nullptr;
    GenericTunnel *controlTunnel = nullptr;

    ~DeviceOwner() override;

    // A control connection on the connected socket, started.
    std::unique_ptr<TunnelProtocol> Connect(int socket);
    static void OnMessage(TunnelProtocol *protocol, const ControlMessage *message, void *user);
    // The UDP data path to the phone's port: plain on USB, else DTLS with the side that
    // opened the control connection as client. None when the socket cannot connect.
    GenericTunnel *OpenDataPath(const Ipv6Address &peer, TunnelProtocol *protocol,
                                uint16_t portNetwork, uint8_t kind, bool client);

    void SendPackets(PacketBatch *batch) override;
    void OnTunnelUp(GenericTunnel *) override;
    void OnTunnelClosed(GenericTunnel *) override;
    void OnPathFlags(uint16_t flags) override;

    template <typename Predicate>
    bool WaitFor(Predicate predicate, std::chrono::milliseconds deadline = kPhoneDeadline)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, deadline, predicate);
    }
    // Gives the protocol to the control tunnel once there is one.
    void HandOver(std::unique_ptr<TunnelProtocol> &protocol);
};

// An IPv6 packet of the desk's as a packet record with its Ethernet header.
std::vector<uint8_t> DeskRecord(const std::vector<uint8_t> &packet);
std::vector<uint8_t> DeskRecord(uint8_t fill); // 40 bytes of fill

} // namespace burrowd::test
