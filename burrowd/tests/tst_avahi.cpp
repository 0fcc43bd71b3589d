// Burrowd on real avahi: two network namespaces joined by veth, each with its own
// system bus and avahi-daemon. A "tunnel" service published in the phone's namespace
// reaches Burrowd's observer with the phone's address; the phone sees Burrowd's own
// service and address record. Then the DNS-SD layer's reconfirmation: a phone that
// vanishes without a goodbye is reported gone, and found again once it is back.
//
// The test runs in a network and mount namespace of its own (the desk); it mounts a
// fresh /run there and makes the phone's namespaces with a holder process.

#include "DiscoveryCore.h"
#include "ServiceTraces.h"
#include "TunnelAddress.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/AvahiSide.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"

#include <zeldnssd/zeldnssd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace burrowd;
using namespace burrowd::test;
using namespace std::string_literals;

namespace {

struct BrowseEvent
{
    bool found;
    std::string name;
};

void OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
              const char *name, const char *, const char *, void *context)
{
    if (error == kDNSServiceErr_NoError)
        static_cast<std::vector<BrowseEvent> *>(context)->push_back(
            {(flags & kDNSServiceFlagsAdd) != 0, name});
}

struct Pointer
{
    uint32_t interfaceIndex;
    std::string fullname;
    std::string rdata;
};

void OnPointer(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
               DNSServiceErrorType error, const char *fullname, uint16_t, uint16_t, uint16_t rdlen,
               const void *rdata, uint32_t, void *context)
{
    if (error == kDNSServiceErr_NoError && (flags & kDNSServiceFlagsAdd))
        static_cast<std::vector<Pointer> *>(context)->push_back(
            {interfaceIndex, fullname, std::string(static_cast<const char *>(rdata), rdlen)});
}

bool Pump(DNSServiceRef ref, const std::function<bool()> &done,
          std::chrono::milliseconds timeout = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd fd{DNSServiceRefSockFD(ref), POLLIN, 0};
        if (poll(&fd, 1, 100) == 1)
            DNSServiceProcessResult(ref);
    }
    return true;
}

bool Sees(const std::vector<BrowseEvent> &events, const std::string &name, bool found)
{
    return !events.empty() && events.back().name == name && events.back().found == found;
}

// The TXT record of an instance as its publisher puts it on the wire: the rdata of the
// answer to a one-shot mDNS query sent out of the interface holding the address
// (answered by unicast, as to a plain DNS resolver). Empty when no answer holds one.
std::string TxtOnTheWire(const std::string &instance, const char *interfaceAddress)
{
    std::string query("\x12\x34\0\0\0\x01\0\0\0\0\0\0", 12);
    for (size_t at = 0; at <= instance.size();) {
        const size_t dot = std::min(instance.find('.', at), instance.size());
        query += static_cast<char>(dot - at) + instance.substr(at, dot - at);
        at = dot + 1;
    }
    query += std::string("\0\0\x10\0\x01", 5); // root, type TXT, class IN
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr via{};
    inet_pton(AF_INET, interfaceAddress, &via);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    std::string answer(9000, '\0');
    pollfd ready{fd, POLLIN, 0};
    const ssize_t got = poll(&ready, 1, 2000) == 1 ? recv(fd, answer.data(), answer.size(), 0) : -1;
    close(fd);
    answer.resize(got > 12 ? static_cast<size_t>(got) : 0);
    const auto u16 = [&](size_t at) {
        return at + 1 < answer.size() ? static_cast<size_t>(static_cast<uint8_t>(answer[at]) << 8 |
                                                            static_cast<uint8_t>(answer[at + 1]))
                                      : 0;
    };
    const auto skipName = [&](size_t at) {
        while (at < answer.size()) {
            const auto length = static_cast<uint8_t>(answer[at]);
            if (length == 0)
                return at + 1;
            if ((length & 0xc0) == 0xc0)
                return at + 2;
            at += 1 + length;
        }
        return answer.size();
    };
    size_t at = 12;
    for (size_t i = 0; i < u16(4); ++i)
        at = skipName(at) + 4;
    for (size_t i = 0; i < u16(6) && at < answer.size(); ++i) {
        at = skipName(at);
        const size_t type = u16(at), length = u16(at + 8);
        at += 10;
        if (type == 16 && at + length <= answer.size())
            return answer.substr(at, length);
        at += length;
    }
    return std::string();
}

} // namespace

TEST(Avahi, TunnelServicesCrossBetweenBurrowdAndAPhone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for namespaces and mounts";
    // The desk: this process's own namespaces, with a /run of its own for avahi.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    ASSERT_EQ(mkdir("/run/avahi-daemon", 0755), 0);
    const std::string home = MakeTempFolder("avahi");
    ASSERT_EQ(Command({"/sbin/ip", "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(Command({"/sbin/ip", "link", "add", "d0", "type", "veth", "peer", "name", "p0"}), 0);

    // The phone: a holder process with namespaces of its own.
    ChildProcess holder({"/usr/bin/unshare", "--net", "--mount", "--propagation", "private",
                         "/bin/sh", "-c",
                         "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && echo ready && "
                         "exec sleep 3600"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return holder.Output() == "ready\n"; }));
    const std::string pid = std::to_string(holder.Pid());
    const std::vector<std::string> inPhone{"/usr/bin/nsenter", "-t", pid, "-n", "-m", "--"};
    const auto phoneCommand = [&](std::vector<std::string> args) {
        args.insert(args.begin(), inPhone.begin(), inPhone.end());
        return Command(args);
    };
    ASSERT_EQ(Command({"/sbin/ip", "link", "set", "p0", "netns", pid}), 0);
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"/sbin/ip", "addr", "add", "10.77.0.1/24", "dev", "d0"},
             {"/sbin/ip", "-6", "addr", "add", "2001:db8:77::1/64", "dev", "d0", "nodad"},
             {"/sbin/ip", "link", "set", "d0", "up"}})
        ASSERT_EQ(Command(args), 0);
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"/sbin/ip", "link", "set", "lo", "up"},
             {"/sbin/ip", "addr", "add", "10.77.0.2/24", "dev", "p0"},
             {"/sbin/ip", "-6", "addr", "add", "2001:db8:77::2/64", "dev", "p0", "nodad"},
             {"/sbin/ip", "link", "set", "p0", "up"}})
        ASSERT_EQ(phoneCommand(args), 0);

    AvahiSide desk{{}, MakeTempFolder("desk")};
    AvahiSide phone{inPhone, MakeTempFolder("phone")};
    ASSERT_TRUE(desk.Start("desk", "d0"));
    ASSERT_TRUE(phone.Start("phone", "p0"));

    Ipv6Address phoneAddress{};
    phoneAddress[0] = 0xfd;
    phoneAddress[1] = 0x12;
    phoneAddress[15] = 0x34;
    const std::string phoneName = MakeTunnelHostName(phoneAddress);
    // The TXT in a known order, with a repeated key: it must reach the client as it
    // stands on the wire (avahi-publish puts its arguments there in their order).
    const std::vector<std::string> txt{"fname=Phone", "os=17.1", "hwid=ab12", "os=older"};
    std::vector<std::string> publish{"-s", phoneName, "_tunnel._tcp", "4242"};
    publish.insert(publish.end(), txt.begin(), txt.end());
    auto publisher = phone.Publish(publish);

    // Burrowd in the desk namespace, on the desk's avahi.
    const std::string programData = home + "/programdata";
    const std::string runtime = home + "/run";
    mkdir(runtime.c_str(), 0755);
    ChildProcess burrowd({BURROWD, "notunnel"},
                         {{"VANTOR_PROGRAMDATA", programData},
                          {"VANTOR_RUNDIR", runtime},
                          {"DBUS_SYSTEM_BUS_ADDRESS", desk.bus},
                          {"ZELDNSSD_SCRIPTED", ""}},
                         home);
    ApiClient client;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return client.ConnectByRendezvous(runtime + "/burrowd/_zel_vtlib"); }));
    ASSERT_TRUE(client.Greeting());
    ASSERT_TRUE(client.Send(2, Payload().String("tunnel")));
    Frame frame;
    ASSERT_TRUE(client.WaitFor(4, frame, 60s));
    EXPECT_EQ(frame.payload.substr(0, 6), "phone\0"s);
    EXPECT_EQ(frame.payload.substr(6, 31), phoneName + '\0');
    // The client gets the TXT byte for byte as the phone's daemon puts it on the wire.
    std::string wire;
    for (const std::string &entry : txt)
        wire += static_cast<char>(entry.size()) + entry;
    std::string onTheWire;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        onTheWire = TxtOnTheWire(phoneName + "._tunnel._tcp.local", "10.77.0.1");
        return !onTheWire.empty();
    }));
    EXPECT_EQ(onTheWire, wire);
    ASSERT_GE(frame.payload.size(), wire.size() + 1);
    EXPECT_EQ(frame.payload.substr(frame.payload.size() - wire.size() - 1), wire + '\0');

    // The phone sees Burrowd's own service (port 0 without tunnel engine) and its
    // address record.
    const std::string ownName(30, '0');
    std::string browsed, resolved;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            Command(phone.In({"/usr/bin/avahi-browse", "-rpt", "_tunnel._tcp"}), phone.Env(),
                    &browsed);
            return browsed.find("=;p0;IPv4;" + ownName + ";_tunnel._tcp;local;desk.local;") !=
                   std::string::npos;
        },
        60s))
        << browsed;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            Command(phone.In({"/usr/bin/avahi-resolve", "-6", "-n", ownName + ".local"}),
                    phone.Env(), &resolved);
            return resolved.find("fd00::") != std::string::npos;
        },
        60s))
        << resolved;

    // The observer saw the phone's instance with the phone's address.
    burrowd.Signal(SIGTERM);
    int code = -2;
    ASSERT_TRUE(burrowd.Wait(code));
    EXPECT_EQ(code, 0);
    bool withAddress = false;
    for (const auto &record : RecordsOf(ReadTrace(programData), traces::kTunnelEndpoint)) {
        const auto arguments = LongArguments(record, "vssssvvv");
        ASSERT_EQ(arguments.size(), 8u);
        if (arguments[1] != Ipv6Text(phoneAddress.data()))
            continue; // Burrowd's own instance
        EXPECT_EQ(arguments[2], "phone");
        EXPECT_EQ(arguments[5], "4242");
        withAddress =
            withAddress || arguments[3] == "10.77.0.2" || arguments[4] == "2001:db8:77::2";
    }
    EXPECT_TRUE(withAddress);

    // Reconfirmation through the DNS-SD layer's avahi backend, in this process.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", desk.bus.c_str(), 1);
    std::vector<BrowseEvent> events;
    DNSServiceRef browse = nullptr;
    ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, "_tunnel._tcp", nullptr, OnBrowse, &events), 0);
    ASSERT_TRUE(Pump(browse, [&] { return Sees(events, phoneName, true); }));
    // The phone goes without a goodbye: its daemon dies.
    phone.avahi->Signal(SIGKILL);
    int ignored;
    ASSERT_TRUE(phone.avahi->Wait(ignored));
    std::vector<Pointer> pointers;
    DNSServiceRef query = nullptr;
    ASSERT_EQ(DNSServiceQueryRecord(&query, 0, 0, "_tunnel._tcp.local", kDNSServiceType_PTR,
                                    kDNSServiceClass_IN, OnPointer, &pointers),
              0);
    ASSERT_TRUE(Pump(query, [&] {
        for (const Pointer &pointer : pointers)
            if (pointer.rdata.find(phoneName) != std::string::npos)
                return true;
        return false;
    }));
    for (const Pointer &pointer : pointers) {
        if (pointer.rdata.find(phoneName) == std::string::npos)
            continue;
        ASSERT_EQ(DNSServiceReconfirmRecord(0, pointer.interfaceIndex, pointer.fullname.c_str(),
                                            kDNSServiceType_PTR, kDNSServiceClass_IN,
                                            static_cast<uint16_t>(pointer.rdata.size()),
                                            pointer.rdata.data()),
                  0);
    }
    EXPECT_TRUE(Pump(browse, [&] { return Sees(events, phoneName, false); }));
    // Back again (the desk's cache never let it go): found by a later check.
    ASSERT_TRUE(phone.StartAvahi());
    publisher = phone.Publish({"-s", phoneName, "_tunnel._tcp", "4242"});
    EXPECT_TRUE(Pump(
        browse, [&] { return Sees(events, phoneName, true); }, 60s));
    DNSServiceRefDeallocate(query);
    DNSServiceRefDeallocate(browse);
}
