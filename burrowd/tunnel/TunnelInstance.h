#pragma once

// The start of Burrowd's tunnel engine and the object between the packet interface and
// the multiplexer. InitializeTunnel, run once by the run sequence unless "notunnel" is
// given, starts tetherkit with its callback table, takes the desktop certificate,
// derives the own tunnel address from it, opens the packet interface (the TAP device,
// or the debug packet interface in debug mode), makes the multiplexer, configures the
// adapter, starts the network monitors and opens the two tunnel listeners (IPv4 and
// IPv6 on one common port) with an accept thread each. Everything the engine calls
// outside the tunnel layers is handed in.

#include "NetworkInterface.h"
#include "PeerEvents.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace burrowd {

class Tetherkit;
class TunnelMux;

// Forwards the adapter's frames to the multiplexer and the phones' packets to the
// adapter; each forwarding happens only once its target is there.
class TunnelInstance : public RxPacketHandler, public NetworkInterfaceCallbacks
{
public:
    void SendPackets(PacketBatch *batch) override;
    void OnPacketsReceived(PacketBatch *batch) override;
    void OnPacketsSent(PacketBatch *batch) override;

    void SetInterface(NetworkInterface *interface) { interface_.store(interface); }
    void SetMux(TunnelMux *mux) { mux_.store(mux); }

private:
    std::atomic<NetworkInterface *> interface_{nullptr};
    std::atomic<TunnelMux *> mux_{nullptr};
};

// What the run sequence hands the engine.
struct TunnelEngineSetup
{
    const Tetherkit *tetherkit = nullptr; // loaded
    PeerEvents *events = &NoPeerEvents(); // the discovery core
    uint8_t debug = 0;                    // the debug packet interface instead of the TAP
    int dbgsock = 0;                      // the debug peer's connected socket; 0: listen
    bool workarounds = false;             // the socket transports' work-arounds
    bool wifiMonitor = false;             // inside the corporate domain: trace the Wi-Fi state
    // tetherkit's callback entries that the local client API serves.
    void (*notice)(void) = nullptr;
    void (*peerServiceChange)(void *context, const uint8_t peer[16], const char *name, int port,
                              uint8_t found) = nullptr;
};

// Starts the engine; port receives the common listening port (host order). False
// (traced) when tetherkit does not start, gives no certificate, or no packet interface
// can be had. Runs once; the setup's parts stay for the life of the process.
bool InitializeTunnel(const TunnelEngineSetup &setup, uint16_t &port);

// The adapter's IPv6 set-up for the own tunnel address (again after each reopen).
void ConfigureTunnelAdapter();

// The name of the TAP device Burrowd creates (a build setting).
const char *TunnelAdapterName();

// Where accepted connections of the tunnel listeners go: the control protocol's server
// side. Until one is set they are traced and closed.
class ControlConnectionAcceptor
{
public:
    virtual ~ControlConnectionAcceptor() = default;
    // The socket is the acceptor's from now on.
    virtual void OnAccepted(int socket) = 0;
};
void SetControlConnectionAcceptor(ControlConnectionAcceptor *acceptor);

// A listening stream socket of the family on the wildcard address and a port (network
// order), backlog 5; -1 on any failure. IPv6 listeners take IPv6 only, so that both
// families can share one port.
int OpenTunnelListener(int family, uint16_t port);

// The two listeners on one common port: an IPv4 listener on a port the system picks,
// then an IPv6 listener on the same port; when that port is taken for IPv6, the IPv4
// listener is kept open (so that the system cannot pick the port again) and another
// pair is tried, at most 100 times. Without IPv6 (or after 100 failed pairs) one IPv4
// listener runs alone.
struct TunnelListeners
{
    int ipv4 = -1;
    int ipv6 = -1;
    uint16_t port = 0; // host order
};
using ListenerOpener = std::function<int(int family, uint16_t port)>;
TunnelListeners OpenTunnelListeners(const ListenerOpener &open = OpenTunnelListener);

// Accepts connections on the listener until it is closed, on a thread of its own.
// Running out of descriptors or buffers pauses accepting a moment; only a listener
// that is gone ends the thread (which then closes it).
void StartTunnelAcceptThread(int listener);

} // namespace burrowd
