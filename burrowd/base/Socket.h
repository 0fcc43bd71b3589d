#pragma once

// The toolkit of Burrowd's two socket loops (the local client API loop and the DNS-SD
// loop): the Socket base with its length-prefixed receive path and its queued send
// path, the PacketBuffer of one message, the SocketSet table of a loop, the wake-up
// pair, the local API listener on [::1], and a few helpers.
//
// Wire form of every message: u16 length (little-endian) of the bytes that follow, then
// those bytes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace burrowd {

// One message on its way in or out.
struct PacketBuffer
{
    uint8_t *block = nullptr;
    uint8_t *cursor = nullptr; // start of the message
    uint8_t *write = nullptr;  // end of the bytes written so far
    uint32_t length = 0;       // message length (0 until set)
    uint32_t capacity = 0;     // size of the block
    PacketBuffer *next = nullptr;
};

constexpr uint32_t kReceiveBufferSize = 16500;
constexpr uint32_t kReplyHeadroom = 4;

// A 16500-byte receive buffer. Ends the process with exit code 1 without memory.
PacketBuffer *AllocReceiveBuffer();
// A buffer for a message of up to payloadSize bytes (type and payload), with room in
// front for the length field. Ends the process with exit code 1 without memory.
PacketBuffer *AllocReplyBuffer(uint32_t payloadSize);
void FreePacketBuffer(PacketBuffer *buffer);

// Appends fields to a reply buffer. A field that does not fit is not written and marks
// the buffer as overflowed, so that the message can be dropped instead of sent cut.
class MessageWriter
{
public:
    explicit MessageWriter(PacketBuffer *buffer) : buffer_(buffer) {}
    void U8(uint8_t value);
    void U16(uint16_t value);   // little-endian
    void U16Be(uint16_t value); // network order
    void U32(uint32_t value);   // little-endian
    void Bytes(const void *data, size_t size);
    // The text up to its first zero byte, then one zero byte.
    void String(const std::string &text);
    bool Overflowed() const { return overflowed_; }
    size_t Written() const { return static_cast<size_t>(buffer_->write - buffer_->cursor); }

private:
    bool Room(size_t size);
    PacketBuffer *buffer_;
    bool overflowed_ = false;
};

// One received message (its payload after the length field) with a read cursor. Valid
// only during Socket::OnMessage.
class MessageView
{
public:
    MessageView(const uint8_t *data, size_t length) : data_(data), length_(length) {}
    size_t Length() const { return length_; }
    size_t Remaining() const { return length_ - cursor_; }
    // Fixed fields: one that does not fit reads as 0 and moves the cursor to the end.
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // count bytes into out (zero-filled when they do not fit); false when they did not.
    bool Bytes(uint8_t *out, size_t count);
    // Bytes up to the first zero byte or the end; steps over a zero byte inside.
    std::string String();

private:
    bool Take(size_t size, const uint8_t *&at);
    const uint8_t *data_;
    size_t length_;
    size_t cursor_ = 0;
};

// Woken by a socket whose output must be watched by its loop.
class LoopWaker
{
public:
    virtual ~LoopWaker() = default;
    virtual void Wake() = 0;
};

class Socket
{
public:
    // waker: told when output waits for the loop to see the socket writable.
    explicit Socket(int handle, LoopWaker *waker = nullptr);
    virtual ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    virtual void OnError(int code) = 0;
    virtual void OnMessage(MessageView &view) = 0;
    // Queues one message (any thread); the socket owns the buffer from now on.
    virtual void Send(PacketBuffer *buffer);

    // Called by the loop when the socket is readable; false: the socket failed and
    // OnError has been called.
    bool Receive();
    // Since when the bytes of an unfinished message wait (loop thread only); nothing
    // while no message is begun.
    bool HasPartialMessage() const { return partialBytes_ != 0; }
    std::chrono::steady_clock::time_point PartialSince() const { return partialSince_; }
    uint32_t PartialBytes() const { return partialBytes_; }
    // Called by the loop when the socket is writable (and by Send); false as above.
    bool Flush();

    int Handle() const { return handle_; }
    // Whether the loop is to wait for write readiness.
    bool WantsWrite() const { return wantWrite_.load(); }
    // The loop puts the socket into its write set: sends queue until it flushes.
    void ClearWritable();
    // From now on nothing more is sent (the sending direction is shut down).
    void CloseOutput();
    // Bytes waiting in the send queue.
    size_t QueuedBytes();
    // The peer left more than kMaxQueuedBytes unread: nothing more is queued, and the
    // loop is to drop the connection.
    bool Overflowed() const { return overflowed_.load(); }

    static constexpr uint32_t kFlushBudget = 8000;
    static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

protected:
    int handle_;

private:
    bool FlushLocked();
    void SetWantWrite(bool on);

    std::mutex lock_; // the send queue and the writable flag
    PacketBuffer *head_ = nullptr;
    PacketBuffer *tail_ = nullptr;
    bool writable_ = false;
    bool outputClosed_ = false;
    size_t queued_ = 0; // bytes in the send queue
    std::atomic<bool> overflowed_{false};
    std::atomic<bool> wantWrite_{true}; // a new socket waits for write readiness
    LoopWaker *const waker_;
    PacketBuffer *receive_ = nullptr;
    uint32_t partialBytes_ = 0;
    std::chrono::steady_clock::time_point partialSince_{};
};

// The descriptor table of a loop: at most 1024 entries, kept dense.
enum : uint32_t
{
    kSocketWatchWrite = 1, // kind bit 0
    kSocketWatchError = 2  // kind bit 1
};

struct SocketSetEntry
{
    int handle;
    uint32_t kind;
    Socket *object; // none for a listener
};

class SocketSet
{
public:
    static constexpr size_t kCapacity = 1024;

    // False (traced) when the handle is present or the set is full.
    bool Add(int handle, Socket *object, uint32_t kind);
    // False (traced) when the handle is not in the set. The last entry moves into the
    // freed slot.
    bool Remove(int handle);
    size_t Count() const { return entries_.size(); }
    SocketSetEntry &At(size_t index) { return entries_[index]; }
    const SocketSetEntry &At(size_t index) const { return entries_[index]; }
    // Index of the entry of a handle, or -1.
    int Find(int handle) const;

private:
    std::vector<SocketSetEntry> entries_;
};

// A connected pair: a loop reads the read end, other threads write one byte to the
// write end to wake it. 0, or -1 (traced) when the pair cannot be made.
int CreateWakeupPair(int &readEnd, int &writeEnd);
// Sends one byte on a wake-up write end (a full pipe already wakes the loop).
void WakeLoop(int writeEnd);
// Reads whatever waits on a wake-up read end.
void DrainWakeup(int readEnd);

// The listener of the local client API: IPv6 stream socket bound to [::1] on a port the
// system picks. -1 (traced) on failure.
int OpenLocalApiListener();
bool GetLocalApiAddress(char *buffer, size_t size);

// Whether two socket addresses have the same family and address (ports ignored).
bool SameSockaddrAddress(const sockaddr_storage &a, const sockaddr_storage &b);

// The system's text for an errno value; "Internal Error" when there is none.
std::string FormatSystemError(int code);

// Copies at most size - 1 characters and terminates; returns the source's length.
size_t CopyBounded(size_t size, char *destination, const char *source);

// Sets the top n bits of a 16-byte mask (the caller passes it zeroed).
void PrefixToMask(int n, uint8_t mask[16]);

} // namespace burrowd
