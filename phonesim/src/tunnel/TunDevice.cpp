/*
 * Creates the phone's TUN interface and sets its addresses through ioctls. OpenTunDevice attaches
 * to the interface by name, brings it up, assigns the IPv6 address and hands the caller the
 * descriptor, which the caller then owns. SetDeviceIpv4 finds the interface by name alone, so the
 * interface must exist by then. Both use a short-lived datagram socket for the address ioctls, as
 * the kernel takes these on a socket and not on the TUN descriptor.
 */
#include "TunDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace phonesim::tunnel {

namespace {

// The kernel's in6_ifreq (its header clashes with the C library's).
struct Ipv6InterfaceRequest
{
    in6_addr address;
    uint32_t prefixLength;
    int index;
};

constexpr uint32_t kTunnelPrefixLength = 8; // fd00::/8

// Reads errno, so call it right after the failed call, before a close can overwrite the reason.
std::string Failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

int OpenTunDevice(const std::string &name, const Address &address, std::string &error,
                  bool offloadHeader)
{
    // IFNAMSIZ counts the closing zero. The copy below adds none and relies on the zeroed request,
    // so a name that fills the whole field must be refused here.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        error = "bad device name: " + name;
        return -1;
    }
    const int device = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (device < 0) {
        error = Failure("/dev/net/tun");
        return -1;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_flags = IFF_TUN | IFF_NO_PI | (offloadHeader ? IFF_VNET_HDR : 0);
    if (ioctl(device, TUNSETIFF, &request) != 0) {
        error = Failure("TUNSETIFF " + name);
        close(device);
        return -1;
    }
    const int control = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool done = control >= 0;
    // Flags and index share a union in ifreq while the name lies outside it, so one request serves
    // all three calls. The index has to be fetched last, because it is read from the request
    // further down. The old flags are read first so that IFF_UP is added to them.
    if (done && ioctl(control, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        done = ioctl(control, SIOCSIFFLAGS, &request) == 0 &&
               ioctl(control, SIOCGIFINDEX, &request) == 0;
    } else {
        done = false;
    }
    if (!done) {
        error = Failure("setting up " + name);
    } else {
        Ipv6InterfaceRequest assign{};
        std::memcpy(&assign.address, address.data(), address.size());
        assign.prefixLength = kTunnelPrefixLength;
        assign.index = request.ifr_ifindex;
        // The address may stay from an earlier run on the same device.
        done = ioctl(control, SIOCSIFADDR, &assign) == 0 || errno == EEXIST;
        if (!done)
            error = Failure("the tunnel address on " + name);
    }
    if (control >= 0)
        close(control);
    if (!done) {
        close(device);
        return -1;
    }
    return device;
}

bool SetDeviceIpv4(const std::string &name, uint32_t address, std::string &error)
{
    if (name.empty() || name.size() >= IFNAMSIZ) {
        error = "bad device name: " + name;
        return false;
    }
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        error = Failure("socket");
        return false;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    const auto set = [&](unsigned long command, uint32_t value) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(value);
        std::memcpy(&request.ifr_addr, &in, sizeof in);
        return ioctl(control, command, &request) == 0;
    };
    // Setting 0.0.0.0 removes the device's address.
    const bool done =
        set(SIOCSIFADDR, address) && (address == 0 || set(SIOCSIFNETMASK, 0xffff0000u));
    if (!done)
        error = Failure("the IPv4 address on " + name);
    close(control);
    return done;
}

} // namespace phonesim::tunnel
