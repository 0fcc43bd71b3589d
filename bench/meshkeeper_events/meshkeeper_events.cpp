// meshkeeper_events: events per second that Meshkeeper delivers to 4 advised
// clients (each on a bus connection of its own), against plain method calls
// to a bare sdbus-c++ object in the same run. An event is one callback call
// with its reply, the same work as one plain call; the last line is
// "ratio: <Meshkeeper's rate/the plain rate>". The events are raised by
// changes of the workstation's name, which Meshkeeper stores on each change;
// the rate of those changes with no client advised is shown as well.
//
//   meshkeeper_events [--events N]
//
// Runs itself again inside a private session bus that activates Meshkeeper
// from the build's service folder, with HOME and the XDG folders in a
// temporary folder. What the bus and Meshkeeper print goes to a log, shown
// only when the run failed; the figures are printed after the bus has ended.

#include "MeshkeeperBus.h"
#include "PrivateBus.h"
#include "com.vantor.MeshkeeperClient_adaptor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace mb = meshkeeper_bus;
using namespace com::vantor::Meshkeeper;

constexpr int kClients = 4;
// Name changes in flight at once: well within a client's event queue.
constexpr int kInFlight = 32;
constexpr const char *kBareInterface = "org.example.Bare";

size_t g_events = 4000;
FILE *g_out = stdout;

std::mutex g_mutex;
std::condition_variable g_changed;

double seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

// An advised client that counts the name-change events it is called with.
class Client : public sdbus::AdaptorInterfaces<IMeshkeeperClient_adaptor>
{
public:
    Client() : Client(sdbus::createSessionBusConnection()) {}
    ~Client()
    {
        connection_->leaveEventLoop();
        unregisterAdaptor();
    }

    void advise()
    {
        auto meshkeeper = sdbus::createProxy(*connection_, mb::kServiceName, mb::kMeshkeeperPath);
        meshkeeper->callMethod("Advise")
            .onInterface("com.vantor.Meshkeeper.IMeshkeeper")
            .withArguments(sdbus::ObjectPath("/client"))
            .storeResultsTo(cookie_);
    }
    size_t count() const { return count_; }

private:
    explicit Client(std::unique_ptr<sdbus::IConnection> connection)
        : AdaptorInterfaces(*connection, "/client"), connection_(std::move(connection))
    {
        registerAdaptor();
        connection_->enterEventLoopAsync();
    }

    void HandleMeshkeeperUpdate(const int32_t &evt) override
    {
        if (evt != mb::MeshkeeperEvent_DevedazName_Changed)
            return;
        ++count_;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_changed.notify_all();
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    int32_t cookie_ = 0;
    std::atomic<size_t> count_{0};
};

// Seconds for g_events name changes, kept kInFlight deep, until every one of
// count advised clients has been called for each (with none: until every
// change is answered); 0 when a run did not complete.
double nameChanges(int count)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->advise();
    }
    auto connection = sdbus::createSessionBusConnection();
    auto meshkeeper = sdbus::createProxy(*connection, mb::kServiceName, mb::kMeshkeeperPath);
    connection->enterEventLoopAsync();
    std::atomic<size_t> answered{0};
    const auto least = [&] {
        size_t low = answered;
        for (const auto &client : clients)
            low = std::min(low, client->count());
        return low;
    };

    std::atomic<bool> failed{false};
    size_t sent = 0;
    const auto start = Clock::now();
    for (;;) {
        // Sent without the lock, which the replies and the events take.
        // Kept kInFlight ahead of the slowest client, not of the replies: a
        // client's worker lagging further would see its queue drop events.
        for (; sent < g_events && sent < least() + kInFlight; ++sent)
            meshkeeper->callMethodAsync("SetWorkstationFriendlyName")
                .onInterface("com.vantor.Meshkeeper.IMeshkeeper")
                .withArguments("desk " + std::to_string(sent % 2))
                .uponReplyInvoke([&](const sdbus::Error *error) {
                    if (error)
                        failed = true;
                    ++answered;
                    std::lock_guard<std::mutex> hold(g_mutex);
                    g_changed.notify_all();
                });
        std::unique_lock<std::mutex> lock(g_mutex);
        if (failed || least() >= g_events)
            break;
        if (!g_changed.wait_for(lock, std::chrono::seconds(30), [&] {
                return failed || least() >= g_events ||
                       (sent < g_events && sent < least() + kInFlight);
            }))
            break;
    }
    const auto elapsed = Clock::now() - start;
    connection->leaveEventLoop();
    if (failed || least() < g_events)
        return 0;
    return seconds(elapsed);
}

// Plain calls per second, one after another, from one connection to a bare
// object on another that takes the same argument.
double bareRate()
{
    auto serving = sdbus::createSessionBusConnection();
    auto object = sdbus::createObject(*serving, "/bare");
    size_t calls = 0;
    object->registerMethod("HandleMeshkeeperUpdate")
        .onInterface(kBareInterface)
        .implementedAs([&calls](const int32_t &) { ++calls; });
    object->finishRegistration();
    serving->enterEventLoopAsync();

    auto calling = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*calling, serving->getUniqueName(), "/bare");
    const size_t total = g_events * kClients;
    const auto start = Clock::now();
    for (size_t i = 0; i < total; ++i)
        proxy->callMethod("HandleMeshkeeperUpdate")
            .onInterface(kBareInterface)
            .withArguments(int32_t(mb::MeshkeeperEvent_DevedazName_Changed));
    const auto elapsed = Clock::now() - start;
    serving->leaveEventLoop();
    return calls == total ? double(total) / seconds(elapsed) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--events" && i + 1 < argc) {
            const long n = std::strtol(argv[++i], nullptr, 10);
            if (n <= 0 || n > 10000000) {
                std::fprintf(stderr, "meshkeeper_events: bad --events\n");
                return 2;
            }
            g_events = size_t(n);
        } else {
            std::fprintf(stderr, "usage: meshkeeper_events [--events N]\n");
            return 2;
        }
    }
    const char *privateBus = std::getenv("MESHKEEPER_EVENTS_PRIVATE_BUS");
    if (!privateBus)
        return bench::runUnderPrivateBus(
            argv, "meshkeeper_events", "MESHKEEPER_EVENTS_PRIVATE_BUS", MESHKEEPER_SERVICE_DIR,
            [](const std::string &folder) {
                // Folders of its own: the program's settings, logs and registry.
                for (const char *name :
                     {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                      "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "VANTOR_MACHINE_REGISTRY"}) {
                    const std::string path = folder + "/" + name;
                    ::mkdir(path.c_str(), 0700);
                    ::setenv(name, path.c_str(), 1);
                }
            });
    g_out = std::fopen((std::string(privateBus) + "/figures").c_str(), "w");
    if (!g_out) {
        std::perror("meshkeeper_events: figures");
        return 2;
    }

    double events = 0, alone = 0, bare = 0;
    try {
        // The first call starts Meshkeeper; the clients advise only once it runs.
        auto connection = sdbus::createSessionBusConnection();
        sdbus::createProxy(*connection, mb::kServiceName, mb::kMeshkeeperPath)
            ->callMethod("VerifyStatus")
            .onInterface("com.vantor.Meshkeeper.IMeshkeeper6");
        alone = nameChanges(0);
        const double taken = nameChanges(kClients);
        if (alone > 0 && taken > 0) {
            alone = double(g_events) / alone;
            events = double(g_events * kClients) / taken;
        }
        bare = bareRate();
    } catch (const sdbus::Error &error) {
        std::fprintf(stderr, "meshkeeper_events: %s: %s\n", error.getName().c_str(),
                     error.getMessage().c_str());
        return 1;
    }
    std::fprintf(g_out, "%zu name changes, %d advised clients\n", g_events, kClients);
    std::fprintf(g_out, "%-28s %12.0f calls/s\n", "name changes, none advised", alone);
    std::fprintf(g_out, "%-28s %12.0f calls/s\n", "Meshkeeper events", events);
    std::fprintf(g_out, "%-28s %12.0f calls/s\n", "bare sdbus-c++ object", bare);
    if (events <= 0 || bare <= 0) {
        std::fprintf(stderr, "meshkeeper_events: a run did not complete\n");
        std::fclose(g_out);
        return 1;
    }
    std::fprintf(g_out, "ratio: %.2f\n", events / bare);
    std::fclose(g_out);
    return 0;
}
