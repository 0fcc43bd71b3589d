/*
 * Checks the process and port lookups against the running machine, and the firewall wrapper
 * against a scripted query. The port test opens real loopback listeners and looks for them under
 * this process's id; the process test looks for its own executable by name. The firewall test
 * installs a fake query, changes its answers between calls and gathers the wrapper's log formats
 * in a global list. The fake goes in before the wrapper is initialised and is taken out before the
 * last check, which asks the machine itself.
 */
#include "system/system_information.h"
#include "system/tcp_port_table.h"
#include "system/win_fw_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace du = zel::devedaz_utility;

namespace {

// A listening socket on loopback; its port, or 0.
std::uint16_t listen_on(int family, int &fd)
{
    fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    // The zero fill leaves the port at 0, so bind lets the kernel choose a free one, and
    // getsockname reads it back below. The storage type is large enough for either family.
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    }
    // On failure the result is 0 but fd stays open; for the IPv6 socket the test treats that as no
    // IPv6 here and still closes it.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, 1) != 0)
        return 0;
    length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
}

} // namespace

TEST(TcpPortTable, ListsOurListeningSockets)
{
    int fd4 = -1, fd6 = -1;
    const auto port4 = listen_on(AF_INET, fd4);
    ASSERT_NE(0, port4);
    const auto port6 = listen_on(AF_INET6, fd6);

    // The three blank entries would make size and count differ if the call merely appended its
    // results.
    std::vector<tcp_port_entry> entries(3);
    const auto count = get_tcp_ports_in_use(entries);
    EXPECT_EQ(entries.size(), count);
    const auto has = [&](std::uint16_t port) {
        return std::any_of(entries.begin(), entries.end(), [&](const tcp_port_entry &e) {
            return e.local_port == port && e.process_id == static_cast<std::uint32_t>(::getpid());
        });
    };
    EXPECT_TRUE(has(port4));
    if (port6) {
        EXPECT_TRUE(has(port6));
    }
    ::close(fd4);
    if (fd6 >= 0)
        ::close(fd6);
}

TEST(SystemInformation, ProcessLookupIgnoresCase)
{
    char path[4096];
    // readlink writes no terminating zero, so the name is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(n, 0);
    std::string name(path, static_cast<std::size_t>(n));
    name = name.substr(name.rfind('/') + 1);
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    std::uint32_t pid = 0;
    EXPECT_TRUE(du::is_process_running(name.c_str(), pid));
    EXPECT_NE(0u, pid);
    pid = 0;
    EXPECT_FALSE(du::is_process_running("no-such-program-here", pid));
    EXPECT_FALSE(du::is_process_running(nullptr, pid));
    EXPECT_EQ(0u, pid);
}

namespace {

class fake_firewall : public firewall_query
{
public:
    fw_result is_enabled(bool &enabled) override
    {
        enabled = on;
        return status;
    }
    fw_result enabled_ports(const std::string &program, std::string &ports) override
    {
        seen_program = program;
        // The empty rule adds neither text nor comma: 8080, then nothing, then 443 gives
        // "8080,443".
        for (const char *rule : {"8080", "", "443"}) {
            if (*rule)
                ports += std::string(ports.empty() ? "" : ",") + rule;
        }
        return 0;
    }
    bool on = false;
    fw_result status = 0;
    std::string seen_program;
};

std::vector<std::string> logged;
void record_log(const char *format, ...)
{
    // Keeps just the format, not the arguments, which is why the expected text below still holds
    // 0x%08lx.
    logged.push_back(format);
}

} // namespace

TEST(WinFwUtils, PortsForAProgram)
{
    auto firewall = std::make_shared<fake_firewall>();
    WinFwUtils::set_query(firewall);
    ASSERT_EQ(0, WinFwUtils::InitializeCom(record_log));

    std::string ports;
    EXPECT_EQ(0, WinFwUtils::GetFwEnabledPorts("/bin/sh", ports));
    EXPECT_EQ("*", ports);

    firewall->on = true;
    ports.clear();
    // The query must receive an absolute path with the ".." resolved, whatever spelling the caller
    // used.
    EXPECT_EQ(0, WinFwUtils::GetFwEnabledPorts("/bin/../bin/sh", ports));
    EXPECT_EQ("8080,443", ports);
    EXPECT_EQ(0u, firewall->seen_program.find('/'));
    EXPECT_EQ(std::string::npos, firewall->seen_program.find(".."));

    ports = "unchanged";
    EXPECT_EQ(13, WinFwUtils::GetFwEnabledPorts("", ports));
    EXPECT_EQ("unchanged", ports);
    // A failing is_enabled hands its own code to the caller and must leave ports untouched.
    firewall->status = 5;
    EXPECT_EQ(5, WinFwUtils::GetFwEnabledPorts("/bin/sh", ports));
    EXPECT_EQ("unchanged", ports);
    EXPECT_EQ((std::vector<std::string>{"Invalid parameter for WinFwUtils::GetFwEnabledPorts",
                                        "WinFwUtils::IsFwEnabled failed: 0x%08lx"}),
              logged);
    WinFwUtils::UninitializeCom();
    WinFwUtils::set_query(nullptr);

    // This machine's own answer: a result, without error.
    bool enabled = true;
    EXPECT_EQ(0, WinFwUtils::IsFwEnabled(enabled));
}
