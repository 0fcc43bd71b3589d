/*
 * Plays the connecting end of a control connection and notes what the other end does. Connect
 * starts a TunnelProtocol over TLS; OnMessage then answers its messages and, once the address is
 * accepted, builds one GenericTunnel on the protocol itself and one on a UDP socket. The callbacks
 * record under lock and signal changed, which WaitFor sleeps on. After the tunnels exist the
 * caller has to pass its protocol pointer through HandOver.
 */
#include "PhoneOwner.h"

#include "SockTransport.h"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstring>

namespace burrowd::test {

X509Ptr CertificateOf(const std::string &pem)
{
    // The BIO reads straight from pem's memory without a copy. Text that is no certificate gives a
    // null pointer.
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return certificate;
}

std::string PemOf(X509 *certificate)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

Ipv6Address ToIpv6(const uint8_t *address)
{
    Ipv6Address out;
    std::memcpy(out.data(), address, out.size());
    return out;
}

// The caller owns the returned descriptor and has to close it or pass it on.
int ConnectTo(const sockaddr_in &address)
{
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(socket);
        return -1;
    }
    return socket;
}

DeviceOwner::~DeviceOwner()
{
    // A tunnel may outlive its owner (the ping thread holds it too): it must not
    // report its closing to an owner that is gone.
    for (GenericTunnel *tunnel : {udpTunnel, controlTunnel})
        if (tunnel) {
            tunnel->SetHandler(nullptr);
            tunnel->Close();
            tunnel->Release();
        }
    // Drops the reference held since the member's initialiser, after the tunnels that were given
    // the slave have been let go.
    slave->Release();
}

// The protocol keeps this as OnMessage's user pointer, so the owner must outlive it, and
// expectedPeer and identity must be set before the call.
std::unique_ptr<TunnelProtocol> DeviceOwner::Connect(int socket)
{
    auto protocol = std::make_unique<TunnelProtocol>(
        OnMessage, this,
        new SSLTransport(new SockTransport(socket, false), identity, false, true, kControlHeader,
                         "Control tunnel"),
        "Control tunnel", true);
    protocol->Start();
    return protocol;
}

void DeviceOwner::OnMessage(TunnelProtocol *protocol, const ControlMessage *message, void *user)
{
    auto *self = static_cast<DeviceOwner *>(user);
    std::unique_lock<std::mutex> guard(self->lock);
    // A null message reports the end of the connection and carries no type to record.
    if (!message) {
        ++self->gone;
        self->changed.notify_all();
        return;
    }
    self->types.push_back(message->type);
    self->changed.notify_all();
    if (message->type == kHelloResponse)
        protocol->SendAddress(false, protocol->GetDataPort());
    if (message->type != kAddressResponse)
        return;
    AddressPayload address;
    // An address that does not parse, is not expectedPeer or has an unknown path kind is refused,
    // and no tunnel is built.
    if (!ParseAddress(*message, address) || address.address != self->expectedPeer ||
        PathKindOfFlags(address.flags) == kPathUnknown) {
        protocol->SendRejection();
        protocol->Inner()->CloseAfterSending();
        return;
    }
    protocol->SetPathKind(PathKindOfFlags(address.flags));
    protocol->SendAccepted();
    // The tunnels get self as their handler, and its callbacks take this same non-recursive mutex;
    // a callback on this thread would deadlock if it were still held.
    guard.unlock();
    // The control connection is a data path too (the tunnel takes the protocol over);
    // the UDP path follows.
    auto *control = new GenericTunnel(address.address, protocol, self, true, self->slave);
    GenericTunnel *udp = self->OpenDataPath(address.address, protocol, address.portNetwork,
                                            PathKindOfFlags(address.flags), true);
    guard.lock();
    // Both pointers are set under one lock, so a waiter that sees controlTunnel also sees the
    // final udpTunnel, which is null if the UDP socket could not connect.
    self->controlTunnel = control;
    self->udpTunnel = udp;
    self->changed.notify_all();
}

GenericTunnel *DeviceOwner::OpenDataPath(const Ipv6Address &peer, TunnelProtocol *protocol,
                                         uint16_t portNetwork, uint8_t kind, bool client)
{
    const int socket = protocol->TakeDataSocket();
    sockaddr_storage remote{};
    protocol->RemoteAddress(remote);
    // Same host as the control connection, other port. The port is already in network byte order,
    // so it is not converted.
    reinterpret_cast<sockaddr_in *>(&remote)->sin_port = portNetwork;
    if (connect(socket, reinterpret_cast<sockaddr *>(&remote), sizeof(sockaddr_in)) != 0) {
        close(socket);
        return nullptr;
    }
    auto *plain = new SockTransport(socket, true);
    if (kind == kPathUsb)
        return new GenericTunnel(peer, plain, this, false, slave);
    return new GenericTunnel(
        peer, new SSLTransport(plain, identity, true, client, 0, "DTLS Tunnel"), this, true, slave);
}

void DeviceOwner::SendPackets(PacketBatch *batch)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        for (uint32_t i = 0; i < batch->count; ++i) {
            // Skips the two hardware addresses, so a stored frame starts at its EtherType; the
            // length below shrinks by the same amount.
            const uint8_t *frame = RecordFrame(batch->records[i]) + kHardwareAddresses;
            frames.emplace_back(frame,
                                frame + RecordLength(batch->records[i]) - kHardwareAddresses);
        }
        changed.notify_all();
    }
    // The frames were copied above, so the batch can go back now.
    ReleasePacketBatch(batch);
}

// Both tunnels report here and the argument is ignored, so the count does not tell which one came
// up.
void DeviceOwner::OnTunnelUp(GenericTunnel *)
{
    std::lock_guard<std::mutex> guard(lock);
    ++ups;
    changed.notify_all();
}

void DeviceOwner::OnTunnelClosed(GenericTunnel *)
{
    std::lock_guard<std::mutex> guard(lock);
    ++closes;
    changed.notify_all();
}

void DeviceOwner::OnPathFlags(uint16_t flags)
{
    std::lock_guard<std::mutex> guard(lock);
    pathFlags.push_back(flags);
    changed.notify_all();
}

// The control tunnel has taken the protocol over, so the caller's pointer lets go without deleting
// it. Without a control tunnel the caller stays the owner.
void DeviceOwner::HandOver(std::unique_ptr<TunnelProtocol> &protocol)
{
    std::lock_guard<std::mutex> guard(lock);
    if (controlTunnel)
        protocol.release();
}

std::vector<uint8_t> DeskRecord(const std::vector<uint8_t> &packet)
{
    std::vector<uint8_t> record(4 + kEthernetHeader);
    // The length leaves out its own 4 bytes: a 40-byte packet with the 14-byte Ethernet header
    // gives 54 in a record of 58 bytes. The hardware addresses stay zero.
    SetRecordLength(record.data(), static_cast<uint32_t>(kEthernetHeader + packet.size()));
    WriteU16(record.data() + 4 + kHardwareAddresses, kEtherTypeIpv6);
    record.insert(record.end(), packet.begin(), packet.end());
    return record;
}

std::vector<uint8_t> DeskRecord(uint8_t fill)
{
    return DeskRecord(std::vector<uint8_t>(40, fill));
}

} // namespace burrowd::test
