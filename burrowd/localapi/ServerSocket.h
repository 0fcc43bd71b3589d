#pragma once

// One connection of the local client API: it greets the client, reads its requests on
// the client loop's thread and answers them, and it is the observer through which the
// rest of Burrowd reaches the client (service events, peer transports, connection
// progress, IPv4 assignments, VPN state).

#include "ClientMessage.h"
#include "DiscoveryCore.h"
#include "MuxObservers.h"
#include "Socket.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace burrowd {

class Tetherkit;

// Lets a late answer (a registration made on another thread) find out whether its
// client is still connected. Its address is the owner of the client's registrations:
// unlike the session's, it cannot be taken by a new session while an answer holds it.
struct ClientLink
{
    std::mutex lock;
    class ServerSocket *socket = nullptr; // none once the session is gone
};

// The process-wide browser of the peers' friendly-name services ("kp2p" with subtype
// "Friendly"): peer address -> TXT data of the newest announcement.
class FriendlyNameObserver : public Observer
{
public:
    // Created by the first client session; never destroyed.
    static FriendlyNameObserver &Instance();

    void OnService(const std::string &host, const uint8_t *ipv6, uint32_t ipv4,
                   const std::string &instance, const std::string &type, const std::string &subtype,
                   uint16_t port, const std::string &protocol, const std::string &txt, bool removed,
                   uint32_t interfaceIndex) override;
    bool LookupName(const Ipv6Address &peer, std::string &txt);

private:
    FriendlyNameObserver();
    std::mutex lock_;
    std::map<Ipv6Address, std::string> names_;
};

class ServerSocket : public Socket,
                     public Observer,
                     public Ipv4Observer,
                     public TransportObserver,
                     public VPNObserver,
                     public ConnProgressObserver
{
public:
    // tetherkit: the calls the session makes for its user (it outlives the session).
    ServerSocket(int handle, LoopWaker *waker, const Tetherkit &tetherkit);
    ~ServerSocket() override;

    void OnError(int code) override;
    void OnMessage(MessageView &view) override;

    void OnService(const std::string &host, const uint8_t *ipv6, uint32_t ipv4,
                   const std::string &instance, const std::string &type, const std::string &subtype,
                   uint16_t port, const std::string &protocol, const std::string &txt, bool removed,
                   uint32_t interfaceIndex) override;
    void OnIpv4(const Ipv6Address &peer, uint32_t ipv4, uint8_t flag) override;
    void OnTransport(const Ipv6Address &peer, uint32_t state, uint8_t attribute1,
                     uint8_t attribute2) override;
    void OnVpnState(uint16_t state) override;
    void OnConnProgress(const Ipv6Address &peer, uint32_t value1, uint32_t value2, uint32_t value3,
                        uint32_t value4) override;

    // The owner of this session's registrations.
    const void *RegistrationOwner() const { return link_.get(); }

    // Connected sessions (for tests and traces).
    static size_t ClientCount();

private:
    void HandleProtocolVersion(MessageView &view);
    void HandleBrowse(MessageView &view, bool start);
    void HandleRegisterService(MessageView &view);
    void HandlePeerIpv4(MessageView &view, bool request);
    void HandleSetFriendlyName(MessageView &view);
    void HandleGetPeerName(MessageView &view);
    void HandleGetPeerIpv4Pair(MessageView &view);
    void HandleUnregisterService(MessageView &view);
    void HandleDisconnectPeer(MessageView &view);
    void HandleVpnWatch(bool start);
    void HandleGetVpnState();
    void HandleGetPacketCounter();
    void RequestUserGuid(struct PendingRegistration *record);
    // Whether the client's user trusts the peer; a request naming a peer of no trust
    // is answered as for an unknown peer (traced).
    bool UserTrustsPeer(const Ipv6Address &peer, uint32_t message);

    const Tetherkit &tetherkit_;
    std::shared_ptr<ClientLink> link_;
    uintptr_t userContext_ = 0; // the tetherkit context of the client's user; 0: none
};

// TXT text ("key=value" lines) as TXT data. False when a line is longer than 255 bytes.
bool TextToTxtRecord(const std::string &text, std::string &txt);

// A friendly name's TXT text is one entry ("fname=" and the name), optionally ended by
// a line feed (or carriage return and line feed): it must fit one TXT entry and hold no
// other line feed and no control character, or the sender could add TXT entries of its
// choosing. The offset of the first byte at fault, or npos when the text is fine.
size_t FriendlyNameTextFault(const std::string &text);

// Tetherkit callback entries 1 and 2.
extern "C" void OnTetherkitNote(void);
extern "C" void OnPeerServiceChange(void *context, const uint8_t peer[16], const char *name,
                                    int port, uint8_t found);

} // namespace burrowd
