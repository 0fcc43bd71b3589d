/*
 * Runs a TAP device for one owner: Create opens it and starts a reader thread, whose loop polls
 * the device and an eventfd, drains waiting frames into the batch and passes them to the
 * callbacks. Any read error closes the device, and the same thread opens it again after a pause.
 * SendPackets may run on other threads meanwhile, so it holds deviceLock_ shared while it writes,
 * and fd_ changes only under the exclusive lock. On destruction the reader must have left its loop
 * before the descriptors and the batch are released.
 */
#include "TapInterface.h"

#include "AdapterTraces.h"
#include "Netlink.h"
#include "Socket.h"
#include "WorkerPool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace burrowd {

namespace {

constexpr std::chrono::milliseconds kReopenAfterReadError{300};
constexpr std::chrono::milliseconds kReopenAfterOpenFailure{1000};
// Every read gets room for the largest frame a device can give, so no frame is cut:
// 1 MiB holds 506 full-size Ethernet frames with that room to spare.
constexpr size_t kReadRoom = 65536 + 4;
constexpr size_t kBatchBytes = 1024 * 1024;

} // namespace

NetworkInterface_Tap::NetworkInterface_Tap(NetworkInterfaceCallbacks &callbacks,
                                           const std::string &name, std::function<void()> reopened)
    : callbacks_(callbacks), name_(name), reopened_(std::move(reopened))
{
}

NetworkInterface_Tap *NetworkInterface_Tap::Create(NetworkInterfaceCallbacks &callbacks,
                                                   const std::string &name,
                                                   std::function<void()> reopened)
{
    auto *tap = new NetworkInterface_Tap(callbacks, name, std::move(reopened));
    tap->batch_ = AllocPacketBatch(kMaxBatchFrames, kBatchBytes);
    tap->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!tap->batch_ || tap->wake_ < 0)
        std::exit(1); // no memory for the read buffer
    const int error = tap->Open();
    // Only EBUSY is final: after any other failure fd_ stays -1 and the reader started below keeps
    // trying.
    if (error == EBUSY) {
        TraceWriteLarge(traces::kTapTaken, TraceThreadId(), name);
        // running_ is still false here, so the destructor does not wait for a reader.
        delete tap;
        return nullptr;
    }
    // Set before the thread exists, since ReadLoop clears it at its end and a later store here
    // could overwrite that.
    tap->running_ = true;
    if (!StartThread([tap] { tap->ReadLoop(); })) {
        // No thread will clear the flag now, and the destructor would wait for it forever.
        tap->running_ = false;
        delete tap;
        return nullptr;
    }
    return tap;
}

NetworkInterface_Tap::~NetworkInterface_Tap()
{
    {
        std::unique_lock<std::mutex> guard(stateLock_);
        stop_ = true;
        const uint64_t one = 1;
        // The eventfd ends a poll that has no timeout, the notification ends a Pause; a reader may
        // be in either.
        if (wake_ >= 0)
            (void)!write(wake_, &one, sizeof one);
        stateChanged_.notify_all();
        // The wait gives up stateLock_, which the reader needs to see stop_ and to clear running_.
        stateChanged_.wait(guard, [this] { return !running_; });
    }
    CloseDevice();
    if (wake_ >= 0)
        close(wake_);
    std::free(batch_);
}

uint32_t NetworkInterface_Tap::MtuForLink(uint32_t linkMtu)
{
    if (linkMtu == 0)
        linkMtu = kAssumedLinkMtu;
    // The wrapping adds up to 143 bytes, so 1500 gives 1357, while 1400 is not above 1423 and
    // gives 1280. Comparing with the sum keeps the unsigned subtraction from wrapping for small
    // links.
    return linkMtu > kMinimumMtu + kLargestWrapping ? linkMtu - kLargestWrapping : kMinimumMtu;
}

// The step number in the failure trace tells which call failed: 1 opening the tun node, 2
// TUNSETIFF, 3 reading the hardware address, 4 bringing the link up. Steps 1 to 3 fail the open; a
// failed MTU change or step 4 is only traced.
int NetworkInterface_Tap::Open()
{
    CloseDevice();
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        TraceWriteLarge(traces::kTapOpenFailed, TraceThreadId(), 1u, error,
                        FormatSystemError(error));
        return error;
    }
    ifreq request{};
    // Names are cut to 15 bytes, and the zeroed request supplies the terminator.
    std::memcpy(request.ifr_name, name_.c_str(), std::min(name_.size(), size_t(IFNAMSIZ - 1)));
    // IFF_NO_PI leaves out the packet information header, so each read starts directly with the
    // Ethernet header.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    int error = 0;
    int step = 2;
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        error = errno; // EBUSY: another process holds the device
    } else {
        step = 3;
        // The hardware address the kernel gave the device.
        ifreq hardware{};
        // TUNSETIFF writes the name actually given back into the request, which is why later steps
        // use it and not name_.
        std::memcpy(hardware.ifr_name, request.ifr_name, IFNAMSIZ);
        if (ioctl(fd, SIOCGIFHWADDR, &hardware) != 0)
            error = errno;
        else
            std::memcpy(mac_, hardware.ifr_hwaddr.sa_data, 6);
    }
    if (error != 0) {
        TraceWriteLarge(traces::kTapOpenFailed, TraceThreadId(), step, error,
                        FormatSystemError(error));
        close(fd);
        return error;
    }
    const int index = static_cast<int>(if_nametoindex(request.ifr_name));
    if (index) {
        const uint32_t linkMtu = SmallestLinkMtu(index);
        const uint32_t mtu = MtuForLink(linkMtu);
        const int set = SetLinkMtu(index, mtu);
        TraceWrite(traces::kTapMtu, TraceThreadId(), linkMtu, mtu, static_cast<uint32_t>(set));
    }
    if (const int up = index ? SetLinkUp(index) : ENODEV)
        TraceWriteLarge(traces::kTapOpenFailed, TraceThreadId(), 4u, up, FormatSystemError(up));
    {
        // Published last, so whoever finds fd_ open under the shared lock also finds mac_ filled
        // in.
        std::unique_lock<std::shared_mutex> guard(deviceLock_);
        fd_ = fd;
    }
    ifindex_ = index;
    TraceWriteLarge(traces::kTapOpened, TraceThreadId(), name_, index, mac_[0], mac_[5]);
    return 0;
}

void NetworkInterface_Tap::CloseDevice()
{
    // Waits for senders in the middle of a batch, so their descriptor cannot be closed and its
    // number reused under them.
    std::unique_lock<std::shared_mutex> guard(deviceLock_);
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    ifindex_ = 0;
}

bool NetworkInterface_Tap::GetMacAddress(uint8_t mac[6])
{
    std::shared_lock<std::shared_mutex> guard(deviceLock_);
    if (fd_ < 0)
        return false;
    std::memcpy(mac, mac_, 6);
    return true;
}

bool NetworkInterface_Tap::Pause(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> guard(stateLock_);
    // The predicate covers a stop set before the wait began and ignores spurious wakeups.
    stateChanged_.wait_for(guard, time, [this] { return stop_; });
    return !stop_;
}

void NetworkInterface_Tap::ReadLoop()
{
    SetThreadName("TAP reader");
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (stop_)
                break;
        }
        bool open;
        {
            std::shared_lock<std::shared_mutex> guard(deviceLock_);
            open = fd_ >= 0;
        }
        if (!open) {
            if (!Pause(kReopenAfterOpenFailure))
                break;
            TraceWriteLarge(traces::kTapReopening, TraceThreadId(), name_);
            if (Open() != 0)
                continue;
            SetAdapterMac(mac_);
            if (reopened_)
                reopened_();
            continue;
        }
        // fd_ can be read without the lock here, because while the reader runs only this thread
        // opens or closes the device. After EINTR both revents are still 0, so the loop simply
        // polls again.
        pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR) {
            TraceWrite(traces::kTapPollFailed, TraceThreadId(), errno);
            Pause(kReopenAfterReadError);
            continue;
        }
        if (waits[1].revents)
            continue; // told to stop
        // Any event counts, not just POLLIN, so an error condition also leads to a read, whose
        // errno decides.
        if (waits[0].revents && !ReadBatch()) {
            // Closed before the pause, so senders skip the device meanwhile. If the open below
            // fails, the next round takes the branch with the longer pause.
            CloseDevice();
            if (!Pause(kReopenAfterReadError))
                break;
            TraceWriteLarge(traces::kTapReopening, TraceThreadId(), name_);
            if (Open() == 0) {
                SetAdapterMac(mac_);
                if (reopened_)
                    reopened_();
            }
        }
    }
    // Notifying under the lock keeps the destructor from destroying stateChanged_ while it is
    // still in use here.
    std::lock_guard<std::mutex> guard(stateLock_);
    running_ = false;
    stateChanged_.notify_all();
}

bool NetworkInterface_Tap::ReadBatch()
{
    PacketBatch *batch = batch_;
    bool healthy = true;
    for (;;) {
        batch->count = 0;
        // Back to the front of the buffer: the previous batch's records are overwritten from here
        // on.
        batch->write = batch->limit - kBatchBytes;
        // Gather what waits: one frame per read, until the device has none.
        while (batch->count < kMaxBatchFrames &&
               static_cast<size_t>(batch->limit - batch->write) >= kReadRoom) {
            uint8_t *record = batch->write;
            const ssize_t got = read(fd_, RecordFrame(record), kReadRoom - 4);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN) {
                    TraceWriteLarge(traces::kTapReadFailed, TraceThreadId(), errno,
                                    FormatSystemError(errno));
                    healthy = false;
                }
                // EAGAIN ends here too, with healthy still true. Frames gathered before an error
                // are still delivered below.
                break;
            }
            SetRecordLength(record, static_cast<uint32_t>(got));
            batch->records[batch->count++] = record;
            batch->write += RecordSize(static_cast<uint32_t>(got));
        }
        // Full means the gathering stopped for lack of room, not of frames, so another round
        // follows. After exactly 506 frames that round may find none, and the callback is skipped.
        const bool full = batch->count == kMaxBatchFrames ||
                          static_cast<size_t>(batch->limit - batch->write) < kReadRoom;
        if (batch->count)
            callbacks_.OnPacketsReceived(batch);
        if (!full || !healthy)
            return healthy;
    }
}

void NetworkInterface_Tap::SendPackets(PacketBatch *batch)
{
    {
        std::shared_lock<std::shared_mutex> guard(deviceLock_);
        if (fd_ >= 0) {
            // Every frame goes to the host from the peer MAC to the adapter's.
            uint8_t addresses[kHardwareAddresses];
            std::memcpy(addresses, mac_, 6);
            PeerMacOf(mac_, addresses + 6);
            uint32_t failed = 0;
            int error = 0;
            for (uint32_t i = 0; i < batch->count; ++i) {
                const uint8_t *record = batch->records[i];
                const uint32_t length = RecordLength(record);
                // Too short to hold an Ethernet header: skipped, and not counted as failed.
                if (length < kEthernetHeader)
                    continue;
                // Gathering the new addresses with the rest of the frame leaves the batch
                // unchanged and still makes one write per frame.
                iovec parts[2] = {{addresses, kHardwareAddresses},
                                  {const_cast<uint8_t *>(RecordFrame(record)) + kHardwareAddresses,
                                   length - kHardwareAddresses}};
                if (writev(fd_, parts, 2) < 0) {
                    // One trace per batch carries the number of failures and the last errno.
                    ++failed;
                    error = errno;
                }
            }
            if (failed)
                TraceWrite(traces::kTapWriteFailed, TraceThreadId(), failed, error);
        }
    }
    // Reached without an open device as well, so the batch is handed back either way, and with
    // deviceLock_ already released.
    callbacks_.OnPacketsSent(batch);
}

} // namespace burrowd
