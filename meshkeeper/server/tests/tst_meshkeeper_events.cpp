// The peer manager raises its events from its own threads while it holds its
// locks, and the bus loop may at that moment serve a call that waits for one of
// them. Raising an event must then return at once: making or removing a device's
// object and the callback go out afterwards, in order, and the device's object is
// there before the client hears of it.
//
// In-process, on the test's private session bus: the Meshkeeper object, its
// device objects and its callback connection, with a bus object of the test's
// whose call waits for "the peer manager's lock" in place of the peer manager.

#include "MeshkeeperBus.h"
#include "base/Wait.h"
#include "com.vantor.MeshkeeperClient_adaptor.h"
#include "device_objects.h"
#include "event_fanout.h"
#include "meshkeeper_object.h"
#include "peer_manager/peer_device.h"
#include "program_globals.h"
#include "request_workers.h"
#include "rpc_client.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mb = meshkeeper_bus;
using namespace com::vantor::Meshkeeper;

namespace {

constexpr const char *kHeldInterface = "test.vantor.Held";

// A client's callback object on a connection of its own, recording what it is told.
class Client
    : public sdbus::AdaptorInterfaces<IMeshkeeperClient_adaptor, IMeshkeeperClient2_adaptor,
                                      IMeshkeeperClient3_adaptor, IMeshkeeperClient4_adaptor,
                                      IMeshkeeperClient5_adaptor>
{
public:
    explicit Client(std::unique_ptr<sdbus::IConnection> connection)
        : AdaptorInterfaces(*connection, "/client"), connection_(std::move(connection))
    {
        registerAdaptor();
        connection_->enterEventLoopAsync();
    }
    ~Client()
    {
        unregisterAdaptor();
        connection_->leaveEventLoop();
    }

    sdbus::IConnection &connection() { return *connection_; }
    // "update 3", "service invoke /com/vantor/Meshkeeper/PeerDevice/...",
    // "progress /com/vantor/Meshkeeper/PeerDevice/..." in the order told.
    std::vector<std::string> told()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return told_;
    }

private:
    void note(const std::string &line)
    {
        std::lock_guard<std::mutex> hold(lock_);
        told_.push_back(line);
    }
    void HandleMeshkeeperUpdate(const int32_t &event) override
    {
        note("update " + std::to_string(event));
    }
    int32_t HandleHwndRequest() override { return 0; }
    void HandleServiceAvailable(const std::string &name, const std::string &, const int16_t &,
                                const std::vector<uint8_t> &, const sdbus::ObjectPath &device,
                                const int32_t &) override
    {
        note("service " + name + " " + device);
    }
    void HandleVexidLoginEvent(const std::string &) override {}
    void HandleVexidLogoutEvent(const std::string &, const int32_t &) override {}
    void HandleConnectionStatusEvent(const sdbus::ObjectPath &device, const int32_t &,
                                     const int32_t &, const int32_t &, const int32_t &) override
    {
        note("progress " + device);
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    std::mutex lock_;
    std::vector<std::string> told_;
};

// A phone the peer manager holds; without certificates, which no case reads.
std::shared_ptr<peer_device> phone(const std::string &pin)
{
    return std::make_shared<peer_device>(pin, "phone", 7, "Ann's phone", "14.2",
                                         peer_device::address(), "", nullptr, nullptr);
}

class MeshkeeperEvents : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(channel_, nullptr);
        meshkeeper_ =
            std::make_shared<meshkeeper_object>(*connection_, devices_, channel_, workers_);
        meshkeeper_program::set_meshkeeper_instance(meshkeeper_);
        // A call on the bus loop that waits for the peer manager's lock, as the
        // requests served there do; it gives up after a while, so that a
        // deadlock ends in a failure and not in a hang.
        held_object_ = sdbus::createObject(*connection_, "/held");
        held_object_->registerMethod("Wait").onInterface(kHeldInterface).implementedAs([this] {
            entered_.set_value();
            const bool got = peer_manager_lock_.try_lock_for(std::chrono::seconds(30));
            if (got)
                peer_manager_lock_.unlock();
            return got;
        });
        held_object_->finishRegistration();
        connection_->enterEventLoopAsync();
        client_ = std::make_unique<Client>(sdbus::createSessionBusConnection());
        // Advised for the events every client gets; held as the peer manager
        // holds a browsing client for the services seen.
        int32_t cookie = 0;
        sdbus::createProxy(client_->connection(), connection_->getUniqueName(), mb::kMeshkeeperPath)
            ->callMethod("Advise")
            .onInterface("com.vantor.Meshkeeper.IMeshkeeper")
            .withArguments(sdbus::ObjectPath("/client"))
            .storeResultsTo(cookie);
        ASSERT_EQ(cookie, 1);
        rpc_client_ = std::make_shared<peer_manager_rpc_client_dbus>(
            channel_, client_->connection().getUniqueName(), "/client", 1,
            peer_manager_rpc_client_dbus::limits{}, nullptr);
    }
    void TearDown() override
    {
        rpc_client_.reset();
        client_.reset();
        connection_->leaveEventLoop();
        meshkeeper_program::set_meshkeeper_instance(nullptr);
        meshkeeper_->stop_clients();
        meshkeeper_.reset();
        held_object_.reset();
        channel_->stop();
    }

    // Raises an event the way the peer manager does, holding its lock, while the
    // bus loop serves a call that waits for that lock. True when the call got the
    // lock: raise returned while the loop was still waiting.
    bool raiseWhileTheLoopWaits(const std::function<void()> &raise)
    {
        std::unique_lock<std::timed_mutex> hold(peer_manager_lock_);
        auto caller = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*caller, connection_->getUniqueName(), "/held");
        auto got = std::async(std::launch::async, [&proxy] {
            bool answer = false;
            proxy->callMethod("Wait")
                .onInterface(kHeldInterface)
                .withTimeout(std::chrono::seconds(60))
                .storeResultsTo(answer);
            return answer;
        });
        entered_.get_future().wait();
        raise();
        hold.unlock();
        return got.get();
    }

    // The pin a device object answers, or the bus's error for the call.
    std::string pinOf(const std::string &path)
    {
        try {
            auto proxy =
                sdbus::createProxy(client_->connection(), connection_->getUniqueName(), path);
            std::string pin;
            proxy->callMethod("pin")
                .onInterface("com.vantor.Meshkeeper.IPeerDevice")
                .storeResultsTo(pin);
            return pin;
        } catch (const sdbus::Error &error) {
            return error.getName();
        }
    }

    bool told(const std::string &line)
    {
        return testsupport::waitUntil([&] {
            const auto lines = client_->told();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    std::unique_ptr<sdbus::IConnection> connection_ = sdbus::createSessionBusConnection();
    device_objects devices_{*connection_};
    std::shared_ptr<callback_channel> channel_ = callback_channel::open();
    request_workers workers_;
    std::shared_ptr<meshkeeper_object> meshkeeper_;
    std::unique_ptr<sdbus::IObject> held_object_;
    std::timed_mutex peer_manager_lock_;
    std::promise<void> entered_;
    std::unique_ptr<Client> client_;
    std::shared_ptr<peer_manager_rpc_client_dbus> rpc_client_;
    peer_manager_rpc_server_dbus server_;
};

} // namespace

// A service seen on a phone that no client was handed yet: its object is made.
TEST_F(MeshkeeperEvents, AServiceUpdateReturnsWhileTheLoopWaitsAndItsDeviceIsThereFirst)
{
    const auto device = phone("2A5B0C1D");
    p2p_service_info service;
    service.name = "invoke";
    service.protocol = "tcp";
    service.port = 2708;
    EXPECT_TRUE(
        raiseWhileTheLoopWaits([&] { rpc_client_->handle_service_update(device, service, 2); }));

    const std::string path = device_object_path("2A5B0C1D");
    ASSERT_TRUE(told("service invoke " + path));
    EXPECT_EQ(pinOf(path), "2A5B0C1D");
}

// A device the peer manager let go: its object leaves the bus before the event.
TEST_F(MeshkeeperEvents, ADeviceUpdateReturnsWhileTheLoopWaitsAndTheGoneDeviceLeavesFirst)
{
    const auto device = phone("0A1B2C3D");
    const std::string path = devices_.publish(device);
    ASSERT_EQ(pinOf(path), "0A1B2C3D");
    device->invalidate();
    EXPECT_TRUE(raiseWhileTheLoopWaits([&] { server_.fire_peer_device_update(); }));

    ASSERT_TRUE(told("update " + std::to_string(mb::MeshkeeperEvent_PeerDeviceUpdate)));
    EXPECT_EQ(pinOf(path), "org.freedesktop.DBus.Error.UnknownObject");
}

// A connection's progress for a device no client was handed yet.
TEST_F(MeshkeeperEvents, AConnectionProgressReturnsWhileTheLoopWaitsAndItsDeviceIsThereFirst)
{
    const auto device = phone("1B2C3D4E");
    EXPECT_TRUE(
        raiseWhileTheLoopWaits([&] { server_.fire_connection_status_event(device, 1, 2, 0, 0); }));

    const std::string path = device_object_path("1B2C3D4E");
    ASSERT_TRUE(told("progress " + path));
    EXPECT_EQ(pinOf(path), "1B2C3D4E");
}
