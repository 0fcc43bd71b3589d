// Burrowd reaching a phone end to end, across a "desk" namespace (the test's own: the
// program with its TAP device, a local API client, curl) and a "phone" namespace
// (phonesim's tunnel end with its TUN device, plain HTTP behind it), joined by veth. The
// phone is plugged in by USB through the device manager on a private bus with the phone's
// veth address; a user who trusts the phone's certificate reaches it, another does not.
#include "BurrowdRun.h"
#include "ClientMessage.h"
#include "TlsTestSupport.h"
#include "TransportTraces.h"
#include "TunnelAddress.h"
#include "TunnelTraces.h"
#include "base/Folders.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"
#include "zeldnssd/scripted.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <tuple>

using namespace burrowd;
using namespace burrowd::test;
using namespace std::chrono_literals;

namespace {

constexpr const char *kDeskIp = "10.79.0.1";
constexpr const char *kPhoneIp = "10.79.0.2";
constexpr const char *kHttpPort = "8090";   // the echo behind the phone's device
constexpr const char *kTunnelPort = "7443"; // the phone's tunnel listener
constexpr uid_t kStranger = 65534;

std::string AddressText(const Ipv6Address &address)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

uint32_t Le32(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

std::string Ipv4Text(uint32_t hostOrder)
{
    const uint32_t network = htonl(hostOrder);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &network, text, sizeof text);
    return text;
}

std::string Show(const std::vector<std::string> &args)
{
    std::string out;
    Command(args, {}, &out);
    return out;
}

// A pids cgroup of the test's own (cgroup v1 or v2) with a limit on tasks; processes
// moved into it go back to the root group when it ends.
struct PidsCgroup
{
    std::string root;
    std::string path;

    explicit PidsCgroup(int maxTasks)
    {
        for (const char *candidate : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            struct stat st;
            if (stat((std::string(candidate) + "/cgroup.procs").c_str(), &st) != 0)
                continue;
            const std::string made =
                std::string(candidate) + "/burrowd-flood-" + std::to_string(getpid());
            if (mkdir(made.c_str(), 0755) != 0)
                continue;
            std::ofstream limit(made + "/pids.max");
            if (!(limit << maxTasks) || !limit.flush()) {
                rmdir(made.c_str());
                continue;
            }
            root = candidate;
            path = made;
            return;
        }
    }
    ~PidsCgroup()
    {
        if (path.empty())
            return;
        for (pid_t pid : Members())
            std::ofstream(root + "/cgroup.procs") << pid;
        rmdir(path.c_str());
    }
    bool Add(pid_t pid)
    {
        std::ofstream procs(path + "/cgroup.procs");
        return !path.empty() && (procs << pid) && procs.flush();
    }
    std::vector<pid_t> Members() const
    {
        std::vector<pid_t> pids;
        std::ifstream procs(path + "/cgroup.procs");
        for (pid_t pid; procs >> pid;)
            pids.push_back(pid);
        return pids;
    }
};

// A process's resident memory in KiB (0 when unknown).
long ResidentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Connections opened all at once to a port of this namespace; those told send the
// bytes once connected. Returns the sockets (closed by the caller).
std::vector<int> OpenConnections(uint16_t port, int count, const std::string &send = {})
{
    std::vector<int> sockets;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::vector<pollfd> waiting;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        sockets.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 || errno == EINPROGRESS)
            waiting.push_back({fd, POLLOUT, 0});
    }
    // Until each is connected or failed (a full backlog costs a retransmitted SYN).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
        if (poll(waiting.data(), waiting.size(), 1000) <= 0)
            continue;
        std::vector<pollfd> still;
        for (const pollfd &entry : waiting) {
            if (!entry.revents) {
                still.push_back(entry);
                continue;
            }
            if (!send.empty() && !(entry.revents & (POLLERR | POLLHUP)))
                (void)!::send(entry.fd, send.data(), send.size(), MSG_NOSIGNAL);
        }
        waiting.swap(still);
    }
    return sockets;
}

using Progress = std::tuple<uint32_t, uint32_t, uint32_t>;

// What the local API client heard about one peer: connection progress on path 1 and
// the path states.
struct PeerNews
{
    std::vector<Progress> progress;
    std::vector<uint32_t> transports;
};

class ReachPhone : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        ASSERT_EQ(Command({"/sbin/ip", "link", "set", "lo", "up"}), 0);
        for (const char *scope : {"all", "default"})
            std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + scope + "/accept_dad") << "0";
        phoneSide = new PhoneNamespace;
        ASSERT_TRUE(phoneSide->Create(kDeskIp, kPhoneIp));
        home = MakeTempFolder("reachphone");

        // A bus on a path (not an abstract socket): both namespaces reach it. Its
        // socket is in a short folder (a socket's path holds 108 bytes).
        const char *source = std::getenv("VANTOR_SOURCE_DIR");
        const char *services = std::getenv("VANTOR_DBUS_SERVICE_DIR");
        ASSERT_TRUE(source && services);
        std::string config = ReadWholeFile(std::string(source) + "/scripts/dbus-session.conf.in");
        config.replace(config.find("@SERVICE_DIR@"), 13, services);
        std::ofstream(home + "/bus.conf") << config;
        bus = new ChildProcess(
            {"/usr/bin/dbus-daemon", "--config-file=" + home + "/bus.conf", "--nofork",
             "--print-address=1",
             "--address=unix:path=" + testsupport::MakeSocketFolder("reachphone") + "/bus"});
        ASSERT_TRUE(
            testsupport::waitUntil([] { return bus->Output().find('\n') != std::string::npos; }));
        busAddress = bus->Output().substr(0, bus->Output().find('\n'));

        http = new ChildProcess(phoneSide->In({HTTP_ECHO_CHILD, kHttpPort}));
        ASSERT_TRUE(testsupport::waitUntil([] { return http->Output() == "ready\n"; }));

        run = new BurrowdRun;
        burrowd = run->Start({}, {{"DBUS_SESSION_BUS_ADDRESS", busAddress}}).release();
        ASSERT_TRUE(run->WaitForRendezvous());
        // The client is root's: root's context and its trusted folder exist from now on.
        client = new ApiClient;
        ASSERT_TRUE(client->ConnectByRendezvous(run->Rendezvous()));
        ASSERT_TRUE(client->Greeting());
        ready = true;
    }
    static void TearDownTestSuite()
    {
        delete client;
        if (burrowd) {
            EXPECT_EQ(Stop(*burrowd), 0);
        }
        delete burrowd;
        delete run;
        delete http;
        delete bus;
        delete phoneSide;
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for namespaces, devices and other users";
        ASSERT_TRUE(ready) << "the namespaces, the bus or Burrowd did not come up";
    }
    void TearDown() override
    {
        if (!trustFile.empty())
            std::remove(trustFile.c_str());
        phone.reset();
    }

    static std::string TetherkitFolder()
    {
        return run->programData + "/Zelwerk/Tunnel Manager/tetherkit";
    }
    size_t Count(const TraceDescriptor &descriptor)
    {
        return RecordsOf(run->Trace(), descriptor).size();
    }

    // Starts the phone and makes root trust it: plugged in by USB at its veth address,
    // or else announced by DNS-SD there with the path's flags. Returns once Burrowd holds
    // its endpoint and root's trust.
    bool StartPhone(const std::string &path = "usb", const std::vector<std::string> &extra = {})
    {
        const size_t trusts = Count(traces::kTrustAdded);
        const std::string certificate = home + "/phone" + std::to_string(++phones) + ".pem";
        std::vector<std::string> args{PHONESIM,
                                      "--address",
                                      kPhoneIp,
                                      "--port",
                                      "0",
                                      "--http-port",
                                      "8081",
                                      "--tunnel-listen",
                                      kTunnelPort,
                                      "--tunnel-path",
                                      path,
                                      "--tunnel-desktop-cert",
                                      TetherkitFolder() + "/self-cert.pem",
                                      "--tunnel-cert-out",
                                      certificate,
                                      "--tunnel-device",
                                      "ps1",
                                      "--tunnel-ping",
                                      "200"};
        if (path == "usb")
            args.insert(args.end(),
                        {"--usb", "--usb-ipv4", kPhoneIp, "--usb-p2p-port", kTunnelPort});
        args.insert(args.end(), extra.begin(), extra.end());
        phone = std::make_unique<ChildProcess>(
            phoneSide->In(args),
            std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
        std::string out;
        if (!testsupport::waitUntil(
                [&] {
                    out = phone->Output();
                    return out.find("phonesim listening") != std::string::npos || !phone->Running();
                },
                30s) ||
            !phone->Running()) {
            ADD_FAILURE() << "phonesim did not start: " << out;
            return false;
        }
        const std::string label = "phonesim tunnel address ";
        const size_t at = out.find(label);
        if (at == std::string::npos)
            return false;
        const std::string text =
            out.substr(at + label.size(), out.find('\n', at) - at - label.size());
        inet_pton(AF_INET6, text.c_str(), address.data());
        trustFile = TetherkitFolder() + "/users/0/trusted/phone.pem";
        std::ofstream(trustFile) << ReadWholeFile(certificate);
        if (path != "usb") {
            zeldnssd::scripted::ControlClient control(run->control);
            const std::string host = "phone" + std::to_string(phones);
            if (!control.Ok("add-address host=" + host + " address=" + kPhoneIp) ||
                !control.Ok("add-instance name=" + MakeTunnelHostName(address) +
                            " type=_tunnel._tcp host=" + host + " port=" + kTunnelPort))
                return false;
        }
        const std::string endpoint = std::string(kPhoneIp) + ":" + kTunnelPort;
        return testsupport::waitUntil([&] { return Count(traces::kTrustAdded) > trusts; }, 30s) &&
               testsupport::waitUntil(
                   [&] {
                       for (const auto &record : RecordsOf(run->Trace(), traces::kEndpointAdded)) {
                           const auto fields = LongArguments(record, "vssv");
                           if (fields.at(1) == text && fields.at(2) == endpoint)
                               return true;
                       }
                       return false;
                   },
                   30s);
    }
    std::string PhoneState()
    {
        std::string out;
        Command(phoneSide->In({"/usr/bin/curl", "-sS", "-m", "10",
                               std::string("http://") + kPhoneIp + ":8081/phonesim/tunnel"}),
                {}, &out);
        return out;
    }
    // Changes the phone's tunnel end at run time: its answer.
    std::string PostToPhone(const std::string &request)
    {
        std::string answer;
        Command(phoneSide->In({"/usr/bin/curl", "-sS", "-m", "10", "-H",
                               "Content-Type: application/json", "-d", request,
                               std::string("http://") + kPhoneIp + ":8081/phonesim/tunnel"}),
                {}, &answer);
        return answer;
    }
    // curl to the echo behind the phone's tunnel address, as the user; its exit code.
    int Curl(uid_t user, int seconds, std::string *body = nullptr)
    {
        std::vector<std::string> args{"/usr/bin/curl",
                                      "-sS",
                                      "-g",
                                      "-m",
                                      std::to_string(seconds),
                                      "http://[" + AddressText(address) + "]:" + kHttpPort +
                                          "/phonesim/echo"};
        if (user != 0) {
            const std::string id = std::to_string(user);
            args.insert(args.begin(),
                        {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        return Command(args, {}, body);
    }
    // Reads the client's messages about the phone until the predicate holds.
    bool Hear(PeerNews &news, const std::function<bool(const PeerNews &)> &enough)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const std::string peer(reinterpret_cast<const char *>(address.data()), 16);
        while (!enough(news)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Frame frame;
            if (!client->Next(frame, 1s))
                continue;
            if (frame.payload.compare(0, 16, peer) != 0)
                continue;
            if (frame.type == kMsgConnectionProgress && frame.payload.size() >= 32 &&
                Le32(frame.payload, 16) == 1)
                news.progress.emplace_back(Le32(frame.payload, 20), Le32(frame.payload, 24),
                                           Le32(frame.payload, 28));
            else if (frame.type == kMsgPeerTransport && frame.payload.size() >= 20)
                news.transports.push_back(Le32(frame.payload, 16));
        }
        return true;
    }
    // Reaches the phone as root; news holds what the client heard until the path was up.
    void Reach(PeerNews &news)
    {
        std::string body;
        EXPECT_EQ(Curl(0, 30, &body), 0);
        EXPECT_EQ(body, "echo /phonesim/echo");
        EXPECT_TRUE(Hear(news, [](const PeerNews &n) {
            return std::find(n.progress.begin(), n.progress.end(), Progress{5, 0, 0}) !=
                       n.progress.end() &&
                   !n.transports.empty();
        }));
    }
    // Asks for the phone's IPv4 pair: the answer's flag and address (host order).
    std::pair<uint8_t, uint32_t> RequestIpv4()
    {
        const std::string peer(reinterpret_cast<const char *>(address.data()), 16);
        Frame frame;
        if (!client->Send(kMsgRequestPeerIpv4, Payload().Address(address.data())) ||
            !client->WaitFor(kMsgPeerIpv4, frame, 30s) || frame.payload.size() != 21 ||
            frame.payload.substr(5) != peer) {
            ADD_FAILURE() << "no PeerIpv4 answer for the phone";
            return {0xff, 0};
        }
        return {static_cast<uint8_t>(frame.payload[0]), Le32(frame.payload, 1)};
    }
    // The phone's tunnel closed, as the phone and the client see it.
    void ExpectClosed(PeerNews &news)
    {
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return PhoneState().find("\"closed\":true") != std::string::npos; }, 30s));
        EXPECT_TRUE(Hear(news, [](const PeerNews &n) {
            return !n.transports.empty() && n.transports.back() == 0 &&
                   std::find(n.progress.begin(), n.progress.end(), Progress{0, 0, 0}) !=
                       n.progress.end();
        }));
    }

    static PhoneNamespace *phoneSide;
    static std::string home;
    static ChildProcess *bus;
    static std::string busAddress;
    static ChildProcess *http;
    static BurrowdRun *run;
    static ChildProcess *burrowd;
    static ApiClient *client;
    static bool ready;
    static int phones;
    std::unique_ptr<ChildProcess> phone;
    Ipv6Address address{};
    std::string trustFile;
};

PhoneNamespace *ReachPhone::phoneSide = nullptr;
std::string ReachPhone::home;
ChildProcess *ReachPhone::bus = nullptr;
std::string ReachPhone::busAddress;
ChildProcess *ReachPhone::http = nullptr;
BurrowdRun *ReachPhone::run = nullptr;
ChildProcess *ReachPhone::burrowd = nullptr;
ApiClient *ReachPhone::client = nullptr;
bool ReachPhone::ready = false;
int ReachPhone::phones = 0;

TEST_F(ReachPhone, OnlyATcpPacketOfATrustingUserConnects)
{
    ASSERT_TRUE(StartPhone());
    // A user without trust gets nothing through, and the phone sees no connection.
    EXPECT_NE(Curl(kStranger, 4), 0);
    EXPECT_NE(PhoneState().find("\"tls\":false"), std::string::npos);
    // A datagram of the trusting user makes nothing either.
    const size_t notTcp = Count(traces::kPacketNotTcp);
    const int udp = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, address.data(), 16);
    to.sin6_port = htons(9);
    sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(udp);
    ASSERT_TRUE(testsupport::waitUntil([&] { return Count(traces::kPacketNotTcp) > notTcp; }, 30s));
    EXPECT_EQ(Count(traces::kDeviceCreated), 0u);

    // The trusting user's connection goes through the phone's device: the attempt, TCP,
    // the control connection as a path, the UDP socket, the UDP path, over USB.
    PeerNews news;
    Reach(news);
    const std::vector<Progress> expected{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}};
    EXPECT_EQ(news.progress, expected);
    EXPECT_EQ(news.transports.front(), 2u);
    EXPECT_NE(PhoneState().find("\"dataPath\":true"), std::string::npos);

    // Unplugged, the phone loses the tunnels that ran to its USB address.
    phone->Signal(SIGUSR1);
    ExpectClosed(news);
}

TEST_F(ReachPhone, PhoneLosesItsTunnelsWhenSilentLeavingUsbOrUntrusted)
{
    const struct
    {
        const char *name;
        std::function<void()> act;
    } cases[] = {
        {"stops pinging",
         [this] {
             // Once a ping was answered our watchdog runs on the phone's interval.
             ASSERT_TRUE(testsupport::waitUntil(
                 [&] {
                     const std::string state = PhoneState();
                     return state.find("\"pingAnswers\":") != std::string::npos &&
                            state.find("\"pingAnswers\":0,") == std::string::npos;
                 },
                 30s));
             const std::string answer = PostToPhone(R"({"pings": false})");
             EXPECT_NE(answer.find("\"tls\":true"), std::string::npos) << answer;
         }},
        {"announces a path without USB",
         [this] { PostToPhone(R"({"announce": {"flags": 1, "value": 7}})"); }},
        {"untrusted", [this] { std::remove(trustFile.c_str()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartPhone());
        PeerNews news;
        Reach(news);
        c.act();
        ExpectClosed(news);
        phone.reset();
    }
}

TEST_F(ReachPhone, RequestedIpv4PairCarriesTrafficUntilReleased)
{
    ASSERT_TRUE(StartPhone());
    PeerNews news;
    Reach(news);
    const auto [flag, ipv4] = RequestIpv4();
    EXPECT_EQ(flag, 1); // assigned
    EXPECT_EQ(ipv4 >> 16, 0xa9feu) << ipv4;
    const std::string text = Ipv4Text(ipv4);
    // The adapter holds a 169.254/16 address, the peer's /32 route and a permanent
    // neighbour entry with the peer MAC.
    EXPECT_TRUE(testsupport::waitUntil(
        [] {
            return Show({"/sbin/ip", "-4", "addr", "show", "dev", "zizad0"})
                       .find("inet 169.254.") != std::string::npos;
        },
        30s));
    EXPECT_NE(Show({"/sbin/ip", "-4", "addr", "show", "dev", "zizad0"}).find("/16"),
              std::string::npos);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return Show({"/sbin/ip", "-4", "route", "show", text}).find("dev zizad0") !=
                   std::string::npos;
        },
        30s));
    EXPECT_NE(Show({"/sbin/ip", "neigh", "show", text, "dev", "zizad0"}).find("PERMANENT"),
              std::string::npos);
    // The phone took the address on its device, where its echo answers over IPv4.
    const std::string state = PhoneState();
    EXPECT_NE(state.find("\"assignments\":1,"), std::string::npos) << state;
    EXPECT_NE(state.find("\"ipv4\":\"" + text + "\""), std::string::npos) << state;
    std::string body;
    EXPECT_EQ(Command({"/usr/bin/curl", "-sS", "-m", "30",
                       "http://" + text + ":" + kHttpPort + "/phonesim/echo"},
                      {}, &body),
              0);
    EXPECT_EQ(body, "echo /phonesim/echo");
    // The pair is root's as the phone is: user nobody gets nothing through it.
    const std::string id = std::to_string(kStranger);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return Show({"/usr/sbin/nft", "list", "set", "inet", "burrowd", "allowed4"})
                       .find(text + " . 0") != std::string::npos;
        },
        30s));
    EXPECT_NE(Command({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                       "/usr/bin/curl", "-sS", "-m", "4",
                       "http://" + text + ":" + kHttpPort + "/phonesim/echo"}),
              0);

    // A release takes the route away and tells the phone, which gives the address up.
    ASSERT_TRUE(client->Send(kMsgReleasePeerIpv4, Payload().Address(address.data())));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return Show({"/sbin/ip", "-4", "route", "show", text}).empty();
        },
        30s));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const std::string now = PhoneState();
            return now.find("\"releases\":1") != std::string::npos &&
                   now.find("\"ipv4\":\"\"") != std::string::npos;
        },
        30s));
}

// The first refusal after the path came up is answered by a release and the same pair
// again; only a second refusal reaches the client, as flag 0.
TEST_F(ReachPhone, RefusedIpv4PairIsAskedOnceMore)
{
    // The phone's answers, given at its start or at run time.
    const struct
    {
        const char *name;
        std::vector<std::string> options;
        const char *request;
        uint8_t flag;
        bool taken; // the phone holds the address at the end
    } cases[] = {
        {"refused, then accepted", {"--tunnel-assignment-answers", "4,0"}, nullptr, 1, true},
        {"refused twice", {}, R"({"assignmentAnswers": [4]})", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartPhone("usb", c.options));
        PeerNews news;
        Reach(news);
        if (c.request)
            PostToPhone(c.request);
        const auto [flag, ipv4] = RequestIpv4();
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(ipv4 >> 16, 0xa9feu) << ipv4;
        const std::string state = PhoneState();
        EXPECT_NE(state.find("\"assignments\":2,\"releases\":1,"), std::string::npos) << state;
        EXPECT_NE(state.find(std::string("\"ipv4\":\"") + (c.taken ? Ipv4Text(ipv4) : "") + "\""),
                  std::string::npos)
            << state;
        phone.reset();
    }
}

// A phone presenting a certificate other than the trusted one fails our handshake: the
// client hears it as progress (1, 2, 0).
TEST_F(ReachPhone, FailedHandshakeIsReportedAsProgress)
{
    ASSERT_TRUE(StartPhone("usb", {"--tunnel-fault", "unknown-cert"}));
    EXPECT_NE(Curl(0, 4), 0);
    PeerNews news;
    EXPECT_TRUE(Hear(news, [](const PeerNews &n) {
        return std::find(n.progress.begin(), n.progress.end(), Progress{1, 2, 0}) !=
               n.progress.end();
    }));
    EXPECT_EQ(news.progress.front(), (Progress{1, 0, 0}));
}

TEST_F(ReachPhone, PhoneAnnouncedByDnsSdOnWifiIsReachedOverDtls)
{
    ASSERT_TRUE(StartPhone("wifi"));
    PeerNews news;
    Reach(news);
    EXPECT_EQ(news.transports.front(), 3u);
    EXPECT_NE(PhoneState().find("\"dataPath\":true,\"dtlsFailed\":false"), std::string::npos);
}

// A phone trusted by root is root's: once its tunnel is up, user nobody on the same
// machine is routed into the adapter as root is, but Burrowd's table drops nobody's
// packets to the phone there while root's pass.
TEST_F(ReachPhone, OnlyUsersWhoTrustThePhoneSendThroughItsTunnel)
{
    ASSERT_TRUE(StartPhone());
    PeerNews news;
    Reach(news);
    EXPECT_NE(Show({"/sbin/ip", "-6", "route", "get", AddressText(address)}).find("dev zizad0"),
              std::string::npos);
    // The table names the phone with root as the one user allowed to it.
    const auto allows = [&](uid_t user) {
        const std::string set =
            Show({"/usr/sbin/nft", "list", "set", "inet", "burrowd", "allowed"});
        const std::string entry = AddressText(address) + " . " + std::to_string(user);
        const size_t at = set.find(entry);
        return at != std::string::npos && !std::isdigit(static_cast<unsigned char>(
                                              set[std::min(at + entry.size(), set.size() - 1)]));
    };
    EXPECT_TRUE(testsupport::waitUntil([&] { return allows(0); }, 30s))
        << Show({"/usr/sbin/nft", "list", "table", "inet", "burrowd"});
    EXPECT_FALSE(allows(kStranger));
    EXPECT_NE(Curl(kStranger, 4), 0);
    std::string body;
    EXPECT_EQ(Curl(0, 30, &body), 0);
    EXPECT_EQ(body, "echo /phonesim/echo");
}

// Strangers flood the tunnel port under a limit of 1000 tasks for Burrowd: 5000 silent
// connections and 1000 that send a ClientHello and stop. Burrowd stays up, the phone is
// reached meanwhile, and the memory goes back once the flood has gone.
TEST_F(ReachPhone, FloodOfStrangersCostsLittleAndIsGivenBack)
{
    PidsCgroup cgroup(1000);
    if (cgroup.path.empty())
        GTEST_SKIP() << "no pids cgroup to limit Burrowd's tasks";
    ASSERT_TRUE(cgroup.Add(burrowd->Pid()));
    uint16_t port = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto records = RecordsOf(run->Trace(), traces::kTunnelListening);
        if (!records.empty() && records.back().values.size() > 1)
            port = static_cast<uint16_t>(records.back().values[1]);
        return port != 0;
    }));
    const rlimit files{16384, 16384};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    const long before = ResidentKib(burrowd->Pid());
    ASSERT_GT(before, 0);

    const auto start = std::chrono::steady_clock::now();
    std::vector<int> flood = OpenConnections(port, 5000);
    const std::vector<int> hellos = OpenConnections(port, 1000, ClientHelloBytes());
    flood.insert(flood.end(), hellos.begin(), hellos.end());
    EXPECT_EQ(flood.size(), 6000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_TRUE(burrowd->Running());

    // A paired phone at another address is reached while the flood is held.
    ASSERT_TRUE(StartPhone());
    PeerNews news;
    Reach(news);
    EXPECT_TRUE(burrowd->Running());

    for (int fd : flood)
        close(fd);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return ResidentKib(burrowd->Pid()) < before + 20 * 1024; }, 60s))
        << "before " << before << " KiB, now " << ResidentKib(burrowd->Pid()) << " KiB";
    EXPECT_TRUE(burrowd->Running());
    EXPECT_GT(Count(traces::kControlRefused), 0u);
}

// A client of the tunnel manager's socket arrives while Burrowd cannot start a thread
// (a task limit below its present count): the connection is closed and Burrowd runs
// on, answering its local API client once the limit is gone.
TEST_F(ReachPhone, TunnelManagerClientWithoutAThreadIsClosed)
{
    {
        PidsCgroup cgroup(1);
        if (cgroup.path.empty())
            GTEST_SKIP() << "no pids cgroup to limit Burrowd's tasks";
        ASSERT_TRUE(cgroup.Add(burrowd->Pid()));
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Through the folder's descriptor: the socket's own path may be long.
        const int folder = open((run->runtime + "/burrowd").c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/tunnelmgr",
                      folder);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        close(folder);
        pollfd ready{fd, POLLIN, 0};
        char byte;
        EXPECT_EQ(poll(&ready, 1, 30000), 1);
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
        close(fd);
        EXPECT_TRUE(burrowd->Running());
    }
    ASSERT_TRUE(client->Send(26));
    Frame frame;
    EXPECT_TRUE(client->WaitFor(27, frame, 30s));
    EXPECT_TRUE(burrowd->Running());
}

} // namespace
