/*
 * Moves packets between the tunnel's thread and a TUN device, whose reads and writes run on a
 * thread of their own. The producer fills a private batch and Flush hands it over under the lock;
 * Run writes it, reads what the device has and announces it through the callback, after which the
 * receiver calls TakeRead. Full queues slow either direction: Flush waits while too many bytes are
 * queued, and reading pauses until TakeRead empties the list. An eventfd ends the device thread's
 * sleep when one of these states changes.
 */
#include "DeviceIo.h"

#include "Log.h"
#include "TcpRuns.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

namespace phonesim::tunnel {

namespace {

// Bounds one reading pass, so that queued writes get their turn under a steady stream of incoming
// packets.
constexpr size_t kReadsPerPass = 64;

} // namespace

// Only end offsets are kept: packets of 60 and 40 bytes give ends 60 and 100, so the second starts
// at 60 and is 100 - 60 = 40 long.
void PacketList::Add(const uint8_t *packet, size_t length)
{
    bytes_.insert(bytes_.end(), packet, packet + length);
    ends_.push_back(bytes_.size());
}

void PacketList::Append(const PacketList &other)
{
    // Taken before the bytes grow: with 100 bytes present, an appended end of 50 becomes 150.
    const size_t base = bytes_.size();
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    for (const size_t end : other.ends_)
        ends_.push_back(base + end);
}

void PacketList::clear()
{
    bytes_.clear();
    ends_.clear();
}

void PacketList::swap(PacketList &other) noexcept
{
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
}

DeviceIo::DeviceIo(int descriptor, ReadReady readReady, bool offloadHeader)
    : descriptor_(descriptor), offloadHeader_(offloadHeader), readReady_(std::move(readReady))
{
}

// Stops in a fixed order: stop_ is set under the lock, a producer held in Flush and the sleeping
// thread are both woken, and the descriptors are closed only after the join, as the thread uses
// them until then.
DeviceIo::~DeviceIo()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    roomLeft_.notify_all();
    Wake();
    if (thread_.joinable())
        thread_.join();
    if (wake_ >= 0)
        close(wake_);
    close(descriptor_);
}

bool DeviceIo::Start()
{
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void DeviceIo::Add(const uint8_t *packet, size_t length)
{
    filling_.Add(packet, length);
}

// The limit is tested before the batch is added, so one batch may take the queue past it. Stopping
// ends the wait too, or the producer would hang.
void DeviceIo::Flush()
{
    if (filling_.empty())
        return;
    {
        std::unique_lock<std::mutex> guard(lock_);
        roomLeft_.wait(guard, [this] { return stop_ || queued_.bytes() < kQueuedBytes; });
        if (queued_.empty())
            queued_.swap(filling_);
        else
            queued_.Append(filling_);
    }
    filling_.clear();
    // The exchange lets one caller see the sleeping state and pay for the wake-up; a thread that
    // is awake finds the batch on its next pass.
    if (sleeping_.exchange(false))
        Wake();
}

// Clearing first means the swap leaves read_ empty. A wake-up is needed only after a pause,
// because the paused thread does not poll the device.
void DeviceIo::TakeRead(PacketList &packets)
{
    packets.clear();
    bool wasFull;
    {
        std::lock_guard<std::mutex> guard(lock_);
        packets.swap(read_);
        wasFull = readFull_;
        readFull_ = false;
    }
    if (wasFull)
        Wake();
}

void DeviceIo::Wake()
{
    // An eventfd adds up what is written, so several wake-ups before the next read merge into one.
    const uint64_t one = 1;
    if (wake_ >= 0)
        (void)!write(wake_, &one, sizeof one);
}

void DeviceIo::Run()
{
    for (;;) {
        bool readPaused;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_)
                return;
            if (!queued_.empty()) {
                writing_.swap(queued_);
                roomLeft_.notify_one();
            }
            // Kept for the whole pass: the look before sleeping compares against it to notice a
            // TakeRead or a broken read in between.
            readPaused = readFull_ || readBroken_;
        }
        bool worked = false;
        if (!writing_.empty()) {
            WriteAll(writing_);
            writing_.clear();
            worked = true;
        }
        if (!readPaused && ReadSome())
            worked = true;
        if (worked)
            continue;

        // Nothing to do: sleep until the device has a packet or the producer wakes us.
        // Saying so before the last look makes a hand-over in between wake us.
        sleeping_.store(true);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_ || !queued_.empty() || (readFull_ || readBroken_) != readPaused) {
                sleeping_.store(false);
                continue;
            }
        }
        // A paused read leaves the device out, or its readiness would spin the loop.
        pollfd waits[2] = {{readPaused ? -1 : descriptor_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR) {
            logLine(std::string("tunnel: waiting on the device failed: ") + std::strerror(errno));
            sleeping_.store(false);
            std::unique_lock<std::mutex> guard(lock_);
            // Keeps a lasting poll error from spinning the loop, while stop_ still ends the wait
            // early.
            roomLeft_.wait_for(guard, std::chrono::milliseconds(100), [this] { return stop_; });
            continue;
        }
        sleeping_.store(false);
        if (waits[1].revents) {
            // Reading sets the counter back to zero; otherwise the next poll would return at once.
            uint64_t count;
            (void)!read(wake_, &count, sizeof count);
        }
    }
}

// Each write call hands the device one packet, or one run when offload headers are on. A refused
// packet is counted and not retried, the rest still go out, and the whole batch gives one log line
// with the last error.
void DeviceIo::WriteAll(PacketList &packets)
{
    int error = 0;
    uint64_t failed = 0;
    if (!offloadHeader_) {
        for (size_t i = 0; i < packets.size(); ++i) {
            if (::write(descriptor_, packets.data(i), packets.length(i)) < 0) {
                error = errno;
                ++failed;
            }
        }
    }
    iovec pieces[2 + TcpRun::kMaxPackets];
    for (size_t i = 0; offloadHeader_ && i < packets.size();) {
        const TcpRun run = runs_ ? FindTcpRun(packets, i) : TcpRun();
        size_t count = 0;
        pieces[count++] = {const_cast<OffloadHeader *>(&run.offload), sizeof run.offload};
        if (run.count == 1) {
            pieces[count++] = {const_cast<uint8_t *>(packets.data(i)), packets.length(i)};
        } else {
            // A run shares one header: three packets of 1460 bytes with a header of 60 go out as
            // the 60 bytes once and three pieces of 1400.
            pieces[count++] = {const_cast<uint8_t *>(run.header), run.headerLength};
            for (size_t k = i; k < i + run.count; ++k)
                pieces[count++] = {const_cast<uint8_t *>(packets.data(k)) + run.headerLength,
                                   packets.length(k) - run.headerLength};
        }
        if (::writev(descriptor_, pieces, static_cast<int>(count)) < 0) {
            if (run.count > 1 && errno == EINVAL) {
                // The kernel takes no runs: packet by packet from now on, this run too.
                logLine("tunnel: the device takes no runs of packets");
                runs_ = false;
                continue;
            }
            error = errno;
            failed += run.count;
        }
        i += run.count;
    }
    if (failed) {
        writeFailures_ += failed;
        logLine("tunnel: writing to the device failed (" + std::to_string(failed) +
                " packets): " + std::strerror(error));
    }
}

// Reads what waits, up to a pass's worth, and hands it over; false when nothing was read.
bool DeviceIo::ReadSome()
{
    reading_.clear();
    while (!readBroken_ && reading_.size() < kReadsPerPass) {
        const ssize_t got = ::read(descriptor_, readBuffer_, sizeof readBuffer_);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // The device is gone: packets still go to it, none come from it.
                logLine(std::string("tunnel: reading the device failed: ") + std::strerror(errno));
                readBroken_ = true;
            }
            break;
        }
        const size_t skip = offloadHeader_ ? sizeof(OffloadHeader) : 0;
        // A read no longer than the offload header holds no packet.
        if (static_cast<size_t>(got) > skip)
            reading_.Add(readBuffer_ + skip, static_cast<size_t>(got) - skip);
    }
    if (reading_.empty())
        return false;
    bool first;
    {
        std::lock_guard<std::mutex> guard(lock_);
        first = read_.empty();
        if (first)
            read_.swap(reading_);
        else
            read_.Append(reading_);
        readFull_ = read_.size() >= kReadPackets;
    }
    // Only the change from empty to filled is announced, as one TakeRead empties the list. The
    // call is made outside the lock, so the receiver may take the packets right inside it.
    if (first)
        readReady_();
    return true;
}

} // namespace phonesim::tunnel
