/*
 * Plays the phone's end of the tunnel: a TLS control connection negotiates hello, addresses and
 * acceptance, after which frames travel over UDP, plain or inside DTLS, or over the control
 * connection while no data path is up. A single io thread runs all network work, and the public
 * methods mostly post to it. Frames from the desktop are recorded and passed to the TUN device;
 * packets from the device go to the sink or to the desktop. Work is gathered during a pass and
 * released by EndPass. Other threads follow progress through the events, which are guarded by the
 * lock.
 */
#include "PhoneTunnel.h"

#include "Certificates.h"
#include "DeviceIo.h"
#include "DtlsPath.h"
#include "Log.h"
#include "TunDevice.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace phonesim::tunnel {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

struct X509Free
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The data socket takes bursts without dropping them (a receive buffer of 4 MiB, or as
// large as the system lets it be), and takes a run of datagrams the kernel kept together as one read
// (UDP receive offload), cut up again here. Both are best effort: a socket without them
// still works, one datagram per read.
void TuneDataSocket(int fd)
{
    const int buffer = 4 * 1024 * 1024;
    // The forced size may exceed the system's limit but needs a privilege; the plain option is the
    // fallback and is capped.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const int on = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

// The length of each datagram of a read that UDP receive offload kept together; 0 when
// the read is one datagram.
size_t SegmentSize(const msghdr &header)
{
    // The kernel reports the segment size in a control message beside the data; the length test
    // makes sure a whole int is there to copy.
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&header), c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<size_t>(size) : 0;
        }
    return 0;
}

// Gives null when the text holds no readable certificate, which callers must test.
X509Ptr ReadCertificate(const std::string &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(bio);
    return certificate;
}

Bytes DerOf(X509 *certificate)
{
    // The first call only measures. The second writes and moves the pointer it is given, hence the
    // separate out.
    const int length = certificate ? i2d_X509(certificate, nullptr) : 0;
    if (length <= 0)
        return {};
    Bytes der(static_cast<size_t>(length));
    uint8_t *out = der.data();
    i2d_X509(certificate, &out);
    return der;
}

} // namespace

// Once the thread runs, the connection state here belongs to it and is used without a lock. Shared
// with other threads are sink and events, under lock, and the atomic pathFlags; identity and
// address are set before the thread starts and then only read. Handlers remember which stream,
// socket or session they were started for and give up when it has been replaced.
struct PhoneTunnel::Impl
{
    Impl(TunnelSettings s, TunnelFaults f)
        : settings(std::move(s)), faults(f), tls(ssl::context::tls), acceptor(io), pingTimer(io),
          dtlsTimer(io), pathFlags(settings.flags)
    {
    }
    // Freeing a null context does nothing. A session still alive holds its own reference to the
    // context.
    ~Impl() { SSL_CTX_free(dtlsContext); }

    TunnelSettings settings;
    TunnelFaults faults;
    KeyPair identity;
    Address address{};
    // Both contexts point to it without owning it, so it must last as long as they are in use.
    X509Ptr trusted;

    asio::io_context io;
    ssl::context tls;
    tcp::acceptor acceptor;
    // A connection held open without a handshake, for the stalling fault.
    std::unique_ptr<tcp::socket> stalled;
    // Shared with its pending operations: a closed stream lives on until they have
    // ended, as they still use its state.
    std::shared_ptr<ssl::stream<tcp::socket>> stream;
    // The stream's handshake has succeeded: until then nothing else may use it.
    bool secured = false;
    std::unique_ptr<udp::socket> datagrams;
    asio::steady_timer pingTimer;
    SSL_CTX *dtlsContext = nullptr;
    std::unique_ptr<DtlsPath> dtls; // on the Wi-Fi and cellular paths
    asio::steady_timer dtlsTimer;
    std::atomic<uint16_t> pathFlags; // the path told to new connections
    bool flightDropped = false;
    std::unique_ptr<DeviceIo> device; // the phone's TUN device, on a thread of its own
    PacketList fromDevice;
    Bytes frameBuffer;
    // The front is the message being written; the others wait behind it.
    std::deque<Bytes> writes;
    MessageSplitter splitter;
    uint8_t readBuffer[4096];
    // Datagrams are read, and sent, up to kDatagramBatch at a time.
    static constexpr size_t kDatagramBatch = 64;
    static constexpr size_t kDatagramRoom = 65536;
    // 64 x 65536 bytes make 4 MiB, allocated when the first data path opens and kept for later
    // ones.
    std::unique_ptr<uint8_t[]> datagramBuffers; // kDatagramBatch x kDatagramRoom
    PacketList outgoing;                        // datagrams waiting for the end of the pass
    bool gathering = false;                     // sends go to outgoing until the pass ends
    bool pathUp = false;                        // events.dataPathUp, as this thread last set it
    // Counted by the io thread alone and moved into the events by EndPass, so that a frame costs
    // no lock.
    size_t unpublishedFrames = 0;
    std::vector<Bytes> unpublishedKept;
    // How many scripted assignment answers this connection has used.
    size_t answersUsed = 0;
    uint64_t pingCount = 0;
    bool pings = true;
    std::thread thread;

    mutable std::mutex lock;
    std::function<bool(const Bytes &)> sink; // under lock
    mutable std::condition_variable changed;
    TunnelEvents events;

    // The one way events change while connected: under the lock, then waking whoever waits in
    // WaitFor.
    template <typename Change> void Record(Change change)
    {
        std::lock_guard<std::mutex> guard(lock);
        change(events);
        changed.notify_all();
    }

    bool SetUpTls(std::string &error);
    void Accept();
    void Connect();
    void Handshake(ssl::stream_base::handshake_type side);
    void Read();
    void Write(Bytes bytes);
    void WriteNext();
    void Handle(const Received &message);
    void OpenDataPath();
    void ReadDatagrams();
    void ReceiveDatagram(const uint8_t *data, size_t length);
    void DtlsProgress();
    void HandleFrame(const uint8_t *frame, size_t length);
    bool OpenDevice(std::string &error);
    void FromDevice();
    void ToDevice(uint16_t kind, const uint8_t *packet, size_t length);
    void SendFrame(const Bytes &frame);
    void SendDatagram(const uint8_t *data, size_t length);
    void EndPass();
    void SetDataPathUp(bool up, bool failed = false);
    void TakeIpv4(uint32_t address);
    void SchedulePing();
    void Close();
};

// Makes the phone's key pair, derives the tunnel address from its certificate and prepares one
// context for TLS and one for DTLS, both presenting the same certificate.
bool PhoneTunnel::Impl::SetUpTls(std::string &error)
{
    identity = generateSelfSignedEc(settings.commonName);
    // The fault presents a fresh certificate under the same common name, while the address still
    // comes from the identity.
    const KeyPair presented =
        faults.unknownCertificate ? generateSelfSignedEc(settings.commonName) : identity;
    trusted = ReadCertificate(settings.deskCertificatePem);
    if (!identity.valid() || !presented.valid() || !trusted) {
        error = !trusted ? "the desktop's certificate is unreadable" : "no tunnel certificate";
        return false;
    }
    X509Ptr own = ReadCertificate(identity.certificatePem);
    address = AddressOfCertificate(settings.chosen, DerOf(own.get()));

    dtlsContext = SSL_CTX_new(DTLS_method());
    if (!ConfigureTunnelContext(tls.native_handle(), false, presented.certificatePem,
                                presented.privateKeyPem, trusted.get()) ||
        !ConfigureTunnelContext(dtlsContext, true, presented.certificatePem,
                                presented.privateKeyPem, trusted.get())) {
        error = "the tunnel's TLS set-up failed";
        return false;
    }
    return true;
}

// Takes one connection at a time: a new one replaces the one before. An error, as when the
// acceptor is closed, ends the loop because nothing starts the next accept.
void PhoneTunnel::Impl::Accept()
{
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error)
            return;
        // Closing comes before the events are cleared, since it records the old connection as
        // closed; the other way round, the new connection would start out marked closed.
        Close();
        {
            std::lock_guard<std::mutex> guard(lock);
            events = TunnelEvents{};
        }
        splitter = MessageSplitter{};
        answersUsed = 0;
        flightDropped = false;
        if (faults.stallHandshake) {
            stalled = std::make_unique<tcp::socket>(std::move(socket));
        } else {
            stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), tls);
            Handshake(ssl::stream_base::server);
        }
        Accept();
    });
}

// Both ways of failing are recorded as closed, so that a waiting caller sees the outcome.
void PhoneTunnel::Impl::Connect()
{
    boost::system::error_code error;
    const tcp::endpoint desk(asio::ip::make_address(settings.deskAddress, error),
                             settings.deskPort);
    if (error) {
        logLine("tunnel: bad desktop address " + settings.deskAddress);
        Record([](TunnelEvents &e) { e.closed = true; });
        return;
    }
    // The handler shares ownership, which keeps the socket alive until the connect has ended.
    auto socket = std::make_shared<tcp::socket>(io);
    socket->async_connect(desk, [this, socket](boost::system::error_code failed) {
        if (failed) {
            logLine("tunnel: cannot reach the desktop: " + failed.message());
            Record([](TunnelEvents &e) { e.closed = true; });
            return;
        }
        if (faults.stallHandshake) {
            stalled = std::make_unique<tcp::socket>(std::move(*socket));
            return;
        }
        stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(*socket), tls);
        Handshake(ssl::stream_base::client);
    });
}

void PhoneTunnel::Impl::Handshake(ssl::stream_base::handshake_type side)
{
    // The captured pointer keeps the stream alive for the operation and also shows whether Close
    // or a newer connection took its place meanwhile.
    stream->async_handshake(side, [this, side, current = stream](boost::system::error_code error) {
        if (current != stream)
            return;
        if (error) {
            logLine("tunnel: TLS handshake failed: " + error.message());
            Close();
            return;
        }
        // Write discards messages until this is set, so it must come before the hello below.
        secured = true;
        Record([](TunnelEvents &e) { e.tlsUp = true; });
        // The data socket exists before its port is named.
        boost::system::error_code failed;
        datagrams = std::make_unique<udp::socket>(io);
        const auto local = stream->lowest_layer().local_endpoint(failed);
        datagrams->open(local.protocol() == tcp::v4() ? udp::v4() : udp::v6(), failed);
        // Same local address as the control connection, with port 0 so that the system picks a
        // free port; Handle tells the desktop which one.
        datagrams->bind(udp::endpoint(local.address(), 0), failed);
        if (failed)
            logLine("tunnel: no UDP data socket: " + failed.message());
        else
            TuneDataSocket(datagrams->native_handle());
        // The connecting side speaks first; the listening side answers the hello it receives.
        if (side == ssl::stream_base::client)
            Write(Hello(settings.protocolConstant, false));
        Read();
    });
}

void PhoneTunnel::Impl::Read()
{
    stream->async_read_some(
        asio::buffer(readBuffer),
        [this, current = stream](boost::system::error_code error, size_t length) {
            if (current != stream)
                return;
            if (error) {
                Close();
                return;
            }
            splitter.Append(readBuffer, length);
            Received message;
            // One read may hold several messages or part of one, so the splitter is asked until it
            // has no whole message left. The stream is tested each time because a message, such as
            // a rejection, can close the connection.
            while (stream && splitter.Next(message))
                Handle(message);
            EndPass();
            if (stream)
                Read();
        });
}

// Nothing goes out before the handshake has succeeded: the device's own packets (the
// kernel's as it brings the device up) would otherwise be written on the stream while
// its handshake still runs, which ends that handshake.
void PhoneTunnel::Impl::Write(Bytes bytes)
{
    if (!stream || !secured)
        return;
    writes.push_back(std::move(bytes));
    // More than one entry means a write is already under way, and its handler will reach this
    // message.
    if (writes.size() == 1)
        WriteNext();
}

// The message stays at the front until its handler removes it, because asio keeps a view of the
// bytes and no copy. Starting the next write from the handler keeps two writes on the stream from
// overlapping.
void PhoneTunnel::Impl::WriteNext()
{
    asio::async_write(*stream, asio::buffer(writes.front()),
                      [this, current = stream](boost::system::error_code error, size_t) {
                          if (current != stream)
                              return;
                          if (error) {
                              Close();
                              return;
                          }
                          writes.pop_front();
                          if (!writes.empty())
                              WriteNext();
                      });
}

// Answers each control message. When the phone connects, its hello is answered, it sends its
// address and gets the desktop's; when it listens, it answers the desktop's hello and address
// instead. In both cases the data path also needs the acceptance, so two messages try to open it.
void PhoneTunnel::Impl::Handle(const Received &message)
{
    Record([&](TunnelEvents &e) { e.types.push_back(message.type); });
    const uint16_t udpPort = datagrams ? datagrams->local_endpoint().port() : 0;
    Address claimed = faults.claim ? *faults.claim : address;
    // The fault claims an address that differs in its last byte only: 0x12 becomes 0xed.
    if (faults.otherAddress)
        claimed[15] ^= 0xff;
    switch (message.type) {
    case kHelloRequest:
        Write(Hello(settings.protocolConstant, true));
        break;
    case kHelloResponse:
        Write(AddressMessage(false, claimed, udpPort, pathFlags.load()));
        break;
    case kAddressRequest:
    case kAddressResponse:
        // The first 16 bytes are the desktop's address and the next two its UDP port; the
        // remaining bytes asked for are not read here.
        if (message.payload.size() < 20) {
            logLine("tunnel: short address message");
            break;
        }
        Record([&](TunnelEvents &e) {
            std::copy(message.payload.begin(), message.payload.begin() + 16, e.deskAddress.begin());
            e.deskUdpPort = GetU16(message.payload.data() + 16);
        });
        if (message.type == kAddressRequest)
            Write(AddressMessage(true, claimed, udpPort, pathFlags.load()));
        else
            OpenDataPath();
        break;
    case kRejection:
        // Refused: nothing more will come on this connection.
        Record([](TunnelEvents &e) { e.rejected = true; });
        Close();
        break;
    case kPacket:
        HandleFrame(message.payload.data(), message.payload.size());
        break;
    case kAssignment: {
        Record([&](TunnelEvents &e) { e.assignments.push_back(message.payload); });
        const auto &answers = settings.assignmentAnswers;
        // Answers are used in order and the last one repeats: with {5, 0} the first assignment
        // gets 5 and all later ones 0. An empty list accepts everything.
        const uint32_t answer =
            answers.empty() ? 0 : answers[std::min(answersUsed++, answers.size() - 1)];
        // Accepting, the phone holds the pair's peer address before it says so.
        if (answer == 0 && message.payload.size() >= 8)
            TakeIpv4(GetU32(message.payload.data() + 4));
        Bytes result;
        PutU32(result, answer);
        Write(Message(kAssignmentResult, result));
        break;
    }
    case kRelease:
        Record([](TunnelEvents &e) { ++e.releases; });
        // Address 0 takes the IPv4 address off the device.
        TakeIpv4(0);
        break;
    case kAccepted:
        Record([](TunnelEvents &e) { e.accepted = true; });
        OpenDataPath();
        break;
    default:
        break;
    }
}

// Once the desktop accepted and named its UDP port: greet it with four zero bytes, then
// carry frames and pings, in the clear on USB, else in a DTLS session whose client is the
// side that opened the control connection. The phone's listening side learns the port
// first, its connecting side learns it after the acceptance.
void PhoneTunnel::Impl::OpenDataPath()
{
    // A copy, so that the lock is not held while sockets are opened.
    TunnelEvents seen = [this] {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }();
    // The calls that come too early or too late end here. The test of dtls prevents a second
    // session while the first is still shaking hands, when dataPathUp is not yet set.
    if (!seen.accepted || seen.deskUdpPort == 0 || seen.dataPathUp || !datagrams || dtls)
        return;
    boost::system::error_code error;
    const auto remote = stream->lowest_layer().remote_endpoint(error);
    // A connected UDP socket receives from this one peer only, and sends need no address.
    datagrams->connect(udp::endpoint(remote.address(), seen.deskUdpPort), error);
    if (error) {
        logLine("tunnel: cannot open the UDP path: " + error.message());
        return;
    }
    const uint8_t greeting[4] = {};
    datagrams->send(asio::buffer(greeting), 0, error);
    if (!datagramBuffers)
        datagramBuffers.reset(new uint8_t[kDatagramBatch * kDatagramRoom]);
    if (pathFlags.load() == kFlagsUsb) {
        SetDataPathUp(true);
    } else {
        // The session's output goes to SendDatagram, and its plaintext enters HandleFrame just as
        // a frame in the clear does.
        dtls = std::make_unique<DtlsPath>(
            dtlsContext, settings.connect,
            [this](const uint8_t *data, size_t length) { SendDatagram(data, length); },
            [this](const uint8_t *data, size_t length) { HandleFrame(data, length); });
        dtls->Start();
        // Sets the retransmission timer for the flight Start has just written.
        DtlsProgress();
    }
    ReadDatagrams();
    SchedulePing();
}

// Each wake-up takes what waits, a batch per system call, and writes what it carried to
// the device in one hand-over.
void PhoneTunnel::Impl::ReadDatagrams()
{
    // Asio only waits for readiness here; the reading is done with recvmmsg, which takes many
    // datagrams per call.
    datagrams->async_wait(
        udp::socket::wait_read, [this, current = datagrams.get()](boost::system::error_code error) {
            // A cancelled wait is recognised by its error as well, since a new socket could sit at
            // the address of the old one.
            if (current != datagrams.get() || error == asio::error::operation_aborted)
                return;
            mmsghdr headers[kDatagramBatch];
            iovec pieces[kDatagramBatch];
            // The union gives the raw room the alignment a control message header needs.
            union Control {
                cmsghdr header;
                char room[CMSG_SPACE(sizeof(int))];
            } controls[kDatagramBatch];
            const int fd = datagrams->native_handle();
            gathering = true;
            // At most 4 x 64 = 256 reads per wake-up, so that timers and the control connection
            // get their turn.
            for (int round = 0; round < 4 && current == datagrams.get(); ++round) {
                for (size_t i = 0; i < kDatagramBatch; ++i) {
                    pieces[i] = {datagramBuffers.get() + i * kDatagramRoom, kDatagramRoom};
                    // Filled in again for every round, because the kernel overwrites lengths and
                    // flags with its results.
                    headers[i] = {};
                    headers[i].msg_hdr.msg_iov = &pieces[i];
                    headers[i].msg_hdr.msg_iovlen = 1;
                    headers[i].msg_hdr.msg_control = &controls[i];
                    headers[i].msg_hdr.msg_controllen = sizeof controls[i];
                }
                const int got = recvmmsg(fd, headers, kDatagramBatch, MSG_DONTWAIT, nullptr);
                if (got <= 0)
                    break;
                for (int i = 0; i < got && current == datagrams.get(); ++i) {
                    // A cut-off read has lost its end and cannot be divided into whole datagrams.
                    if (headers[i].msg_hdr.msg_flags & MSG_TRUNC)
                        continue;
                    const auto *data = static_cast<const uint8_t *>(pieces[i].iov_base);
                    const size_t length = headers[i].msg_len;
                    const size_t segment = SegmentSize(headers[i].msg_hdr);
                    // A read of 3000 bytes with segments of 1200 gives datagrams of 1200, 1200 and
                    // 600. Without a segment size it is taken whole, and an empty datagram never
                    // enters the loop.
                    const size_t step = segment ? segment : length;
                    for (size_t at = 0; at < length && current == datagrams.get(); at += step)
                        ReceiveDatagram(data + at, std::min(step, length - at));
                }
                // A batch that is not full means the socket had no more waiting.
                if (static_cast<size_t>(got) < kDatagramBatch)
                    break;
            }
            EndPass();
            if (current == datagrams.get())
                ReadDatagrams();
        });
}

void PhoneTunnel::Impl::ReceiveDatagram(const uint8_t *data, size_t length)
{
    if (!dtls) {
        HandleFrame(data, length);
        return;
    }
    // A DTLS record header alone takes 13 bytes, so nothing of the session is lost by this test.
    if (length <= 4)
        return; // the desktop's greeting
    // Dropping one datagram makes the handshake depend on the retransmission timer.
    if (faults.dropFirstFlight && !flightDropped) {
        flightDropped = true;
        logLine("tunnel: dropping the desktop's first DTLS datagram");
        return;
    }
    dtls->Received(data, length);
    DtlsProgress();
}

// After each step of the DTLS session: the path comes up, or the session failed and the
// control connection stays the only path, or the retransmission timer is set again.
void PhoneTunnel::Impl::DtlsProgress()
{
    // Any progress makes the earlier timer void; it is set again below only while the handshake
    // runs.
    dtlsTimer.cancel();
    switch (dtls->state()) {
    case DtlsPath::State::Established:
        // This runs after every datagram, so the test spares the events a change per datagram once
        // the path is up.
        if (!pathUp)
            SetDataPathUp(true);
        return;
    case DtlsPath::State::Failed:
    case DtlsPath::State::Closed:
        // With the path down SendFrame falls back to the control connection. The session object
        // stays, which keeps OpenDataPath from starting another.
        SetDataPathUp(false, true);
        return;
    case DtlsPath::State::Handshaking:
        break;
    }
    const auto timeout = dtls->Timeout();
    if (!timeout)
        return;
    dtlsTimer.expires_after(*timeout);
    dtlsTimer.async_wait([this, current = dtls.get()](boost::system::error_code error) {
        if (error || current != dtls.get())
            return;
        dtls->OnTimeout();
        DtlsProgress();
    });
}

// The meeting point of all paths: plain datagrams, DTLS records and packet messages of the control
// connection. A frame starts with a two-byte kind; a control frame has a two-byte type after it.
void PhoneTunnel::Impl::HandleFrame(const uint8_t *frame, size_t length)
{
    if (length < 2)
        return;
    const uint16_t kind = GetU16(frame);
    if (length <= 4 && kind == 0)
        return; // the desktop's greeting
    // Ping answers and path announcements are recorded apart and end here. A control frame of
    // another type, or too short for its type, counts as an ordinary frame below.
    if (kind == kKindControl && length >= 4) {
        const uint16_t type = GetU16(frame + 2);
        if (type == kPingAnswer && length >= 20) {
            Record([&](TunnelEvents &e) { e.pingAnswers.emplace_back(frame, frame + length); });
            return;
        }
        if (type == kPathAnnouncement && length >= 8) {
            Record([&](TunnelEvents &e) {
                e.pathAnswers.emplace_back(GetU16(frame + 4), GetU16(frame + 6));
            });
            return;
        }
    }
    // Counted here, told to the events once per pass.
    if (unpublishedFrames++ < TunnelEvents::kFramesKept)
        unpublishedKept.emplace_back(frame, frame + length);
    if (device)
        ToDevice(kind, frame + 2, length - 2);
}

bool PhoneTunnel::Impl::OpenDevice(std::string &error)
{
    // With offload headers, so that a run of one connection's packets goes in as one.
    const int descriptor = OpenTunDevice(settings.deviceName, address, error, true);
    if (descriptor < 0)
        return false;
    // The callback runs on the device's thread. Posting moves the work to the io thread, which
    // owns the state FromDevice uses.
    device = std::make_unique<DeviceIo>(
        descriptor, [this] { asio::post(io, [this] { FromDevice(); }); }, true);
    if (!device->Start()) {
        // Destroying the object also closes the descriptor it took over.
        device.reset();
        error = "the device's thread did not start";
        return false;
    }
    return true;
}

// The phone's own packets go to the desktop on the best path there is.
void PhoneTunnel::Impl::FromDevice()
{
    if (!device)
        return;
    device->TakeRead(fromDevice);
    gathering = true;
    for (size_t i = 0; i < fromDevice.size(); ++i) {
        const uint8_t *packet = fromDevice.data(i);
        const size_t length = fromDevice.length(i);
        // The upper four bits of an IP packet are its version: a first byte of 0x45 gives 4, and
        // 0x60 gives 6. Anything else is skipped.
        const uint8_t version = length ? packet[0] >> 4 : 0;
        if (version != 6 && version != 4)
            continue;
        frameBuffer.clear();
        PutU16(frameBuffer, version == 6 ? kKindIpv6 : kKindIpv4);
        frameBuffer.insert(frameBuffer.end(), packet, packet + length);
        // Under the lock: once the sink is taken away, no call of it runs.
        const bool taken = [&] {
            // The sink runs with the lock held, so it must not call Events, WaitFor or
            // SetFrameSink, which take the same lock.
            std::lock_guard<std::mutex> guard(lock);
            return sink && sink(frameBuffer);
        }();
        if (!taken)
            SendFrame(frameBuffer);
    }
    EndPass();
}

// A packet from the desktop arrives on the phone when it is a whole IP packet of the
// kind its frame names.
void PhoneTunnel::Impl::ToDevice(uint16_t kind, const uint8_t *packet, size_t length)
{
    // Kind 0 is treated as IPv6 too; the packet's own version must still agree.
    const bool ipv6 = kind == 0 || kind == kKindIpv6;
    if (!ipv6 && kind != kKindIpv4)
        return;
    // The smallest header of each version: 40 bytes for IPv6, 20 for IPv4.
    const size_t header = ipv6 ? 40 : 20;
    if (length < header || (packet[0] >> 4) != (ipv6 ? 6 : 4)) {
        logLine("tunnel: a frame that holds no IP packet stays off the device");
        return;
    }
    // Only added to the batch; the device's thread sees it after a Flush, from EndPass or
    // DeliverFrame.
    device->Add(packet, length);
}

// Picks the path for each frame: DTLS when there is a session, plain UDP when the path is up
// without one, and otherwise a message on the control connection, which takes frames of up to
// 65535 bytes. A larger one is dropped there.
void PhoneTunnel::Impl::SendFrame(const Bytes &frame)
{
    if (pathUp && dtls) {
        if (!dtls->Write(frame.data(), frame.size()))
            logLine("tunnel: DTLS send failed");
    } else if (pathUp && datagrams) {
        SendDatagram(frame.data(), frame.size());
    } else if (frame.size() <= 0xffff) {
        Write(Message(kPacket, frame));
    }
}

// During a pass datagrams wait, to leave together at its end.
void PhoneTunnel::Impl::SendDatagram(const uint8_t *data, size_t length)
{
    if (!datagrams)
        return;
    if (gathering) {
        // The list copies the bytes, so the caller may reuse its buffer at once, as FromDevice
        // does with each frame.
        outgoing.Add(data, length);
        return;
    }
    // Must not block, as this thread serves everything else as well.
    if (::send(datagrams->native_handle(), data, length, MSG_DONTWAIT) < 0)
        logLine(std::string("tunnel: UDP send failed: ") + std::strerror(errno));
}

// After each pass of the tunnel's thread: what it gathered goes out, to the device and
// to the desktop, and the frames it carried are told.
void PhoneTunnel::Impl::EndPass()
{
    // Back to direct sending: a datagram written between passes, such as a DTLS retransmission
    // from the timer, does not wait.
    gathering = false;
    if (device)
        device->Flush();
    if (unpublishedFrames) {
        // One lock for the whole pass. The limit is applied again because earlier passes may have
        // filled part of the list.
        Record([this](TunnelEvents &e) {
            for (Bytes &frame : unpublishedKept)
                if (e.frames.size() < TunnelEvents::kFramesKept)
                    e.frames.push_back(std::move(frame));
            e.frameCount += unpublishedFrames;
        });
        unpublishedFrames = 0;
        unpublishedKept.clear();
    }
    // Whatever was gathered for a socket that has since closed is thrown away, or it would leave
    // on the next connection.
    if (outgoing.empty() || !datagrams) {
        outgoing.clear();
        return;
    }
    mmsghdr headers[kDatagramBatch];
    iovec pieces[kDatagramBatch];
    size_t sent = 0;
    while (sent < outgoing.size()) {
        // With 150 datagrams waiting the calls offer 64, 64 and 22.
        const size_t count = std::min(kDatagramBatch, outgoing.size() - sent);
        for (size_t i = 0; i < count; ++i) {
            pieces[i] = {const_cast<uint8_t *>(outgoing.data(sent + i)), outgoing.length(sent + i)};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int done = sendmmsg(datagrams->native_handle(), headers, count, MSG_DONTWAIT);
        if (done <= 0) {
            // A full socket buffer drops the rest, as a busy link would.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logLine(std::string("tunnel: UDP send failed: ") + std::strerror(errno));
            break;
        }
        // The kernel may take fewer than offered; the next round goes on from the first one not
        // sent.
        sent += static_cast<size_t>(done);
    }
    outgoing.clear();
}

void PhoneTunnel::Impl::SetDataPathUp(bool up, bool failed)
{
    // The io thread reads its own copy without locking; the events carry the same value to other
    // threads.
    pathUp = up;
    Record([up, failed](TunnelEvents &e) {
        e.dataPathUp = up;
        if (failed)
            e.dtlsFailed = true;
    });
}

// The phone's link-local address lives on its device, where the kernel answers on it.
void PhoneTunnel::Impl::TakeIpv4(uint32_t address)
{
    // Nothing is done when the address is already held. The lock is released before the device is
    // changed, and a failed change leaves the recorded address as it was.
    const uint32_t held = [this] {
        std::lock_guard<std::mutex> guard(lock);
        return events.ipv4;
    }();
    if (held == address)
        return;
    std::string error;
    if (device && !SetDeviceIpv4(settings.deviceName, address, error)) {
        logLine("tunnel: " + error);
        return;
    }
    Record([address](TunnelEvents &e) { e.ipv4 = address; });
}

// Each run sets the timer for the next one. An interval of 0 turns pings off altogether.
void PhoneTunnel::Impl::SchedulePing()
{
    if (settings.pingIntervalMs == 0)
        return;
    pingTimer.expires_after(std::chrono::milliseconds(settings.pingIntervalMs));
    pingTimer.async_wait([this](boost::system::error_code error) {
        if (error || !stream)
            return;
        // Only the sending depends on the switch; the timer goes on, so pings resume when they are
        // switched on again. The count grows only with pings sent.
        if (pings && !faults.noPings)
            SendFrame(PingFrame(++pingCount, settings.pingIntervalMs));
        EndPass();
        SchedulePing();
    });
}

// Ends the current connection and everything built on it, and may be called when there is none.
// Resetting the stream, socket and session is what tells handlers still pending that they are out
// of date. The device and the acceptor are left alone, so another connection can follow.
void PhoneTunnel::Impl::Close()
{
    boost::system::error_code ignored;
    const bool had = stream || stalled;
    if (stream)
        stream->lowest_layer().close(ignored);
    stream.reset();
    secured = false;
    stalled.reset();
    dtls.reset();
    dtlsTimer.cancel();
    if (datagrams)
        datagrams->close(ignored);
    datagrams.reset();
    writes.clear();
    pingTimer.cancel();
    outgoing.clear();
    pathUp = false;
    // Without this test, closing before the first connection would be recorded as the end of one.
    if (had) {
        TakeIpv4(0); // the address goes with the tunnel
        Record([](TunnelEvents &e) {
            e.closed = true;
            e.dataPathUp = false;
        });
    }
}

PhoneTunnel::PhoneTunnel(TunnelSettings settings, TunnelFaults faults)
    : impl_(std::make_unique<Impl>(std::move(settings), faults))
{
}

// The teardown runs on the io thread, since it touches that thread's state. The device goes first
// among the lasting parts, as its callback posts to io. After the join no handler can run, so Impl
// may be destroyed; if Start never launched the thread, there is nothing to join and the members
// clean up themselves.
PhoneTunnel::~PhoneTunnel()
{
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        impl->Close();
        impl->device.reset();
        impl->io.stop();
    });
    if (impl_->thread.joinable())
        impl_->thread.join();
}

// The thread comes last: everything before it runs with no other user of the connection state, and
// the handlers started here wait until io runs. On failure the thread is not started.
bool PhoneTunnel::Start(std::string &error)
{
    Impl &impl = *impl_;
    if (!impl.SetUpTls(error))
        return false;
    if (!impl.settings.deviceName.empty() && !impl.OpenDevice(error))
        return false;
    if (impl.settings.connect) {
        impl.Connect();
    } else {
        boost::system::error_code failed;
        const tcp::endpoint local(asio::ip::make_address(impl.settings.localAddress, failed),
                                  impl.settings.port);
        // Each step runs only if the ones before it worked, so the error reported is that of the
        // first failure.
        if (!failed)
            impl.acceptor.open(local.protocol(), failed);
        // Allows listening again on a port whose earlier connections are still winding down.
        if (!failed)
            impl.acceptor.set_option(tcp::acceptor::reuse_address(true), failed);
        if (!failed)
            impl.acceptor.bind(local, failed);
        if (!failed)
            impl.acceptor.listen(asio::socket_base::max_listen_connections, failed);
        if (failed) {
            error = "tunnel listener on " + impl.settings.localAddress + ": " + failed.message();
            return false;
        }
        impl.Accept();
    }
    impl.thread = std::thread([&impl] {
        // Keeps run from returning when nothing is pending, as after a failed connect, so that
        // later posts are still carried out.
        auto work = asio::make_work_guard(impl.io);
        impl.io.run();
    });
    return true;
}

// Tells the port the system chose when the settings asked for 0; gives 0 when there is no
// listener.
uint16_t PhoneTunnel::ListeningPort() const
{
    boost::system::error_code error;
    return impl_->acceptor.local_endpoint(error).port();
}

// Takes effect with the next address message and the next data path opened; a path already up
// stays as it is.
void PhoneTunnel::SetPathFlags(uint16_t flags)
{
    impl_->pathFlags = flags;
}

const KeyPair &PhoneTunnel::Identity() const
{
    return impl_->identity;
}

const std::string &PhoneTunnel::CertificatePem() const
{
    return impl_->identity.certificatePem;
}

const Address &PhoneTunnel::TunnelAddress() const
{
    return impl_->address;
}

// Puts a frame on the phone's device as if the desktop had sent it, without counting it in the
// events. It flushes itself because it runs outside a pass. The raw pointer in this and the other
// posted tasks holds because the destructor joins the thread before Impl goes.
void PhoneTunnel::DeliverFrame(Bytes frame)
{
    asio::post(impl_->io, [impl = impl_.get(), frame = std::move(frame)] {
        if (impl->device && frame.size() > 2) {
            impl->ToDevice(GetU16(frame.data()), frame.data() + 2, frame.size() - 2);
            impl->device->Flush();
        }
    });
}

// Waits for a sink call in progress, so once this returns the previous sink is no longer used. An
// empty function sends packets to the desktop again.
void PhoneTunnel::SetFrameSink(std::function<bool(const Bytes &frame)> sink)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->sink = std::move(sink);
}

void PhoneTunnel::SendFrame(Bytes frame)
{
    asio::post(impl_->io,
               [impl = impl_.get(), frame = std::move(frame)] { impl->SendFrame(frame); });
}

// The message is built on the calling thread and written on the io thread; without a secured
// connection it is dropped.
void PhoneTunnel::SendControl(uint16_t type, Bytes payload)
{
    asio::post(impl_->io,
               [impl = impl_.get(), message = Message(type, payload)] { impl->Write(message); });
}

// Builds the eight-byte layout that HandleFrame reads for announcements, with the flags at offset
// 4 and the value at offset 6.
void PhoneTunnel::AnnouncePath(uint16_t flags, uint16_t value)
{
    Bytes frame;
    PutU16(frame, kKindControl);
    PutU16(frame, kPathAnnouncement);
    PutU16(frame, flags);
    PutU16(frame, value);
    SendFrame(std::move(frame));
}

void PhoneTunnel::SetPings(bool on)
{
    asio::post(impl_->io, [impl = impl_.get(), on] { impl->pings = on; });
}

// The new list starts at its first answer, even in the middle of a connection.
void PhoneTunnel::SetAssignmentAnswers(std::vector<uint32_t> answers)
{
    asio::post(impl_->io, [impl = impl_.get(), answers = std::move(answers)] {
        impl->settings.assignmentAnswers = answers;
        impl->answersUsed = 0;
    });
}

// Drops the connection but not the listener, so a listening phone can be reached again.
void PhoneTunnel::Cut()
{
    asio::post(impl_->io, [impl = impl_.get()] { impl->Close(); });
}

// Returns a copy, which does not follow later changes.
TunnelEvents PhoneTunnel::Events() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->events;
}

// The predicate is tested at once and again after each recorded change, with the lock held, so it
// must use only the events it is given. At the deadline the result is its last verdict.
bool PhoneTunnel::WaitFor(const std::function<bool(const TunnelEvents &)> &predicate,
                          std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> guard(impl_->lock);
    return impl_->changed.wait_for(guard, deadline, [&] { return predicate(impl_->events); });
}

} // namespace phonesim::tunnel
