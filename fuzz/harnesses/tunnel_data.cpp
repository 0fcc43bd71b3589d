// Burrowd's tunnel data path as a phone drives it: tunnel frames arriving on a
// transport (packets, keep-alive pings, path announcements) read by a tunnel,
// whose batches go through the multiplexer to the adapter; the host hands each
// packet back to the multiplexer, which routes it as it routes every packet
// to a phone (other phones' tunnel addresses, ARP and neighbour solicitations).
// An input is a run of frames, each after its 16-bit length.
#include "BurrowdSettle.h"
#include "FuzzHarness.h"
#include "GenericTunnel.h"
#include "burrowd/EngineDoubles.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace burrowd;
using namespace burrowd::test;

namespace {

// The end of the tunnel: its transport goes with it.
struct TunnelEnd
{
    std::mutex lock;
    std::condition_variable changed;
    bool gone = false;

    bool waitGone()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [this] { return gone; });
    }
};

// What the tunnel sends back (ping answers, path acknowledgements) goes nowhere;
// its end is reported.
class SinkTransport : public GenericTransport
{
public:
    explicit SinkTransport(TunnelEnd &end) : end_(end) {}
    ~SinkTransport() override
    {
        std::lock_guard<std::mutex> guard(end_.lock);
        end_.gone = true;
        end_.changed.notify_all();
    }
    void Start() override {}
    void SetCallbacks(TransportCallbacks *) override {}
    bool SendBatch(PacketBatch *) override { return true; }
    bool SendPacket(uint8_t *) override { return true; }
    bool Send(const uint8_t *, size_t) override { return true; }
    void Close() override {}
    std::string Name() const override { return "fuzz"; }
    bool LocalAddress(sockaddr_storage &) const override { return false; }
    bool RemoteAddress(sockaddr_storage &) const override { return false; }
    int Preference() const override { return 1; }
    void SetDisplayName(const std::string &) override {}

private:
    TunnelEnd &end_;
};

// The host: every packet the adapter is given comes back to the multiplexer,
// once (the multiplexer's own answers are not routed again).
class LoopbackAdapter : public RxPacketHandler
{
public:
    TunnelMux *mux = nullptr;
    void SendPackets(PacketBatch *batch) override
    {
        thread_local bool routing = false;
        if (!routing && mux) {
            size_t bytes = 0;
            for (uint32_t i = 0; i < batch->count; ++i)
                bytes += RecordSize(RecordLength(batch->records[i]));
            if (PacketBatch *copy = AllocPacketBatch(batch->count, bytes)) {
                for (uint32_t i = 0; i < batch->count; ++i) {
                    const uint32_t length = RecordLength(batch->records[i]);
                    if (uint8_t *record = AppendRecord(copy, length))
                        std::memcpy(RecordFrame(record), RecordFrame(batch->records[i]), length);
                }
                routing = true;
                mux->RoutePackets(copy);
                routing = false;
                std::free(copy);
            }
        }
        ReleasePacketBatch(batch);
    }
};

// The device instance's part: the tunnel's batches go to the multiplexer.
class ToMux : public TunnelCallbacks
{
public:
    explicit ToMux(TunnelMux &mux) : mux_(mux) {}
    void SendPackets(PacketBatch *batch) override { mux_.SendPackets(batch); }
    void OnTunnelUp(GenericTunnel *) override {}
    void OnTunnelClosed(GenericTunnel *) override {}
    void OnPathFlags(uint16_t) override {}

private:
    TunnelMux &mux_;
};

} // namespace

VANTOR_FUZZ_HARNESS(tunnel_data)
{
    static const bool started = [] {
        fuzz::startSmallWorkerPool();
        CommonTimer::CreateQueue();
        const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
        SetAdapterMac(mac);
        Ipv6Address own{};
        own[0] = 0xfd;
        own[15] = 1;
        SetOwnTunnelAddress(own);
        return true;
    }();
    (void)started;

    LoopbackAdapter adapter;
    FakeTrust trust;
    FakeFactory factory;
    RecordingLinkLocalHost host;
    LinkLocalPool pool{host};
    TunnelMux mux{adapter, trust, factory, pool};
    adapter.mux = &mux;
    // A trusted phone with an instance and a link-local pair, so that every route runs.
    const uint8_t chosen[5] = {1, 2, 3, 4, 5};
    const Ipv6Address phone = DeriveTunnelAddress(chosen, trust.entry.digest);
    mux.AcceptControlConnection(phone, nullptr, 4000);
    pool.Reserve("fuzz", 0xa9fe0101, 0xa9fe0709);

    ToMux handler(mux);
    TunnelEnd end;
    // The keep-alive watchdog of the phone's control connection, shared by its tunnels.
    static PingSlave *slave = new PingSlave;
    auto *tunnel = new GenericTunnel(phone, new SinkTransport(end), &handler, false, slave);
    fuzz::Reader in(data, size);
    while (!in.empty()) {
        const std::string frame = in.longText();
        tunnel->OnData(reinterpret_cast<const uint8_t *>(frame.data()), frame.size());
    }
    // The tunnel goes once its last batch is back.
    tunnel->Release();
    if (!end.waitGone())
        std::abort(); // a batch never came back
    fuzz::settleBurrowd();
    return 0;
}
