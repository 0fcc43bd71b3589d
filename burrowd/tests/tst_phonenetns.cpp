// Our side of the tunnel against the simulated phone program across two network
// namespaces joined by veth: "desk" (the test's own, where a small device owner drives
// our connecting side and our accepting side listens) and "phone" (phonesim with its
// TUN device, and a UDP echo service behind that device). Real packets cross: ours come
// out of the phone's device, and the phone's answers reach the owner.
#include "ApiClient.h"
#include "CommonTimer.h"
#include "PhoneOwner.h"
#include "ProcessSupport.h"
#include "TestSupport.h"
#include "TrustedCertificates.h"
#include "TunnelAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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
constexpr uint16_t kPhoneHttpPort = 8080;

sockaddr_in Ipv4(const char *address, uint16_t port)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    inet_pton(AF_INET, address, &out.sin_addr);
    out.sin_port = htons(port);
    return out;
}

// Plain HTTP to the phone's control page: the body of the answer, empty on failure.
std::string PhoneRequest(const std::string &method, const std::string &body = std::string())
{
    const int socket = ConnectTo(Ipv4(kPhoneIp, kPhoneHttpPort));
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

bool PhoneSays(const std::string &fragment)
{
    return WaitUntil([&] { return PhoneRequest("GET").find(fragment) != std::string::npos; }, 30s);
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
    uint16_t tunnelPort = 0;
    Ipv6Address address{};
    X509Ptr certificate;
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
        holder = new ChildProcess(
            {"/usr/bin/unshare", "--net", "/bin/sh", "-c", "echo ready && exec sleep 3600"});
        if (!WaitUntil([] { return holder->Output() == "ready\n"; }))
            return;
        const std::string pid = std::to_string(holder->Pid());
        inPhone = {"/usr/bin/nsenter", "-t", pid, "-n", "--"};
        const std::vector<std::vector<std::string>> desk{
            {"/sbin/ip", "link", "set", "lo", "up"},
            {"/sbin/ip", "link", "add", "d0", "type", "veth", "peer", "name", "p0"},
            {"/sbin/ip", "link", "set", "p0", "netns", pid},
            {"/sbin/ip", "addr", "add", std::string(kDeskIp) + "/24", "dev", "d0"},
            {"/sbin/ip", "link", "set", "d0", "up"}};
        const std::vector<std::vector<std::string>> phone{
            {"/sbin/ip", "link", "set", "lo", "up"},
            {"/sbin/ip", "addr", "add", std::string(kPhoneIp) + "/24", "dev", "p0"},
            {"/sbin/ip", "link", "set", "p0", "up"}};
        for (const auto &args : desk)
            if (Command(args) != 0)
                return;
        for (const auto &args : phone)
            if (Command(InPhone(args)) != 0)
                return;
        echo = new ChildProcess(InPhone({UDP_ECHO_CHILD, std::to_string(kEchoPort)}));
        ready = WaitUntil([] { return echo->Output() == "ready\n"; });
    }
    static void TearDownTestSuite()
    {
        delete echo;
        delete holder;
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
        args.insert(args.begin(), inPhone.begin(), inPhone.end());
        return args;
    }

    // Starts phonesim with the tunnel options given (each on a device of its own, the
    // one before gone) and trusts its certificate.
    std::optional<Phone> StartPhone(std::vector<std::string> tunnelArgs)
    {
        const std::string device = "ps" + std::to_string(++phones);
        const std::string certificateFile = home + "/" + device + ".pem";
        std::vector<std::string> args{PHONESIM,
                                      "--address",
                                      kPhoneIp,
                                      "--port",
                                      "0",
                                      "--http-port",
                                      std::to_string(kPhoneHttpPort),
                                      "--tunnel-desktop-cert",
                                      home + "/desk.pem",
                                      "--tunnel-cert-out",
                                      certificateFile,
                                      "--tunnel-device",
                                      device,
                                      "--tunnel-ping",
                                      "200"};
        args.insert(args.end(), tunnelArgs.begin(), tunnelArgs.end());
        Phone phone;
        phone.process = std::make_unique<ChildProcess>(InPhone(args));
        std::string out;
        if (!WaitUntil(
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
    static ChildProcess *holder;
    static ChildProcess *echo;
    static std::vector<std::string> inPhone;
    static bool ready;
    int phones = 0;
    std::vector<CertificateDigest> trusted;
};

TestIdentity *PhoneNetnsTest::desk = nullptr;
std::string PhoneNetnsTest::home;
Ipv6Address PhoneNetnsTest::deskAddress{};
ChildProcess *PhoneNetnsTest::holder = nullptr;
ChildProcess *PhoneNetnsTest::echo = nullptr;
std::vector<std::string> PhoneNetnsTest::inPhone;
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
        EXPECT_TRUE(PhoneSays("\"accepted\":true,\"rejected\":false,\"closed\":false,"
                              "\"dataPath\":true,\"dtlsFailed\":false,\"types\":[0,2,10]"));
        ExpectEcho(owner, *phone, std::string("over ") + c.path);
        // A frame of ours that holds no whole IP packet stays off the phone's device,
        // and the path carries on.
        auto stub = DeskRecord(std::vector<uint8_t>{0x60, 0, 0, 0});
        EXPECT_TRUE(owner.udpTunnel->SendPacket(stub.data()));
        ExpectEcho(owner, *phone, "after a stub");
    }
}

} // namespace
