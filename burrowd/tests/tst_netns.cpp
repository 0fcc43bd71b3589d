// The burrowd program with its tunnel engine, in the network namespace this test runs
// in (CTest starts it under unshare): the TAP device and the host set-up it gets, the
// routing and address monitors, the neighbour answers and the packet counter; and in
// debug mode the debug peer's protocol, the tunnel listeners and their accepting when
// descriptors run out; and the stop in the midst of strangers' handshakes.

#include "AdapterTraces.h"
#include "BurrowdRun.h"
#include "ClientMessage.h"
#include "HostTraces.h"
#include "LocalApiTraces.h"
#include "ServiceTraces.h"
#include "TapInterface.h"
#include "TlsTestSupport.h"
#include "TrustedCertificates.h"
#include "TunnelAddress.h"
#include "TunnelTraces.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "zeldnssd/scripted.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace burrowd;
using namespace burrowd::test;

namespace {

const char kTap[] = "zizad0";
const char kIp[] = "/sbin/ip";

std::string CommandOutput(const std::vector<std::string> &args)
{
    std::string output;
    EXPECT_EQ(Command(args, {}, &output), 0) << args[1] << " " << args[2];
    return output;
}

void WriteSetting(const std::string &path, const std::string &value)
{
    std::ofstream(path) << value;
}

std::string AddressText(const uint8_t *address)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address, text, sizeof text);
    return text;
}

Ipv6Address AddressOf(const std::string &text)
{
    Ipv6Address address{};
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), address.data()), 1) << text;
    return address;
}

bool HasFd00Route()
{
    std::string output;
    return Command({kIp, "-6", "route", "show", "fd00::/8", "dev", kTap}, {}, &output) == 0 &&
           output.find("fd00::/8") != std::string::npos;
}

// Asks the local client API one question and returns the answer's payload.
std::string Ask(ApiClient &client, uint16_t type, uint16_t answer)
{
    Frame frame;
    EXPECT_TRUE(client.Send(type));
    EXPECT_TRUE(client.WaitFor(answer, frame)) << "no answer " << answer;
    return frame.payload;
}

uint32_t Le(const std::string &bytes, size_t at, size_t size)
{
    uint32_t value = 0;
    for (size_t i = 0; i < size && at + i < bytes.size(); ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return value;
}

uint32_t VpnState(ApiClient &client)
{
    return Le(Ask(client, kMsgGetVpnState, kMsgVpnStateResult), 0, 2);
}

uint32_t PacketCounter(ApiClient &client)
{
    return Le(Ask(client, kMsgGetPacketCounter, kMsgPacketCounterResult), 0, 4);
}

// The IPv4 and IPv6 addresses of the namespace's interfaces other than the TAP.
uint32_t HostAddressCount()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    uint32_t count = 0;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next)
        count += entry->ifa_addr && std::strcmp(entry->ifa_name, kTap) != 0 &&
                 (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6);
    freeifaddrs(list);
    return count;
}

// The host side of the namespace, set before Burrowd starts: no duplicate address
// detection, so that no address of a new interface changes state seconds later.
void PrepareNamespace()
{
    ASSERT_EQ(Command({kIp, "link", "set", "lo", "up"}), 0);
    for (const char *scope : {"all", "default"})
        WriteSetting(std::string("/proc/sys/net/ipv6/conf/") + scope + "/accept_dad", "0");
}

// One burrowd owning the TAP device for the tests of this suite (the device name is
// one for the namespace).
class TapEngine : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PrepareNamespace();
        run_ = new BurrowdRun;
        child_ = run_->Start({}, {{"BURROWD_FIXED_IP", "1"}}).release();
        ASSERT_TRUE(run_->WaitForRendezvous());
        client_ = new ApiClient;
        ASSERT_TRUE(client_->ConnectByRendezvous(run_->Rendezvous()));
        std::string own;
        ASSERT_TRUE(client_->Greeting(nullptr, &own));
        ASSERT_EQ(own.size(), 16u);
        std::memcpy(own_.data(), own.data(), 16);
    }
    static void TearDownTestSuite()
    {
        delete client_;
        if (child_) {
            EXPECT_EQ(Stop(*child_), 0);
        }
        delete child_;
        delete run_;
    }
    void SetUp() override
    {
        ASSERT_NE(child_, nullptr);
        ASSERT_TRUE(child_->Running());
    }

    static BurrowdRun *run_;
    static ChildProcess *child_;
    static ApiClient *client_;
    static Ipv6Address own_;
};

BurrowdRun *TapEngine::run_ = nullptr;
ChildProcess *TapEngine::child_ = nullptr;
ApiClient *TapEngine::client_ = nullptr;
Ipv6Address TapEngine::own_{};

} // namespace

TEST_F(TapEngine, TheTapCarriesTheOwnAddressOfTheCertificateAndTheRoute)
{
    EXPECT_EQ(own_[0], 0xfd);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(own_[i], 0) << i; // a fixed address
    std::vector<DecodedTraceRecord> certificates;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        certificates = RecordsOf(run_->Trace(), traces::kSelfCertificate);
        return !certificates.empty();
    }));
    ASSERT_EQ(certificates.size(), 1u);
    const std::string digestHex = LongArguments(certificates[0], "vvs").at(2);
    ASSERT_EQ(digestHex.size(), 40u);
    uint8_t digest[20];
    for (size_t i = 0; i < 20; ++i)
        digest[i] = static_cast<uint8_t>(std::stoi(digestHex.substr(2 * i, 2), nullptr, 16));
    EXPECT_TRUE(AddressMatchesCertificate(own_, digest));

    const std::string addresses = CommandOutput({kIp, "-6", "addr", "show", "dev", kTap});
    EXPECT_NE(addresses.find("inet6 " + AddressText(own_.data()) + "/128"), std::string::npos)
        << addresses;
    EXPECT_TRUE(HasFd00Route());
    const std::string link = CommandOutput({kIp, "-o", "link", "show", "dev", kTap});
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
}

// The effective uids of every thread of a process.
std::set<std::string> ThreadEffectiveUids(pid_t pid)
{
    std::set<std::string> uids;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *folder = opendir(tasks.c_str());
    if (!folder)
        return uids;
    while (const dirent *entry = readdir(folder)) {
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string key, real, effective;
        while (status >> key)
            if (key == "Uid:" && status >> real >> effective)
                uids.insert(effective);
    }
    closedir(folder);
    return uids;
}

TEST_F(TapEngine, AClientOfAnotherUserGetsTheContextOfItsUidMadeUnderThatUid)
{
    constexpr uid_t kUser = 65534;
    // The rendezvous folder is the test's own: its port is read before the uid changes.
    sockaddr_in6 rendezvous{};
    {
        std::ifstream file(run_->Rendezvous(), std::ios::binary);
        ASSERT_TRUE(file.read(reinterpret_cast<char *>(&rendezvous), sizeof rendezvous));
    }
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t client = fork();
    if (client == 0) {
        close(release[1]);
        if (setresuid(kUser, kUser, kUser) != 0)
            _exit(2);
        ApiClient api;
        if (!api.Connect(ntohs(rendezvous.sin6_port)) || !api.Greeting())
            _exit(3);
        char byte;
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    close(release[0]);
    // tetherkit made the user's folder while asked as the user, and handed it over.
    const std::string guid = run_->programData + "/Zelwerk/Tunnel Manager/tetherkit/users/" +
                             std::to_string(kUser) + "/guid";
    struct stat st
    {
    };
    EXPECT_TRUE(testsupport::waitUntil([&] { return stat(guid.c_str(), &st) == 0; })) << guid;
    const std::string folder = guid.substr(0, guid.rfind('/'));
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto made = RecordsOf(run_->Trace(), traces::kUserContextMade);
        return std::any_of(made.begin(), made.end(), [&](const DecodedTraceRecord &record) {
            return LongArguments(record, "vvs").at(1) == std::to_string(kUser);
        });
    }));
    // Only the asking thread took the uid, and only for the call.
    EXPECT_EQ(ThreadEffectiveUids(child_->Pid()), std::set<std::string>{"0"});
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Whether the engine refused a client's request naming the peer for want of trust.
bool RefusedFor(const BurrowdRun &run, const Ipv6Address &peer)
{
    const auto refused = RecordsOf(run.Trace(), traces::kClientPeerNotTrusted);
    return std::any_of(refused.begin(), refused.end(), [&](const DecodedTraceRecord &record) {
        return LongArguments(record, "vvvs").at(3) == AddressText(peer.data());
    });
}

TEST_F(TapEngine, RequestsNamingAPeerActOnlyForAUserWhoTrustsIt)
{
    const TestIdentity phone = MakeEcIdentity("trusted-phone");
    const TestIdentity stranger = MakeEcIdentity("stranger-phone");
    const uint8_t chosen[5] = {9, 8, 7, 6, 5};
    const Ipv6Address trusted =
        DeriveTunnelAddress(chosen, CertificateDigestOf(phone.certificate.get()));
    const Ipv6Address untrusted =
        DeriveTunnelAddress(chosen, CertificateDigestOf(stranger.certificate.get()));
    // The test's user (root) trusts the phone: its certificate goes into the user's folder.
    const std::string file = run_->programData + "/Zelwerk/Tunnel Manager/tetherkit/users/" +
                             std::to_string(geteuid()) + "/trusted/phone.pem";
    FILE *out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr) << file;
    PEM_write_X509(out, phone.certificate.get());
    std::fclose(out);

    ApiClient client;
    ASSERT_TRUE(client.ConnectByRendezvous(run_->Rendezvous()));
    ASSERT_TRUE(client.Greeting());
    // Once the trust arrived, the trusted peer's request goes through; the other is
    // answered as for an unknown peer. Traces keep their order: once the second is
    // seen, a refusal of the first would be too.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto added = RecordsOf(run_->Trace(), traces::kTrustAdded);
        return !added.empty();
    }));
    for (const Ipv6Address &peer : {trusted, untrusted}) {
        Frame frame;
        ASSERT_TRUE(client.Send(kMsgDisconnectPeer, Payload().Address(peer.data())));
        ASSERT_TRUE(client.WaitFor(kMsgDisconnectPeerResult, frame));
        EXPECT_EQ(frame.payload, std::string(reinterpret_cast<const char *>(peer.data()), 16));
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return RefusedFor(*run_, untrusted); }));
    EXPECT_FALSE(RefusedFor(*run_, trusted));
    std::remove(file.c_str());
}

// The payloads of the next count ServiceFound frames a client of that uid receives once
// it browses for the "invoke" services, each written to out as a u32 length and the
// bytes; the process ends when the pipe is closed.
pid_t ForkBrowsingClient(uid_t uid, const std::string &rendezvousFile, int out, int count)
{
    sockaddr_in6 rendezvous{};
    std::ifstream(rendezvousFile, std::ios::binary)
        .read(reinterpret_cast<char *>(&rendezvous), sizeof rendezvous);
    const pid_t child = fork();
    if (child != 0)
        return child;
    if (setresuid(uid, uid, uid) != 0)
        _exit(2);
    ApiClient api;
    if (!api.Connect(ntohs(rendezvous.sin6_port)) || !api.Greeting() ||
        !api.Send(kMsgBrowseStart, Payload().String("invoke")))
        _exit(3);
    for (int i = 0; i < count; ++i) {
        Frame frame;
        if (!api.WaitFor(kMsgServiceFound, frame, std::chrono::seconds(60)))
            _exit(4);
        const uint32_t length = static_cast<uint32_t>(frame.payload.size());
        if (write(out, &length, sizeof length) != sizeof length ||
            write(out, frame.payload.data(), length) != static_cast<ssize_t>(length))
            _exit(5);
    }
    _exit(0);
}

bool ReadFrom(int in, std::string &payload)
{
    uint32_t length = 0;
    pollfd ready{in, POLLIN, 0};
    if (poll(&ready, 1, 60000) != 1 || read(in, &length, sizeof length) != sizeof length ||
        length > 65536)
        return false;
    payload.resize(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t got = read(in, &payload[done], length - done);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

TEST_F(TapEngine, ServiceFramesCarryTheCertificateDigestOnlyForAUserWhoTrustsThePeer)
{
    const TestIdentity phone = MakeEcIdentity("flagged-phone");
    const CertificateDigest digest = CertificateDigestOf(phone.certificate.get());
    const uint8_t chosen[5] = {4, 4, 4, 4, 4};
    const Ipv6Address peer = DeriveTunnelAddress(chosen, digest);
    const std::string host = MakeTunnelHostName(peer);
    const auto found = [&](bool trusted) {
        return Payload()
            .String(host)
            .String("invoke-" + host)
            .String("kp2p")
            .String("invoke")
            .U16Be(2708)
            .String("tcp")
            .U32(zeldnssd::scripted::kDefaultInterface)
            .U8(trusted ? 1 : 0)
            .Bytes(trusted ? std::string(reinterpret_cast<const char *>(digest.data()), 20)
                           : std::string(20, '\0'))
            .String("")
            .Text();
    };
    // The phone on the LAN, on a host named by its tunnel address: its tunnel service (its
    // endpoint makes it a peer of the multiplexer) and its "invoke" service.
    zeldnssd::scripted::ControlClient control(run_->control);
    ASSERT_TRUE(control.Ok("add-address host=" + host + " address=192.0.2.44"));
    ASSERT_TRUE(
        control.Ok("add-instance name=" + host + " type=_tunnel._tcp host=" + host + " port=7443"));
    ASSERT_TRUE(control.Ok("add-instance name=invoke-" + host + " type=_kp2p._tcp host=" + host +
                           " port=2708 subtypes=_invoke"));

    // Before anyone trusts the phone, both users' clients see flag 0 and zeros.
    ApiClient client;
    ASSERT_TRUE(client.ConnectByRendezvous(run_->Rendezvous()));
    ASSERT_TRUE(client.Greeting());
    ASSERT_TRUE(client.Send(kMsgBrowseStart, Payload().String("invoke")));
    Frame frame;
    ASSERT_TRUE(client.WaitFor(kMsgServiceFound, frame));
    EXPECT_EQ(frame.payload, found(false));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const pid_t other = ForkBrowsingClient(65534, run_->Rendezvous(), ends[1], 2);
    close(ends[1]);
    std::string seen;
    ASSERT_TRUE(ReadFrom(ends[0], seen));
    EXPECT_EQ(seen, found(false));

    // Once root trusts the phone, the services come again: to root's client with flag 1
    // and the certificate's digest, to the other user's still with 0.
    const std::string file = run_->programData + "/Zelwerk/Tunnel Manager/tetherkit/users/" +
                             std::to_string(geteuid()) + "/trusted/flagged-phone.pem";
    FILE *out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr) << file;
    PEM_write_X509(out, phone.certificate.get());
    std::fclose(out);
    ASSERT_TRUE(client.WaitFor(kMsgServiceFound, frame, std::chrono::seconds(60)));
    EXPECT_EQ(frame.payload, found(true));
    ASSERT_TRUE(ReadFrom(ends[0], seen));
    EXPECT_EQ(seen, found(false));
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(ends[0]);
    // A browse that starts now is told at once, with the flag.
    ApiClient later;
    ASSERT_TRUE(later.ConnectByRendezvous(run_->Rendezvous()));
    ASSERT_TRUE(later.Greeting());
    ASSERT_TRUE(later.Send(kMsgBrowseStart, Payload().String("invoke")));
    ASSERT_TRUE(later.WaitFor(kMsgServiceFound, frame));
    EXPECT_EQ(frame.payload, found(true));

    std::remove(file.c_str());
    EXPECT_TRUE(control.Ok("remove-instance name=invoke-" + host + " type=_kp2p._tcp"));
    EXPECT_TRUE(control.Ok("remove-instance name=" + host + " type=_tunnel._tcp"));
}

TEST_F(TapEngine, NeighboursInTheTunnelRangeGetThePeerMacAndTheirPacketsAreCounted)
{
    const std::string link = CommandOutput({kIp, "-o", "link", "show", "dev", kTap});
    const size_t at = link.find("link/ether ");
    ASSERT_NE(at, std::string::npos) << link;
    const std::string mac = link.substr(at + 11, 17);
    char peerMac[18];
    std::snprintf(peerMac, sizeof peerMac, "%02x%s",
                  std::stoi(mac.substr(0, 2), nullptr, 16) ^ 0x80, mac.substr(2).c_str());
    const uint32_t before = PacketCounter(*client_);

    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const auto sendTo = [fd](const std::string &text, unsigned scope = 0) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(9);
        to.sin6_scope_id = scope;
        inet_pton(AF_INET6, text.c_str(), &to.sin6_addr);
        return sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 1;
    };
    // The kernel asks for the peer's link-layer address first, and sends once answered.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sendTo("fd12::1"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return PacketCounter(*client_) == before + 3; }));
    const std::string neighbour =
        CommandOutput({kIp, "-6", "neigh", "show", "fd12::1", "dev", kTap});
    EXPECT_NE(neighbour.find(std::string("lladdr ") + peerMac), std::string::npos) << neighbour;

    // Inside fd00::/8 but outside fd00::/10: no answer, so nothing is sent or counted.
    sendTo("fd80::1");
    // Link-local multicast reaches Burrowd but is not counted; the next tunnel packet
    // comes after it.
    EXPECT_TRUE(sendTo("ff02::1", if_nametoindex(kTap)));
    EXPECT_TRUE(sendTo("fd12::1"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return PacketCounter(*client_) >= before + 4; }));
    EXPECT_EQ(PacketCounter(*client_), before + 4);
    const std::string outside = CommandOutput({kIp, "-6", "neigh", "show", "fd80::1", "dev", kTap});
    EXPECT_EQ(outside.find("lladdr"), std::string::npos) << outside;
    close(fd);
}

TEST_F(TapEngine, AddressChangesCloseTogetherGiveOneRescan)
{
    // Rescans are told apart by the number of host addresses they found (those of
    // every interface but the TAP).
    const auto rescansWith = [](uint32_t addresses) {
        size_t count = 0;
        for (const auto &record : RecordsOf(run_->Trace(), traces::kRescan))
            count += record.values.at(2) == addresses;
        return count;
    };
    CommandOutput({kIp, "addr", "add", "10.77.0.1/32", "dev", "lo"});
    const uint32_t first = HostAddressCount();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return rescansWith(first) > 0; }, std::chrono::seconds(30)));
    for (const char *address : {"10.77.0.2", "10.77.0.3", "10.77.0.4"})
        CommandOutput({kIp, "addr", "add", std::string(address) + "/32", "dev", "lo"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return rescansWith(first + 3) > 0; },
                                       std::chrono::seconds(30)));
    // A later change marks the end of what the three could have caused.
    CommandOutput({kIp, "addr", "add", "10.77.0.5/32", "dev", "lo"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return rescansWith(first + 4) > 0; },
                                       std::chrono::seconds(30)));
    EXPECT_EQ(rescansWith(first + 3), 1u);
    EXPECT_EQ(rescansWith(first + 4), 1u);
}

TEST_F(TapEngine, ADeletedRouteComesBackAndOneDeletedAgainSoonReadsVpn)
{
    ApiClient watcher;
    ASSERT_TRUE(watcher.ConnectByRendezvous(run_->Rendezvous()));
    ASSERT_TRUE(watcher.Greeting());
    EXPECT_EQ(Le(Ask(watcher, kMsgVpnWatchStart, kMsgVpnWatchStartResult), 0, 2), 0u);
    const auto nextState = [&watcher] {
        Frame frame;
        EXPECT_TRUE(watcher.WaitFor(kMsgVpnStateChanged, frame, std::chrono::seconds(40)));
        return Le(frame.payload, 0, 2);
    };

    CommandOutput({kIp, "-6", "route", "del", "fd00::/8", "dev", kTap});
    EXPECT_TRUE(testsupport::waitUntil(HasFd00Route, std::chrono::seconds(30)));
    EXPECT_EQ(nextState(), 0u); // "NO VPN"
    EXPECT_EQ(VpnState(*client_), 0u);

    // Gone again while the monitor waits to see whether it stays: "VPN".
    CommandOutput({kIp, "-6", "route", "del", "fd00::/8", "dev", kTap});
    ASSERT_TRUE(testsupport::waitUntil(HasFd00Route, std::chrono::seconds(30)));
    CommandOutput({kIp, "-6", "route", "del", "fd00::/8", "dev", kTap});
    EXPECT_EQ(nextState(), 1u);
    EXPECT_EQ(VpnState(*client_), 1u);
    // The route for the tests after this one.
    if (!HasFd00Route())
        CommandOutput({kIp, "-6", "route", "add", "fd00::/8", "dev", kTap});
}

TEST_F(TapEngine, ASecondBurrowdFindsTheDeviceTaken)
{
    const BurrowdRun second;
    EXPECT_EQ(RunToEnd(second, {}), 255); // no packet interface, no tunnel engine
    EXPECT_EQ(RecordsOf(second.Trace(), traces::kTapTaken).size(), 1u);
    EXPECT_TRUE(child_->Running());
}

TEST_F(TapEngine, ADeletedDeviceIsMadeAgainWithItsSetUp)
{
    CommandOutput({kIp, "link", "del", kTap});
    const std::string own = "inet6 " + AddressText(own_.data()) + "/128";
    EXPECT_TRUE(testsupport::waitUntil([&] {
        std::string output;
        return Command({kIp, "-6", "addr", "show", "dev", kTap}, {}, &output) == 0 &&
               output.find(own) != std::string::npos;
    }));
    EXPECT_TRUE(testsupport::waitUntil(HasFd00Route));
}

// The TAP device's MTU, 0 while there is no device.
uint32_t TapMtu()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, kTap);
    const bool known = fd >= 0 && ioctl(fd, SIOCGIFMTU, &request) == 0;
    if (fd >= 0)
        close(fd);
    return known ? static_cast<uint32_t>(request.ifr_mtu) : 0;
}

// A full packet fits the links once wrapped: the smallest MTU of the host's interfaces
// that are up (1500 with none but loopback) less the largest wrapping, never below
// IPv6's 1280, taken again when the device is made again.
TEST_F(TapEngine, TheTapMtuComesFromTheLinksAndNeverFallsBelowIpv6s)
{
    const struct
    {
        uint32_t link, tap;
    } cases[] = {{0, 1357}, {1500, 1357}, {9000, 8857}, {1450, 1307}, {1423, 1280},
                 {1400, 1280}, {576, 1280}};
    for (const auto &c : cases)
        EXPECT_EQ(NetworkInterface_Tap::MtuForLink(c.link), c.tap) << c.link;

    EXPECT_EQ(TapMtu(), 1357u); // only loopback besides the device
    const auto remakeWith = [&](uint32_t mtu) {
        CommandOutput({kIp, "link", "del", kTap});
        return testsupport::waitUntil([&] { return TapMtu() == mtu; });
    };
    // A link that is down does not count; one that is up does.
    CommandOutput({kIp, "link", "add", "pathlink", "mtu", "1000", "type", "veth", "peer",
                   "name", "pathpeer", "mtu", "1000"});
    EXPECT_TRUE(remakeWith(1357));
    CommandOutput({kIp, "link", "set", "pathlink", "mtu", "1450", "up"});
    EXPECT_TRUE(remakeWith(1307));
    CommandOutput({kIp, "link", "set", "pathpeer", "mtu", "1400", "up"});
    EXPECT_TRUE(remakeWith(1280));
    CommandOutput({kIp, "link", "del", "pathlink"});
    EXPECT_TRUE(remakeWith(1357));
    EXPECT_TRUE(testsupport::waitUntil(HasFd00Route));
}

TEST(ServiceEntry, ReportsToTheServiceManagerAndRunsTheEngine)
{
    PrepareNamespace();
    const BurrowdRun run;
    const std::string path = run.sockets + "/notify.sock";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    auto child = run.Start({"service"}, {{"NOTIFY_SOCKET", path}});
    std::vector<std::string> notes;
    const auto noteCount = [&](size_t count) {
        return testsupport::waitUntil([&] {
            char note[256];
            const ssize_t got = recv(fd, note, sizeof note, MSG_DONTWAIT);
            if (got > 0)
                notes.emplace_back(note, static_cast<size_t>(got));
            return notes.size() >= count;
        });
    };
    ASSERT_TRUE(noteCount(1));
    ASSERT_TRUE(run.WaitForRendezvous());
    EXPECT_EQ(Stop(*child), 0);
    ASSERT_TRUE(noteCount(2));
    close(fd);
    EXPECT_EQ(notes, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
    // The command line's options do not reach the run sequence of the service.
    const auto records = run.Trace();
    const auto starts = RecordsOf(records, traces::kRunStarted);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].values.at(1), 0u); // notunnel
    EXPECT_EQ(RecordsOf(records, traces::kTapOpened).size(), 1u);
}

namespace {

// The debug peer: a TCP connection to Burrowd's debug interface.
class DebugPeer
{
public:
    ~DebugPeer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Connect(uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return true;
        close(fd_);
        fd_ = -1;
        return false;
    }
    bool Send(uint16_t type, const std::string &payload)
    {
        std::string message = Payload().U16(static_cast<uint16_t>(payload.size())).U16(type);
        message += payload;
        return send(fd_, message.data(), message.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(message.size());
    }
    // The next message of the type (others are skipped).
    bool Next(uint16_t type, std::string &payload)
    {
        timeval limit{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (;;) {
            while (buffer_.size() >= 4 && buffer_.size() >= 4 + Le(buffer_, 0, 2)) {
                const size_t length = Le(buffer_, 0, 2);
                const uint32_t got = Le(buffer_, 2, 2);
                payload = buffer_.substr(4, length);
                buffer_.erase(0, 4 + length);
                if (got == type)
                    return true;
            }
            char chunk[4096];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// The address of the IPv4 TCP listener on the port, from the kernel's table, or "".
std::string ListenerAddress(uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        char local[64] = {}, remote[64] = {};
        unsigned state = 0;
        if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) == 3 &&
            state == 0x0a && std::string(local).find(wanted) == 8)
            return std::string(local, 8);
    }
    return std::string();
}

// A neighbour solicitation for the target as the kernel would send it, whole frame.
std::string NeighbourSolicitation(const Ipv6Address &source, const Ipv6Address &target,
                                  const std::string &adapterMac)
{
    const std::string frame =
        std::string("\x33\x33\xff\x00\x00\x01", 6) + adapterMac + std::string("\x86\xdd", 2);
    std::string ipv6("\x60\0\0\0\0\x20\x3a\xff", 8);
    ipv6.append(reinterpret_cast<const char *>(source.data()), 16);
    const Ipv6Address group = AddressOf("ff02::1:ff00:1");
    ipv6.append(reinterpret_cast<const char *>(group.data()), 16);
    std::string icmp("\x87\0\0\0\0\0\0\0", 8);
    icmp.append(reinterpret_cast<const char *>(target.data()), 16);
    icmp += std::string("\x01\x01", 2) + adapterMac;
    return frame + ipv6 + icmp;
}

std::vector<int> OpenDescriptors(pid_t pid)
{
    std::vector<int> fds;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                fds.push_back(std::atoi(entry->d_name));
        closedir(dir);
    }
    return fds;
}

bool ConnectTcp(int family, uint16_t port, int &fd)
{
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    }
    return connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
}

} // namespace

TEST(DebugMode, ThePeerOnLoopbackDrivesTheEngineAndTheListenersShareAPort)
{
    PrepareNamespace();
    const BurrowdRun run;
    auto child = run.Start({"debug"}, {{"BURROWD_FIXED_IP", "1"}});
    ASSERT_TRUE(testsupport::waitUntil([] { return !ListenerAddress(15555).empty(); }));
    EXPECT_EQ(ListenerAddress(15555), "0100007F"); // 127.0.0.1 only
    DebugPeer peer;
    ASSERT_TRUE(peer.Connect(15555));

    std::string hello;
    ASSERT_TRUE(peer.Next(1, hello));
    ASSERT_EQ(hello.size(), 28u);
    EXPECT_EQ(Le(hello, 16, 4), static_cast<uint32_t>(child->Pid()));
    Ipv6Address own;
    std::memcpy(own.data(), hello.data(), 16);
    EXPECT_EQ(own[0], 0xfd);
    const std::string mac("\x02\x11\x22\x33\x44\x55", 6);
    ASSERT_TRUE(peer.Send(1, std::string(16, '\0') + std::string(4, '\0') + mac + "\0\0"));

    // The start goes on once the peer said hello; the local API then serves.
    ASSERT_TRUE(run.WaitForRendezvous());
    ApiClient client;
    ASSERT_TRUE(client.ConnectByRendezvous(run.Rendezvous()));
    std::string greetingAddress;
    ASSERT_TRUE(client.Greeting(nullptr, &greetingAddress));
    EXPECT_EQ(greetingAddress, std::string(hello, 0, 16));

    // A frame each way: a solicitation for a tunnel peer, answered with the peer MAC.
    const Ipv6Address target = AddressOf("fd12::1");
    ASSERT_TRUE(peer.Send(0, NeighbourSolicitation(own, target, mac)));
    std::string answer;
    ASSERT_TRUE(peer.Next(0, answer));
    ASSERT_EQ(answer.size(), 86u - 12u); // without the hardware addresses
    EXPECT_EQ(answer.substr(0, 2), std::string("\x86\xdd", 2));
    EXPECT_EQ(static_cast<uint8_t>(answer[2 + 40]), 136); // neighbour advertisement
    EXPECT_EQ(answer.substr(2 + 48, 16),
              std::string(reinterpret_cast<const char *>(target.data()), 16));
    std::string peerMac = mac;
    peerMac[0] = static_cast<char>(peerMac[0] ^ 0x80);
    EXPECT_EQ(answer.substr(2 + 66, 6), peerMac);

    // Endpoints of a phone: added, added again, removed.
    const Ipv6Address phone = AddressOf("fd00::1:2:3:4");
    std::string endpoints(reinterpret_cast<const char *>(phone.data()), 16);
    const std::string ipv4Endpoint =
        std::string("\x02\x00\x1f\x90\x7f\x00\x00\x01", 8) + std::string(8, '\0');
    endpoints += std::string("\0\x10", 2) + ipv4Endpoint;
    ASSERT_TRUE(peer.Send(2, endpoints));
    ASSERT_TRUE(peer.Send(3, endpoints));

    // The root certificate and the tunnel listener's address.
    std::string root;
    ASSERT_TRUE(peer.Send(5, std::string()));
    ASSERT_TRUE(peer.Next(5, root));
    EXPECT_FALSE(root.empty());
    std::string listener;
    ASSERT_TRUE(peer.Send(6, std::string()));
    ASSERT_TRUE(peer.Next(6, listener));
    ASSERT_EQ(listener.size(), 16u);
    EXPECT_EQ(listener.substr(0, 2), std::string("\x02\x00", 2));
    EXPECT_EQ(listener.substr(4, 4), std::string("\x7f\x00\x00\x01", 4));
    const uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(listener[2]) << 8) |
                                                static_cast<uint8_t>(listener[3]));
    ASSERT_NE(port, 0);

    // Both families listen on that port; what they accept waits for its TLS handshake.
    const auto accepted = [&run] { return RecordsOf(run.Trace(), traces::kTunnelAccepted).size(); };
    for (int family : {AF_INET, AF_INET6}) {
        int fd;
        EXPECT_TRUE(ConnectTcp(family, port, fd)) << family;
        close(fd);
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return accepted() == 2; }, std::chrono::seconds(30)));

    // Out of descriptors: accepting pauses, and goes on once there are descriptors again.
    const std::vector<int> open = OpenDescriptors(child->Pid());
    int lowestFree = 0;
    while (std::find(open.begin(), open.end(), lowestFree) != open.end())
        ++lowestFree;
    rlimit saved{};
    ASSERT_EQ(prlimit(child->Pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    // The soft limit only: raising a hard limit again takes more than this test has.
    const rlimit tight{static_cast<rlim_t>(lowestFree), saved.rlim_max};
    ASSERT_EQ(prlimit(child->Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    int waiting;
    ASSERT_TRUE(ConnectTcp(AF_INET, port, waiting)); // into the listen queue
    const auto emfileFailures = [&run] {
        size_t count = 0;
        for (const auto &record : RecordsOf(run.Trace(), traces::kTunnelAcceptFailed))
            count += LongArguments(record, "vvvs").at(2) == std::to_string(EMFILE);
        return count;
    };
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return emfileFailures() > 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(child->Running());
    ASSERT_EQ(prlimit(child->Pid(), RLIMIT_NOFILE, &saved, nullptr), 0) << errno;
    EXPECT_TRUE(testsupport::waitUntil([&] { return accepted() == 3; }, std::chrono::seconds(30)));
    close(waiting);

    EXPECT_EQ(Stop(*child), 0);
    const auto records = run.Trace();
    const auto added = RecordsOf(records, traces::kEndpointAdded);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(LongArguments(added[0], "vssv").at(1), AddressText(phone.data()));
    EXPECT_EQ(RecordsOf(records, traces::kEndpointRemoved).size(), 1u);
    std::set<std::string> families;
    for (const auto &record : RecordsOf(records, traces::kTunnelAccepted))
        families.insert(LongArguments(record, "vvs").at(2));
    EXPECT_EQ(families, (std::set<std::string>{"IPv4", "IPv6"}));
    EXPECT_TRUE(RecordsOf(records, traces::kAcceptEnded).empty());
}

// The stop ends Burrowd with 0 while strangers keep starting TLS handshakes with its
// tunnel listener: its accept thread and TLS workers are inside OpenSSL at the end.
TEST(Stop, EndsCleanlyWhileStrangersKeepHandshaking)
{
    PrepareNamespace();
    const BurrowdRun run;
    auto child = run.Start({}, {{"BURROWD_FIXED_IP", "1"}});
    ASSERT_TRUE(run.WaitForRendezvous());
    uint16_t port = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const auto &record : RecordsOf(run.Trace(), traces::kTunnelListening))
            port = static_cast<uint16_t>(record.values.at(1));
        return port != 0;
    }));
    std::atomic<bool> ended{false};
    std::atomic<uint32_t> answered{0};
    const std::string hello = ClientHelloBytes();
    // Each connection from an address of its own: none is refused as one address's surplus.
    std::vector<std::thread> strangers;
    for (uint32_t i = 1; i <= 4; ++i)
        strangers.emplace_back([&, i] {
            for (uint32_t n = 0; !ended; ++n) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(0x7f000000u | i << 16 | (n & 0xffffu));
                bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) > 0) {
                    // Until Burrowd's answer: its side of the handshake has begun.
                    const timeval wait{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                    char answer[512];
                    if (recv(fd, answer, sizeof answer, 0) > 0)
                        ++answered;
                }
                close(fd);
            }
        });
    EXPECT_TRUE(testsupport::waitUntil([&] { return answered >= 200; }));
    EXPECT_EQ(Stop(*child), 0);
    ended = true;
    for (std::thread &stranger : strangers)
        stranger.join();
}
