// DNS-SD answers from the local network as Burrowd's discovery takes them:
// hosts with their addresses, service instances with their ports, protocols
// and TXT data, added and removed, going to the phones' "tunnel" browse (which
// hands endpoints to the multiplexer) and the friendly-name browse. Every
// answer is removed again at the end of the input.
// An input is a run of answers: a flags byte, an interface byte, a port, the
// addresses the flags ask for, then host, instance, type, subtype and protocol
// texts and the TXT data.
#include "BurrowdSettle.h"
#include "DiscoveryCore.h"
#include "FuzzHarness.h"
#include "RunSequence.h"
#include "ServerSocket.h"
#include "Tetherkit.h"
#include "burrowd/EngineDoubles.h"

#include <zeldnssd/scripted.h>

using namespace burrowd;
using namespace burrowd::test;

namespace {

struct Answer
{
    std::string host, instance, type, subtype, protocol;
};

DiscoveryCore &startDiscovery()
{
    static DiscoveryCore &core = []() -> DiscoveryCore & {
        fuzz::startSmallWorkerPool();
        zeldnssd::scripted::UseScriptedBackend();
        static RecordingAdapter adapter;
        static FakeTrust trust;
        static FakeFactory factory;
        TunnelMux::Create(adapter, trust, factory);
        DiscoveryCore &started = DiscoveryCore::Instance();
        started.StartDiscoveryThread();
        static const Tetherkit none;
        started.AddBrowse(0, new TunnelObserver(none), "tunnel", std::string());
        FriendlyNameObserver::Instance();
        return started;
    }();
    return core;
}

} // namespace

VANTOR_FUZZ_HARNESS(dnssd_answers)
{
    DiscoveryCore &core = startDiscovery();
    static const char *const types[] = {"tunnel", "kp2p", "kp2p", nullptr};
    fuzz::Reader in(data, size);
    std::vector<Answer> answers;
    while (!in.empty() && answers.size() < 32) {
        const uint8_t flags = in.byte();
        const uint32_t interfaceIndex = in.byte() % 4;
        const uint16_t port = in.u16();
        uint8_t ipv6[16];
        const std::string v6 = flags & 2 ? in.bytes(16) : std::string();
        std::memcpy(ipv6, (v6 + std::string(16, '\0')).data(), 16);
        const uint32_t ipv4 = flags & 4 ? in.u32() : 0;
        Answer answer{in.text(), in.text(), std::string(), std::string(), std::string()};
        const char *type = types[(flags >> 5) & 3];
        answer.type = type ? type : in.text();
        answer.subtype = flags & 0x80 ? in.text() : std::string();
        answer.protocol = in.text();
        const std::string txt = in.longText();
        const bool removed = flags & 1;
        const bool noHost = flags & 8;
        const bool noInstance = flags & 16;
        core.OnDiscoveryResult(
            noHost ? nullptr : answer.host.c_str(), port, flags & 2 ? ipv6 : nullptr, ipv4,
            noInstance ? nullptr : answer.instance.c_str(), answer.type.c_str(),
            answer.subtype.c_str(), answer.protocol.c_str(), txt, removed, interfaceIndex);
        if (!noHost && !removed)
            answers.push_back(answer);
    }
    // Everything goes again, on whichever interface it is now: the instances,
    // then their hosts.
    for (const Answer &answer : answers)
        core.OnDiscoveryResult(answer.host.c_str(), 0, nullptr, 0, answer.instance.c_str(),
                               answer.type.c_str(), answer.subtype.c_str(), answer.protocol.c_str(),
                               std::string(), true, 0);
    for (const Answer &answer : answers)
        core.OnDiscoveryResult(answer.host.c_str(), 0, nullptr, 0, nullptr, nullptr, nullptr,
                               nullptr, std::string(), true, 0);
    fuzz::settleBurrowd();
    return 0;
}
