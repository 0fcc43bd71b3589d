/*
 * Starts the tunnel engine and joins its parts: tetherkit, the user contexts, the multiplexer, the
 * packet interface and the TCP listeners. InitializeTunnel builds them in an order where later
 * steps use values published by earlier ones, such as the self certificate and the own address.
 * Packets then pass through TunnelInstance between the interface and the multiplexer. Connections
 * from phones come in on the accept threads, go to the control protocol's server side and, once
 * proven, to the multiplexer. tetherkit's callbacks reach the same parts through process-wide
 * state filled before tetherkit is initialised.
 */
#include "TunnelInstance.h"

#include "CommonTimer.h"
#include "DebugInterface.h"
#include "DeviceInstance.h"
#include "HostNetwork.h"
#include "HostTraces.h"
#include "LinkLocalPool.h"
#include "NetworkMonitors.h"
#include "PeerFilter.h"
#include "SSLTransport.h"
#include "Socket.h"
#include "TapInterface.h"
#include "Tetherkit.h"
#include "TunnelMux.h"
#include "TunnelProtocol.h"
#include "TunnelTraces.h"
#include "UsbDeviceListener.h"
#include "UserContexts.h"
#include "WanThrottle.h"
#include "WanTransport.h"
#include "WifiMonitor.h"
#include "WorkerPool.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef BURROWD_ADAPTER_NAME
// Used only when the build defines no adapter name of its own.
#define BURROWD_ADAPTER_NAME "zizad0"
#endif

namespace burrowd {

namespace {

// The number of IPv4 ports tried at most in the search for one that is also free for IPv6.
constexpr int kListenerPairs = 100;
constexpr int kListenBacklog = 5;
constexpr std::chrono::milliseconds kAcceptPause{100};
// The source value of the debug peer's endpoints in the multiplexer.
constexpr uint32_t kDebugEndpointSource = 0;

// Atomic because accept threads read it while another thread may set it. While it is null,
// accepted connections are closed.
std::atomic<ControlConnectionAcceptor *> g_acceptor{nullptr};

// What tetherkit's callback entries reach: set once by InitializeTunnel, before
// tetherkit starts.
struct Engine
{
    const Tetherkit *tetherkit = nullptr;
    PeerEvents *events = nullptr;
    WanThrottle *throttle = nullptr;
};
Engine g_engine;
// Has static storage because tetherkit is given its address, not a copy made here.
TetherkitCallbacks g_callbacks{};

PeerTrust &EngineTrust()
{
    return UserContexts::Instance();
}

Ipv6Address PeerOf(const uint8_t *bytes)
{
    // The bytes are copied, so the result does not depend on how long tetherkit keeps its buffer.
    Ipv6Address address;
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

// tetherkit's callback entries.
void OnTrustPeerCertificate(TkCertificate certificate, const uint8_t digest[20], TkUserContext user)
{
    EngineTrust().TrustPeerCertificate(certificate, digest, user);
}

void OnUntrustPeerCertificate(const uint8_t digest[20], TkUserContext user)
{
    EngineTrust().UntrustPeerCertificate(digest, user);
}

void OnIncomingWanTunnel(const uint8_t peer[16], TkUserContext user, TkWanHandle wan)
{
    // The multiplexer is looked up at each call, because tetherkit holds this entry before
    // InitializeTunnel creates the multiplexer.
    if (TunnelMux *mux = TunnelMux::Existing())
        mux->AcceptWanTunnel(PeerOf(peer), user, wan);
}

void OnWanConnectionProgress(void *, const uint8_t peer[16], uint32_t value1, uint32_t value2,
                             uint32_t value3)
{
    // The leading 2 marks the WAN road, and tetherkit's three values move up one place: 5, 0, 1 is
    // reported as 2, 5, 0, 1.
    g_engine.events->NotifyConnectionProgress(PeerOf(peer), 2, value1, value2, value3);
}

void OnWanThrottleReset(const uint8_t peer[16])
{
    TraceWriteLarge(traces::kWanThrottleReset, TraceThreadId(), Ipv6Text(peer));
    g_engine.throttle->Reset(PeerOf(peer));
}

// Parses tetherkit's DER bytes into a new X509 that belongs to the caller. Null comes back when
// the entry point is absent, tetherkit has no data for the handle or the bytes do not parse.
X509 *TetherkitCertificate(const Tetherkit &tetherkit, TkCertificate handle)
{
    uint32_t length = 0;
    auto data = tetherkit.GetCertificateData;
    const uint8_t *bytes = data ? data(handle, &length) : nullptr;
    if (!bytes)
        return nullptr;
    // d2i_X509 moves the pointer it is given past the parsed data; only the local copy changes.
    return d2i_X509(nullptr, &bytes, length);
}

// The desktop's identity and peer certificates from tetherkit, the process's pool, the
// throttle and tetherkit's WAN calls: what the program's device instances use. None
// when tetherkit gives no certificate and key.
std::unique_ptr<DeviceEnvironment> EngineDeviceEnvironment(const TunnelEngineSetup &setup,
                                                           WanThrottle &throttle)
{
    const Tetherkit &tetherkit = *setup.tetherkit;
    // Reads the process-wide self certificate, so SetSelfCertificate must have run before.
    const TkCertificate self = SelfCertificate().handle;
    uint32_t length = 0;
    const uint8_t *keyBytes = tetherkit.GetCertificatePrivateKey
                                  ? tetherkit.GetCertificatePrivateKey(self, &length)
                                  : nullptr;
    X509 *certificate = TetherkitCertificate(tetherkit, self);
    EVP_PKEY *key = keyBytes ? d2i_AutoPrivateKey(nullptr, &keyBytes, length) : nullptr;
    if (!certificate || !key) {
        // One of the two may have been made although the other failed. Both free functions accept
        // null, so no case needs its own branch.
        X509_free(certificate);
        EVP_PKEY_free(key);
        return nullptr;
    }
    auto environment = std::make_unique<DeviceEnvironment>();
    // Both stay for the life of the process.
    environment->certificate = certificate;
    environment->key = key;
    environment->events = setup.events;
    // Holds a reference to the Tetherkit object, which must therefore outlive the environment. A
    // new X509 is parsed at each call.
    environment->peerCertificate = [&tetherkit](TkCertificate handle) {
        return TetherkitCertificate(tetherkit, handle);
    };
    environment->pool = &LinkLocalPool::Instance();
    environment->throttle = &throttle;
    // The entry pointer is captured by value. Without the entry the function object stays empty.
    if (auto connect = tetherkit.ConnectTunnelWan)
        environment->connectWan = [connect](const Ipv6Address &peer, TkUserContext user,
                                            TkWanCompletion completion, void *argument,
                                            TkWanHandle *pending) {
            return connect(peer.data(), user, completion, argument, pending);
        };
    if (auto close = tetherkit.WanClose)
        environment->closeWan = close;
    environment->wanChannel = {tetherkit.WanSetContext, tetherkit.WanSend, tetherkit.WanClose};
    environment->workarounds = setup.workarounds;
    return environment;
}

// The user contexts' outside calls: tetherkit's, the multiplexer's and the discovery's.
UserContextHooks EngineUserContextHooks(const Tetherkit &tetherkit, PeerEvents &events)
{
    UserContextHooks hooks;
    // Each hook that depends on an optional entry point is set only when that entry exists;
    // otherwise it stays empty.
    if (auto initialize = tetherkit.InitializeUserContext)
        hooks.initializeUserContext = [initialize] { return initialize(0); };
    if (auto data = tetherkit.GetCertificateData)
        hooks.certificateData = [data](TkCertificate certificate) {
            uint32_t length = 0;
            const uint8_t *bytes = data(certificate, &length);
            // The certificate is copied out of tetherkit's memory; an empty vector stands for no
            // data.
            return bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>();
        };
    // Turns a certificate digest into the peers the multiplexer lists for it and has the known
    // services of each sent to the clients again. Before the multiplexer exists there is nobody to
    // refresh.
    hooks.refreshPeers = [&events](const CertificateDigest &digest) {
        TunnelMux *mux = TunnelMux::Existing();
        if (!mux)
            return;
        for (const Ipv6Address &peer : mux->ListPeersForCertificate(digest.data()))
            events.RefreshPeerServices(peer);
    };
    hooks.untrustEntry = [](const TrustEntry *entry) {
        if (TunnelMux *mux = TunnelMux::Existing())
            mux->UntrustCertificate(entry);
    };
    return hooks;
}

// Accepted connections go to the control protocol's server side, proven ones on to the
// multiplexer.
class AcceptToMux : public ControlConnectionAcceptor
{
public:
    // Keeps the multiplexer by reference inside the server's callback and passes on the
    // environment's certificate and key, so both objects must live as long as the acceptor. The
    // callback runs with the peer address, the protocol object and the UDP port of a connection.
    AcceptToMux(const DeviceEnvironment &environment, TunnelMux &mux)
        : server_(environment.certificate, environment.key,
                  [&mux](const Ipv6Address &peer, TunnelProtocol *protocol, uint16_t udpPort) {
                      mux.AcceptControlConnection(peer, protocol, udpPort);
                  })
    {
    }
    void OnAccepted(int socket) override { server_.Accept(socket); }

private:
    ControlConnectionServer server_;
};

// A (D)TLS handshake that failed is progress (1, 2, 0) of the phone whose endpoint the
// transport's remote address is; tetherkit hears of a failed accepted connection.
void ReportHandshakeFailure(GenericTransport *transport, bool client)
{
    // The phone can be named only when the multiplexer exists and the transport has an IPv4 remote
    // address that belongs to a known endpoint. Otherwise no progress is reported.
    TunnelMux *mux = TunnelMux::Existing();
    sockaddr_storage remote{};
    Ipv6Address peer;
    if (mux && transport->RemoteAddress(remote) && remote.ss_family == AF_INET &&
        mux->FindPeerByIpv4Endpoint(reinterpret_cast<const sockaddr_in &>(remote).sin_addr.s_addr,
                                    peer))
        g_engine.events->NotifyConnectionProgress(peer, 1, 1, 2, 0);
    // Independent of the lookup above: tetherkit is told of a failed accepted connection even when
    // no phone matches.
    if (!client && g_engine.tetherkit->IncomingConnectionFailed)
        g_engine.tetherkit->IncomingConnectionFailed();
}

bool IsPassingAcceptError(int error)
{
    // Errors of one waiting connection (Linux passes them on through accept).
    switch (error) {
    // These concern one connection or a brief condition, so AcceptLoop tries again without a
    // pause. Running out of descriptors (EMFILE, ENFILE) is not listed and leads to the 100 ms
    // rest.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

// With these errors the descriptor is no longer a listening socket, so a further accept on it
// cannot succeed and the loop has to end.
bool ListenerGone(int error)
{
    return error == EBADF || error == EINVAL || error == ENOTSOCK;
}

// Owns the listener and closes it when the loop ends. Other accept errors are traced and the loop
// goes on.
void AcceptLoop(int listener)
{
    SetThreadName("Accept Thread");
    for (;;) {
        // accept does not pass the listener's close-on-exec flag on to the new socket, so it is
        // asked for again here.
        const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            // Saved at once, since the calls that follow may overwrite errno.
            const int error = errno;
            if (ListenerGone(error)) {
                TraceWrite(traces::kAcceptEnded, TraceThreadId(), listener, error);
                break;
            }
            TraceWriteLarge(traces::kTunnelAcceptFailed, TraceThreadId(), listener, error,
                            FormatSystemError(error));
            // Out of descriptors or memory: rest a moment instead of spinning.
            if (!IsPassingAcceptError(error))
                std::this_thread::sleep_for(kAcceptPause);
            continue;
        }
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        // The local address serves only to name the family in the trace.
        getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length);
        TraceWriteLarge(traces::kTunnelAccepted, TraceThreadId(), socket,
                        local.ss_family == AF_INET6 ? "IPv6" : "IPv4");
        // Loaded anew for each connection, so a change of acceptor takes effect from the next one.
        // The acceptor takes charge of the socket; without one it is closed here.
        if (ControlConnectionAcceptor *acceptor = g_acceptor.load()) {
            acceptor->OnAccepted(socket);
        } else {
            TraceWrite(traces::kNoControlProtocol, TraceThreadId(), socket);
            close(socket);
        }
    }
    close(listener);
}

} // namespace

// The way from the tunnels to the local system. Until SetInterface has run, or when no interface
// could be made, the batch is released here, so a caller gives it up in either case.
void TunnelInstance::SendPackets(PacketBatch *batch)
{
    if (NetworkInterface *interface = interface_.load())
        interface->SendPackets(batch);
    else
        ReleasePacketBatch(batch);
}

// The way from the local system to the phones: the interface hands in what it read, and the
// multiplexer routes it by peer.
void TunnelInstance::OnPacketsReceived(PacketBatch *batch)
{
    if (TunnelMux *mux = mux_.load())
        mux->RoutePackets(batch);
}

// The end of a batch's way through the interface: it goes back to the multiplexer, or is released
// directly while none is set.
void TunnelInstance::OnPacketsSent(PacketBatch *batch)
{
    if (TunnelMux *mux = mux_.load())
        mux->ReleaseBatch(batch);
    else
        ReleasePacketBatch(batch);
}

const char *TunnelAdapterName()
{
    return BURROWD_ADAPTER_NAME;
}

// Passing null is allowed and makes the accept threads close new connections again.
void SetControlConnectionAcceptor(ControlConnectionAcceptor *acceptor)
{
    g_acceptor.store(acceptor);
}

void ConfigureTunnelAdapter()
{
    // SetOwnTunnelAddress must have run before, or the adapter would get the address used while no
    // engine runs.
    const Ipv6Address &own = OwnTunnelAddress();
    TraceWriteLarge(traces::kConfigureTunnelAdapter, TraceThreadId(), Ipv6Text(own.data()));
    // Filter drivers bound to the adapter are a matter of another platform.
    const int index = ConfigureAdapterIpv6(own);
    TraceWrite(traces::kTunnelAdapterIndex, TraceThreadId(), index);
}

// Opens one TCP listener on any local address. The port is in network order, and 0 lets the kernel
// choose. The caller owns the descriptor; -1 means a step failed and nothing is left open.
int OpenTunnelListener(int family, uint16_t port)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    bool bound;
    if (family == AF_INET6) {
        const int on = 1;
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = port;
        address.sin6_addr = in6addr_any;
        // Without IPV6_V6ONLY the socket could also claim the port for IPv4, and binding it would
        // then clash with the IPv4 listener already holding that port.
        bound = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
                bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = port;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    if (!bound || listen(fd, kListenBacklog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Looks for one port that is free for both families, because a single port number is published for
// the engine. Should the kernel give 40001 for IPv4 while IPv6 has it taken, that listener is set
// aside; if the next try gives 40002 and IPv6 can have it too, these two become the pair. Without
// a pair the result is an IPv4 listener alone, or none.
TunnelListeners OpenTunnelListeners(const ListenerOpener &open)
{
    TunnelListeners listeners;
    // Finds out whether an IPv6 listener can be opened at all, which spares the whole search on a
    // system without IPv6. The probe's own port is not used.
    const int probe = open(AF_INET6, 0);
    if (probe >= 0) {
        close(probe);
        std::vector<int> kept; // IPv4 listeners whose port was taken for IPv6
        for (int attempt = 0; attempt < kListenerPairs; ++attempt) {
            const int ipv4 = open(AF_INET, 0);
            if (ipv4 < 0)
                break;
            sockaddr_in address{};
            socklen_t length = sizeof address;
            getsockname(ipv4, reinterpret_cast<sockaddr *>(&address), &length);
            // sin_port is already in network order, as the opener expects, so it is passed on
            // unconverted.
            const int ipv6 = open(AF_INET6, address.sin_port);
            TraceWrite(traces::kListenerPair, TraceThreadId(), ntohs(address.sin_port),
                       ipv6 >= 0 ? 1u : 0u);
            if (ipv6 >= 0) {
                listeners.ipv4 = ipv4;
                listeners.ipv6 = ipv6;
                break;
            }
            // Kept open during the search, so that the kernel cannot give the same unsuitable port
            // again.
            kept.push_back(ipv4);
        }
        for (int fd : kept)
            close(fd);
    } else {
        TraceWriteValue(traces::kNoIpv6Listener, TraceThreadId());
    }
    // Reached without a pair when IPv6 is unavailable, the tries are used up or an IPv4 open
    // failed. A fresh IPv4 listener is tried once more, on its own.
    if (listeners.ipv4 < 0)
        listeners.ipv4 = open(AF_INET, 0);
    if (listeners.ipv4 >= 0) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // Asks the socket for its port, because the kernel chose it; the result is stored in host
        // order.
        getsockname(listeners.ipv4, reinterpret_cast<sockaddr *>(&address), &length);
        listeners.port = ntohs(address.sin_port);
    }
    return listeners;
}

// Takes over the listener: AcceptLoop closes it at its end, and it is closed here when no thread
// can be started.
void StartTunnelAcceptThread(int listener)
{
    if (!StartThread([listener] { AcceptLoop(listener); }))
        close(listener);
}

// Runs the whole start on the caller's thread and gives the listening port in host order. It
// returns false when tetherkit, the self certificate, the packet interface or the IPv4 listener is
// not to be had, and port is then 0. Missing key material or a missing IPv6 listener does not stop
// it. The steps depend on each other: callback targets come before tetherkit, the certificate
// before the address and the device environment, and the multiplexer before the interface and the
// monitors.
bool InitializeTunnel(const TunnelEngineSetup &setup, uint16_t &port)
{
    port = 0;
    const uint8_t debug = setup.debug;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    TraceWrite(traces::kTunnelStarting, TraceThreadId(), debug, RAND_status());
    CommonTimer::CreateQueue();

    const Tetherkit &tetherkit = *setup.tetherkit;
    g_engine.tetherkit = &tetherkit;
    g_engine.events = setup.events;
    auto notifyThrottle = tetherkit.WanThrottleNotification;
    g_engine.throttle =
        new WanThrottle([notifyThrottle](const Ipv6Address &peer, uint32_t intervalS,
                                         int32_t credits, uint8_t active) {
            // The entry is optional, so it is tested at each call. Credits are signed here and
            // unsigned for tetherkit: -1 is passed as 4294967295.
            if (notifyThrottle)
                notifyThrottle(peer.data(), intervalS, static_cast<uint32_t>(credits), active);
        });
    // Set before tetherkit is initialised, because its trust callbacks reach the user contexts
    // from then on.
    UserContexts::Instance().SetHooks(EngineUserContextHooks(tetherkit, *setup.events));
    // The values are matched by position, so their order must follow the declaration of
    // TetherkitCallbacks. The throttle and the events above must be in place before the table is
    // handed over.
    g_callbacks = {TETHERKIT_CALLBACKS_VERSION,
                   setup.notice,
                   setup.peerServiceChange,
                   OnTrustPeerCertificate,
                   OnUntrustPeerCertificate,
                   OnIncomingWanTunnel,
                   WanTransport::OnWanData,
                   WanTransport::OnWanClosed,
                   std::malloc,
                   std::free,
                   OnWanConnectionProgress,
                   OnWanThrottleReset};
    // Only 0 means ready; a missing entry point counts as -1 and ends the start as well.
    const int ready = tetherkit.InitializeDll ? tetherkit.InitializeDll(debug, &g_callbacks) : -1;
    if (ready != 0) {
        TraceWrite(traces::kTetherkitNotReady, TraceThreadId(), ready);
        return false;
    }
    UserContexts::SetEnabled(true);
    SelfCertificateValue self;
    // One call gives both parts of the identity: the handle as its result and the digest through
    // the pointer. Handle 0 means there is no certificate.
    self.handle =
        tetherkit.GetSelfCertificate ? tetherkit.GetSelfCertificate(self.digest.data()) : 0;
    if (!self.handle) {
        TraceWriteValue(traces::kNoSelfCertificate, TraceThreadId());
        return false;
    }
    // Published before the device environment is built below, which reads the handle back from
    // here.
    SetSelfCertificate(self);
    TraceWriteLarge(traces::kSelfCertificate, TraceThreadId(), self.handle,
                    FormatDigestHex(self.digest.data()));

    // With BURROWD_FIXED_IP set, whatever its value, the random bytes are left out, so the address
    // no longer changes from one start to the next because of them.
    uint8_t chosen[5] = {};
    if (std::getenv("BURROWD_FIXED_IP"))
        TraceWriteValue(traces::kFixedAddress, TraceThreadId());
    else
        RAND_bytes(chosen, sizeof chosen);
    const Ipv6Address own = DeriveTunnelAddress(chosen, self.digest);
    SetOwnTunnelAddress(own);
    TraceWriteLarge(traces::kOwnTunnelAddress, TraceThreadId(), Ipv6Text(own.data()));
    if (tetherkit.SetLocalV6IP)
        tetherkit.SetLocalV6IP(own.data());

    // The device instances and the accepting side live as long as the process.
    const DeviceEnvironment *environment =
        EngineDeviceEnvironment(setup, *g_engine.throttle).release();
    if (!environment)
        TraceWriteValue(traces::kNoDeviceIdentity, TraceThreadId());
    DeviceInstanceFactory &factory =
        environment ? *new DeviceInstanceMaker(*environment) : NoDeviceInstances();
    auto *instance = new TunnelInstance;
    // Created before the interface and the monitors, whose callbacks below capture this pointer.
    TunnelMux *mux = TunnelMux::Create(*instance, EngineTrust(), factory, tetherkit.WanClose);
    if (environment)
        SetControlConnectionAcceptor(new AcceptToMux(*environment, *mux));
    SSLTransport::SetHandshakeFailureObserver(ReportHandshakeFailure);
    NetworkInterface *interface = nullptr;
    // Debug mode replaces the TAP adapter with an interface on setup.dbgsock, through which
    // endpoints and certificates can be given by hand. Adapter configuration and the peer filter
    // are skipped as well, since there is no adapter to apply them to.
    if (debug) {
        TraceWriteValue(traces::kDebugInterfaceStarting, TraceThreadId());
        DebugPeerCalls calls;
        calls.updateEndpoint = [mux](const Ipv6Address &peer, bool ipv6, const uint8_t *address,
                                     uint16_t port, bool add) {
            mux->UpdateLanEndpoint(peer, ipv6, address, port, kDebugEndpointSource, add);
        };
        if (auto addCertificate = tetherkit.DebugAddCert)
            calls.addCertificate = addCertificate;
        if (auto rootCertificate = tetherkit.DebugGetRootCert)
            calls.rootCertificate = rootCertificate;
        interface = new DebugInterface(*instance, setup.dbgsock, std::move(calls));
    } else {
        interface =
            NetworkInterface_Tap::Create(*instance, TunnelAdapterName(), ConfigureTunnelAdapter);
    }
    if (!interface) {
        // The multiplexer keeps its reference: the instance stays, without an interface.
        TraceWriteValue(traces::kNoPacketInterface, TraceThreadId());
        return false;
    }
    uint8_t mac[6];
    // An interface without a MAC address clears the stored one, so no old value remains.
    if (interface->GetMacAddress(mac))
        SetAdapterMac(mac);
    else
        ClearAdapterMac();
    // The multiplexer is set first, so batches can be routed before the interface is open for
    // sending; until the next line, SendPackets releases what it is given.
    instance->SetMux(mux);
    instance->SetInterface(interface);

    if (!debug) {
        ConfigureTunnelAdapter();
        // The filter gets a function rather than a list: the user ids trusting a peer are looked
        // up when it is called.
        PeerFilter::Instance().Enable(TunnelAdapterName(), [](const Ipv6Address &peer) {
            return UserContexts::Instance().UidsTrusting(peer);
        });
    }

    // The monitors keep a plain pointer to the multiplexer, which must therefore stay alive as
    // long as they can call back.
    StartInterfaceChangeMonitor([mux](const std::vector<sockaddr_storage> &addresses) {
        mux->NotifyInterfaceChange(addresses);
    });
    StartUsbDeviceListener();
    if (setup.wifiMonitor)
        StartWifiMonitor();
    else
        TraceWriteValue(traces::kWifiNotWanted, TraceThreadId());
    StartRoutingChangeMonitor([mux](uint32_t state) { mux->SetVpnState(state); });

    // Opened last, when the multiplexer, the interface and any acceptor are already in place for a
    // phone that connects at once.
    const TunnelListeners listeners = OpenTunnelListeners();
    if (listeners.ipv4 < 0) {
        TraceWriteValue(traces::kNoTunnelListener, TraceThreadId());
        return false;
    }
    // The port is published before the accept threads start, so TunnelPort is already valid when
    // the first connection is handled.
    SetTunnelPort(listeners.port);
    port = listeners.port;
    TraceWrite(traces::kTunnelListening, TraceThreadId(), port, listeners.ipv6 >= 0 ? 1u : 0u);
    StartTunnelAcceptThread(listeners.ipv4);
    // IPv6 is optional: without its listener phones are accepted over IPv4 alone, and the start
    // still succeeds.
    if (listeners.ipv6 >= 0)
        StartTunnelAcceptThread(listeners.ipv6);
    return true;
}

} // namespace burrowd
