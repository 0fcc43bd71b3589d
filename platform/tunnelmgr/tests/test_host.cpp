// Test host: loads tetherkit by path the way Burrowd loads it, starts it (which
// starts the tunnel manager in $VANTOR_RUNDIR/burrowd), and prints what happens,
// one line each, so that tests can watch, kill and restart it:
//   self <40 hex digits>              the desktop certificate's SHA-1
//   context <n>                       the context of the host's own user
//   ready                             the tunnel manager listens
//   trust <40 hex digits> <context>   tetherkit's trust callback
//   untrust <40 hex digits> <context> its untrust callback
// Commands on standard input: "vttun-ready" calls VTTunReady. The host ends at
// the end of its input.
//
//   tunnelmgr_test_host <libtetherkit.so> <tunnel address>

#include <tetherkit/tetherkit.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <string>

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
    table.allocate = malloc;
    table.release = free;
    if (initialize(0, &table) != 0)
        return 3;
    uint8_t digest[20] = {};
    if (self(digest) == 0)
        return 4;
    print("self " + hex(digest));
    set_address(address);
    print("context " + std::to_string(user_context(0)));
    print("ready");
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "vttun-ready")
            vttun_ready();
    }
    return 0;
}
