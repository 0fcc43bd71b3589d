/*
 * Turns sockets and handed-over control connections into tunnels for the device. Each connection
 * gets a ControlRecord, which ties its TunnelProtocol to the tunnels made from it. A dialed
 * connection is promoted after hello and address responses, a handed-over one at once. From there
 * both take the same route: Promote makes the control tunnel, OpenDataPath the UDP one, and
 * Register files each with the device and the record. Records, endpoints and the running attempt
 * are shared with socket callbacks and delay threads, so they are touched under the owner's lock.
 */
#include "LanDialer.h"

#include "SockTransport.h"
#include "TunnelTraces.h"
#include "WorkerPool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace burrowd {

namespace {

// Ports are not compared: a second endpoint at the same address with another port counts as the
// same. An IPv4 endpoint uses just the first four bytes of its address.
bool SameEndpointAddress(const PeerEndpoint &endpoint, const sockaddr_storage &remote)
{
    if (endpoint.ipv6)
        return remote.ss_family == AF_INET6 &&
               std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(remote).sin6_addr,
                           endpoint.address, 16) == 0;
    return remote.ss_family == AF_INET &&
           std::memcmp(&reinterpret_cast<const sockaddr_in &>(remote).sin_addr, endpoint.address,
                       4) == 0;
}

// The tunnel over a control connection itself (its other tunnel is the data path).
bool IsControlTunnel(GenericTunnel *tunnel)
{
    // Promote hands the protocol itself to the tunnel as its transport, while OpenDataPath passes
    // a SockTransport or SSLTransport, so the type tells the two apart.
    return dynamic_cast<TunnelProtocol *>(tunnel->Transport()) != nullptr;
}

} // namespace

LanDialer::LanDialer(PathOwner &owner, std::vector<PeerEndpoint> endpoints)
    : PathProvider(owner), endpoints_(std::move(endpoints))
{
}

bool LanDialer::Idle() const
{
    // Sleeping delay threads count too: they use this object when they wake, so an idle check must
    // not find it finished before then.
    return records_.empty() && !attempt_ && delayedEndpoints_ == 0;
}

// ---------------------------------------------------------------------------------
// Dialing

bool LanDialer::IsEndpointConnected(const PeerEndpoint &endpoint) const
{
    // A record counts from the moment its socket connected, not from promotion, so an address
    // still in its handshake is not dialed twice.
    for (const auto &record : records_) {
        sockaddr_storage remote{};
        if (record->protocol && record->protocol->RemoteAddress(remote) &&
            SameEndpointAddress(endpoint, remote))
            return true;
    }
    return false;
}

PathProvider::Search LanDialer::StartSearch()
{
    const std::string &name = owner_.DeviceName();
    if (attempt_) {
        TraceWriteLarge(traces::kDeviceAttemptRunning, TraceThreadId(), name);
        return kSearching;
    }
    if (endpoints_.empty()) {
        TraceWriteLarge(traces::kDeviceNoEndpoints, TraceThreadId(), name);
        return kNothingToTry;
    }
    TraceWriteLarge(traces::kDeviceConnecting, TraceThreadId(), name,
                    static_cast<uint32_t>(endpoints_.size()));
    owner_.Progress(1, 0, 0);
    auto *attempt = new ConnectionAttempt(owner_.Address(), *owner_.Environment().events,
                                          owner_.Lock(), *this, true);
    for (const PeerEndpoint &endpoint : endpoints_)
        if (!IsEndpointConnected(endpoint))
            attempt->AddEndpoint(endpoint);
    // Set before Start, so the attempt is already known when its thread begins to report.
    attempt_ = attempt;
    if (!attempt->Start()) {
        // Without its thread (traced) the attempt ends here, as one that found nothing:
        // the next provider may search.
        attempt_ = nullptr;
        delete attempt;
        return kNothingToTry;
    }
    return kSearching;
}

// Ownership of the socket passes to this method: it is either closed here or given to the
// transport.
void LanDialer::OnSocketConnected(int socket)
{
    // The attempt holds the device's lock.
    const std::string &name = owner_.DeviceName();
    if (owner_.Closed()) {
        // Closed while the attempt ran: the connection would carry nothing.
        TraceWriteLarge(traces::kDeviceLateSocket, TraceThreadId(), name);
        close(socket);
        return;
    }
    // Told before the TLS session exists: a connected socket is enough for later providers to drop
    // what they still have pending.
    owner_.OnConnectionFound(*this);
    auto record = std::make_unique<ControlRecord>();
    record->slave = new PingSlave;
    owner_.Progress(2, 0, 0);
    auto *transport = new SSLTransport(new SockTransport(socket, false), owner_.Identity(), false,
                                       true, kControlHeader, "Control tunnel");
    record->protocol =
        new TunnelProtocol(OnControlMessage, this, transport, "Control tunnel", true);
    TunnelProtocol *protocol = record->protocol;
    // The record must be in the list before Start. Messages and closures are matched to records by
    // protocol pointer, and those without a match are dropped.
    records_.push_back(std::move(record));
    protocol->Start();
}

void LanDialer::OnAttemptFinished(bool firstAttempt)
{
    // Cleared before the owner is told, so that an idle check or a new search made from there no
    // longer sees this attempt. The object is not deleted here.
    attempt_ = nullptr;
    if (!firstAttempt)
        TraceWriteLarge(traces::kDeviceAttemptOver, TraceThreadId(), owner_.DeviceName());
    owner_.OnSearchEnded(*this, firstAttempt);
}

void LanDialer::AddEndpoint(const PeerEndpoint &endpoint)
{
    // The endpoint joins the list at once, so a search started during the delay already dials it.
    // Duplicates are not filtered.
    endpoints_.push_back(endpoint);
    ++delayedEndpoints_;
    if (!StartThread([this, endpoint] { DelayedEndpoint(endpoint); })) {
        --delayedEndpoints_;
        owner_.IdleCheck();
    }
}

void LanDialer::DelayedEndpoint(const PeerEndpoint &endpoint)
{
    // Slept without the lock; the conditions are therefore examined afresh afterwards, as a
    // connection or an attempt may have come or gone meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(owner_.Environment().delayedEndpointMs));
    std::lock_guard<std::recursive_mutex> guard(owner_.Lock());
    if (!IsEndpointConnected(endpoint)) {
        // A running attempt takes the endpoint in; otherwise a new one starts only if the device
        // has a tunnel. With neither, nothing is dialed and the endpoint waits in the list for the
        // next StartSearch.
        if (attempt_) {
            attempt_->AddEndpoint(endpoint);
        } else if (owner_.HasCurrentTunnel()) {
            TraceWriteLarge(traces::kDeviceLateEndpoint, TraceThreadId(), owner_.DeviceName(),
                            endpoint.Text());
            auto *attempt = new ConnectionAttempt(owner_.Address(), *owner_.Environment().events,
                                                  owner_.Lock(), *this, false);
            attempt->AddEndpoint(endpoint);
            attempt_ = attempt;
            if (!attempt->Start()) {
                attempt_ = nullptr;
                delete attempt;
            }
        }
    }
    // Lowered before the idle check, because Idle is false while this thread is still counted.
    --delayedEndpoints_;
    owner_.IdleCheck();
}

void LanDialer::RemoveEndpoint(const PeerEndpoint &endpoint)
{
    // Removes the first match only, and affects future searches: a running attempt and existing
    // connections go on.
    const auto found = std::find_if(endpoints_.begin(), endpoints_.end(),
                                    [&](const PeerEndpoint &e) { return e.SameAs(endpoint); });
    if (found != endpoints_.end())
        endpoints_.erase(found);
}

// ---------------------------------------------------------------------------------
// Control connections

void LanDialer::TakeOver(TunnelProtocol *protocol, uint16_t udpPort)
{
    TraceWriteLarge(traces::kDeviceTakeOver, TraceThreadId(), owner_.DeviceName());
    auto record = std::make_unique<ControlRecord>();
    record->slave = new PingSlave;
    record->protocol = protocol;
    // The reference stays good after the move and when the vector grows, since the record itself
    // lives on the heap.
    ControlRecord &kept = *record;
    records_.push_back(std::move(record));
    protocol->SetOwner(OnControlMessage, this);
    Promote(kept);
    protocol->SendAddress(true, protocol->GetDataPort());
    // The phone dialed, so this side is the DTLS server; on a connection dialed from here
    // HandleControlMessage passes true.
    OpenDataPath(kept, udpPort, false);
}

void LanDialer::OnControlMessage(TunnelProtocol *protocol, const ControlMessage *message,
                                 void *self)
{
    auto *dialer = static_cast<LanDialer *>(self);
    // A null message means that the control connection has closed.
    if (message)
        dialer->HandleControlMessage(protocol, *message);
    else
        dialer->ControlConnectionClosed(protocol);
}

LanDialer::ControlRecord *LanDialer::FindRecord(TunnelProtocol *protocol)
{
    for (const auto &record : records_)
        if (record->protocol == protocol)
            return record.get();
    return nullptr;
}

void LanDialer::HandleControlMessage(TunnelProtocol *protocol, const ControlMessage &message)
{
    // A unique_lock because the refusal below has to let go early. The mutex is recursive and
    // unlock gives up one level, so the caller must not hold it already.
    std::unique_lock<std::recursive_mutex> guard(owner_.Lock());
    const std::string &name = owner_.DeviceName();
    ControlRecord *record = FindRecord(protocol);
    if (!record || record->closing) {
        TraceWriteLarge(traces::kDeviceMessageIgnored, TraceThreadId(), name, message.type);
        return;
    }
    switch (message.type) {
    case kHelloResponse:
        protocol->SendAddress(false, protocol->GetDataPort());
        return;
    case kAddressResponse: {
        AddressPayload address;
        const bool parsed = ParseAddress(message, address);
        const uint8_t kind =
            parsed ? PathKindOfFlags(address.flags) : static_cast<uint8_t>(kPathUnknown);
        if (!parsed || address.address != owner_.Address() || kind == kPathUnknown) {
            TraceWriteLarge(traces::kDeviceAddressRefused, TraceThreadId(), name,
                            parsed ? Ipv6Text(address.address.data()) : std::string("-"),
                            address.flags);
            protocol->SendRejection();
            // The device leaves its peer first (peer lock before ours), then closes.
            guard.unlock();
            owner_.Refuse();
            return;
        }
        // Set before the data path opens: OpenDataPath chooses between plain UDP and DTLS by this
        // kind, and Report and KeepsOn read it later.
        protocol->SetPathKind(kind);
        protocol->SendAccepted();
        Promote(*record);
        OpenDataPath(*record, address.portNetwork, true);
        return;
    }
    case kIpv4AssignmentResult:
    case kIpv4Released:
    case kPeerIpv4Networks:
        owner_.OnLinkLocalMessage(message);
        return;
    case kRejection:
        TraceWriteLarge(traces::kDeviceRejected, TraceThreadId(), name);
        return;
    default:
        if (message.type < kFirstReserved || message.type > kLastReserved)
            TraceWriteLarge(traces::kDeviceMessageIgnored, TraceThreadId(), name, message.type);
        return;
    }
}

void LanDialer::Promote(ControlRecord &record)
{
    // The control connection is a data path too; the tunnel owns the protocol from now on.
    record.state = 1;
    auto *tunnel = new GenericTunnel(owner_.Address(), record.protocol, this, true, record.slave);
    Register(tunnel, record);
}

void LanDialer::OpenDataPath(ControlRecord &record, uint16_t peerUdpPort, bool client)
{
    const std::string &name = owner_.DeviceName();
    TunnelProtocol *protocol = record.protocol;
    // The socket belongs to this method from here on, so each failure closes it. The control
    // tunnel then remains as the connection's only path.
    const int socket = protocol->TakeDataSocket();
    sockaddr_storage remote{};
    if (socket < 0 || !protocol->RemoteAddress(remote)) {
        TraceWriteLarge(traces::kDeviceNoDataPath, TraceThreadId(), name, 0u);
        if (socket >= 0)
            close(socket);
        return;
    }
    socklen_t length;
    // Only the port changes; the rest of the control connection's remote address is kept. The port
    // must already be in network order, as it is stored without htons: 51000 (0xC738) has to lie
    // in memory as C7 38.
    if (remote.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(remote).sin6_port = peerUdpPort;
        length = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in &>(remote).sin_port = peerUdpPort;
        length = sizeof(sockaddr_in);
    }
    // On a UDP socket this merely fixes the peer address and sends nothing, so success does not
    // show that the phone can be reached.
    if (connect(socket, reinterpret_cast<sockaddr *>(&remote), length) != 0) {
        TraceWriteLarge(traces::kDeviceNoDataPath, TraceThreadId(), name,
                        static_cast<uint32_t>(errno));
        close(socket);
        return;
    }
    owner_.Progress(4, 0, 0);
    auto *plain = new SockTransport(socket, true, owner_.Environment().workarounds);
    GenericTunnel *tunnel;
    if (protocol->GetPathKind() == kPathUsb)
        tunnel = new GenericTunnel(owner_.Address(), plain, this, false, record.slave);
    else
        tunnel = new GenericTunnel(
            owner_.Address(),
            new SSLTransport(plain, owner_.Identity(), true, client, 0, "DTLS Tunnel"), this, true,
            record.slave);
    Register(tunnel, record);
}

void LanDialer::Register(GenericTunnel *tunnel, ControlRecord &record)
{
    owner_.AddTunnel(tunnel, *this);
    record.tunnels.push_back(tunnel);
}

void LanDialer::ControlConnectionClosed(TunnelProtocol *protocol)
{
    std::lock_guard<std::recursive_mutex> guard(owner_.Lock());
    const auto found = std::find_if(
        records_.begin(), records_.end(),
        [&](const std::unique_ptr<ControlRecord> &r) { return r->protocol == protocol; });
    if (found == records_.end())
        return;
    // Taken out of the list first, so that searches, NewestControl and Idle stop counting the
    // connection while its tunnels are still closing.
    std::unique_ptr<ControlRecord> record = std::move(*found);
    records_.erase(found);
    record->closing = true;
    TraceWriteLarge(traces::kDeviceControlClosed, TraceThreadId(), owner_.DeviceName(),
                    static_cast<uint32_t>(record->state));
    owner_.CloseLater(record->tunnels);
    // An unpromoted protocol has no tunnel to own it, so it is deleted here, on the worker pool
    // because it is the caller of this very callback. In state 1 deleting it would free what the
    // tunnel owns.
    if (record->state == 0)
        PostWorkItem([protocol] { delete protocol; });
    record->slave->Release();
    owner_.IdleCheck();
}

LanDialer::ControlRecord *LanDialer::RecordOf(GenericTunnel *tunnel)
{
    for (const auto &record : records_)
        if (std::find(record->tunnels.begin(), record->tunnels.end(), tunnel) !=
            record->tunnels.end())
            return record.get();
    return nullptr;
}

TunnelProtocol *LanDialer::NewestControl() const
{
    // New records are appended, so the search runs from the back. The result may still be in its
    // handshake, and it remains owned by its record or tunnel.
    for (auto record = records_.rbegin(); record != records_.rend(); ++record)
        if (!(*record)->closing)
            return (*record)->protocol;
    return nullptr;
}

// ---------------------------------------------------------------------------------
// Its tunnels in the device

bool LanDialer::Report(GenericTunnel *tunnel, PathReport &report)
{
    ControlRecord *record = RecordOf(tunnel);
    if (!record)
        return false;
    // Both tunnels of a connection show the kind agreed on its control connection.
    report.kind = record->protocol->GetPathKind();
    report.wan = 0;
    return true;
}

bool LanDialer::KeepsOn(GenericTunnel *tunnel, uint16_t flags)
{
    ControlRecord *record = RecordOf(tunnel);
    if (!record)
        return false;
    // Flags 0x0006 (USB and Wi-Fi WAN) keep a USB tunnel, as 6 & 2 is 2, but not a Wi-Fi one, as 6
    // & 1 is 0. Tunnels of other kinds are not kept.
    const uint8_t kind = record->protocol->GetPathKind();
    return kind == kPathWifi  ? (flags & kPathFlagWifiLan) != 0
           : kind == kPathUsb ? (flags & kPathFlagUsb) != 0
                              : false;
}

void LanDialer::TunnelUp(GenericTunnel *tunnel)
{
    // Progress values used here: 1 search started, 2 socket connected, 3 control tunnel up, 4 data
    // path opened, 5 data tunnel up, and 0 when a control tunnel closes.
    owner_.Progress(IsControlTunnel(tunnel) ? 3 : 5, 0, 0);
}

void LanDialer::TunnelClosed(GenericTunnel *tunnel)
{
    if (IsControlTunnel(tunnel))
        owner_.Progress(0, 0, 0);
    // Forgotten here so that a later ControlConnectionClosed does not pass a tunnel that has
    // already closed to CloseLater.
    for (const auto &record : records_)
        record->tunnels.erase(std::remove(record->tunnels.begin(), record->tunnels.end(), tunnel),
                              record->tunnels.end());
}

void LanDialer::Close()
{
    for (const auto &record : records_) {
        // Makes HandleControlMessage ignore whatever still arrives. The records stay until
        // ControlConnectionClosed removes them, and a socket from a running attempt is closed in
        // OnSocketConnected.
        record->closing = true;
        // A control connection not yet a data path is closed by its socket alone.
        if (record->state == 0)
            record->protocol->Inner()->CloseAfterSending();
    }
}

} // namespace burrowd
