// The socket toolkit of the loops, the session's push frames and the text helpers,
// over socket pairs; and a fuzz loop over the client frame parser.

#include "BonjourManager.h"
#include "ServerSocket.h"
#include "Socket.h"
#include "Tetherkit.h"
#include "TunnelAddress.h"
#include "WorkerPool.h"
#include "burrowd/ApiClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace burrowd;
using namespace burrowd::test;

namespace {

// Keeps what the callbacks report so that a test can compare it after Receive has returned; it
// adds no behaviour of its own to Socket.
class RecordingSocket : public Socket
{
public:
    using Socket::Socket;
    void OnError(int code) override { errors.push_back(code); }
    void OnMessage(MessageView &view) override
    {
        // The string gets its full length first because Bytes fills memory that must already
        // exist. Copying also leaves the record independent of the view.
        std::string bytes;
        bytes.resize(view.Length());
        view.Bytes(reinterpret_cast<uint8_t *>(bytes.data()), bytes.size());
        messages.push_back(bytes);
    }
    std::vector<std::string> messages;
    std::vector<int> errors;
};

// Both ends of a connected stream. Tests declare it before the socket under test, so it is
// destroyed after it and the descriptors stay open for the socket's whole life.
struct Pair
{
    int ours = -1;
    int theirs = -1;
    Pair()
    {
        int fds[2];
        // Non-blocking applies to both ends: the tests run reader and writer on one thread, so a
        // blocking call would hang. EXPECT is used because ASSERT cannot return from a
        // constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~Pair()
    {
        close(ours);
        close(theirs);
    }
    void Write(const std::string &bytes)
    {
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_EQ(write(theirs, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string ReadAll()
    {
        std::string bytes;
        char chunk[65536];
        ssize_t got;
        // Ends at 0 when the other side has closed, or at -1 when nothing is waiting, so an empty
        // result alone does not tell the two apart.
        while ((got = read(theirs, chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<size_t>(got));
        return bytes;
    }
};

// Builds a buffer holding the body only. The two-byte length seen by the peer is not written here,
// and callers pass the buffer to Send and do not touch it again.
PacketBuffer *Message(const std::string &bytes)
{
    PacketBuffer *buffer = AllocReplyBuffer(static_cast<uint32_t>(bytes.size()));
    MessageWriter(buffer).Bytes(bytes.data(), bytes.size());
    return buffer;
}

} // namespace

TEST(Socket, FramesAreDeliveredWholeAndInOrder)
{
    Pair pair;
    RecordingSocket socket(pair.ours);
    pair.Write(Payload().U16(2).Bytes("ab").U16(1).Bytes("c"));
    ASSERT_TRUE(socket.Receive());
    EXPECT_EQ(socket.messages, (std::vector<std::string>{"ab", "c"}));

    // The prefix announces four bytes but only two arrive. Receive still succeeds, delivers
    // nothing and must keep the partial frame until "zw" completes it.
    pair.Write(Payload().U16(4).Bytes("xy"));
    ASSERT_TRUE(socket.Receive());
    EXPECT_EQ(socket.messages.size(), 2u);
    pair.Write("zw");
    ASSERT_TRUE(socket.Receive());
    EXPECT_EQ(socket.messages.back(), "xyzw");

    // An empty message is taken only once one more byte has arrived after it.
    pair.Write(std::string(2, '\0'));
    ASSERT_TRUE(socket.Receive());
    EXPECT_EQ(socket.messages.size(), 3u);
    // This byte releases the empty message and is itself the first half of the next prefix, so the
    // count rises by one only.
    pair.Write(std::string(1, '\x01'));
    ASSERT_TRUE(socket.Receive());
    EXPECT_EQ(socket.messages.size(), 4u);
    EXPECT_EQ(socket.messages.back(), "");
    EXPECT_TRUE(socket.errors.empty());
}

TEST(Socket, AFrameLargerThanTheBufferFailsTheSocket)
{
    Pair pair;
    RecordingSocket socket(pair.ours);
    // With its prefix the frame takes 16501 bytes.
    const std::string frame = Payload().U16(16499).Bytes(std::string(16499, 'q'));
    size_t written = 0;
    bool failed = false;
    // Writing and receiving alternate because the system may take only part of the frame at a
    // time. The loop stops at the first failure, so Receive is not called again on a failed
    // socket, and the pass limit ends the test if no failure comes.
    for (int pass = 0; pass < 100 && !failed; ++pass) {
        if (written < frame.size()) {
            const ssize_t n = write(pair.theirs, frame.data() + written, frame.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
        }
        failed = !socket.Receive();
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(socket.messages.empty());
    EXPECT_EQ(socket.errors.size(), 1u);
}

// The DNS-SD loop polls its operations' sockets: one that asked for write readiness
// would wake the loop at once on every pass, busy for good.
TEST(Socket, ADnsSdOperationLeavesItsLoopWaitingOnlyToRead)
{
    Pair pair;
    BonjourSocket socket(pair.ours, nullptr, nullptr, "browse");
    EXPECT_FALSE(socket.WantsWrite());
}

TEST(Socket, SendsQueueUntilWritableAndKeepWhatTheSystemDidNotTake)
{
    Pair pair;
    // A small send buffer makes the 64 messages below, 64128 bytes with their prefixes, more than
    // the system will take at once.
    const int small = 4096;
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    RecordingSocket socket(pair.ours);
    // A new socket waits for its loop to see it writable.
    EXPECT_TRUE(socket.WantsWrite());
    // Before the first Flush a send is only queued, so the peer reads nothing yet.
    socket.Send(Message("first"));
    EXPECT_EQ(pair.ReadAll(), "");
    ASSERT_TRUE(socket.Flush());
    EXPECT_FALSE(socket.WantsWrite());
    EXPECT_EQ(pair.ReadAll(), Payload().U16(5).Bytes("first").Text());

    // Writable now: sends go out at once, until the system takes no more.
    std::string expected;
    for (int i = 0; i < 64; ++i) {
        // The letter changes from message to message, so a lost or reordered one shows up in the
        // final comparison.
        const std::string body(1000, static_cast<char>('a' + i % 26));
        socket.Send(Message(body));
        expected += Payload().U16(1000).Bytes(body).Text();
    }
    EXPECT_TRUE(socket.WantsWrite());
    EXPECT_GT(socket.QueuedBytes(), 0u);
    std::string received;
    // Reading makes room and Flush refills it. The pass limit keeps lost bytes from turning into
    // an endless loop.
    for (int pass = 0; pass < 1000 && received.size() < expected.size(); ++pass) {
        received += pair.ReadAll();
        ASSERT_TRUE(socket.Flush());
    }
    // One more read catches surplus bytes, such as a part sent twice.
    received += pair.ReadAll();
    EXPECT_EQ(received, expected);
    EXPECT_EQ(socket.QueuedBytes(), 0u);

    // Once the output is closed nothing more is sent and the peer sees the end.
    socket.CloseOutput();
    socket.Send(Message("late"));
    char byte;
    // A result of 0 is end of stream; an open but idle connection would give -1. Our descriptor is
    // still open here, so the end comes from CloseOutput.
    EXPECT_EQ(read(pair.theirs, &byte, 1), 0);
}

TEST(Socket, APeerThatReadsNothingIsCutOffAtTheQueueBound)
{
    Pair pair;
    RecordingSocket socket(pair.ours);
    ASSERT_TRUE(socket.Flush());
    const std::string body(60000, 'x');
    // The second condition ends the loop even if the bound is never enforced. It lies well above
    // the bound because the system takes the first messages off the queue.
    for (size_t sent = 0; !socket.Overflowed() && sent < 2 * Socket::kMaxQueuedBytes;
         sent += body.size())
        socket.Send(Message(body));
    EXPECT_TRUE(socket.Overflowed());
    // The message that would cross the bound is left out whole, so the queue never exceeds it.
    EXPECT_LE(socket.QueuedBytes(), Socket::kMaxQueuedBytes);
    // What was queued before still goes out; nothing after the bound does.
    const size_t queued = socket.QueuedBytes();
    // Even a four-byte message is dropped now: the overflow state lasts and does not depend on the
    // room left.
    socket.Send(Message("late"));
    EXPECT_EQ(socket.QueuedBytes(), queued);
}

// The handles are plain numbers, not open descriptors. Removal does not keep the order: 10, 11, 12
// becomes 12, 11 once 10 is gone, so an index is not valid across a Remove.
TEST(SocketSet, AddRemoveAndCapacity)
{
    SocketSet set;
    EXPECT_TRUE(set.Add(10, nullptr, kSocketWatchError));
    // A handle already present is refused even with different flags.
    EXPECT_FALSE(set.Add(10, nullptr, 0));
    EXPECT_TRUE(set.Add(11, nullptr, 0));
    EXPECT_TRUE(set.Add(12, nullptr, 0));
    EXPECT_TRUE(set.Remove(10)); // the last entry moves into the first slot
    EXPECT_EQ(set.At(0).handle, 12);
    EXPECT_TRUE(set.Remove(11)); // the last entry: nothing moves
    EXPECT_EQ(set.Count(), 1u);
    EXPECT_FALSE(set.Remove(99));
    // ASSERT matters here: after a refused Add the count would stop growing and the loop would not
    // end.
    for (int handle = 100; set.Count() < SocketSet::kCapacity; ++handle)
        ASSERT_TRUE(set.Add(handle, nullptr, 0));
    EXPECT_FALSE(set.Add(5000, nullptr, 0));
    EXPECT_EQ(set.Count(), SocketSet::kCapacity);
}

TEST(Helpers, PrefixMasksAndBoundedCopies)
{
    // A prefix that is not a multiple of eight leaves a partial byte filled from the top: 65 gives
    // eight full bytes and 0x80, 10 gives 0xff and 0xc0.
    const std::pair<int, std::vector<uint8_t>> masks[] = {
        {0, std::vector<uint8_t>(16, 0)},
        {64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}},
        {65, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {10, {0xff, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &[prefix, expected] : masks) {
        uint8_t mask[16] = {};
        PrefixToMask(prefix, mask);
        EXPECT_EQ(std::vector<uint8_t>(mask, mask + 16), expected) << prefix;
    }
    char buffer[4];
    // The result is the full source length, 6, not the 3 characters copied, so a caller can detect
    // a cut by comparing it with the buffer size.
    EXPECT_EQ(CopyBounded(sizeof buffer, buffer, "abcdef"), 6u);
    EXPECT_STREQ(buffer, "abc");
    char text[1025];
    ASSERT_TRUE(GetLocalApiAddress(text, sizeof text));
    EXPECT_STREQ(text, "::1");
}

TEST(Helpers, TxtTextBecomesTxtData)
{
    struct Case
    {
        std::string text;
        bool ok;
        std::string txt;
    };
    // Each line becomes a length byte and its text, which caps a line at 255 bytes; one longer
    // line fails the whole text. A final newline adds no entry, and leading blanks survive on the
    // first line but not on the second. The literals are split because "\x03abc" would read a, b
    // and c as further hex digits.
    const Case cases[] = {
        {"abc\ndef", true,
         "\x03"
         "abc"
         "\x03"
         "def"},
        {"abc\ndef\n", true,
         "\x03"
         "abc"
         "\x03"
         "def"},
        {"abc\r\ndef", true,
         "\x03"
         "abc"
         "\x03"
         "def"},
        {" a b\n  c", true,
         "\x04"
         " a b"
         "\x01"
         "c"},
        {"", true, ""},
        {std::string(255, 'x'), true, "\xff" + std::string(255, 'x')},
        {std::string(256, 'x'), false, ""},
        {"ok\n" + std::string(300, 'x'), false, ""},
    };
    for (const Case &c : cases) {
        std::string txt;
        EXPECT_EQ(TextToTxtRecord(c.text, txt), c.ok) << c.text.size();
        // The output is compared only on success; its content after a failure is left open.
        if (c.ok) {
            EXPECT_EQ(txt, c.txt) << c.text;
        }
    }
}

TEST(Helpers, TunnelHostNamesAndInstanceNames)
{
    Ipv6Address address;
    // Thirty hex digits give 15 bytes, which follow a fixed 0xfd to make 16. Upper case is
    // accepted but comes back as lower case.
    const std::string name = "0123456789abcdefABCDEF01234567";
    ASSERT_TRUE(ParseTunnelHostName(name, address));
    EXPECT_EQ(address[0], 0xfd);
    EXPECT_EQ(address[1], 0x01);
    EXPECT_EQ(address[15], 0x67);
    EXPECT_EQ(MakeTunnelHostName(address), "0123456789abcdefabcdef01234567");
    // One digit short, one too many, a non-hex last digit and an empty name. The bad digit comes
    // last to check that the bytes parsed before it do not reach the caller's address.
    for (const std::string &bad :
         {name.substr(0, 29), name + "0", name.substr(0, 29) + "g", std::string()}) {
        Ipv6Address untouched{};
        EXPECT_FALSE(ParseTunnelHostName(bad, untouched)) << bad;
        EXPECT_EQ(untouched, Ipv6Address{});
    }

    const uint8_t random[8] = {0, 1, 2, 0xab, 4, 5, 6, 0xff};
    std::string instance = "kept";
    // The name adds 34 bytes to the service: 18 for the random bytes in hex between underscores
    // and 16 for the hash. With 29 that makes 63, the longest DNS label; 30 would make 64 and is
    // refused, leaving the output alone.
    EXPECT_FALSE(MakeServiceInstanceName(std::string(30, 's'), "{G}", random, instance));
    EXPECT_EQ(instance, "kept");
    ASSERT_TRUE(MakeServiceInstanceName(std::string(29, 's'), "{G}", random, instance));
    EXPECT_EQ(instance.size(), 63u);
    EXPECT_EQ(instance.substr(29, 18), "_000102AB040506FF_");
    std::string other;
    ASSERT_TRUE(MakeServiceInstanceName(std::string(29, 's'), "{H}", random, other));
    EXPECT_NE(other.substr(47), instance.substr(47)); // the GUID enters the hash
}

TEST(Helpers, ThreadNamesAreCutToWhatTheSystemKeeps)
{
    std::string name;
    // A thread of its own keeps the test runner's name unchanged, and join makes the write to name
    // visible before it is read.
    std::thread([&name] {
        SetThreadName("Socket %d RX thread", 12);
        char kept[32] = {};
        pthread_getname_np(pthread_self(), kept, sizeof kept);
        name = kept;
    }).join();
    // Linux keeps 15 characters and a terminator, and rejects a longer name instead of cutting it,
    // so the cut has to happen before the call.
    EXPECT_EQ(name, "Socket 12 RX th");
}

TEST(Session, PushFramesAreByteExact)
{
    Pair pair;
    const Tetherkit none;
    ServerSocket session(pair.ours, nullptr, none);
    // The first Flush sends what is queued and lets later pushes go out at once. The greeting must
    // be read off here or it would precede the expected frames.
    ASSERT_TRUE(session.Flush());
    ASSERT_FALSE(pair.ReadAll().empty()); // the greeting
    Ipv6Address peer{};
    peer[0] = 0xfd;
    peer[15] = 7;
    session.OnIpv4(peer, 0xA9FE0102, 1); // 169.254.1.2
    session.OnVpnState(1);
    session.OnTransport(peer, kTransportCellular, 1, 0x42);
    session.OnConnProgress(peer, 2, 3, 4, 5);
    const std::string address(reinterpret_cast<const char *>(peer.data()), 16);
    // Integers travel lowest byte first, so 0xA9FE0102 appears as 02 01 fe a9. The IPv4 frame puts
    // the flag first and the peer last, unlike the argument order. The progress values differ from
    // one another so that swapped fields would show.
    EXPECT_EQ(pair.ReadAll(),
              FrameBytes(10, Payload().U8(1).Bytes("\x02\x01\xfe\xa9").Bytes(address)) +
                  FrameBytes(28, Payload().U16(1)) +
                  FrameBytes(8, Payload().Bytes(address).U32(4).U8(1).U8(0x42)) +
                  FrameBytes(31, Payload().Bytes(address).U32(2).U32(3).U32(4).U32(5)));
}

TEST(Session, RandomFramesNeverCrashTheParser)
{
    // A fixed seed makes a failing run repeatable; adding or reordering calls to random changes
    // all frames after that point.
    std::mt19937 random(20240607);
    const Tetherkit none;
    const auto byte = [&] { return static_cast<char>(random() & 0xff); };
    for (int round = 0; round < 200; ++round) {
        auto pair = std::make_unique<Pair>();
        auto session = std::make_unique<ServerSocket>(pair->ours, nullptr, none);
        for (int frame = 0; frame < 250; ++frame) {
            // Mostly well-formed frames of the types clients send, with random fields.
            const uint16_t type = (random() % 4 == 0) ? static_cast<uint16_t>(random())
                                                      : static_cast<uint16_t>(random() % 33);
            std::string payload(random() % 64, '\0');
            for (char &c : payload)
                c = random() % 5 == 0 ? '\0' : byte();
            std::string bytes = FrameBytes(type, payload);
            // A wrong length makes the parser lose the frame boundaries, so later frames of the
            // round are read from the wrong offset too.
            if (random() % 16 == 0) // now and then a broken length
                bytes[0] = byte(), bytes[1] = static_cast<char>(random() % 3);
            (void)!write(pair->theirs, bytes.data(), bytes.size());
            const bool alive = session->Receive() && session->Flush();
            // Draining the replies keeps them from piling up until the session hits its queue
            // bound.
            pair->ReadAll();
            // A session may rightly reject such input; the next round starts with a new one.
            if (!alive)
                break;
        }
        // The session goes before the pair closes its descriptor.
        session.reset();
    }
    // There is nothing to compare: getting here without a crash is the result.
    SUCCEED();
}
