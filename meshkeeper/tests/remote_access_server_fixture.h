// The remote-access service running Debian's nginx, for the tests of the
// server: the service with its worker reachable, and a fixture with a paired
// phone's view of it. The test process runs in a network namespace of its own
// (made in main) where the workstation's tunnel address and the phones'
// addresses live on the loopback.
#pragma once

#include "devedaz_utility/devedaz_utility.h"
#include "http_probe.h"
#include "meshkeeper/configuration_fixture.h"
#include "registry/reg_key.h"
#include "remote_access/nginx_process.h"
#include "remote_access/workstation_remote_access_service.h"
#include "remote_access_doubles.h"
#include "test_certificates.h"
#include "test_folders.h"

#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace remote_access_testing {

namespace fs = boost::filesystem;
namespace du = zel::devedaz_utility;
using namespace std::chrono_literals;

const char nginx_folder_of_debian[] = "/usr/sbin";
const char nginx_program[] = "/usr/sbin/nginx";
const char workstation_address[] = "fd00::1";
const char phone_a[] = "fd00::2";
const char phone_b[] = "fd00::3";
const char stranger[] = "fd00::4";
const char uid[] = "zel::remote_access";

// The service with its worker reachable: jobs run there as the service's own do.
class service_under_test : public workstation_remote_access_service
{
public:
    using workstation_remote_access_service::log_history_size_;
    using workstation_remote_access_service::rotate_log;
    using workstation_remote_access_service::workstation_remote_access_service;

    // Off: the service acts as on a kernel without Landlock. Set before the
    // service's first job.
    bool landlock = true;
    bool kernel_confines_server() override
    {
        return landlock && workstation_remote_access_service::kernel_confines_server();
    }

    template <typename F> auto on_worker(F job) -> decltype(job())
    {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        boost::asio::post(executor_.io_service(), [&task] { task(); });
        return result.get();
    }
    // Waits until every job queued so far has run.
    void settle()
    {
        on_worker([] { return true; });
    }
};

inline std::string configuration(const std::string &categories)
{
    return "<RemoteAccess version=\"1.0\"><SharedFolders>" + categories +
           "</SharedFolders></RemoteAccess>";
}

class remote_access_server : public configuration_test
{
protected:
    void SetUp() override
    {
        configuration_test::SetUp();
        RegKey nginx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelwerk\\nginx", true, KEY_READ_WRITE);
        ASSERT_TRUE(nginx.WriteString("Path", nginx_folder_of_debian));
        users = fresh_folder("users");
        for (const char *name : {"Songs", "Hidden", "Notes"})
            fs::create_directories(users + name);
        du::write_file(users + "Songs/song.txt", "la la");
        du::write_file(users + "Hidden/h.txt", "hidden");
        shares = configuration(
            "<Category name=\"Music\"><Folder path=\"" + users + "Songs\"/><Folder path=\"" +
            users + "Hidden\" hidden=\"true\"/></Category><Category name=\"Work\"><Folder path=\"" +
            users + "Notes\" readWriteAccess=\"true\"/></Category>");
        peers = std::make_shared<doubles::recording_peer_manager>(workstation_address);
    }

    void TearDown() override { drop_service(); }

    // Ends the service object, which stops its server.
    void drop_service()
    {
        workstation_service_manager::set_instance(nullptr);
        service.reset();
    }

    // A new service object, handed out by the process's service registry.
    std::shared_ptr<service_under_test> make_service()
    {
        drop_service();
        service = std::make_shared<service_under_test>(peers);
        auto made = service;
        workstation_service_manager::set_instance(make_workstation_service_manager(
            nullptr, [made](const std::string &name, const std::shared_ptr<peer_manager> &) {
                return name == uid ? made : nullptr;
            }));
        return service;
    }

    // A paired phone at address.
    std::shared_ptr<peer_device> add_phone(const std::string &pin, const std::string &address,
                                           long serial)
    {
        auto device = std::make_shared<peer_device>(
            pin, "phone", 7, "Phone " + pin, "14.2", du::ipv6_address_from_string(address), "",
            nullptr, test_certificates::make({"Phone " + pin, "", ""}, serial));
        EXPECT_TRUE(device->is_valid());
        peers->add_device(device);
        return device;
    }

    bool serving() { return peers->webdav_port() != 0 && service->is_running(); }
    std::uint16_t port() { return peers->webdav_port(); }
    answer request(const std::string &from, const std::string &method, const std::string &target,
                   const std::string &body = std::string(),
                   const std::string &headers = std::string())
    {
        return http_request(workstation_address, from, port(), method, target, body, headers);
    }
    std::uint32_t master()
    {
        return static_cast<std::uint32_t>(
            std::atoi(du::read_file(service->service_folder() + "logs/nginx.pid").c_str()));
    }
    bool nginx_alive(std::uint32_t group)
    {
        return process_group_alive(group, nginx_program, service->service_folder());
    }

    std::string users;
    std::string shares;
    std::shared_ptr<doubles::recording_peer_manager> peers;
    std::shared_ptr<service_under_test> service;
};

} // namespace remote_access_testing
