// Our side of the tunnel against the simulated phone program across two network
// namespaces joined by veth: "desk" (the test's own, where a small device owner drives
// our connecting side and our accepting side listens) and "phone" (phonesim with its
// TUN device, and a UDP echo service behind that device). Real packets cross: ours come
// out of the phone's device, and the phone's answers reach the owner.
#include "CommonTimer.h"
#include "PhoneOwner.h"
#include "TrustedCertificates.h"
#include "TunnelAddress.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

using namespace burrowd;
using namespace burrowd::test;
using namespace std::chrono_literals;

namespace {

constexpr const char *kDeskIp = "10.78.0.1";
constexpr const char *kPhoneIp = "10.78.0.2";
constexpr uint16_t kEchoPort = 7007;

sockaddr_in Ipv4(const char *address, uint16_t port)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    inet_pton(AF_INET, address, &out.sin_addr);
    out.sin_port = htons(port);
    return out;
}

// Plain HTTP to a phone's control page: the body of the answer, empty on failure.
std::string PhoneRequest(uint16_t httpPort, const std::string &method,
                         const std::string &body = std::string())
{
    const int socket = ConnectTo(Ipv4(kPhoneIp, httpPort));
    if (socket < 0)
        return std::string();
    const std::string request =
        method + " /phonesim/tunnel HTTP/1.1\r\nHost: phone\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    const timeval wait{30, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = recv(socket, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(got));
    close(socket);
    const size_t start = answer.find("\r\n\r\n");
    return start == std::string::npos ? std::string() : answer.substr(start + 4);
}

// An IPv6 UDP packet with its checksum.
std::vector<uint8_t> Udp6(const Ipv6Address &source, const Ipv6Address &destination,
                          uint16_t sourcePort, uint16_t destinationPort, const std::string &payload)
{
    const size_t udpLength = 8 + payload.size();
    std::vector<uint8_t> packet(40 + udpLength);
    packet[0] = 0x60;
    WriteU16(&packet[4], static_cast<uint16_t>(udpLength));
    packet[6] = 17; // UDP
    packet[7] = 64;
    std::memcpy(&packet[8], source.data(), 16);
    std::memcpy(&packet[24], destination.data(), 16);
    WriteU16(&packet[40], sourcePort);
    WriteU16(&packet[42], destinationPort);
    WriteU16(&packet[44], static_cast<uint16_t>(udpLength));
    std::memcpy(&packet[48], payload.data(), payload.size());
    // Over the pseudo header (addresses, length, next header) and the datagram.
    uint32_t sum = static_cast<uint32_t>(udpLength) + 17;
    for (size_t i = 8; i < 40; i += 2)
        sum += ReadU16(&packet[i]);
    for (size_t i = 40; i < packet.size(); i += 2)
        sum += i + 1 < packet.size() ? ReadU16(&packet[i]) : uint32_t(packet[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t checksum = static_cast<uint16_t>(~sum);
    WriteU16(&packet[46], checksum ? checksum : 0xffff);
    return packet;
}

// The phone program in the phone namespace, its tunnel end started.
struct Phone
{
    std::unique_ptr<ChildProcess> process;
    uint16_t httpPort = 0;
    uint16_t tunnelPort = 0;
    Ipv6Address address{};
    X509Ptr certificate;

    std::string Post(const std::string &body) { return PhoneRequest(httpPort, "POST", body); }
    // Waits until one of its pings was answered: the watchdog then runs on its interval.
    bool Answered()
    {
        return testsupport::waitUntil(
            [&] {
                const std::string state = PhoneRequest(httpPort, "GET");
                return state.find("\"pingAnswers\":") != std::string::npos &&
                       state.find("\"pingAnswers\":0,") == std::string::npos;
            },
            30s);
    }
    // Waits until the tunnel end's state holds the fragment.
    bool Says(const std::string &fragment)
    {
        return testsupport::waitUntil(
            [&] { return PhoneRequest(httpPort, "GET").find(fragment) != std::string::npos; }, 30s);
    }
};

class PhoneNetnsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        CommonTimer::CreateQueue();
        desk = new TestIdentity(MakeEcIdentity("desk"));
        home = MakeTempFolder("phonenetns");
        std::ofstream(home + "/desk.pem") << PemOf(desk->certificate.get());
        deskAddress[0] = 0xfd;
        deskAddress[1] = 0x31;
        deskAddress[15] = 0x01;
        SetOwnTunnelAddress(deskAddress);

        // The desk is this process's namespace; the phone a holder's of its own.
        phoneSide = new PhoneNamespace;
        if (!phoneSide->Create(kDeskIp, kPhoneIp))
            return;
        echo = new ChildProcess(InPhone({UDP_ECHO_CHILD, std::to_string(kEchoPort)}));
        ready = testsupport::waitUntil([] { return echo->Output() == "ready\n"; });
    }
    static void TearDownTestSuite()
    {
        delete echo;
        delete phoneSide;
        delete desk;
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for namespaces and devices";
        ASSERT_TRUE(ready) << "the namespaces are not set up";
    }
    void TearDown() override
    {
        for (const auto &digest : trusted)
            RemoveTrustedCertificate(digest);
    }

    static std::vector<std::string> InPhone(std::vector<std::string> args)
    {
        return phoneSide->In(std::move(args));
    }

    // Starts phonesim with the tunnel options given, on a device of its own unless told
    // (only one phone with a device runs at a time), and trusts its certificate.
    std::optional<Phone> StartPhone(std::vector<std::string> tunnelArgs, bool withDevice = true)
    {
        const std::string device = "ps" + std::to_string(++phones);
        Phone phone;
        phone.httpPort = static_cast<uint16_t>(8080 + phones);
        const std::string certificateFile = home + "/" + device + ".pem";
        std::vector<std::string> args{PHONESIM,
                                      "--address",
                                      kPhoneIp,
                                      "--port",
                                      "0",
                                      "--http-port",
                                      std::to_string(phone.httpPort),
                                      "--tunnel-desktop-cert",
                                      home + "/desk.pem",
                                      "--tunnel-cert-out",
                                      certificateFile,
                                      "--tunnel-ping",
                                      "200"};
        if (withDevice)
            args.insert(args.end(), {"--tunnel-device", device});
        args.insert(args.end(), tunnelArgs.begin(), tunnelArgs.end());
        phone.process = std::make_unique<ChildProcess>(InPhone(args));
        std::string out;
        if (!testsupport::waitUntil(
                [&] {
                    out = phone.process->Output();
                    return out.find("phonesim listening") != std::string::npos ||
                           !phone.process->Running();
                },
                30s) ||
            out.find("phonesim listening") == std::string::npos) {
            ADD_FAILURE() << "phonesim did not start: " << out;
            return std::nullopt;
        }
        const auto valueAfter = [&](const std::string &label) {
            const size_t at = out.find(label);
            return at == std::string::npos
                       ? std::string()
                       : out.substr(at + label.size(), out.find('\n', at) - at - label.size());
        };
        const std::string port = valueAfter("phonesim tunnel on port ");
        if (!port.empty())
            phone.tunnelPort = static_cast<uint16_t>(std::stoi(port));
        inet_pton(AF_INET6, valueAfter("phonesim tunnel address ").c_str(), phone.address.data());
        phone.certificate = CertificateOf(ReadWholeFile(certificateFile));
        if (!phone.certificate) {
            ADD_FAILURE() << "no phone certificate";
            return std::nullopt;
        }
        AddTrustedCertificate(phone.certificate.get());
        trusted.push_back(CertificateDigestOf(phone.certificate.get()));
        return phone;
    }

    // Our connecting side on a control connection to the listening phone.
    std::unique_ptr<TunnelProtocol> ConnectTo(Phone &phone, DeviceOwner &owner)
    {
        owner.expectedPeer = phone.address;
        owner.identity = {desk->certificate.get(), desk->key.get(), phone.certificate.get()};
        const int socket = test::ConnectTo(Ipv4(kPhoneIp, phone.tunnelPort));
        EXPECT_GE(socket, 0);
        return owner.Connect(socket);
    }

    // A datagram of ours to the phone's echo service, sent on the owner's data path,
    // comes back from the phone's device to the owner.
    void ExpectEcho(DeviceOwner &owner, const Phone &phone, const std::string &payload)
    {
        auto record = DeskRecord(Udp6(deskAddress, phone.address, 40000, kEchoPort, payload));
        ASSERT_TRUE(owner.udpTunnel->SendPacket(record.data()));
        // The phone's own traffic (multicast listener reports and the like) may come too.
        const auto isEcho = [&](const std::vector<uint8_t> &frame) {
            const uint8_t *packet = frame.data() + 2;
            return frame.size() == 2 + 48 + payload.size() &&
                   ReadU16(frame.data()) == kEtherTypeIpv6 && packet[6] == 17 &&
                   ToIpv6(packet + 8) == phone.address && ToIpv6(packet + 24) == deskAddress &&
                   ReadU16(packet + 40) == kEchoPort && ReadU16(packet + 42) == 40000 &&
                   std::equal(payload.begin(), payload.end(), packet + 48);
        };
        EXPECT_TRUE(owner.WaitFor([&] {
            return std::any_of(owner.frames.begin(), owner.frames.end(), isEcho);
        })) << payload;
    }

    static TestIdentity *desk;
    static std::string home;
    static Ipv6Address deskAddress;
    static PhoneNamespace *phoneSide;
    static ChildProcess *echo;
    static bool ready;
    int phones = 0;
    std::vector<CertificateDigest> trusted;
};

TestIdentity *PhoneNetnsTest::desk = nullptr;
std::string PhoneNetnsTest::home;
Ipv6Address PhoneNetnsTest::deskAddress{};
PhoneNamespace *PhoneNetnsTest::phoneSide = nullptr;
ChildProcess *PhoneNetnsTest::echo = nullptr;
bool PhoneNetnsTest::ready = false;

// For each path kind: TLS, hello, addresses, message 10, then the data path (plain UDP
// on USB, else DTLS), with real packets both ways through the phone's device.
TEST_F(PhoneNetnsTest, EachPathKindCarriesPacketsThroughThePhonesDevice)
{
    const struct
    {
        const char *path;
        uint8_t kind;
        const char *tunnelName;
    } cases[] = {
        {"usb", kPathUsb, "UDP tunnel"},
        {"wifi", kPathWifi, "DTLS Tunnel"},
        {"cellular", kPathCellular, "DTLS Tunnel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto phone = StartPhone({"--tunnel-listen", "0", "--tunnel-path", c.path});
        ASSERT_TRUE(phone);
        DeviceOwner owner;
        auto protocol = ConnectTo(*phone, owner);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.ups == 2; }));
        EXPECT_EQ(protocol->GetPathKind(), c.kind);
        EXPECT_EQ(owner.types, (std::vector<uint16_t>{kHelloResponse, kAddressResponse}));
        owner.HandOver(protocol);
        ASSERT_TRUE(owner.udpTunnel);
        EXPECT_EQ(owner.udpTunnel->Name(), c.tunnelName);
        EXPECT_TRUE(phone->Says("\"accepted\":true,\"rejected\":false,\"closed\":false,"
                                "\"dataPath\":true,\"dtlsFailed\":false,\"types\":[0,2,10]"));
        ExpectEcho(owner, *phone, std::string("over ") + c.path);
        // A frame of ours that holds no whole IP packet stays off the phone's device,
        // and the path carries on.
        auto stub = DeskRecord(std::vector<uint8_t>{0x60, 0, 0, 0});
        EXPECT_TRUE(owner.udpTunnel->SendPacket(stub.data()));
        ExpectEcho(owner, *phone, "after a stub");
    }
}

std::string Hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes)
        text += {digits[byte >> 4], digits[byte & 15]};
    return text;
}

// Each fault of the listening phone ends as our side must end it, and nothing stays
// stuck: the case's owner and connection are gone before the next starts.
TEST_F(PhoneNetnsTest, PhoneFaultsEndAsTheProtocolSays)
{
    enum class Ends
    {
        Rejected, // our message 4, then closed
        Refused,  // the TLS handshake fails
        Stalled,  // TLS never starts; letting go is at once
        Up,       // the data path carries packets regardless
        Oversize, // a 7832-byte frame in message 5 passes, 7833 bytes do not
        Cut,      // the phone drops the connection: every tunnel closes
        Silent,   // the phone stops pinging: three short intervals close every tunnel
    };
    const struct
    {
        const char *name;
        std::vector<std::string> args;
        Ends ends;
    } cases[] = {
        {"another address",
         {"--tunnel-path", "wifi", "--tunnel-fault", "other-address"},
         Ends::Rejected},
        {"flags 1", {"--tunnel-path", "1"}, Ends::Rejected},
        {"flags 0x0300", {"--tunnel-path", "0x0300"}, Ends::Rejected},
        {"flags 0x0500", {"--tunnel-path", "0x0500"}, Ends::Rejected},
        {"unknown certificate", {"--tunnel-fault", "unknown-cert"}, Ends::Refused},
        {"stalled handshake", {"--tunnel-fault", "stall-handshake"}, Ends::Stalled},
        {"no pings", {"--tunnel-path", "wifi", "--tunnel-fault", "no-pings"}, Ends::Up},
        {"first DTLS flight lost",
         {"--tunnel-path", "cellular", "--tunnel-fault", "drop-first-flight"},
         Ends::Up},
        {"oversize frames", {"--tunnel-path", "usb"}, Ends::Oversize},
        {"cut connection", {"--tunnel-path", "usb"}, Ends::Cut},
        {"pings stop", {"--tunnel-path", "wifi"}, Ends::Silent},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--tunnel-listen", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto phone = StartPhone(args);
        ASSERT_TRUE(phone);
        DeviceOwner owner;
        auto protocol = ConnectTo(*phone, owner);
        switch (c.ends) {
        case Ends::Rejected:
            EXPECT_TRUE(owner.WaitFor([&] { return owner.gone == 1; }));
            EXPECT_TRUE(phone->Says("\"rejected\":true,\"closed\":true"));
            EXPECT_FALSE(owner.udpTunnel);
            break;
        case Ends::Refused:
            EXPECT_TRUE(owner.WaitFor([&] { return owner.gone == 1; }));
            EXPECT_TRUE(phone->Says("\"tls\":false"));
            EXPECT_TRUE(owner.types.empty());
            break;
        case Ends::Stalled: {
            const auto start = std::chrono::steady_clock::now();
            protocol.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - start, kPhoneDeadline);
            EXPECT_TRUE(phone->Says("\"tls\":false"));
            break;
        }
        case Ends::Up:
            ASSERT_TRUE(owner.WaitFor([&] { return owner.ups == 2; }));
            ExpectEcho(owner, *phone, c.name);
            EXPECT_EQ(owner.closes, 0);
            break;
        case Ends::Oversize: {
            ASSERT_TRUE(owner.WaitFor([&] { return owner.ups == 2; }));
            for (size_t length : {kMaxReceivedTunnelFrame + 1, kMaxReceivedTunnelFrame}) {
                std::vector<uint8_t> frame(length, 0x5a);
                WriteU16(frame.data(), kFrameIpv6);
                phone->Post("{\"send\": {\"type\": 5, \"payload\": \"" + Hex(frame) + "\"}}");
            }
            EXPECT_TRUE(owner.WaitFor([&] {
                return std::any_of(owner.frames.begin(), owner.frames.end(),
                                   [](const std::vector<uint8_t> &f) { return f[2] == 0x5a; });
            }));
            {
                std::lock_guard<std::mutex> guard(owner.lock);
                for (const auto &frame : owner.frames) {
                    if (frame[2] == 0x5a) {
                        EXPECT_EQ(frame.size(), kMaxReceivedTunnelFrame);
                    }
                }
            }
            ExpectEcho(owner, *phone, "still up");
            break;
        }
        case Ends::Cut:
            ASSERT_TRUE(owner.WaitFor([&] { return owner.ups == 2; }));
            ASSERT_TRUE(phone->Answered());
            phone->Post("{\"cut\": true}");
            EXPECT_TRUE(owner.WaitFor([&] { return owner.gone == 1 && owner.closes == 2; }));
            break;
        case Ends::Silent:
            ASSERT_TRUE(owner.WaitFor([&] { return owner.ups == 2; }));
            ASSERT_TRUE(phone->Answered());
            phone->Post("{\"pings\": false}");
            EXPECT_TRUE(owner.WaitFor([&] { return owner.closes == 2; }));
            EXPECT_TRUE(phone->Says("\"closed\":true"));
            break;
        }
        owner.HandOver(protocol);
    }
}

// The phone reaches our accepting side. Its address is proven by the certificate it
// presented: another trusted phone of the same name cannot take it. A proven phone's
// address and UDP port reach the hand-over, and that port is the phone's DTLS path.
TEST_F(PhoneNetnsTest, ConnectingPhoneIsProvenByItsOwnCertificate)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Ipv4(kDeskIp, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const std::vector<std::string> reachDesk{
        "--tunnel-connect", kDeskIp, "--tunnel-desk-port", std::to_string(ntohs(address.sin_port)),
        "--name",           "twin",  "--tunnel-path",      "wifi"};

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<Ipv6Address, uint16_t>> handOvers;
    std::vector<std::unique_ptr<TunnelProtocol>> handed;
    ControlConnectionServer server(
        desk->certificate.get(), desk->key.get(),
        [&](const Ipv6Address &peer, TunnelProtocol *protocol, uint16_t port) {
            std::lock_guard<std::mutex> guard(lock);
            handed.emplace_back(protocol);
            handOvers.emplace_back(peer, port);
            changed.notify_all();
        });
    const auto acceptOne = [&] {
        pollfd ready{listener, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1);
        server.Accept(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    };

    {
        // The twin claims the address of a trusted phone of the same name.
        auto first = StartPhone({"--tunnel-listen", "0", "--name", "twin"}, false);
        ASSERT_TRUE(first);
        std::vector<std::string> args = reachDesk;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, first->address.data(), text, sizeof text);
        args.insert(args.end(), {"--tunnel-claim", text});
        auto twin = StartPhone(args);
        ASSERT_TRUE(twin);
        acceptOne();
        EXPECT_TRUE(twin->Says("\"closed\":true"));
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(handOvers.empty());
    }

    auto phone = StartPhone(reachDesk);
    ASSERT_TRUE(phone);
    // The phone's own packets while its handshake waits for us (as the kernel's come
    // when its device comes up) stay off the stream: written there, they ended it.
    char deskText[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, deskAddress.data(), deskText, sizeof deskText);
    // (The device's address may still be tentative at first: sends are tried again.)
    ChildProcess sender(
        InPhone({"/usr/bin/python3", "-c",
                 std::string("import socket, sys, time\n"
                             "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                             "sent, end = 0, time.time() + 30\n"
                             "while sent < 3 and time.time() < end:\n"
                             "    try:\n"
                             "        s.sendto(b'early', ('") +
                     deskText +
                     "', 9))\n"
                     "        sent += 1\n"
                     "    except OSError:\n"
                     "        time.sleep(0.05)\n"
                     "sys.exit(0 if sent == 3 else 1)\n"}));
    int sent = -1;
    ASSERT_TRUE(sender.Wait(sent));
    ASSERT_EQ(sent, 0);
    // The twin may have dialled again before it ended: every connection is taken
    // until the phone's is handed over.
    const auto deadline = std::chrono::steady_clock::now() + kPhoneDeadline;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            if (changed.wait_for(guard, std::chrono::milliseconds(200),
                                 [&] { return !handOvers.empty(); }))
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the phone was not handed over; its tunnel end: "
            << PhoneRequest(phone->httpPort, "GET");
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 200) == 1)
            server.Accept(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    EXPECT_EQ(handOvers[0].first, phone->address);
    ASSERT_NE(handOvers[0].second, 0);
    EXPECT_TRUE(phone->Says("\"accepted\":true"));
    // As a device would after the hand-over: our address and UDP port, then the DTLS
    // path with our side as server.
    TunnelProtocol *control = handed[0].get();
    control->SendAddress(true, control->GetDataPort());
    DeviceOwner owner;
    owner.identity = {desk->certificate.get(), desk->key.get(), phone->certificate.get()};
    owner.udpTunnel =
        owner.OpenDataPath(phone->address, control, handOvers[0].second, kPathWifi, false);
    ASSERT_TRUE(owner.udpTunnel);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.ups == 1; }));
    EXPECT_TRUE(phone->Says("\"dataPath\":true"));
    ExpectEcho(owner, *phone, "to the accepting side");
    close(listener);
}

} // namespace
