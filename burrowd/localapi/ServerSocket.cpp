/*
 * Serves one client of the local API per ServerSocket: it greets the client, turns its messages
 * into calls on the discovery core and the tunnel mux, and sends their events back as messages.
 * OnMessage picks a handler by type, and most handlers reply at once. Registrations instead travel
 * in a PendingRegistration that may wait for the user's GUID and then runs on a strand of the
 * worker pool. That work can outlive the session, so it reaches the client through the shared
 * ClientLink, which the destructor clears. Events meant for every client go through the set in
 * TheClients, and friendly names are kept by one observer that the sessions share.
 */
#include "ServerSocket.h"

#include "LocalApiTraces.h"
#include "Tetherkit.h"
#include "TunnelMux.h"
#include "UserContexts.h"
#include "WorkerPool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <set>

namespace burrowd {

namespace {

constexpr const char *kServiceType = "kp2p";
constexpr const char *kFriendlySubtype = "Friendly";
constexpr const char *kFriendlyProtocol = "tcp";
constexpr uint16_t kFriendlyPort = 10000;
// The greetings need far less room than kMaxClientMessage: 2 bytes of type with 4 of version, or
// with 16 of address.
constexpr uint32_t kGreetingVersionSize = 32;
constexpr uint32_t kGreetingAddressSize = 64;

// The open sessions, for events that no client subscribed to. A session enters at the end of its
// constructor and leaves early in its destructor, both under the lock, so a walk that holds the
// lock meets only complete ones.
struct Clients
{
    std::mutex lock;
    std::set<ServerSocket *> sessions;
};

Clients &TheClients()
{
    static Clients *clients = new Clients;
    return *clients;
}

// Registrations are made one after the other, in the order asked, on worker threads:
// each waits for its DNS-SD answer, which no thread that serves clients may do.
boost::asio::strand<boost::asio::io_context::executor_type> &RegistrationStrand()
{
    static auto *strand = new boost::asio::strand<boost::asio::io_context::executor_type>(
        boost::asio::make_strand(WorkerPool::Instance().Context()));
    return *strand;
}

// Writes the type, so callers append just the payload. The buffer is the caller's until Send takes
// it; one that is not sent must be given to FreePacketBuffer.
PacketBuffer *NewMessage(ClientMessageType type, uint32_t size = kMaxClientMessage)
{
    PacketBuffer *buffer = AllocReplyBuffer(size);
    MessageWriter(buffer).U16(type);
    return buffer;
}

// False when the payload is too short for an address; the handlers then drop the message without a
// reply.
bool ReadAddress(MessageView &view, Ipv6Address &address)
{
    return view.Bytes(address.data(), address.size());
}

} // namespace

// A registration waiting for its user's GUID (or, with passthrough, only for its turn).
struct PendingRegistration
{
    // Shared with the session and able to outlive it; its socket is null once the session is gone.
    std::shared_ptr<ClientLink> client;
    PacketBuffer *reply = nullptr; // type 7 or 13, payload still empty
    // The client's own text with passthrough; otherwise RunRegistration replaces it with a name
    // made from the service and the GUID.
    std::string instance;
    std::string type;
    std::string service; // the subtype
    std::string protocol;
    std::string txtText; // converted once the GUID is in
    std::string txtData; // used as it is (passthrough)
    bool passthrough = false;
    bool friendly = false;
    uint16_t port = 0;
    // The key the registration is filed under: the session's own, or the shared
    // FriendlyNameObserver for a friendly name.
    const void *owner = nullptr;

    // Frees a reply that was never sent; Answer clears the pointer once Send has taken the buffer.
    ~PendingRegistration() { FreePacketBuffer(reply); }

    // Sends the result to the client when it is still there.
    void Answer(uint8_t result)
    {
        // Held across the Send: the session's destructor needs this lock to clear the socket, so
        // the session cannot vanish halfway.
        std::lock_guard<std::mutex> guard(client->lock);
        if (!client->socket)
            return;
        MessageWriter(reply).U8(result);
        client->socket->Send(reply);
        reply = nullptr;
    }

    // True only for the moment of the call when it says the client is there, so Answer looks again
    // under the lock. A client that has gone does not come back.
    bool ClientGone()
    {
        std::lock_guard<std::mutex> guard(client->lock);
        return client->socket == nullptr;
    }
};

namespace {

// Runs on the strand. With passthrough the client's values are registered as they came; with a
// GUID the instance name and the TXT record are made first; without one nothing is registered and
// the client gets result 0.
void RunRegistration(std::shared_ptr<PendingRegistration> record, bool haveGuid,
                     const std::string &guid)
{
    // Tested before anything is announced, as the client may have left while the record waited for
    // its GUID or its turn.
    if (record->ClientGone()) {
        TraceWriteLarge(traces::kRegistrationClientGone, TraceThreadId(), record->service);
        return;
    }
    uint8_t result = 0;
    if (record->passthrough) {
        result = DiscoveryCore::Instance().RegisterService(
            record->owner, 0, record->instance, record->type, record->service, record->protocol,
            record->txtData, record->port);
    } else if (haveGuid) {
        TraceWriteLarge(traces::kRegistrationGuid, TraceThreadId(), guid);
        uint8_t random[8];
        RAND_bytes(random, sizeof random);
        MakeServiceInstanceName(record->service, guid, random, record->instance);
        TraceWriteLarge(traces::kRegistrationNamed, TraceThreadId(), record->instance, record->type,
                        record->service, record->protocol, record->port);
        std::string txt;
        // Only a friendly name brings text; for other services it is empty, and so is the TXT
        // record.
        if (!record->txtText.empty() && !TextToTxtRecord(record->txtText, txt)) {
            TraceWriteLarge(traces::kTxtLineTooLong, TraceThreadId(), record->service);
            record->Answer(0);
            return;
        }
        // HandleSetFriendlyName has removed the old name already, but a request ahead of this one
        // on the strand may have registered another since.
        DiscoveryManager *manager = DiscoveryCore::Instance().Manager();
        if (record->friendly && manager) // the newest friendly name wins over one being made
            manager->RemoveRegistrationsOf(record->owner);
        result = DiscoveryCore::Instance().RegisterService(record->owner, 0, record->instance,
                                                           record->type, record->service,
                                                           record->protocol, txt, record->port);
    } else {
        TraceWriteLarge(traces::kRegistrationNoGuid, TraceThreadId(), record->instance,
                        record->service);
    }
    // A client that went while its registration was made leaves nothing behind.
    if (result && !record->friendly && record->ClientGone())
        DiscoveryCore::Instance().UnregisterService(record->owner, record->type, record->service);
    // Sends nothing when the client is gone; the record then frees the reply.
    record->Answer(result);
}

void Schedule(std::shared_ptr<PendingRegistration> record, bool haveGuid, std::string guid)
{
    // The handler holds a copy of the shared pointer, so the record lives until its registration
    // has run. post does not run the handler inside this call, so the calling thread does not wait
    // for it.
    boost::asio::post(RegistrationStrand(),
                      [record, haveGuid, guid] { RunRegistration(record, haveGuid, guid); });
}

// tetherkit's answer to GetUserContextGUID, on one of its threads.
void CompleteRegistration(const char *guid, void *argument)
{
    // Takes back the pointer that RequestUserGuid gave away, and with it the duty to free the
    // record, so this may run only once for each record.
    std::shared_ptr<PendingRegistration> record(static_cast<PendingRegistration *>(argument));
    // A null GUID becomes haveGuid false with an empty text, since a std::string cannot be made
    // from null. The GUID is copied before the callback returns.
    Schedule(record, guid != nullptr, guid ? guid : "");
}

} // namespace

// Turns lines into TXT record form, where each entry is a length byte followed by that many bytes:
// "ab\r\ncd" becomes 2, a, b, 2, c, d. False for a line of more than 255 bytes, whose length does
// not fit the byte; txt then holds the entries made before it.
bool TextToTxtRecord(const std::string &text, std::string &txt)
{
    txt.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        size_t lineEnd = end;
        // A carriage return is cut only in front of a line feed; one at the end of a text without
        // a line feed stays in the entry.
        if (end != text.size() && lineEnd > at && text[lineEnd - 1] == '\r')
            --lineEnd;
        const size_t length = lineEnd - at;
        if (length > 255)
            return false;
        txt += static_cast<char>(length);
        txt.append(text, at, length);
        at = next;
        // Skips blank lines and the indent of the next line: "a\n\n  b" gives the entries a and b.
        // The start of the text is not skipped, so a leading line feed gives an entry of length 0.
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    }
    return true;
}

// Returns the offset of the first byte that a friendly name may not hold, or npos for a good text.
// One line break at the end is allowed and not counted; further ones are control bytes and
// refused, so a good text makes at most one TXT entry. For example, "a\tb" gives 1, and 300 plain
// letters give 255.
size_t FriendlyNameTextFault(const std::string &text)
{
    size_t length = text.size();
    if (length > 0 && text[length - 1] == '\n') {
        --length;
        if (length > 0 && text[length - 1] == '\r')
            --length;
    }
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative
        // values and refused as below 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return i;
    }
    if (length > 255)
        return 255; // one TXT entry at most
    return std::string::npos;
}

FriendlyNameObserver::FriendlyNameObserver()
{
    // Runs as a work item, because the first session creates the observer in its constructor. The
    // captured pointer stays valid, as Instance never frees the observer.
    PostWorkItem(
        [this] { DiscoveryCore::Instance().AddBrowse(0, this, kServiceType, kFriendlySubtype); });
}

FriendlyNameObserver &FriendlyNameObserver::Instance()
{
    static FriendlyNameObserver *observer = new FriendlyNameObserver;
    return *observer;
}

// Keeps the newest TXT data of each peer by address, for LookupName. An event without an IPv6
// address is passed over, as there is no key to file it under.
void FriendlyNameObserver::OnService(const std::string &, const uint8_t *ipv6, uint32_t,
                                     const std::string &, const std::string &, const std::string &,
                                     uint16_t, const std::string &, const std::string &txt,
                                     bool removed, uint32_t)
{
    if (!ipv6)
        return;
    Ipv6Address address;
    std::memcpy(address.data(), ipv6, address.size());
    std::lock_guard<std::mutex> guard(lock_);
    if (removed)
        names_.erase(address);
    else
        names_[address] = txt; // the newest announcement: a renamed phone shows its new name
}

// Copies the text out under the lock, because a later event can replace or erase the entry. txt is
// left alone when the peer has no name.
bool FriendlyNameObserver::LookupName(const Ipv6Address &peer, std::string &txt)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = names_.find(peer);
    if (found == names_.end())
        return false;
    txt = found->second;
    return true;
}

ServerSocket::ServerSocket(int handle, LoopWaker *waker, const Tetherkit &tetherkit)
    : Socket(handle, waker), tetherkit_(tetherkit), link_(std::make_shared<ClientLink>())
{
    link_->socket = this;
    FriendlyNameObserver::Instance();
    TraceWrite(traces::kClientConnected, TraceThreadId(), handle);
    PacketBuffer *version = NewMessage(kMsgProtocolVersion, kGreetingVersionSize);
    MessageWriter(version).U32(kClientProtocolVersion);
    // Queued before the session is added to any observer list: from then on events can queue
    // messages too, and the version must be the first frame.
    Send(version);
    // The session acts for the user owning the client's end of the connection.
    if (UserContexts::Enabled()) {
        UserContexts &contexts = UserContexts::Instance();
        contexts.AttachSocket(handle);
        // Without a user context the session still browses and registers with passthrough, but
        // UserTrustsPeer refuses every peer.
        if (UserContext *user = contexts.FindBySocket(handle))
            userContext_ = user->Handle();
    }
    DiscoveryCore::Instance().AddTransportObserver(this);
    DiscoveryCore::Instance().AddConnProgressObserver(this);
    PacketBuffer *own = NewMessage(kMsgOwnAddress, kGreetingAddressSize);
    MessageWriter(own).Bytes(OwnTunnelAddress().data(), 16);
    Send(own);
    // Entered last, so OnPeerServiceChange reaches only sessions whose greeting is already queued.
    Clients &clients = TheClients();
    std::lock_guard<std::mutex> guard(clients.lock);
    clients.sessions.insert(this);
}

// Takes the session out of each place that could still call it, before its memory goes.
ServerSocket::~ServerSocket()
{
    TraceWrite(traces::kClientClosed, TraceThreadId(), handle_);
    if (userContext_)
        UserContexts::Instance().DetachSocket(handle_);
    {
        // Waits for an OnPeerServiceChange in progress, which calls the sessions under this lock.
        Clients &clients = TheClients();
        std::lock_guard<std::mutex> guard(clients.lock);
        clients.sessions.erase(this);
    }
    {
        // Must come before the registrations are removed below. A registration that finishes on
        // the strand after this finds its client gone and withdraws itself; one that finished
        // earlier is removed here. In the other order one could slip in between and stay
        // announced.
        std::lock_guard<std::mutex> guard(link_->lock);
        link_->socket = nullptr;
    }
    DiscoveryCore &core = DiscoveryCore::Instance();
    core.RemoveObserver(this);
    // Removes what this client registered. A friendly name is filed under the shared observer, so
    // it outlives the client that set it.
    if (core.Manager())
        core.Manager()->RemoveRegistrationsOf(RegistrationOwner());
    core.RemoveTransportObserver(this);
    core.RemoveConnProgressObserver(this);
    // The mux calls sessions back through OnIpv4 and OnVpnState, so it must forget this one;
    // without a tunnel engine there is nothing to forget.
    if (TunnelMux *mux = TunnelMux::Existing()) {
        mux->ForgetIpv4Observer(this);
        mux->RemoveVpnObserver(this);
    }
}

size_t ServerSocket::ClientCount()
{
    Clients &clients = TheClients();
    std::lock_guard<std::mutex> guard(clients.lock);
    return clients.sessions.size();
}

void ServerSocket::OnError(int code)
{
    TraceWrite(traces::kClientError, TraceThreadId(), handle_, code);
}

void ServerSocket::OnMessage(MessageView &view)
{
    if (view.Length() == 0)
        return; // no type: ignored
    uint16_t type = 0;
    // A frame of one byte cannot hold the type. It is handled as type 0, a version message without
    // a version, and HandleProtocolVersion then closes the output.
    if (view.Length() >= 2)
        type = view.U16();
    else
        view.U8(); // the type is cut: type 0 without payload
    switch (type) {
    case kMsgProtocolVersion:
        HandleProtocolVersion(view);
        break;
    case kMsgBrowseStart:
    case kMsgBrowseStop:
        HandleBrowse(view, type == kMsgBrowseStart);
        break;
    case kMsgRegisterService:
        HandleRegisterService(view);
        break;
    case kMsgRequestPeerIpv4:
    case kMsgReleasePeerIpv4:
        HandlePeerIpv4(view, type == kMsgRequestPeerIpv4);
        break;
    case kMsgSetFriendlyName:
        HandleSetFriendlyName(view);
        break;
    case kMsgGetPeerName:
        HandleGetPeerName(view);
        break;
    case kMsgGetPeerIpv4Pair:
        HandleGetPeerIpv4Pair(view);
        break;
    case kMsgUnregisterService:
        HandleUnregisterService(view);
        break;
    case kMsgDisconnectPeer:
        HandleDisconnectPeer(view);
        break;
    case kMsgVpnWatchStart:
    case kMsgVpnWatchStop:
        HandleVpnWatch(type == kMsgVpnWatchStart);
        break;
    case kMsgGetVpnState:
        HandleGetVpnState();
        break;
    case kMsgGetPacketCounter:
        HandleGetPacketCounter();
        break;
    default:
        // An unknown type is traced and otherwise ignored; the connection stays open.
        TraceWrite(traces::kClientUnknownType, TraceThreadId(), handle_, type);
        break;
    }
}

void ServerSocket::HandleProtocolVersion(MessageView &view)
{
    // Asked before the read, which uses up the bytes.
    const bool present = view.Remaining() >= 4;
    const uint32_t version = view.U32();
    TraceWrite(traces::kClientVersion, TraceThreadId(), handle_, version, present);
    // Only an exact match is served: with version 8 here, a client that says 7 or 9 is closed, as
    // is one whose message is too short to hold a version.
    if (!present || version != kClientProtocolVersion)
        CloseOutput();
}

void ServerSocket::HandleBrowse(MessageView &view, bool start)
{
    // The name "tunnel" is a service type of its own; any other name is a subtype of kp2p, so
    // "Friendly" browses kp2p with subtype Friendly. A stop must carry the same name as its start,
    // since type and subtype identify the browse.
    const std::string name = view.String();
    const bool tunnel = name == "tunnel";
    const std::string type = tunnel ? "tunnel" : kServiceType;
    const std::string subtype = tunnel ? std::string() : name;
    TraceWriteLarge(traces::kClientBrowse, TraceThreadId(), handle_, start ? 1u : 0u, type,
                    subtype);
    if (start)
        DiscoveryCore::Instance().AddBrowse(0, this, type, subtype);
    else
        DiscoveryCore::Instance().RemoveBrowse(this, type, subtype, 0);
}

// Gives the record to tetherkit as a plain pointer. After result 0 it belongs to
// CompleteRegistration, which may already have run on another thread, so it must not be touched
// here again. With any other result, or -1 when tetherkit offers no such call, it is still ours.
void ServerSocket::RequestUserGuid(PendingRegistration *record)
{
    const int result =
        tetherkit_.GetUserContextGUID
            ? tetherkit_.GetUserContextGUID(userContext_, CompleteRegistration, record)
            : -1;
    if (result == 0)
        return;
    // Refused: the client is told so (a reply with result 0) instead of waiting for ever.
    TraceWrite(traces::kGuidRefused, TraceThreadId(), handle_, result);
    // Takes the record back, so that it is freed when this method returns.
    std::shared_ptr<PendingRegistration> refused(record);
    refused->Answer(0);
}

void ServerSocket::HandleRegisterService(MessageView &view)
{
    auto *record = new PendingRegistration;
    record->client = link_;
    record->reply = NewMessage(kMsgRegisterServiceResult);
    // The reads follow the layout of the payload, so their order must not change.
    record->instance = view.String();
    record->service = view.String();
    record->protocol = view.String();
    record->port = view.U16();
    record->passthrough = view.U8() != 0;
    record->txtData = view.String();
    record->type = kServiceType;
    record->owner = RegistrationOwner();
    TraceWriteLarge(traces::kClientRegister, TraceThreadId(), handle_, record->instance,
                    record->service, record->protocol, record->port, record->passthrough ? 1u : 0u);
    // The client's own names and TXT data are used, so no GUID is needed and the record goes
    // straight to the strand. It still takes its turn there behind earlier registrations.
    if (record->passthrough) {
        Schedule(std::shared_ptr<PendingRegistration>(record), false, std::string());
        return;
    }
    record->txtData.clear(); // without passthrough the client's TXT is not used
    RequestUserGuid(record);
}

void ServerSocket::HandleSetFriendlyName(MessageView &view)
{
    const std::string text = view.String();
    const size_t fault = FriendlyNameTextFault(text);
    if (fault != std::string::npos) {
        // Refused before anything changes: the name announced so far stays.
        TraceWrite(traces::kFriendlyNameRefused, TraceThreadId(), handle_,
                   static_cast<uint32_t>(fault), static_cast<uint32_t>(text.size()));
        PacketBuffer *reply = NewMessage(kMsgSetFriendlyNameResult);
        MessageWriter(reply).U8(0);
        Send(reply);
        return;
    }
    auto *record = new PendingRegistration;
    record->client = link_;
    record->reply = NewMessage(kMsgSetFriendlyNameResult);
    record->type = kServiceType;
    record->service = kFriendlySubtype;
    record->protocol = kFriendlyProtocol;
    record->txtText = text;
    record->port = kFriendlyPort;
    record->friendly = true;
    // Filed under the observer and not under this session, so the name stays announced after the
    // client leaves and any client can replace it.
    record->owner = &FriendlyNameObserver::Instance();
    TraceWriteLarge(traces::kClientFriendlyName, TraceThreadId(), handle_, record->txtText);
    // The previous friendly name goes first, whichever client set it.
    if (DiscoveryManager *manager = DiscoveryCore::Instance().Manager())
        manager->RemoveRegistrationsOf(record->owner);
    RequestUserGuid(record);
}

void ServerSocket::HandlePeerIpv4(MessageView &view, bool request)
{
    Ipv6Address peer;
    if (!ReadAddress(view, peer))
        return;
    TraceWriteLarge(traces::kClientPeerIpv4, TraceThreadId(), handle_, request ? 1u : 0u,
                    Ipv6Text(peer.data()));
    // Taken up: the answer comes when the device instance has one (OnIpv4).
    TunnelMux *mux = TunnelMux::Existing();
    if (mux && UserTrustsPeer(peer, request ? kMsgRequestPeerIpv4 : kMsgReleasePeerIpv4)) {
        if (request ? mux->RequestPeerIpv4(peer, this) : mux->ReleasePeerIpv4(peer, this))
            return;
    }
    // Reached without a tunnel engine, without trust in the peer, or when the mux declines. Flag 0
    // and address 0 tell the client so, and the peer's address lets it match the answer to its
    // request.
    PacketBuffer *reply = NewMessage(kMsgPeerIpv4);
    MessageWriter writer(reply);
    writer.U8(0);
    writer.U32(0);
    writer.Bytes(peer.data(), peer.size());
    Send(reply);
}

void ServerSocket::HandleGetPeerName(MessageView &view)
{
    Ipv6Address peer;
    if (!ReadAddress(view, peer))
        return;
    PacketBuffer *reply = NewMessage(kMsgPeerName);
    MessageWriter writer(reply);
    writer.Bytes(peer.data(), peer.size());
    // Without a known name the string is left out, and the reply ends after the 16 address bytes.
    std::string txt;
    if (FriendlyNameObserver::Instance().LookupName(peer, txt))
        writer.String(txt);
    Send(reply);
}

// The gate before the mux calls that act on or tell about one peer: trust is looked up for the
// session's user, so a session without a user context passes for no peer. message is the type of
// the request and serves only the trace.
bool ServerSocket::UserTrustsPeer(const Ipv6Address &peer, uint32_t message)
{
    if (userContext_ && UserContexts::Instance().FindUserTrust(userContext_, peer))
        return true;
    TraceWriteLarge(traces::kClientPeerNotTrusted, TraceThreadId(), handle_, message,
                    Ipv6Text(peer.data()));
    return false;
}

void ServerSocket::HandleGetPeerIpv4Pair(MessageView &view)
{
    Ipv6Address peer;
    if (!ReadAddress(view, peer))
        return;
    uint32_t state = 0;
    uint32_t peerIpv4 = 0;
    uint32_t localIpv4 = 0;
    // Without an engine or without trust the three values stay 0, and the client still gets its
    // answer. The reply does not name the peer, so the client has to match it to its question by
    // order.
    TunnelMux *mux = TunnelMux::Existing();
    if (mux && UserTrustsPeer(peer, kMsgGetPeerIpv4Pair))
        state = mux->GetPeerIpv4Addresses(peer, peerIpv4, localIpv4);
    PacketBuffer *reply = NewMessage(kMsgPeerIpv4Pair);
    MessageWriter writer(reply);
    writer.U32(state);
    writer.U32(peerIpv4);
    writer.U32(localIpv4);
    Send(reply);
}

void ServerSocket::HandleUnregisterService(MessageView &view)
{
    const std::string service = view.String();
    // The key passed is the session's own; the friendly name is filed under the observer and so is
    // out of reach here.
    const bool result =
        DiscoveryCore::Instance().UnregisterService(RegistrationOwner(), kServiceType, service);
    TraceWriteLarge(traces::kClientUnregister, TraceThreadId(), handle_, service, result ? 1u : 0u);
    PacketBuffer *reply = NewMessage(kMsgUnregisterServiceResult);
    MessageWriter(reply).U8(result ? 1 : 0);
    Send(reply);
}

void ServerSocket::HandleDisconnectPeer(MessageView &view)
{
    Ipv6Address peer;
    if (!ReadAddress(view, peer))
        return;
    TraceWriteLarge(traces::kClientDisconnectPeer, TraceThreadId(), handle_, Ipv6Text(peer.data()));
    TunnelMux *mux = TunnelMux::Existing();
    if (mux && UserTrustsPeer(peer, kMsgDisconnectPeer))
        mux->DisconnectPeer(peer);
    // Sent whether or not the mux was asked to disconnect: it confirms the request by repeating
    // the address and carries no result.
    PacketBuffer *reply = NewMessage(kMsgDisconnectPeerResult);
    MessageWriter(reply).Bytes(peer.data(), peer.size());
    Send(reply);
}

void ServerSocket::HandleVpnWatch(bool start)
{
    TraceWrite(traces::kClientVpnWatch, TraceThreadId(), handle_, start);
    TunnelMux *mux = TunnelMux::Existing();
    if (start) {
        // Adding the observer also returns the current state, so the client needs no separate
        // query. Without an engine the answer is 2 and no watch is set up, so no changes will
        // follow.
        const uint32_t state = mux ? mux->AddVpnObserver(this) : kVpnStateError;
        PacketBuffer *reply = NewMessage(kMsgVpnWatchStartResult);
        MessageWriter(reply).U16(static_cast<uint16_t>(state));
        Send(reply);
    } else {
        if (mux)
            mux->RemoveVpnObserver(this);
        // This reply has no payload; its type says it all.
        Send(NewMessage(kMsgVpnWatchStopResult));
    }
}

void ServerSocket::HandleGetVpnState()
{
    TunnelMux *mux = TunnelMux::Existing();
    // Without an engine the state is 2, error, and not 0, which would claim that there is no VPN
    // route.
    const uint32_t state = mux ? mux->VpnState() : kVpnStateError;
    TraceWrite(traces::kClientVpnState, TraceThreadId(), handle_, state);
    PacketBuffer *reply = NewMessage(kMsgVpnStateResult);
    MessageWriter(reply).U16(static_cast<uint16_t>(state));
    Send(reply);
}

void ServerSocket::HandleGetPacketCounter()
{
    TunnelMux *mux = TunnelMux::Existing();
    // A missing engine also gives 0, so the client cannot tell it from a counter at zero.
    const uint32_t counter = mux ? mux->PacketCounter() : 0;
    TraceWrite(traces::kClientPacketCounter, TraceThreadId(), handle_, counter);
    PacketBuffer *reply = NewMessage(kMsgPacketCounterResult);
    MessageWriter(reply).U32(counter);
    Send(reply);
}

// Reports a service found or lost. Called for the browses this session started, and by
// OnPeerServiceChange for every open session whether it browses or not.
void ServerSocket::OnService(const std::string &host, const uint8_t *ipv6, uint32_t ipv4,
                             const std::string &instance, const std::string &type,
                             const std::string &subtype, uint16_t port, const std::string &protocol,
                             const std::string &txt, bool removed, uint32_t interfaceIndex)
{
    TraceWriteLarge(traces::kClientService, TraceThreadId(), handle_, host,
                    ipv6 ? Ipv6Text(ipv6) : std::string(), ipv4, instance, type, subtype, port,
                    protocol, removed ? 1u : 0u, interfaceIndex);
    Ipv6Address peer;
    // The peer's address is read from the instance name for the type "tunnel" and from the host
    // name otherwise. An event whose name holds no address is dropped, as it cannot be tied to a
    // peer.
    if (!ParseTunnelHostName(type == "tunnel" ? instance : host, peer)) {
        TraceWriteLarge(traces::kClientServiceNoPeer, TraceThreadId(), handle_,
                        type == "tunnel" ? instance : host);
        return;
    }
    // This host's own services are not reported to its clients.
    if (peer == OwnTunnelAddress())
        return;
    // The certificate behind the peer's address, when this client's user trusts it.
    uint8_t trusted = 0;
    // Stays all zero for a peer that is not trusted. It is written either way, so the TXT data
    // after it keeps its place in the message.
    CertificateDigest digest{};
    if (userContext_) {
        if (const TrustEntry *entry = UserContexts::Instance().FindUserTrust(userContext_, peer)) {
            trusted = 1;
            digest = entry->digest;
        }
    }
    PacketBuffer *message = NewMessage(removed ? kMsgServiceLost : kMsgServiceFound);
    MessageWriter writer(message);
    writer.String(host);
    writer.String(instance);
    writer.String(type);
    writer.String(subtype);
    // The port goes out in network byte order, unlike the message type, which is little-endian.
    writer.U16Be(port);
    writer.String(protocol);
    writer.U32(interfaceIndex);
    writer.U8(trusted);
    writer.Bytes(digest.data(), digest.size());
    writer.String(txt);
    // The strings have no limit of their own here, so together they can outgrow the buffer. One
    // test after the last write covers them all, and the message is freed because it never reaches
    // Send.
    if (writer.Overflowed()) {
        TraceWriteLarge(traces::kClientServiceTooLong, TraceThreadId(), handle_, instance);
        FreePacketBuffer(message);
        return;
    }
    Send(message);
}

// The later answer to a request that the mux took up. It has the same layout as the refusal in
// HandlePeerIpv4, whose flag and address are 0.
void ServerSocket::OnIpv4(const Ipv6Address &peer, uint32_t ipv4, uint8_t flag)
{
    TraceWriteLarge(traces::kClientPushIpv4, TraceThreadId(), handle_, Ipv6Text(peer.data()), ipv4,
                    flag);
    PacketBuffer *message = NewMessage(kMsgPeerIpv4);
    MessageWriter writer(message);
    writer.U8(flag);
    writer.U32(ipv4);
    writer.Bytes(peer.data(), peer.size());
    Send(message);
}

// Comes unasked: the constructor subscribes each session to transport changes.
void ServerSocket::OnTransport(const Ipv6Address &peer, uint32_t state, uint8_t attribute1,
                               uint8_t attribute2)
{
    TraceWriteLarge(traces::kClientPushTransport, TraceThreadId(), handle_, Ipv6Text(peer.data()),
                    state, attribute1, attribute2);
    PacketBuffer *message = NewMessage(kMsgPeerTransport);
    MessageWriter writer(message);
    writer.Bytes(peer.data(), peer.size());
    writer.U32(state);
    writer.U8(attribute1);
    writer.U8(attribute2);
    Send(message);
}

// The constructor does not subscribe to this; it comes only after the client has sent
// kMsgVpnWatchStart.
void ServerSocket::OnVpnState(uint16_t state)
{
    TraceWrite(traces::kClientPushVpnState, TraceThreadId(), handle_, state);
    PacketBuffer *message = NewMessage(kMsgVpnStateChanged);
    MessageWriter(message).U16(state);
    Send(message);
}

// Comes unasked, like OnTransport. The four values are passed on as they are, after the address:
// 16 bytes and four times 4, so 32 bytes of payload.
void ServerSocket::OnConnProgress(const Ipv6Address &peer, uint32_t value1, uint32_t value2,
                                  uint32_t value3, uint32_t value4)
{
    TraceWriteLarge(traces::kClientPushProgress, TraceThreadId(), handle_, Ipv6Text(peer.data()));
    TraceWrite(traces::kClientPushProgressValues, TraceThreadId(), value1, value2, value3, value4);
    PacketBuffer *message = NewMessage(kMsgConnectionProgress);
    MessageWriter writer(message);
    writer.Bytes(peer.data(), peer.size());
    writer.U32(value1);
    writer.U32(value2);
    writer.U32(value3);
    writer.U32(value4);
    Send(message);
}

extern "C" void OnTetherkitNote(void)
{
    TraceWriteValue(traces::kTetherkitNote, TraceThreadId());
}

// Called by tetherkit when a peer's service appears or goes. It builds the event a browse would
// deliver, with the host text also as the instance name, and hands it to the open sessions; found
// 0 means the service is lost.
extern "C" void OnPeerServiceChange(void *, const uint8_t peer[16], const char *name, int port,
                                    uint8_t found)
{
    Ipv6Address address;
    std::memcpy(address.data(), peer, address.size());
    // The name may be null, which a std::string cannot be made from.
    const std::string service = name ? name : "";
    TraceWriteLarge(traces::kTetherkitPeerService, TraceThreadId(), Ipv6Text(peer), service,
                    found ? "ADD" : "REM");
    // The host text takes the form every service event has: the 30 hex digits of the
    // address bytes 1 to 15.
    const std::string host = MakeTunnelHostName(address);
    Clients &clients = TheClients();
    // Held during all the calls, so no session can be destroyed in the middle of the walk.
    // OnService must therefore not take this lock itself, for instance through ClientCount.
    std::lock_guard<std::mutex> guard(clients.lock);
    for (ServerSocket *client : clients.sessions)
        client->OnService(host, peer, 0, host, kServiceType, service, static_cast<uint16_t>(port),
                          "tcp", std::string(), found == 0, 0);
}

} // namespace burrowd
