/*
 * Builds trace records on the calling thread and queues them without a lock. A writer falls back
 * to the process-wide queue if given none, allocates a record, fills payload, length, encoder and
 * descriptor, and hands it to StampAndPush. That call adds thread, tick and sequence and must come
 * last: once pushed, the record may be taken by the flusher.
 */
#include "Trace.h"

#include "TraceLogger.h"

#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace burrowd {

namespace {
std::atomic<uint32_t> g_sequence{0};
} // namespace

void TraceQueue::Push(TraceRecord *record)
{
    TraceRecord *head = head_.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads head, so link is set again on each try. The release order
        // makes the filled record visible to the thread that takes it in TakeAll.
        record->link = head;
    } while (!head_.compare_exchange_weak(head, record, std::memory_order_release,
                                          std::memory_order_relaxed));
}

uint32_t TraceThreadId()
{
    thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
    return id;
}

uint32_t TraceTick()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

TraceQueue *DefaultTraceQueue()
{
    return TraceLogger::Instance().DefaultQueue();
}

TraceRecord *AllocateTraceRecord(size_t bytes)
{
    auto *record = static_cast<TraceRecord *>(std::malloc(bytes));
    if (!record)
        _exit(1);
    return record;
}

void StampAndPush(TraceQueue *queue, TraceRecord *record)
{
    record->threadId = TraceThreadId();
    record->tick = TraceTick();
    // Numbers start at 1. Two threads can number and push in different orders, so list order alone
    // does not give the sequence.
    record->sequence = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    queue->Push(record);
}

void TraceWriteValue(TraceQueue *queue, const TraceDescriptor &descriptor, uint32_t value)
{
    if (!queue)
        queue = DefaultTraceQueue();
    TraceRecord *record = AllocateTraceRecord(kSmallRecordAlloc);
    // Leading zero bytes are dropped and the low byte of the word carries the total length: value
    // 0x1234 under word 0x08012300 gives length 6 and the bytes 06 23 01 08 34 12.
    const uint32_t valueBytes = value == 0 ? 0 : value < 0x100 ? 1 : value < 0x10000 ? 2 : 4;
    const uint32_t length = 4 + valueBytes;
    const uint32_t word = (descriptor.messageWord & ~0xffu) | length;
    for (int i = 0; i < 4; ++i)
        record->payload[i] = static_cast<uint8_t>(word >> (8 * i));
    for (uint32_t i = 0; i < valueBytes; ++i)
        record->payload[4 + i] = static_cast<uint8_t>(value >> (8 * i));
    record->payloadLength = length;
    record->encoder = TraceEncoder::None;
    record->descriptor = &descriptor;
    StampAndPush(queue, record);
}

namespace detail {

void TraceWriteCompactValues(TraceQueue *queue, const TraceDescriptor &descriptor,
                             const uint32_t *values, uint32_t count)
{
    if (!queue)
        queue = DefaultTraceQueue();
    TraceRecord *record = AllocateTraceRecord(kSmallRecordAlloc);
    const uint32_t word = descriptor.messageWord;
    std::memcpy(record->payload, &word, 4);
    std::memcpy(record->payload + 4, values, 4 * count);
    record->payloadLength = 4 + 4 * count;
    record->encoder = TraceEncoder::Compact;
    record->descriptor = &descriptor;
    StampAndPush(queue, record);
}

size_t AppendLargeString(uint8_t *payload, size_t length, const char *text)
{
    if (!text)
        text = "(null)";
    const size_t textLength = std::strlen(text);
    // A 239-byte text takes 240 bytes with its terminator, a 240-byte text 240 without one;
    // sixteen such arguments fill 3840 of the 4064 payload bytes.
    if (textLength >= kTraceStringMax) {
        // Cut to the first 240 bytes, without a terminator.
        std::memcpy(payload + length, text, kTraceStringMax);
        return length + kTraceStringMax;
    }
    std::memcpy(payload + length, text, textLength + 1);
    return length + textLength + 1;
}

size_t AppendLargeValue(uint8_t *payload, size_t length, uint32_t value)
{
    std::memcpy(payload + length, &value, 4);
    return length + 4;
}

} // namespace detail

} // namespace burrowd
