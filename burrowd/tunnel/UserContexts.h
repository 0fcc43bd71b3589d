#pragma once

// Which user a local client or an outgoing packet acts for, and which peer
// certificates each user trusts. A user is found by the uid that owns the exact TCP
// connection (the kernel's socket diagnostics answer for it); tetherkit gives each uid
// one context, asked while the calling thread runs with that uid as its effective uid.
// Contexts and the uid cache live as long as the process.

#include "PeerServices.h"
#include "TunnelAddress.h"

#include <tetherkit/tetherkit.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace burrowd {

// The uid owning the IPv6 TCP socket whose local end is (local, localPort) and whose
// remote end is (remote, remotePort); ports in network order. False (errno-like code
// in error) when the kernel knows no such socket or cannot be asked.
bool TcpConnectionOwner(const Ipv6Address &local, uint16_t localPort, const Ipv6Address &remote,
                        uint16_t remotePort, uid_t &uid, int &error);

// One user's context: its tetherkit handle and the peer certificates it trusts.
class UserContext
{
public:
    explicit UserContext(TkUserContext handle);
    TkUserContext Handle() const { return handle_; }
    // The first trusted entry whose digest the address matches, in the order trusted.
    const TrustEntry *FindPeer(const Ipv6Address &address) const;
    bool HoldsDigest(const CertificateDigest &digest) const;
    std::string Tag() const;

private:
    friend class UserContexts;
    const TkUserContext handle_;
    mutable std::mutex lock_;                          // guards entries_ and tag_
    std::vector<std::unique_ptr<TrustEntry>> entries_; // in the order trusted
    std::string tag_;
    bool hasUid_ = false;
    uid_t uid_ = 0;
};

// What the contexts need from outside (tetherkit, the multiplexer, the discovery), handed
// in by the tunnel engine's start; a hook left out answers none and does nothing.
struct UserContextHooks
{
    // tetherkit's context of the calling thread's effective user (0: none).
    std::function<TkUserContext()> initializeUserContext;
    // The DER bytes of a certificate tetherkit handed over (empty: none).
    std::function<std::vector<uint8_t>(TkCertificate)> certificateData;
    // The peers whose services should be sent again for a digest, and the withdrawal of
    // one trust entry from the peers that used it.
    std::function<void(const CertificateDigest &)> refreshPeers;
    std::function<void(const TrustEntry *)> untrustEntry;
    // Runs the account-name lookup away from the caller.
    std::function<void(std::function<void()>)> post;
};

class UserContexts : public PeerTrust
{
public:
    explicit UserContexts(UserContextHooks hooks);
    ~UserContexts() override;

    // The engine's contexts (made on first use, without hooks until the engine's start
    // sets them). Local clients are given a user once the tunnel engine has tetherkit
    // ready.
    static UserContexts &Instance();
    // Called once by the tunnel engine's start, before tetherkit starts and before the
    // contexts are enabled.
    void SetHooks(UserContextHooks hooks);
    static void SetEnabled(bool enabled);
    static bool Enabled();

    // Finds or makes the context of a tetherkit handle.
    UserContext *GetUserContext(TkUserContext handle);
    // The context of a uid: cached, or made by asking tetherkit under that effective
    // uid on this thread only. None when the switch is refused or tetherkit gives none.
    UserContext *UserContextOfUid(uid_t uid);
    // The context of the user owning the IPv6 TCP connection with these ends.
    UserContext *UserContextOfConnection(const Ipv6Address &local, uint16_t localPort,
                                         const Ipv6Address &remote, uint16_t remotePort);
    // The context of the client at the far end of an accepted local socket.
    UserContext *UserContextOfClientSocket(int socket);
    // Local client sockets and their users.
    void AttachSocket(int socket);
    void DetachSocket(int socket);
    UserContext *FindBySocket(int socket);

    // The uids of the users whose contexts trust a certificate the peer's address
    // derives from (contexts whose uid is not known yet are left out).
    std::vector<uid_t> UidsTrusting(const Ipv6Address &peer) const;

    // Whether the process-wide table of trusted certificates holds the digest's
    // certificate for these contexts.
    bool KeepsCertificate(const CertificateDigest &digest) const;

    // PeerTrust
    TkUserContext UserOfPacket(const uint8_t *ipv6, size_t length, size_t tcpOffset) override;
    const TrustEntry *FindUserTrust(TkUserContext user, const Ipv6Address &peer) override;
    const TrustEntry *FindTrustForPeer(const Ipv6Address &peer) override;
    void TrustPeerCertificate(TkCertificate certificate, const uint8_t digest[20],
                              TkUserContext user) override;
    void UntrustPeerCertificate(const uint8_t digest[20], TkUserContext user) override;

private:
    UserContext *FindLocked(TkUserContext handle);
    void LogUserName(UserContext *context);

    UserContextHooks hooks_;
    mutable std::mutex lock_; // the contexts and the kept certificates; before a context's lock
    std::map<TkUserContext, std::unique_ptr<UserContext>> contexts_; // ascending handles
    std::map<CertificateDigest, bool> kept_; // digests with a certificate in the table
    // Entries untrusted may still be named by a peer that looked them up just before:
    // they are kept, never reused.
    std::vector<std::unique_ptr<TrustEntry>> retired_;

    std::mutex uidLock_; // never held with another lock of this class or while switched
    std::map<uid_t, UserContext *> uidCache_;

    std::mutex socketLock_;
    std::map<int, UserContext *> sockets_;
};

} // namespace burrowd
