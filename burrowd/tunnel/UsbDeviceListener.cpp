/*
 * Turns USB device events into LAN endpoints of the tunnel multiplexer. An event carries no detail
 * onward: it posts a scan to a worker, which reads the library's present devices, compares them by
 * pin with those of the last scan, and reports arrivals and departures to the sink. MuxSink passes
 * these on to TunnelMux. Two locks apply, g_scanLock first and then the listener's own lock_: the
 * first keeps a posted scan and the listener's end apart, the second lets one scan run at a time.
 */
#include "UsbDeviceListener.h"

#include "TunnelMux.h"
#include "TunnelTraces.h"
#include "WorkerPool.h"

#include <libcordlink.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>

namespace burrowd {

namespace {

// The listener that hears device events (the library keeps one pair of functions).
std::atomic<UsbDeviceListener *> g_listener{nullptr};
// Held by a posted scan while it uses the listener, and by the listener's end while it
// leaves: once it left, no scan runs on it or starts on it.
std::mutex g_scanLock;

class MuxSink : public UsbEndpointSink
{
public:
    // The record keeps ipv4 in network order, so its bytes go on as they lie, but port in host
    // order, hence htons. Before the multiplexer has been created the change is dropped.
    void UpdateEndpoint(const UsbDeviceRecord &phone, bool add) override
    {
        if (TunnelMux *mux = TunnelMux::Existing())
            mux->UpdateLanEndpoint(phone.address, false,
                                   reinterpret_cast<const uint8_t *>(&phone.ipv4),
                                   htons(static_cast<uint16_t>(phone.port)), 0, add);
    }
    void CloseTunnelsTo(uint32_t ipv4) override
    {
        TunnelMux *mux = TunnelMux::Existing();
        if (!mux)
            return;
        // Zeroed first, so the port stays 0: only the address is known here.
        sockaddr_storage remote{};
        auto &in = reinterpret_cast<sockaddr_in &>(remote);
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, &ipv4, 4);
        mux->CloseTunnelsToAddress(remote);
    }
};

} // namespace

UsbDeviceListener::UsbDeviceListener(UsbEndpointSink &sink) : sink_(sink) {}

UsbDeviceListener::~UsbDeviceListener()
{
    {
        std::lock_guard<std::mutex> hold(g_scanLock);
        // The exchange clears the global only if it still points to this listener. It needs a
        // variable of its own because a failed exchange overwrites it.
        UsbDeviceListener *self = this;
        g_listener.compare_exchange_strong(self, nullptr);
    }
    if (manager_) {
        if (advised_)
            ZelDeviceManagerUnadvise(manager_, cookie_);
        // Waits for a callback still running.
        ZelDeviceManagerDeconstruct(manager_);
    }
    if (initialized_)
        ZelUninitializeLibCordlink();
}

// Each step leaves a mark, initialized_, manager_ or advised_, and the destructor undoes just the
// steps that were marked. A false return therefore needs no cleanup by the caller.
bool UsbDeviceListener::Start()
{
    TraceWriteValue(traces::kUsbListenerStarting, TraceThreadId());
    if (ZelInitializeLibCordlink() != 0)
        return false;
    initialized_ = true;
    if (ZelDeviceManagerConstruct(&manager_) != 0 || !manager_) {
        manager_ = nullptr;
        return false;
    }
    // Set before the advise call, since an event arriving during that call would otherwise find no
    // listener and post no scan.
    g_listener.store(this);
    if (ZelDeviceManagerAdvise(manager_, OnDeviceEvent, OnDeviceEvent, &cookie_) != 0) {
        g_listener.store(nullptr);
        return false;
    }
    advised_ = true;
    // Finds the phones that were already plugged in before events were asked for.
    Scan();
    return true;
}

// Serves as both callbacks. Arrival and departure need no telling apart, and the device is
// ignored, because the scan compares whole lists.
int UsbDeviceListener::OnDeviceEvent(ZelDevice *)
{
    TraceWriteValue(traces::kUsbDeviceEvent, TraceThreadId());
    // The library's own thread delivers the event: the scan, which asks the library
    // again, runs on a worker.
    if (g_listener.load())
        PostWorkItem([] {
            std::lock_guard<std::mutex> hold(g_scanLock);
            // Read again under the lock: the listener may have left between the posting and the
            // run.
            if (UsbDeviceListener *listener = g_listener.load())
                listener->Scan();
        });
    return 0;
}

UsbDeviceRecord UsbDeviceListener::ReadRecord(ZelDevice *device)
{
    UsbDeviceRecord record;
    ZelDeviceProperties *properties = nullptr;
    if (ZelGetDeviceProperties(&properties, device) != 0 || !properties)
        return record;
    const int count = ZelDevicePropertiesGetCount(properties);
    for (int index = 0; index < count; ++index) {
        ZelDeviceProperty *property = nullptr;
        if (ZelDevicePropertiesGetItem(&property, properties, index) != 0 || !property)
            continue;
        char *name = nullptr;
        if (ZelDevicePropertyGetName(&name, property) == 0 && name) {
            const std::string key = name;
            uint32_t value = 0;
            if (key == "VTPIN" || key == "ipv4address" || key == "P2PPort") {
                if (ZelDevicePropertyGetValueAsUnsignedInteger(&value, property) != 0) {
                    TraceWriteLarge(traces::kUsbPropertyUnreadable, TraceThreadId(), key);
                } else if (key == "VTPIN") {
                    record.pin = value;
                } else if (key == "ipv4address") {
                    record.ipv4 = value;
                } else if (value > 0xffff) {
                    // Refused rather than cut down: 70000 cast to 16 bits would become port 4464.
                    TraceWriteLarge(traces::kUsbPropertyUnreadable, TraceThreadId(), key);
                } else {
                    record.port = value;
                }
            } else if (key == "P2PAddress") {
                char *text = nullptr;
                in6_addr parsed{};
                if (ZelDevicePropertyGetValueAsString(&text, property) == 0 && text &&
                    inet_pton(AF_INET6, text, &parsed) == 1)
                    std::memcpy(record.address.data(), &parsed, 16);
                else
                    TraceWriteLarge(traces::kUsbPropertyUnreadable, TraceThreadId(), key);
            }
        }
        ZelDevicePropertyDeconstruct(property);
    }
    ZelDevicePropertiesDeconstruct(properties);
    return record;
}

std::map<uint32_t, UsbDeviceRecord> UsbDeviceListener::ReadPresent()
{
    std::map<uint32_t, UsbDeviceRecord> present;
    ZelDevices *devices = nullptr;
    if (ZelGetDevices(&devices, manager_) != 0 || !devices) {
        TraceWriteValue(traces::kUsbNoDeviceList, TraceThreadId());
        return present;
    }
    const int count = ZelDevicesGetCount(devices);
    for (int index = 0; index < count; ++index) {
        ZelDevice *device = nullptr;
        if (ZelDevicesGetItem(&device, devices, index) != 0 || !device)
            continue;
        const UsbDeviceRecord record = ReadRecord(device);
        // emplace keeps the first record of a pin and leaves it unchanged when a second one comes.
        if (!present.emplace(record.pin, record).second)
            TraceWrite(traces::kUsbPinTwice, TraceThreadId(), record.pin);
        ZelDeviceDeconstruct(device);
    }
    ZelDevicesDeconstruct(devices);
    return present;
}

void UsbDeviceListener::Change(const UsbDeviceRecord &phone, bool add)
{
    TraceWriteLarge(traces::kUsbEndpoint, TraceThreadId(), std::string(add ? "ADD" : "REM"),
                    Ipv6Text(phone.address.data()), Ipv4Text(ntohl(phone.ipv4)), phone.port);
    sink_.UpdateEndpoint(phone, add);
}

void UsbDeviceListener::Scan()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!manager_)
        return;
    std::map<uint32_t, UsbDeviceRecord> present = ReadPresent();
    for (const auto &[pin, phone] : present) {
        // A pin already known is passed over, so a phone that stays connected is announced once
        // and not at every event.
        if (phones_.count(pin))
            continue;
        // An endpoint needs an IPv4 address to connect to and a tunnel address beginning with
        // 0xfd, the locally assigned half of IPv6's unique local range.
        if (phone.ipv4 != 0 && phone.address[0] == 0xfd)
            Change(phone, true);
        else
            TraceWriteLarge(traces::kUsbPhoneWithoutEndpoint, TraceThreadId(), pin,
                            Ipv6Text(phone.address.data()), Ipv4Text(ntohl(phone.ipv4)));
    }
    for (const auto &[pin, phone] : phones_) {
        if (present.count(pin))
            continue;
        if (phone.ipv4 == 0) {
            TraceWriteLarge(traces::kUsbPhoneWithoutEndpoint, TraceThreadId(), pin,
                            Ipv6Text(phone.address.data()), Ipv4Text(ntohl(phone.ipv4)));
            continue;
        }
        TraceWriteLarge(traces::kUsbPhoneGone, TraceThreadId(), Ipv4Text(ntohl(phone.ipv4)));
        // Goes by IPv4 address alone, so it also runs for a phone whose tunnel address kept it
        // from being added. The endpoint is removed after it, under the same 0xfd test that
        // guarded the adding.
        sink_.CloseTunnelsTo(phone.ipv4);
        if (phone.address[0] == 0xfd)
            Change(phone, false);
    }
    // Phones without an endpoint are remembered as well, which keeps them from being traced anew
    // at each scan.
    phones_.swap(present);
}

void StartUsbDeviceListener()
{
    // Static, so that the reference handed to the listener outlives this call.
    static MuxSink sink;
    // Kept for the life of the process, whether USB is there or not.
    static UsbDeviceListener *listener = new UsbDeviceListener(sink);
    listener->Start();
}

} // namespace burrowd
