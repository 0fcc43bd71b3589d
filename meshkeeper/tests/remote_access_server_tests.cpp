// The remote-access service running Debian's nginx: serving and access, the
// settings across service objects, supervision of the master, the left-over
// server of an earlier run, the policy switch and the log rotation. The process
// runs in a network namespace of its own (made in main) where the workstation's
// tunnel address and the phones' addresses live on the loopback. The service's
// clock is driven by the tests.
#include "base/Wait.h"
#include "base/private_network.h"
#include "remote_access_server_fixture.h"

#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace remote_access_testing;

TEST_F(remote_access_server, serves_folders_to_enabled_phones_only)
{
    const auto a = add_phone("a1", phone_a, 1);
    const auto b = add_phone("b2", phone_b, 2);
    make_service();
    a->enable_workstation_service(uid, true);
    service->startup();
    ASSERT_TRUE(service->apply_configuration(shares));
    ASSERT_TRUE(testsupport::waitUntil([&] { return serving(); })) << log.text();
    EXPECT_EQ(
        std::vector<std::string>{"register webdav tcp " + std::to_string(port()) + " lan wan"},
        peers->registrations());
    EXPECT_TRUE(fs::exists(service->settings_file_path()));
    // The WebDAV module's directives stay in the generated XML, where the
    // announcement and the folder list come from; nginx gets what they mean.
    const std::string conf = service->service_folder() + "conf/";
    const std::string edited = du::read_file(conf + "nginx.conf.xml");
    EXPECT_NE(std::string::npos, edited.find("<discovery value=\"webdav ")) << edited;
    EXPECT_NE(std::string::npos, edited.find("<folder_config/>")) << edited;
    EXPECT_NE(std::string::npos, edited.find("<folder_config_file value=\"&quot;" + conf +
                                             "folder_config.xml&quot;\"/>"))
        << edited;
    EXPECT_NE(std::string::npos,
              du::read_file(conf + "folder_config.xml").find("category=\"Music\" share=\"Songs\""));
    const std::string text = du::read_file(conf + "nginx.conf");
    for (const char *directive : {"discovery", "folder_config"})
        EXPECT_EQ(std::string::npos, text.find(directive)) << directive;

    // The read-write folder takes changes; the read-only one does not.
    struct
    {
        const char *method;
        const char *target;
        const char *headers;
        int status;
    } cases[] = {
        {"PUT", "/Work/Notes/todo.txt", "", 201},
        {"MKCOL", "/Work/Notes/sub/", "", 201},
        {"PROPFIND", "/Work/Notes/", "Depth: 1\r\n", 207},
        {"GET", "/Work/Notes/todo.txt", "", 200},
        {"DELETE", "/Work/Notes/todo.txt", "", 204},
        {"GET", "/Music/Songs/song.txt", "", 200},
        {"PUT", "/Music/Songs/new.txt", "", 403},
        {"DELETE", "/Music/Songs/song.txt", "", 403},
        {"MOVE", "/Music/Songs/song.txt", "Destination: /Music/Songs/moved.txt\r\n", 403},
        {"GET", "/Music/Hidden/h.txt", "", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const std::string body = std::string(c.method) == "PUT" ? "x" : "";
        EXPECT_EQ(c.status, request(phone_a, c.method, c.target, body, c.headers).status);
    }
    EXPECT_TRUE(fs::is_directory(users + "Notes/sub"));
    EXPECT_FALSE(fs::exists(users + "Notes/todo.txt"));
    EXPECT_TRUE(fs::exists(users + "Songs/song.txt"));
    EXPECT_FALSE(fs::exists(users + "Songs/new.txt"));
    const answer music = request(phone_a, "PROPFIND", "/Music/", "", "Depth: 1\r\n");
    EXPECT_EQ(207, music.status);
    EXPECT_NE(std::string::npos, music.body.find("/Music/Songs/"));
    EXPECT_EQ(std::string::npos, music.body.find("Hidden"));

    // A phone without remote access, and an address of no phone.
    EXPECT_EQ(403, request(phone_b, "GET", "/Music/Songs/song.txt").status);
    EXPECT_EQ(403, request(stranger, "GET", "/Music/Songs/song.txt").status);

    CWorkstationRemoteAccessService component(service);
    bool enabled = false;
    EXPECT_EQ(0, component.IsDeviceEnabled("a1", enabled));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(0, component.IsDeviceEnabled("b2", enabled));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(0, component.IsDeviceEnabled("", enabled));
    EXPECT_FALSE(enabled);

    // Enabling a phone, then blacklisting one, takes effect with a reload.
    b->enable_workstation_service(uid, true);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return request(phone_b, "GET", "/Music/Songs/song.txt").status == 200; }));
    peers->handle_blacklist_device("a1", true);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return request(phone_a, "GET", "/Music/Songs/song.txt").status == 403; }));
    EXPECT_EQ(0, component.IsDeviceEnabled("a1", enabled));
    EXPECT_FALSE(enabled);
    peers->handle_blacklist_device("a1", false);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return request(phone_a, "GET", "/Music/Songs/song.txt").status == 200; }));
    // A phone's tunnel address known only later.
    b->set_ipv6_address(du::ipv6_address_from_string(stranger));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return request(stranger, "GET", "/Music/Songs/song.txt").status == 200; }));
    EXPECT_EQ(403, request(phone_b, "GET", "/Music/Songs/song.txt").status);

    // Text that is no configuration is refused in the call.
    EXPECT_FALSE(service->apply_configuration("<RemoteAccess version=\"2.0\"/>"));
    EXPECT_EQ(CWorkstationRemoteAccessService::E_FAIL, component.ApplyConfiguration("<x"));
    const std::uint32_t group = master();
    EXPECT_TRUE(service->is_running());

    // Shut down: nginx stops, "webdav" goes, and nothing restarts.
    service->shutdown();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return !service->is_running() && !nginx_alive(group); }));
    EXPECT_EQ(0, peers->webdav_port());
    service_clock::advance(20s);
    service->settle();
    EXPECT_EQ(std::string::npos, log.text().find("Restart nginx in")) << log.text();
    EXPECT_FALSE(service->is_running());
}

TEST_F(remote_access_server, a_new_service_object_applies_the_saved_settings)
{
    make_service()->startup();
    ASSERT_TRUE(service->apply_configuration(shares));
    ASSERT_TRUE(testsupport::waitUntil([&] { return serving(); })) << log.text();
    struct stat saved;
    ASSERT_EQ(0, ::stat(service->settings_file_path().c_str(), &saved));
    const std::string text = du::read_file(service->settings_file_path());
    EXPECT_NE(std::string::npos, text.find("<AutoStartup>1</AutoStartup>"));

    // The old object stops its server; the new one starts it from the settings
    // file, which it leaves as it is.
    drop_service();
    make_service()->startup();
    ASSERT_TRUE(testsupport::waitUntil([&] { return serving(); })) << log.text();
    EXPECT_NE(std::string::npos, log.text().find("Apply config template on startup"));
    struct stat now;
    ASSERT_EQ(0, ::stat(service->settings_file_path().c_str(), &now));
    EXPECT_EQ(saved.st_ino, now.st_ino);
    EXPECT_EQ(text, du::read_file(service->settings_file_path()));
    EXPECT_TRUE(http_accepts(workstation_address, port()));

    // A configuration without folders stops the server.
    ASSERT_TRUE(service->apply_configuration(
        configuration("<Category name=\"Music\"/><Category name=\"Work\"/>")));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !service->is_running(); }));
}

// The server's processes hold nothing of Meshkeeper's: neither a file nor a
// socket that a library opened without close-on-exec reaches them.
TEST_F(remote_access_server, nginx_starts_with_its_given_descriptors_only)
{
    const std::string marker = users + "left-open";
    const int file = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
    const int socket = ::socket(AF_INET6, SOCK_STREAM, 0); // as Asio opens them
    ASSERT_GE(file, 0);
    ASSERT_GE(socket, 0);
    struct stat socket_state;
    ASSERT_EQ(0, ::fstat(socket, &socket_state));
    const std::string socket_name = "socket:[" + std::to_string(socket_state.st_ino) + "]";

    make_service();
    service->startup();
    ASSERT_TRUE(service->apply_configuration(shares));
    ASSERT_TRUE(testsupport::waitUntil([&] { return serving(); })) << log.text();
    const std::uint32_t group = master();
    ASSERT_NE(0u, group);
    std::vector<std::string> checked;
    for (fs::directory_iterator process("/proc"), end; process != end; ++process) {
        const std::string pid = process->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            ::getpgid(std::stoi(pid)) != static_cast<pid_t>(group))
            continue;
        boost::system::error_code error;
        for (fs::directory_iterator fd(process->path() / "fd", error), none; !error && fd != none;
             fd.increment(error)) {
            const std::string target = fs::read_symlink(fd->path(), error).string();
            EXPECT_NE(marker, target) << pid;
            EXPECT_NE(socket_name, target) << pid;
        }
        checked.push_back(pid);
    }
    EXPECT_GE(checked.size(), 2u) << "a master and its worker";
    ::close(file);
    ::close(socket);
}

TEST_F(remote_access_server, restarts_a_killed_master_within_limits)
{
    make_service();
    service->startup();
    ASSERT_TRUE(service->apply_configuration(shares));
    ASSERT_TRUE(testsupport::waitUntil([&] { return serving(); })) << log.text();

    // Kills the master; its workers must go with it, and a new master comes
    // once the clock has moved on. The attempts come 15 s apart, but for one
    // that comes after 400 s, which starts the count anew.
    const std::vector<std::chrono::seconds> waits = {15s, 15s, 400s, 15s, 15s, 15s, 15s, 15s};
    for (std::size_t exit = 1; exit <= waits.size() + 1; ++exit) {
        SCOPED_TRACE("exit " + std::to_string(exit));
        const std::uint32_t group = master();
        ASSERT_NE(0u, group);
        log.clear();
        ASSERT_EQ(0, ::kill(static_cast<pid_t>(group), SIGKILL));
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return log.text().find("Restart nginx in 15 seconds") != std::string::npos;
        })) << log.text();
        // The workers go with the master, their port with them.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return !nginx_alive(group) && !http_accepts(workstation_address, port()); }));
        if (exit > waits.size()) {
            service_clock::advance(15s);
            ASSERT_TRUE(testsupport::waitUntil([&] {
                return log.text().find("Max restart attempts excceeded") != std::string::npos;
            })) << log.text();
            break;
        }
        service_clock::advance(waits[exit - 1]);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            const std::uint32_t now = master();
            return service->is_running() && now != 0 && now != group;
        })) << log.text();
        EXPECT_EQ(exit == 3, log.text().find("reset restart counter") != std::string::npos);
        EXPECT_TRUE(
            testsupport::waitUntil([&] { return http_accepts(workstation_address, port()); }));
    }
    service_clock::advance(20s);
    service->settle();
    EXPECT_FALSE(service->is_running());
    EXPECT_EQ(std::string::npos, log.text().find("[do_restart_timer] restart service"));
}

TEST_F(remote_access_server, left_over_servers_and_foreign_pid_files)
{
    make_service();
    service->startup();
    ASSERT_TRUE(service->apply_configuration(shares));
    ASSERT_TRUE(testsupport::waitUntil([&] { return serving(); })) << log.text();
    const std::string folder = service->service_folder();
    drop_service();

    // An nginx of an earlier run over the same folder, started as the service
    // starts its own.
    pid_t left_over = -1;
    {
        std::vector<std::string> args = {nginx_program,
                                         "-p",
                                         folder,
                                         "-c",
                                         "conf/nginx.conf",
                                         "-e",
                                         folder + "logs/left-over.log"};
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        ASSERT_EQ(
            0, posix_spawn(&left_over, nginx_program, &actions, &attributes, argv.data(), environ));
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return std::atoi(du::read_file(folder + "logs/nginx.pid").c_str()) == left_over; }));
    make_service();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return ::waitpid(left_over, nullptr, WNOHANG) == left_over;
    })) << log.text();
    EXPECT_NE(std::string::npos,
              log.text().find("There is an nginx.exe running, send it a stop signal."));
    EXPECT_FALSE(nginx_alive(static_cast<std::uint32_t>(left_over)));

    // A pid file naming a process that is not our nginx is removed, and the
    // process left alone.
    drop_service();
    du::write_file(folder + "logs/nginx.pid", std::to_string(::getpid()) + "\n");
    log.clear();
    make_service()->settle();
    EXPECT_FALSE(fs::exists(folder + "logs/nginx.pid"));
    EXPECT_NE(std::string::npos, log.text().find("Couldn't find running nginx process with pid: " +
                                                 std::to_string(::getpid())));
}

TEST_F(remote_access_server, machine_settings_of_the_server)
{
    RegKey nginx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelwerk\\nginx", true, KEY_READ_WRITE);
    struct
    {
        const char *path;
        std::function<bool()> history_size; // writes "LogHistorySize"
        std::uint32_t cap;
    } cases[] = {
        {"/usr/sbin", [&] { return nginx.WriteDword("LogHistorySize", 0); }, 536870912},
        {"/usr/sbin/", [&] { return nginx.WriteString("LogHistorySize", "1000"); }, 536870912},
        {"/usr/sbin", [&] { return nginx.WriteDword("LogHistorySize", 4096); }, 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(nginx.WriteString("Path", c.path));
        ASSERT_TRUE(c.history_size());
        make_service()->settle();
        EXPECT_EQ(nginx_program, service->get_nginx_exe_path());
        EXPECT_EQ(c.cap, service->log_history_size_);
    }
    // Without "Path" nothing starts.
    ASSERT_TRUE(nginx.DeleteValue("Path"));
    EXPECT_EQ("", service->get_nginx_exe_path());

    // The service by its uid in any letter case, and nothing else.
    EXPECT_TRUE(create_workstation_service("ZEL::Remote_Access", nullptr));
    EXPECT_FALSE(create_workstation_service("zel::remote", nullptr));
}

TEST_F(remote_access_server, policy_switch_keeps_the_server_off)
{
    RegKey policy(HKEY_CURRENT_USER, "SOFTWARE\\Zelwerk\\Vantor 10 Devedaz\\DevedazPolicy", true,
                  KEY_READ_WRITE);
    ASSERT_TRUE(policy.WriteDword("RemoteAccessEnabled", 0));
    make_service();
    service->startup();
    ASSERT_TRUE(service->apply_configuration(shares));
    service->settle();
    EXPECT_NE(std::string::npos, log.text().find("Remote access disabled"));
    EXPECT_FALSE(service->is_running());
    EXPECT_FALSE(fs::exists(service->service_folder() + "logs/nginx.pid"));
    EXPECT_TRUE(peers->registrations().empty());
}

// ---- log rotation ----

std::string history()
{
    return du::get_log_folder(1) + "/history/";
}

TEST_F(remote_access_server, rotation_names_and_trims_the_history)
{
    make_service();
    const std::string current = workstation_remote_access_service::nginx_log_path();
    fs::create_directories(history());
    // Older files: an upper-case nginx one counts, Meshkeeper's own never does.
    const std::time_t now = std::time(nullptr);
    struct
    {
        const char *name;
        std::size_t size;
        std::time_t age;
    } older[] = {
        {"NGINX_old.log", 50, 4000}, {"nginx_a.log", 300, 3000},       {"nginx_b.log", 200, 2000},
        {"nginx_c.log", 100, 1000},  {"Meshkeeper_1.log", 5000, 5000},
    };
    for (const auto &file : older) {
        du::write_file(history() + file.name, std::string(file.size, 'x'));
        fs::last_write_time(history() + file.name, now - file.age);
    }
    service->log_history_size_ = 512;
    du::write_file(current, std::string(10, 'n'));
    ASSERT_TRUE(service->on_worker([&] { return service->rotate_log(); }));

    char today[16];
    const std::time_t local = service_clock::to_time_t(service_clock::now());
    std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&local));
    std::set<std::string> names;
    for (fs::directory_iterator entry(history()), end; entry != end; ++entry)
        names.insert(entry->path().filename().string());
    // 10 + 100 + 200 stay under 512; with 300 more they reach it.
    EXPECT_EQ((std::set<std::string>{"Meshkeeper_1.log", "nginx_b.log", "nginx_c.log",
                                     "nginx_" + std::string(today) + "_00000.log"}),
              names);

    // Two more rotations the same day take the next numbers; with no log there
    // is nothing to move.
    for (int n = 1; n <= 2; ++n) {
        du::write_file(current, "n");
        ASSERT_TRUE(service->on_worker([&] { return service->rotate_log(); }));
        EXPECT_TRUE(
            fs::exists(history() + "nginx_" + today + "_0000" + std::to_string(n) + ".log"));
    }
    ASSERT_TRUE(service->on_worker([&] { return service->rotate_log(); }));
    EXPECT_FALSE(fs::exists(history() + "nginx_" + std::string(today) + "_00003.log"));
}

TEST_F(remote_access_server, daily_rotation_reopens_the_log)
{
    make_service();
    service->startup();
    ASSERT_TRUE(service->apply_configuration(shares));
    ASSERT_TRUE(testsupport::waitUntil([&] { return serving(); })) << log.text();
    const std::string current = workstation_remote_access_service::nginx_log_path();
    fs::remove_all(history());
    ASSERT_TRUE(fs::exists(current));

    // Past the next midnight: the log moves and nginx opens a new one.
    log.clear();
    service_clock::advance(49h);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return log.text().find("nginx signal process ended") != std::string::npos;
    })) << log.text();
    EXPECT_TRUE(testsupport::waitUntil([&] { return fs::exists(current); }));
    std::size_t moved = 0;
    for (fs::directory_iterator entry(history()), end; entry != end; ++entry)
        moved += entry->path().filename().string().compare(0, 6, "nginx_") == 0;
    EXPECT_EQ(1u, moved);
    EXPECT_NE(std::string::npos, log.text().find("Re-open nginx process for logging rotation"));
}

TEST(remote_access_rotation_time, next_midnight_at_least_an_hour_ahead)
{
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const std::time_t day = 1400000000 - 1400000000 % 86400; // a midnight
    struct
    {
        std::time_t now;
        std::time_t next;
    } cases[] = {
        {day + 23 * 3600 + 30 * 60, day + 2 * 86400},
        {day + 22 * 3600 + 59 * 60, day + 86400},
        {day, day + 86400},
        {day + 23 * 3600, day + 86400},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.next, workstation_remote_access_service::next_log_rotation_time(c.now))
            << c.now;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!make_private_network({
            {"link", "set", "lo", "up"},
            {"-6", "addr", "add", std::string(workstation_address) + "/128", "dev", "lo", "nodad"},
            {"-6", "addr", "add", std::string(phone_a) + "/128", "dev", "lo", "nodad"},
            {"-6", "addr", "add", std::string(phone_b) + "/128", "dev", "lo", "nodad"},
            {"-6", "addr", "add", std::string(stranger) + "/128", "dev", "lo", "nodad"},
        }))
        return 1;
    // From here on the service's timers notice the tests moving its clock.
    service_clock::advance(0s);
    return RUN_ALL_TESTS();
}
