#pragma once

// Burrowd's binary trace log. A call site names a static TraceDescriptor and passes
// its arguments; the writer fills a TraceRecord and pushes it on a lock-free queue.
// The flusher thread of the TraceLogger encodes the records and writes the trace
// file. Writers never lock, format or touch the file.
//
// Convention: the first argument of every message is the calling thread's id
// (TraceThreadId()).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace burrowd {

enum class TraceWriterKind : uint32_t
{
    Value,
    Compact,
    Large
};

// Argument kinds, two bits per argument.
enum : uint32_t
{
    TraceArgValue = 0,
    TraceArgString = 1
};

// The high byte of a message id tells which writer the message uses, so that a
// reader of the file can tell a value record from a compact one.
enum : uint32_t
{
    TraceIdValue = 8,
    TraceIdCompact = 9,
    TraceIdLarge = 10
};

struct TraceDescriptor
{
    uint32_t messageWord;   // message id << 8; the low byte is 0
    uint32_t argumentKinds; // two bits per argument, argument 0 lowest
    uint32_t argumentCount; // 1 to 16
    TraceWriterKind writer;

    uint32_t MessageId() const { return messageWord >> 8; }
};

// A message with one 32-bit argument (TraceWriteValue).
constexpr TraceDescriptor TraceValueMessage(uint16_t number)
{
    return {((TraceIdValue << 16) | number) << 8, 0, 1, TraceWriterKind::Value};
}

// A message with two to five 32-bit arguments (TraceWrite).
constexpr TraceDescriptor TraceMessage(uint16_t number, uint32_t count)
{
    return {((TraceIdCompact << 16) | number) << 8, 0, count, TraceWriterKind::Compact};
}

// A message with strings or more than five arguments (TraceWriteLarge). kinds has one
// letter per argument: 'v' for a 32-bit value, 's' for a string.
constexpr TraceDescriptor TraceLargeMessage(uint16_t number, const char *kinds)
{
    uint32_t bits = 0;
    uint32_t count = 0;
    for (; kinds[count] != '\0'; ++count)
        bits |= (kinds[count] == 's' ? TraceArgString : TraceArgValue) << (2 * count);
    return {((TraceIdLarge << 16) | number) << 8, bits, count, TraceWriterKind::Large};
}

enum class TraceEncoder : uint32_t
{
    None,
    Compact,
    Long
};

struct TraceRecord
{
    TraceRecord *link; // must stay the first field
    uint32_t payloadLength;
    uint32_t threadId;
    uint32_t sequence;
    uint32_t tick;
    TraceEncoder encoder;
    const TraceDescriptor *descriptor;
    uint8_t payload[1]; // 256 bytes (small records) or 4064 bytes (large records)
};

constexpr size_t kSmallRecordAlloc = 288;
constexpr size_t kLargeRecordAlloc = 4096;
constexpr size_t kSmallPayloadRoom = 256;
constexpr size_t kLargePayloadRoom = 4064;
constexpr size_t kTraceStringMax = 240; // bytes a string may take in a large payload

class TraceLogger;

// A lock-free list of records waiting for the flusher.
class TraceQueue
{
public:
    explicit TraceQueue(TraceLogger *logger) : logger_(logger) {}
    void Push(TraceRecord *record);
    // Takes every queued record, newest first.
    TraceRecord *TakeAll() { return head_.exchange(nullptr, std::memory_order_acquire); }
    TraceLogger *Logger() const { return logger_; }

private:
    std::atomic<TraceRecord *> head_{nullptr};
    TraceLogger *logger_;
};

uint32_t TraceThreadId();
uint32_t TraceTick(); // milliseconds of a monotonic clock, wrapping at 2^32

// The queue a call that names none uses: the default queue of the process logger.
TraceQueue *DefaultTraceQueue();

TraceRecord *AllocateTraceRecord(size_t bytes); // ends the process when out of memory
void StampAndPush(TraceQueue *queue, TraceRecord *record);

void TraceWriteValue(TraceQueue *queue, const TraceDescriptor &descriptor, uint32_t value);
inline void TraceWriteValue(const TraceDescriptor &descriptor, uint32_t value)
{
    TraceWriteValue(nullptr, descriptor, value);
}

namespace detail {

template <typename T> uint32_t TraceValue(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
    else
        return static_cast<uint32_t>(value);
}

void TraceWriteCompactValues(TraceQueue *queue, const TraceDescriptor &descriptor,
                             const uint32_t *values, uint32_t count);

// Appends one argument of a large record; returns the new length.
size_t AppendLargeString(uint8_t *payload, size_t length, const char *text);
size_t AppendLargeValue(uint8_t *payload, size_t length, uint32_t value);

inline size_t AppendLarge(uint8_t *payload, size_t length, const char *text)
{
    return AppendLargeString(payload, length, text);
}
inline size_t AppendLarge(uint8_t *payload, size_t length, char *text)
{
    return AppendLargeString(payload, length, text);
}
inline size_t AppendLarge(uint8_t *payload, size_t length, const std::string &text)
{
    return AppendLargeString(payload, length, text.c_str());
}
template <typename T> size_t AppendLarge(uint8_t *payload, size_t length, T value)
{
    return AppendLargeValue(payload, length, TraceValue(value));
}

} // namespace detail

// Two to five 32-bit arguments.
template <typename... Args>
void TraceWrite(TraceQueue *queue, const TraceDescriptor &descriptor, Args... args)
{
    static_assert(sizeof...(Args) >= 2 && sizeof...(Args) <= 5, "TraceWrite takes 2 to 5 values");
    const uint32_t values[] = {detail::TraceValue(args)...};
    detail::TraceWriteCompactValues(queue, descriptor, values, sizeof...(Args));
}
template <typename... Args> void TraceWrite(const TraceDescriptor &descriptor, Args... args)
{
    TraceWrite(static_cast<TraceQueue *>(nullptr), descriptor, args...);
}

// Strings (const char *, std::string) and 32-bit values, up to 16 arguments.
template <typename... Args>
void TraceWriteLarge(TraceQueue *queue, const TraceDescriptor &descriptor, Args... args)
{
    static_assert(sizeof...(Args) >= 1 && sizeof...(Args) <= 16, "up to 16 arguments");
    if (!queue)
        queue = DefaultTraceQueue();
    TraceRecord *record = AllocateTraceRecord(kLargeRecordAlloc);
    size_t length = 0;
    ((length = detail::AppendLarge(record->payload, length, args)), ...);
    record->payloadLength = static_cast<uint32_t>(length);
    record->encoder = TraceEncoder::Long;
    record->descriptor = &descriptor;
    StampAndPush(queue, record);
}
template <typename... Args> void TraceWriteLarge(const TraceDescriptor &descriptor, Args... args)
{
    TraceWriteLarge(static_cast<TraceQueue *>(nullptr), descriptor, args...);
}

} // namespace burrowd
