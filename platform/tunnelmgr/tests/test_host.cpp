// Test host: loads tetherkit by path the way Burrowd loads it, starts it (which
// starts the tunnel manager in $VANTOR_RUNDIR/burrowd), and prints what happens,
// one line each, so that tests can watch, kill and restart it:
//   self <40 hex digits>              the desktop certificate's SHA-1
//   context <n>                       the context of the host's own user
//   ready                             the tunnel manager listens
//   trust <40 hex digits> <context>   tetherkit's trust callback
//   untrust <40 hex digits> <context> its untrust callback
//   wan-pending <handle> <result>     ConnectTunnelWan's result
//   wan-complete <handle>             its completion (0: no channel)
//   wan-incoming <peer> <handle>      an incoming WAN channel
//   wan-data <context> <hex>          WAN data; wan-closed <context>: its end
//   throttle-reset <peer>             the throttle reset callback
// Commands on standard input: "vttun-ready" calls VTTunReady; "wan-connect <peer>",
// "wan-context <handle>" (the context is the handle's number), "wan-send <handle>
// <hex>", "wan-close <handle>" and "throttle <peer> <interval> <credits> <active>"
// call the WAN entry points. The host ends at the end of its input.
//
//   tunnelmgr_test_host <libtetherkit.so> <tunnel address>

#include "hex_text.h"
#include <tetherkit/tetherkit.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::mutex output;

void print(const std::string &line)
{
    std::lock_guard<std::mutex> hold(output);
    std::cout << line << std::endl;
}

std::string hex(const uint8_t digest[20])
{
    char text[41] = {};
    for (int i = 0; i < 20; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
    return text;
}

template <typename entry> entry resolve(void *library, const char *name)
{
    auto *found = reinterpret_cast<entry>(dlsym(library, name));
    if (!found) {
        std::cerr << "test host: no " << name << "\n";
        std::exit(2);
    }
    return found;
}

std::string address_text(const uint8_t peer[16])
{
    char text[64] = {};
    inet_ntop(AF_INET6, peer, text, sizeof text);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: tunnelmgr_test_host <libtetherkit.so> <tunnel address>\n";
        return 2;
    }
    uint8_t address[16] = {};
    if (inet_pton(AF_INET6, argv[2], address) != 1) {
        std::cerr << "test host: not an IPv6 address: " << argv[2] << "\n";
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::cerr << "test host: " << dlerror() << "\n";
        return 2;
    }
    const auto initialize = resolve<decltype(&::InitializeDll)>(library, "InitializeDll");
    const auto self = resolve<decltype(&::GetSelfCertificate)>(library, "GetSelfCertificate");
    const auto set_address = resolve<decltype(&::SetLocalV6IP)>(library, "SetLocalV6IP");
    const auto vttun_ready = resolve<decltype(&::VTTunReady)>(library, "VTTunReady");
    const auto user_context =
        resolve<decltype(&::InitializeUserContext)>(library, "InitializeUserContext");

    static TetherkitCallbacks table{};
    table.version = TETHERKIT_CALLBACKS_VERSION;
    table.trustPeerCertificate = [](TkCertificate, const uint8_t digest[20], TkUserContext user) {
        print("trust " + hex(digest) + " " + std::to_string(user));
    };
    table.untrustPeerCertificate = [](const uint8_t digest[20], TkUserContext user) {
        print("untrust " + hex(digest) + " " + std::to_string(user));
    };
    table.incomingWanTunnel = [](const uint8_t peer[16], TkUserContext, TkWanHandle wan) {
        print("wan-incoming " + address_text(peer) + " " + std::to_string(wan));
    };
    table.wanData = [](void *buffer, uint32_t length, void *context) {
        print("wan-data " + std::to_string(reinterpret_cast<uintptr_t>(context)) + " " +
              hex_of(static_cast<const uint8_t *>(buffer), length));
        free(buffer);
    };
    table.wanClosed = [](void *context) {
        print("wan-closed " + std::to_string(reinterpret_cast<uintptr_t>(context)));
    };
    table.wanThrottleReset = [](const uint8_t peer[16]) {
        print("throttle-reset " + address_text(peer));
    };
    table.allocate = malloc;
    table.release = free;
    if (initialize(0, &table) != 0)
        return 3;
    uint8_t digest[20] = {};
    if (self(digest) == 0)
        return 4;
    print("self " + hex(digest));
    set_address(address);
    const TkUserContext context = user_context(0);
    print("context " + std::to_string(context));
    print("ready");
    const auto connect = resolve<decltype(&::ConnectTunnelWan)>(library, "ConnectTunnelWan");
    const auto set_context = resolve<decltype(&::WanSetContext)>(library, "WanSetContext");
    const auto send = resolve<decltype(&::WanSend)>(library, "WanSend");
    const auto close = resolve<decltype(&::WanClose)>(library, "WanClose");
    const auto throttle =
        resolve<decltype(&::WanThrottleNotification)>(library, "WanThrottleNotification");
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command, first, second;
        words >> command >> first >> second;
        uint8_t peer[16] = {};
        const TkWanHandle handle =
            first.empty() || first.find(':') != std::string::npos ? 0 : std::stoull(first);
        if (command == "vttun-ready") {
            vttun_ready();
        } else if (command == "wan-connect" && inet_pton(AF_INET6, first.c_str(), peer) == 1) {
            TkWanHandle pending = 0;
            const int result = connect(
                peer, context,
                [](TkWanHandle wan, void *) { print("wan-complete " + std::to_string(wan)); },
                nullptr, &pending);
            print("wan-pending " + std::to_string(pending) + " " + std::to_string(result));
        } else if (command == "wan-context") {
            set_context(handle, reinterpret_cast<void *>(handle));
        } else if (command == "wan-send") {
            const auto bytes = bytes_of(second);
            send(handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
        } else if (command == "wan-close") {
            close(handle);
        } else if (command == "throttle" && inet_pton(AF_INET6, first.c_str(), peer) == 1) {
            unsigned interval = 0, credits = 0, active = 0;
            std::istringstream rest(line.substr(line.find(first) + first.size()));
            rest >> interval >> credits >> active;
            throttle(peer, interval, credits, static_cast<uint8_t>(active));
        }
    }
    return 0;
}
