// The tunnel frame and the control stream on built bytes, and a tunnel over a
// transport the test drives: delivery to the adapter, pings, path announcements and the
// keep-alive watchdog on a manual clock.
#include "Clock.h"
#include "CommonTimer.h"
#include "GenericTunnel.h"
#include "TunnelFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>

using namespace burrowd;

namespace {

// Waits measured by this run on real time, not on the manual clock. A passing test returns as soon
// as its predicate holds, so the length matters only when something never arrives.
constexpr auto kDeadline = std::chrono::seconds(30);

TEST(ControlStreamTest, ByteByByteParsesLikeWhole)
{
    // Four messages back to back. The third has no payload, so a message that is only a header is
    // split and joined too.
    std::vector<uint8_t> stream;
    for (const auto &message :
         {BuildHello(false), BuildAddress(true, Ipv6Address{0xfd, 1, 2}, 0x3412, 0x0200),
          BuildControlMessage(kPacketMessage, nullptr, 0), BuildAccepted()})
        stream.insert(stream.end(), message.begin(), message.end());

    // Parses the same bytes with a fresh parser for each chunk size. Payloads are copied out
    // because the message only points at its bytes, and the results are compared after the parser
    // is gone.
    auto parse = [&](size_t chunk) {
        ControlStreamParser parser;
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            // The last chunk may be shorter: without the minimum, a chunk of 3 could read past the
            // end of the stream.
            parser.Append(stream.data() + at, std::min(chunk, stream.size() - at));
            ControlMessage message;
            // One append can complete several messages or none: the whole stream yields four at
            // once, while a single byte mostly yields nothing.
            while (parser.Next(message))
                out.emplace_back(
                    message.type,
                    std::vector<uint8_t>(message.payload, message.payload + message.length));
        }
        return out;
    };
    const auto whole = parse(stream.size());
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(parse(1), whole);
    EXPECT_EQ(parse(3), whole);
    EXPECT_EQ(whole[0].first, kHelloRequest);
    EXPECT_EQ(ReadU32(whole[0].second.data()), ProtocolConstant());

    // Points into the copied payload in whole, which must therefore outlive this message.
    ControlMessage address{kAddressResponse, whole[1].second.data(),
                           static_cast<uint16_t>(whole[1].second.size())};
    AddressPayload payload;
    ASSERT_TRUE(ParseAddress(address, payload));
    EXPECT_EQ(payload.address[2], 2);
    EXPECT_EQ(payload.portNetwork, 0x3412);
    EXPECT_EQ(PathKindOfFlags(payload.flags), kPathWifi);
}

TEST(ControlStreamTest, PayloadsAreReadOnlyWithinTheirLength)
{
    // Message 11 claims five networks and holds one and a half.
    uint8_t networks[2 + 12] = {0, 5, 169, 254, 1, 0, 255, 255, 255, 0, 1, 2, 3, 4};
    const auto built = BuildControlMessage(kPeerIpv4Networks, networks, sizeof networks);
    // The payload starts behind the 4-byte header of the built message.
    ControlMessage message{kPeerIpv4Networks, built.data() + 4, sizeof networks};
    // Five entries of 8 bytes would need 42 bytes with the count, but only 14 are there. The first
    // entry ends at offset 10, and the 4 bytes left hold an address without its mask, so one
    // network comes out.
    const auto parsed = ParsePeerNetworks(message);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].address, 0xa9fe0100u);
    EXPECT_EQ(PrefixLengthOfMask(parsed[0].mask), 24);

    uint32_t word = 0;
    EXPECT_FALSE(ParseFirstWord({kIpv4AssignmentResult, networks, 3}, word));
    EXPECT_TRUE(ParseFirstWord({kIpv4AssignmentResult, networks, 4}, word));
    // An address payload is 20 bytes: one byte short is refused.
    const auto full = BuildAddress(false, Ipv6Address{0xfd, 9}, 0x3412, 0x0200);
    ASSERT_EQ(full.size(), kControlHeader + kAddressPayload);
    AddressPayload address;
    EXPECT_FALSE(ParseAddress({kAddressRequest, networks, 14}, address));
    EXPECT_FALSE(ParseAddress({kAddressRequest, full.data() + kControlHeader, 19}, address));
    ASSERT_TRUE(ParseAddress({kAddressRequest, full.data() + kControlHeader, 20}, address));
    EXPECT_EQ(address.address[1], 9);
    EXPECT_EQ(address.flags, 0x0200);
}

TEST(ControlStreamTest, FlagsMasksAndKinds)
{
    // Exactly one of the three path bits must be set: 0x0300 and 0x0500 carry two and are unknown.
    // Other bits do not disturb the choice, so 0x0900, which is 0x0100 with 0x0800, is still USB.
    const struct
    {
        uint16_t flags;
        uint8_t kind;
    } flags[] = {{0x0100, kPathUsb},     {0x0200, kPathWifi},    {0x0400, kPathCellular},
                 {0x0001, kPathUnknown}, {0x0300, kPathUnknown}, {0x0500, kPathUnknown},
                 {0x0900, kPathUsb}};
    for (const auto &c : flags)
        EXPECT_EQ(PathKindOfFlags(c.flags), c.kind) << std::hex << c.flags;
    EXPECT_EQ(PrefixLengthOfMask(0xffffff00u), 24);
    EXPECT_EQ(PrefixLengthOfMask(0xffffffffu), 32);
    EXPECT_EQ(PrefixLengthOfMask(0), 0);
    // The mapping is not symmetric: kind 0 is read as IPv6, yet IPv6 is written as kind 1.
    EXPECT_EQ(EtherTypeOfFrameKind(0), kEtherTypeIpv6);
    EXPECT_EQ(EtherTypeOfFrameKind(3), kEtherTypeIpv4);
    EXPECT_EQ(FrameKindOfEtherType(kEtherTypeIpv6), 1);
}

// What the tunnel sent and how its transport ended, kept past the tunnel.
struct TransportLog
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> sent;
    // Counts calls of Close, so closing the same transport twice gives two.
    int closes = 0;

    template <typename Predicate> bool WaitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, predicate);
    }
};

// Stands in for a network connection: what the tunnel sends goes to the shared log, and what a
// peer would send is injected through the callbacks the tunnel registered. Feed and Close use that
// pointer unchecked, so the tunnel has to register before either is called.
class ScriptedTransport : public GenericTransport
{
public:
    ScriptedTransport(std::shared_ptr<TransportLog> log, int preference)
        : log_(std::move(log)), preference_(preference)
    {
    }
    void Start() override {}
    void SetCallbacks(TransportCallbacks *callbacks) override { callbacks_ = callbacks; }
    bool SendBatch(PacketBatch *) override { return false; }
    // Goes through Send so that record frames and raw frames land in one log, in sending order.
    bool SendPacket(uint8_t *record) override
    {
        const uint8_t *frame = RecordTunnelFrame(record);
        return Send(frame, RecordTunnelFrameLength(record));
    }
    bool Send(const uint8_t *data, size_t length) override
    {
        std::lock_guard<std::mutex> guard(log_->lock);
        log_->sent.emplace_back(data, data + length);
        log_->changed.notify_all();
        return true;
    }
    void Close() override
    {
        {
            std::lock_guard<std::mutex> guard(log_->lock);
            ++log_->closes;
            log_->changed.notify_all();
        }
        // The inner scope has released the lock by now. The callback enters the tunnel, and if
        // that led back to Send or Close on this thread, the non-recursive mutex would be locked
        // twice. Each Close reports, even a repeated one.
        callbacks_->OnClosed();
    }
    std::string Name() const override { return "Scripted"; }
    bool LocalAddress(sockaddr_storage &) const override { return false; }
    bool RemoteAddress(sockaddr_storage &) const override { return false; }
    int Preference() const override { return preference_; }
    void SetDisplayName(const std::string &) override {}

    TransportCallbacks *callbacks_ = nullptr;

private:
    std::shared_ptr<TransportLog> log_;
    int preference_;
};

// Plays an adapter that stays busy: each batch is held, not released, until the test calls
// TakeFirst. That lets a test see that no second batch comes while one is out.
class RecordingHandler : public TunnelCallbacks
{
public:
    void SendPackets(PacketBatch *batch) override
    {
        std::lock_guard<std::mutex> guard(lock);
        held.push_back(batch);
        changed.notify_all();
    }
    void OnTunnelUp(GenericTunnel *) override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++ups;
    }
    void OnTunnelClosed(GenericTunnel *) override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++closes;
        changed.notify_all();
    }
    void OnPathFlags(uint16_t flags) override
    {
        std::lock_guard<std::mutex> guard(lock);
        pathFlags.push_back(flags);
    }
    // The predicate runs with the lock held, so it must read the fields directly; calling Held()
    // inside it would lock the mutex again.
    template <typename Predicate> bool WaitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, predicate);
    }
    // The frames of the first held batch from their EtherType on, then gives the batch
    // back.
    std::vector<std::vector<uint8_t>> TakeFirst()
    {
        PacketBatch *batch;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Needs a held batch, so callers first wait for one.
            batch = held.front();
            held.erase(held.begin());
        }
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t i = 0; i < batch->count; ++i) {
            uint8_t *record = batch->records[i];
            // Copied before the release below, after which the batch's memory must not be read.
            frames.emplace_back(RecordTunnelFrame(record),
                                RecordTunnelFrame(record) + RecordTunnelFrameLength(record));
        }
        // Released with the lock free, since giving a batch back lets the next one come and
        // SendPackets takes the same lock.
        ReleasePacketBatch(batch);
        return frames;
    }
    size_t Held()
    {
        std::lock_guard<std::mutex> guard(lock);
        return held.size();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<PacketBatch *> held;
    int ups = 0;
    int closes = 0;
    std::vector<uint16_t> pathFlags;
};

// The length includes the two kind bytes, which overwrite the start of the fill, so it must be at
// least 2. Frame(kFrameIpv4, 22, 2) is the kind followed by 20 bytes of 2.
std::vector<uint8_t> Frame(uint16_t kind, size_t length, uint8_t fill = 0x45)
{
    std::vector<uint8_t> frame(length, fill);
    WriteU16(frame.data(), kind);
    return frame;
}

class TunnelTest : public ::testing::Test
{
protected:
    // The timer queue runs on the manual clock, so time passes for the watchdog only when a test
    // calls Advance. It must exist before a tunnel is made.
    void SetUp() override
    {
        clock = std::make_shared<ManualClock>();
        CommonTimer::CreateQueue(clock);
    }
    void TearDown() override { CommonTimer::DeleteQueue(); }

    // Transports are numbered in the order of these calls, and Feed takes that number. The caller
    // must release the returned tunnel.
    GenericTunnel *MakeTunnel(std::shared_ptr<TransportLog> log, PingSlave *slave,
                              bool upOnConnect = false, int preference = 1000)
    {
        auto *transport = new ScriptedTransport(std::move(log), preference);
        transports.push_back(transport);
        // The last eight address bytes form the four groups 1:2:3:abcd that the tunnel's name
        // shows.
        return new GenericTunnel(
            Ipv6Address{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0xab, 0xcd}, transport,
            &handler, upOnConnect, slave);
    }

    void Feed(size_t index, const std::vector<uint8_t> &frame)
    {
        transports[index]->callbacks_->OnData(frame.data(), frame.size());
    }

    std::shared_ptr<ManualClock> clock;
    RecordingHandler handler;
    std::vector<ScriptedTransport *> transports;
};

TEST_F(TunnelTest, FramesReachTheAdapterOneBatchAtATimeInOrder)
{
    auto log = std::make_shared<TransportLog>();
    GenericTunnel *tunnel = MakeTunnel(log, nullptr);
    EXPECT_EQ(tunnel->TunnelName(), "1:2:3:abcd (Scripted)");

    // The peer's first datagram only marks the path up.
    Feed(0, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(handler.ups, 1);
    // 42 bytes are the kind and a bare IPv6 header, the shortest IPv6 frame that is delivered; 22
    // is the same limit for IPv4.
    Feed(0, Frame(kFrameIpv6Alt, 2 + 40, 1));
    Feed(0, Frame(kFrameIpv4, 2 + 20, 2));
    Feed(0, Frame(kFrameIpv6, kMaxReceivedTunnelFrame, 3));
    Feed(0, Frame(kFrameIpv6, kMaxReceivedTunnelFrame + 1, 4)); // dropped
    Feed(0, Frame(kFrameIpv4, 2 + 19, 5));                      // shorter than its header

    const struct
    {
        uint16_t etherType;
        size_t length;
        uint8_t fill;
    } expected[] = {{kEtherTypeIpv6, 42, 1},
                    {kEtherTypeIpv4, 22, 2},
                    {kEtherTypeIpv6, kMaxReceivedTunnelFrame, 3}};
    // The adapter holds one batch at a time; what came meanwhile waits in the next.
    std::vector<std::vector<uint8_t>> frames;
    while (frames.size() < 3) {
        // Waiting for exactly one also catches a second batch handed over too early: the count
        // would pass 1 and the wait would time out.
        ASSERT_TRUE(handler.WaitFor([&] { return handler.held.size() == 1; }));
        for (auto &frame : handler.TakeFirst())
            frames.push_back(std::move(frame));
    }
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto &e = expected[i];
        // Lengths stay the same because the two-byte kind is replaced in place by a two-byte
        // EtherType.
        ASSERT_EQ(frames[i].size(), e.length);
        EXPECT_EQ(ReadU16(frames[i].data()), e.etherType);
        EXPECT_EQ(frames[i].back(), e.fill);
    }
    EXPECT_EQ(handler.Held(), 0u);
    EXPECT_EQ(handler.ups, 1);

    // Outgoing: the EtherType becomes the kind.
    std::vector<uint8_t> record(4 + 14 + 40, 0);
    // The record is a 4-byte prefix, a 14-byte Ethernet header and 40 bytes of packet; its length
    // field leaves out the prefix.
    SetRecordLength(record.data(), 14 + 40);
    WriteU16(record.data() + 4 + 12, kEtherTypeIpv6);
    EXPECT_TRUE(tunnel->SendPacket(record.data()));
    ASSERT_EQ(log->sent.size(), 1u);
    // The 54-byte Ethernet frame loses its 12 bytes of MAC addresses and its EtherType turns into
    // the kind, which leaves 2 + 40.
    EXPECT_EQ(log->sent[0].size(), 42u);
    EXPECT_EQ(ReadU16(log->sent[0].data()), kFrameIpv6);

    transports[0]->Close();
    // The transport reports its end a second time, but the handler must hear of it once.
    transports[0]->Close();
    EXPECT_EQ(handler.closes, 1);
    tunnel->Release();
}

// An adapter without an interface gives every batch back from inside SendPackets; the
// frames that arrived while it was busy come gathered in a few batches, in order, none
// with more than 64 frames or 16 of the longest.
TEST_F(TunnelTest, BatchesGivenBackAtOnceKeepTheQueueMoving)
{
    constexpr int kFrames = 200;
    const auto isLong = [](int number) { return number >= 100 && number < 140; };
    struct ReleasingHandler : RecordingHandler
    {
        // Blocks until go is set while the test goes on feeding frames, so the tunnel has to call
        // this on a thread other than the one that delivers data.
        void SendPackets(PacketBatch *batch) override
        {
            std::unique_lock<std::mutex> guard(lock);
            // The first waits until every frame is queued behind it.
            changed.wait(guard, [&] { return go; });
            std::vector<int> numbers;
            for (uint32_t i = 0; i < batch->count; ++i) {
                const uint8_t *frame = RecordTunnelFrame(batch->records[i]);
                // Reads back the number stored low byte first behind the EtherType; the position
                // survives because only the first two bytes are rewritten.
                numbers.push_back(frame[2] | frame[3] << 8);
            }
            batches.push_back(numbers);
            received += numbers.size();
            changed.notify_all();
            // Unlocked before the release, because the next batch may follow at once and needs
            // this lock.
            guard.unlock();
            ReleasePacketBatch(batch);
        }
        bool go = false;
        size_t received = 0;
        std::vector<std::vector<int>> batches;
    } releasing;
    auto *transport = new ScriptedTransport(std::make_shared<TransportLog>(), 1000);
    auto *tunnel = new GenericTunnel(Ipv6Address{0xfd}, transport, &releasing, false, nullptr);
    for (int number = 0; number < kFrames; ++number) {
        auto frame = Frame(kFrameIpv6, isLong(number) ? kMaxReceivedTunnelFrame : 2 + 40);
        frame[2] = static_cast<uint8_t>(number);
        frame[3] = static_cast<uint8_t>(number >> 8);
        transport->callbacks_->OnData(frame.data(), frame.size());
    }
    {
        std::unique_lock<std::mutex> guard(releasing.lock);
        releasing.go = true;
        releasing.changed.notify_all();
        ASSERT_TRUE(releasing.changed.wait_for(
            guard, kDeadline, [&] { return releasing.received == size_t(kFrames); }));
        std::vector<int> all;
        for (const auto &batch : releasing.batches) {
            EXPECT_LE(batch.size(), 64u);
            EXPECT_LE(std::count_if(batch.begin(), batch.end(), isLong), 16);
            all.insert(all.end(), batch.begin(), batch.end());
        }
        std::vector<int> expected(kFrames);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(all, expected);
        // Batches filled to both limits would be five: 0-63, 64-115, 116-131, 132-195 and 196-199.
        // The rest is slack, for instance for a first batch that left with a single frame.
        EXPECT_LE(releasing.batches.size(), 10u);
    }
    tunnel->Release();
}

TEST_F(TunnelTest, PingsAndPathAnnouncementsAreAnswered)
{
    auto *slave = new PingSlave;
    auto log = std::make_shared<TransportLog>();
    GenericTunnel *tunnel = MakeTunnel(log, slave);
    // The test gives up its reference here, so the tunnel must hold its own for the pings that
    // follow.
    slave->Release();

    const uint8_t opaque[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t expected =
        std::chrono::duration_cast<std::chrono::seconds>(now).count() + 11644473600ull;
    Feed(0, BuildPing(opaque, 20000));
    Feed(0, BuildPathAnnouncement(0x0003, 7));
    Feed(0, Frame(kFrameControl, 5)); // a ping cut short: ignored
    // One answer to the ping and one to the announcement; the 5-byte control frame adds none.
    ASSERT_EQ(log->sent.size(), 2u);
    const auto &answer = log->sent[0];
    ASSERT_EQ(answer.size(), kPingAnswerLength);
    EXPECT_EQ(ReadU16(answer.data()), kFrameControl);
    EXPECT_EQ(ReadU16(answer.data() + 2), kTunnelPingAnswer);
    EXPECT_EQ(std::memcmp(answer.data() + 4, opaque, 8), 0);
    // The field holds only the low 32 bits, hence the mask. The difference is signed, and one
    // second either way is allowed because the system clock may tick between the two readings.
    const int64_t skew = int64_t(ReadU32(answer.data() + 12)) - int64_t(expected & 0xffffffffu);
    EXPECT_LE(std::abs(skew), 1);
    EXPECT_LT(ReadU32(answer.data() + 16), 1000000000u);
    // The answer repeats the announcement's second value, 7, but carries its own flags; the peer's
    // flags 0x0003 go to the handler instead.
    EXPECT_EQ(log->sent[1], BuildPathAnnouncement(0x8000, 7));
    EXPECT_EQ(handler.pathFlags, std::vector<uint16_t>{0x0003});
    EXPECT_EQ(handler.ups, 1); // up at the ping
    tunnel->Release();
}

// Both tunnels share one PingSlave, so a ping on either restarts the count for both, and running
// out closes both.
TEST_F(TunnelTest, ThreeMissedIntervalsCloseEveryTunnelOfTheWatchdog)
{
    auto *slave = new PingSlave;
    auto first = std::make_shared<TransportLog>();
    auto second = std::make_shared<TransportLog>();
    GenericTunnel *a = MakeTunnel(first, slave, true);
    GenericTunnel *b = MakeTunnel(second, slave, true);
    slave->Release();

    const uint8_t opaque[8] = {};
    Feed(0, BuildPing(opaque, 200));
    // Pings on either tunnel keep both open.
    for (int i = 0; i < 5; ++i) {
        // Five steps of 150 ms make 750 ms, longer than the 600 ms limit, so the tunnels stay open
        // only because pings restart the count. Neither tunnel is pinged in every step.
        clock->Advance(std::chrono::milliseconds(150));
        Feed(i % 2, BuildPing(opaque, 200));
    }
    EXPECT_EQ(first->closes + second->closes, 0);
    clock->Advance(std::chrono::milliseconds(200));
    clock->Advance(std::chrono::milliseconds(200));
    // 200 + 200 + 199 is 599 ms since the last ping, one short of three intervals of 200 ms.
    clock->Advance(std::chrono::milliseconds(199));
    EXPECT_EQ(first->closes + second->closes, 0);
    clock->Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(second->closes, 1);
    EXPECT_EQ(handler.closes, 2);
    a->Release();
    b->Release();
}

TEST_F(TunnelTest, WithoutAnyPingTheWatchdogWaitsThreeMinutes)
{
    auto *slave = new PingSlave;
    auto log = std::make_shared<TransportLog>();
    GenericTunnel *tunnel = MakeTunnel(log, slave);
    slave->Release();
    clock->Advance(std::chrono::milliseconds(60000));
    clock->Advance(std::chrono::milliseconds(60000));
    // No ping has set an interval, so the default limit applies: 179999 ms pass here, and the next
    // millisecond completes 180000.
    clock->Advance(std::chrono::milliseconds(59999));
    EXPECT_EQ(log->closes, 0);
    clock->Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(log->closes, 1);
    tunnel->Release();
}

// Whatever a peer sends, the tunnel neither crashes nor hands out a malformed frame.
TEST_F(TunnelTest, RandomFramesFuzzLoop)
{
    auto *slave = new PingSlave;
    auto log = std::make_shared<TransportLog>();
    GenericTunnel *tunnel = MakeTunnel(log, slave);
    slave->Release();
    // The fixed seed repeats the same frames on each run, so a failure can be reproduced.
    std::mt19937 random(32);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> frame(random() % 64);
        for (auto &byte : frame)
            byte = static_cast<uint8_t>(random());
        // A random 16-bit kind would rarely be a known one, so about half of the frames get a kind
        // from 0 to 3.
        if (frame.size() >= 2 && random() % 2)
            WriteU16(frame.data(), static_cast<uint16_t>(random() % 4));
        Feed(0, frame);
        // Frames too short for a kind count as control, so the check below skips them before
        // frame.size() - 2 could wrap around to a huge value.
        const uint16_t kind = frame.size() >= 2 ? ReadU16(frame.data()) : uint16_t(kFrameControl);
        // Kinds outside the known ones have no minimum length: the test expects them to be handed
        // on as they are.
        const size_t header = kind == kFrameIpv4 ? 20 : kind <= kFrameIpv6 ? 40 : 0;
        if (kind == kFrameControl || frame.size() - 2 < header)
            continue;
        // Taking each delivery before feeding the next frame keeps the queue empty, so a batch
        // holds exactly one frame and its size can be compared.
        ASSERT_TRUE(handler.WaitFor([&] { return handler.held.size() == 1; }));
        const auto taken = handler.TakeFirst();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].size(), frame.size());
    }
    EXPECT_EQ(handler.Held(), 0u);
    tunnel->Release();
}

} // namespace
