/*
 * Lets a WAN request through only while the peer's record has a credit, and hands credits back by
 * timer. Allow takes the credit and arms the record's timer; Expired returns it, doubles the
 * interval and waits once more, and a second expiry with the credit still unused removes the
 * record. Reset removes it at once. The lock guards the map and the records' fields, but Allow
 * lets go of it around the callback and the timer start, and busy and active then decide who
 * deletes the record.
 */
#include "WanThrottle.h"

#include "TunnelTraces.h"
#include "WorkerPool.h"

namespace burrowd {

WanThrottle::Record::Record(WanThrottle &owner, const Ipv6Address &peer)
    : owner(owner), peer(peer), timer(&WanThrottle::OnTimer, this)
{
}

WanThrottle::WanThrottle(Notify notify) : notify_(std::move(notify)) {}

WanThrottle::~WanThrottle()
{
    // The records are deleted after the lock is released: destroying a timer waits for a running
    // callback, and that callback needs the lock in Expired. Once it gets the lock it finds active
    // false and returns.
    std::map<Ipv6Address, Record *> records;
    {
        std::lock_guard<std::mutex> guard(lock_);
        records.swap(records_);
        for (auto &entry : records)
            entry.second->active = false;
    }
    for (auto &entry : records)
        delete entry.second;
}

bool WanThrottle::Allow(const Ipv6Address &peer)
{
    std::unique_lock<std::mutex> guard(lock_);
    Record *record;
    const auto found = records_.find(peer);
    if (found == records_.end()) {
        record = new Record(*this, peer);
        records_.emplace(peer, record);
    } else {
        record = found->second;
        if (record->credits < 1) {
            // Copied under the lock, since another thread may delete the record as soon as it is
            // released.
            const uint32_t interval = record->intervalS;
            const int32_t credits = record->credits;
            guard.unlock();
            TraceWriteLarge(traces::kWanThrottleDenied, TraceThreadId(), Ipv6Text(peer.data()),
                            interval);
            notify_(peer, interval, credits, 1);
            return false;
        }
    }
    // A new record starts with one credit, so the first request brings it to 0 and a second one
    // within 30 s is denied above.
    --record->credits;
    record->busy = true;
    const uint32_t interval = record->intervalS;
    const int32_t credits = record->credits;
    guard.unlock();
    // While busy the timer leaves the record alone and Reset leaves its deletion to us.
    TraceWriteLarge(traces::kWanThrottleAllowed, TraceThreadId(), Ipv6Text(peer.data()), interval,
                    credits < 1 ? 1u : 0u);
    notify_(peer, interval, credits, 1);
    record->timer.Start(interval * 1000);
    guard.lock();
    record->busy = false;
    if (!record->active) {
        // Reset while we were busy: the record is ours to delete.
        guard.unlock();
        delete record;
    }
    return true;
}

void WanThrottle::OnTimer(void *record)
{
    auto *self = static_cast<Record *>(record);
    self->owner.Expired(self);
}

void WanThrottle::Expired(Record *record)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!record->active || record->busy)
        return;
    ++record->credits;
    // After a request at 0 s, the expiry at 30 s brings credits from 0 to 1, sets 60 s and arms
    // the timer again; the expiry at 90 s brings 2 and drops the record. If each new credit is
    // taken, the intervals run 30, 60, 120, then 180 s, as 240 is cut to the limit.
    if (record->credits < 2) {
        record->intervalS = std::min(record->intervalS * 2, kLongestIntervalS);
        TraceWriteLarge(traces::kWanThrottleLonger, TraceThreadId(), Ipv6Text(record->peer.data()),
                        record->intervalS);
        record->timer.Start(record->intervalS * 1000);
        return;
    }
    TraceWriteLarge(traces::kWanThrottleDropped, TraceThreadId(), Ipv6Text(record->peer.data()));
    record->active = false;
    records_.erase(record->peer);
    // A timer cannot be destroyed from its own callback.
    if (!StartThread([record] { delete record; }))
        TraceWriteLarge(traces::kWanThrottleLeaked, TraceThreadId(), Ipv6Text(record->peer.data()));
}

void WanThrottle::Reset(const Ipv6Address &peer)
{
    Record *record = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = records_.find(peer);
        if (found == records_.end() || !found->second->active) {
            TraceWriteLarge(traces::kWanThrottleNoReset, TraceThreadId(), Ipv6Text(peer.data()));
            return;
        }
        record = found->second;
        TraceWriteLarge(traces::kWanThrottleResetDone, TraceThreadId(), Ipv6Text(peer.data()));
        // The callback runs under the lock here, unlike in Allow, so it must not call back into
        // this object: the mutex is not recursive.
        notify_(peer, 0, 0, 0);
        record->active = false;
        records_.erase(found);
        if (record->busy)
            return; // Allow deletes it when done
    }
    // Destroying the timer waits for a callback that runs now.
    delete record;
}

bool WanThrottle::HasRecord(const Ipv6Address &peer)
{
    std::lock_guard<std::mutex> guard(lock_);
    return records_.count(peer) != 0;
}

} // namespace burrowd
