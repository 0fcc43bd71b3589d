#pragma once

// Phones plugged in by USB, as libcordlink reports them: each phone's PIN, its IPv4
// address on the USB link and its tunnel address and port. A phone that arrives with an
// IPv4 address and a tunnel address in fd00::/8 becomes a LAN endpoint of its peer; one
// that leaves takes the endpoint and every tunnel to its IPv4 address with it. Device
// events only start a rescan, which compares the phones present with the last scan.

#include "TunnelAddress.h"

#include <cstdint>
#include <map>
#include <mutex>

struct ZelDeviceManager;
struct ZelDevice;

namespace burrowd {

struct UsbDeviceRecord
{
    uint32_t pin = 0;
    uint32_t ipv4 = 0;     // its bytes in memory are the address; 0: none
    Ipv6Address address{}; // zero: none
    uint32_t port = 0;     // host order; 0: none
};

// Where the listener's changes go (the multiplexer in the program).
class UsbEndpointSink
{
public:
    virtual ~UsbEndpointSink() = default;
    virtual void UpdateEndpoint(const UsbDeviceRecord &phone, bool add) = 0;
    virtual void CloseTunnelsTo(uint32_t ipv4) = 0;
};

class UsbDeviceListener
{
public:
    explicit UsbDeviceListener(UsbEndpointSink &sink);
    ~UsbDeviceListener();
    UsbDeviceListener(const UsbDeviceListener &) = delete;
    UsbDeviceListener &operator=(const UsbDeviceListener &) = delete;

    // Opens the library and the device manager, subscribes to device events (one listener
    // per process hears them) and scans once; false when USB is not available.
    bool Start();
    void Scan();

private:
    static int OnDeviceEvent(ZelDevice *device);
    std::map<uint32_t, UsbDeviceRecord> ReadPresent();
    static UsbDeviceRecord ReadRecord(ZelDevice *device);
    void Change(const UsbDeviceRecord &phone, bool add);

    UsbEndpointSink &sink_;
    std::mutex lock_;
    std::map<uint32_t, UsbDeviceRecord> phones_;
    ZelDeviceManager *manager_ = nullptr;
    uint32_t cookie_ = 0;
    bool advised_ = false;
    bool initialized_ = false;
};

// The program's listener, feeding the multiplexer; started once by the tunnel engine.
void StartUsbDeviceListener();

} // namespace burrowd
