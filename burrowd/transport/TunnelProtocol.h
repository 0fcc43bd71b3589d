#pragma once

// The control connection: a TLS stream on which Burrowd and a phone greet each other,
// prove and exchange their tunnel addresses and data ports, agree on the path kind and
// later negotiate IPv4 link-local addresses. It can carry tunnel frames too (message
// 5), so it is also a transport of its own. Messages other than 5 go to the owner's
// message callback; the accepting side's exchange lives in ControlConnectionServer.

#include "GenericTransport.h"
#include "TunnelFrame.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace burrowd {

class SSLTransport;
class TunnelProtocol;

// A message of the connection, or none when the connection is gone.
using ControlMessageCallback = void (*)(TunnelProtocol *protocol, const ControlMessage *message,
                                        void *user);

class TunnelProtocol : public GenericTransport, private TransportCallbacks
{
public:
    // Takes the inner transport. A client sends the hello once TLS is up.
    TunnelProtocol(ControlMessageCallback callback, void *user, SSLTransport *inner,
                   const std::string &name, bool client);
    ~TunnelProtocol() override;

    void SetOwner(ControlMessageCallback callback, void *user);
    SSLTransport *Inner() const { return inner_.get(); }
    bool IsClient() const { return client_; }
    uint8_t GetPathKind() const { return pathKind_; }
    void SetPathKind(uint8_t kind) { pathKind_ = kind; }

    bool SendHello(bool response);
    bool SendAddress(bool response, uint16_t udpPortNetwork);
    bool SendRejection();
    bool SendAccepted();
    bool SendIpv4Assignment(uint32_t local, uint32_t peer);
    bool SendIpv4Release();
    // The UDP port (network order) of the connection's data socket, made on first need
    // on the control connection's local address; 0 when it cannot be had.
    uint16_t GetDataPort();
    // Hands the data socket over (-1 when there is none).
    int TakeDataSocket();

    void Start() override;
    void SetCallbacks(TransportCallbacks *callbacks) override;
    bool SendBatch(PacketBatch *batch) override;
    bool SendPacket(uint8_t *record) override;
    bool Send(const uint8_t *data, size_t length) override;
    void Close() override;
    std::string Name() const override { return "Control tunnel"; }
    bool LocalAddress(sockaddr_storage &address) const override;
    bool RemoteAddress(sockaddr_storage &address) const override;
    int Preference() const override;
    void SetDisplayName(const std::string &name) override;

private:
    void OnData(const uint8_t *data, size_t length) override;
    void OnClosed() override;
    void OnConnected() override;
    bool SendMessage(const std::vector<uint8_t> &message, const char *what);
    void CallOwner(const ControlMessage *message);

    std::unique_ptr<SSLTransport> inner_;
    std::mutex ownerLock_;
    ControlMessageCallback callback_;
    void *user_;
    std::mutex upperLock_;
    TransportCallbacks *upper_ = nullptr;
    bool client_;
    std::atomic<bool> started_{false};
    std::mutex socketLock_;
    int dataSocket_ = -1;
    uint16_t dataPort_ = 0;
    std::string name_;
    ControlStreamParser parser_; // fed by the inner transport's receive thread only
    std::atomic<uint8_t> pathKind_{kPathUnknown};
};

// Where a proven control connection goes: claimed address, protocol, claimed UDP port
// (network order). The receiver owns the protocol from then on.
using ControlHandOver =
    std::function<void(const Ipv6Address &peer, TunnelProtocol *protocol, uint16_t udpPort)>;

// The accepting side: TLS, hello, then the peer proves the address it claims with the
// certificate it presented in the handshake. A proven connection goes to the hand-over
// after message 10; any other ends closed.
//
// Until it is handed over a connection has proven nothing, so strangers may hold only
// a few: at most kMaxWaitingPerAddress from one remote address and kMaxWaiting in all;
// newer ones are closed at once. A peer that sends nothing within kFirstDataMs is let
// go; a handshake under way keeps the handshake's own limit.
class ControlConnectionServer
{
public:
    static constexpr int kMaxWaitingPerAddress = 8;
    static constexpr int kMaxWaiting = 128;
    static constexpr uint32_t kFirstDataMs = 5000;

    // The identity's certificate and key are referenced, not owned.
    ControlConnectionServer(X509 *certificate, EVP_PKEY *key, ControlHandOver handOver);
    ~ControlConnectionServer();

    // The socket is the server's from now on.
    void Accept(int socket);

private:
    struct Holder;
    static void OnMessage(TunnelProtocol *protocol, const ControlMessage *message, void *user);
    void HandleAddress(Holder *holder, const ControlMessage &message);
    void Discard(Holder *holder);
    // Whether one more may wait from that address (lock held); traces a refusal burst.
    bool AdmitLocked(const Ipv6Address &remote);
    // One waiting connection less (lock held); true when memory is worth giving back.
    bool ReleaseLocked(const Ipv6Address &remote);

    X509 *certificate_;
    EVP_PKEY *key_;
    ControlHandOver handOver_;
    std::mutex lock_;
    std::condition_variable idle_;
    int pending_ = 0;                        // holders not yet handed over or destroyed
    std::map<Ipv6Address, int> pendingFrom_; // by remote address (IPv4 as mapped)
    int peakPending_ = 0;                    // since memory was last given back
    uint32_t refusedInBurst_ = 0;
};

} // namespace burrowd
