/*
 * Runs the service's run sequence inside the test process, on a detached thread, with the scripted
 * DNS-SD backend and a Tetherkit whose functions are fakes. The first Start prepares the
 * environment, launches the thread and waits until the local client API has published its address;
 * later calls return the same instance. Tests steer the fakes and read what they recorded through
 * file-level state under one lock.
 */
#include "InProcessBurrowd.h"

#include "DataFolder.h"
#include "RunSequence.h"
#include "Tetherkit.h"
#include "burrowd/TestSupport.h"

#include <zeldnssd/scripted.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace burrowd::test {

namespace {

// Guards the three variables below, which test threads and the service's threads share.
std::mutex g_lock;
std::string g_guid = "{00000000-0000-4000-8000-000000000000}";
bool g_refuse = false;
std::vector<Ipv6Address> g_found;

int FakeGetUserContextGuid(TkUserContext, TkGuidCompletion completion, void *argument)
{
    std::string guid;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // A refusal returns non-zero and never calls the completion.
        if (g_refuse)
            return 1;
        guid = g_guid;
    }
    // Like the library: the completion runs later, on a thread of its own.
    std::thread([completion, argument, guid] { completion(guid.c_str(), argument); }).detach();
    return 0;
}

void FakeLanDeviceFound(const uint8_t peer[16])
{
    Ipv6Address address;
    std::copy(peer, peer + 16, address.begin());
    std::lock_guard<std::mutex> guard(g_lock);
    // Kept in order of arrival, repeats included, over the whole test process.
    g_found.push_back(address);
}

void FakeVtTunReady() {}

} // namespace

InProcessBurrowd &InProcessBurrowd::Start()
{
    // A static initialiser runs once even when several threads call Start together. The instance
    // is never deleted, as the service thread has no end that could be waited for.
    static InProcessBurrowd *burrowd = [] {
        auto *instance = new InProcessBurrowd;
        zeldnssd::scripted::UseScriptedBackend();
        // Has to come before the thread starts and before the rendezvous path is asked for, so
        // that both use the temporary folder.
        setenv("VANTOR_RUNDIR", MakeTempFolder("run").c_str(), 1);
        // Static because the detached thread goes on using it after this initialiser has returned.
        static Tetherkit tetherkit;
        tetherkit.GetUserContextGUID = FakeGetUserContextGuid;
        tetherkit.LanDeviceFound = FakeLanDeviceFound;
        tetherkit.VTTunReady = FakeVtTunReady;
        std::thread([] {
            ServiceOptions options;
            options.notunnel = 1;
            RunTunnelService(options, tetherkit);
        }).detach();
        instance->rendezvous_ = LocalApiRendezvousPath();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const int fd = open(instance->rendezvous_.c_str(), O_RDONLY | O_CLOEXEC);
            sockaddr_in6 address{};
            if (fd >= 0) {
                // The file can exist before its content is complete, so a short read just means
                // another try 10 ms later.
                const bool whole = read(fd, &address, sizeof address) == sizeof address;
                close(fd);
                if (whole) {
                    // The port is stored in network byte order.
                    instance->port_ = ntohs(address.sin6_port);
                    break;
                }
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the local client API did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return instance;
    }();
    return *burrowd;
}

void InProcessBurrowd::SetGuid(const std::string &guid, bool refuse)
{
    // Both values change under one lock, so a fake call never sees a new GUID with an old refusal.
    std::lock_guard<std::mutex> guard(g_lock);
    g_guid = guid;
    g_refuse = refuse;
}

std::vector<Ipv6Address> InProcessBurrowd::LanDevicesFound()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_found;
}

} // namespace burrowd::test
