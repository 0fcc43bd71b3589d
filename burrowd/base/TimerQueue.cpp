/*
 * Runs callbacks at their due times on one thread that sleeps between them. Create files a
 * callback in pending_ under its due time and id, with keys_ as the index from id to that key;
 * Loop takes entries from the front and runs them with lock_ released. Both maps change together
 * under lock_, and running_ marks the callback in progress. OnClockAdvanced holds its caller until
 * the loop has caught up with the clock.
 */
#include "TimerQueue.h"

#include "BaseTraces.h"

#include <system_error>

namespace burrowd {

void TimerDeletion::Signal()
{
    std::lock_guard<std::mutex> guard(lock_);
    signalled_ = true;
    done_.notify_all();
}

bool TimerDeletion::IsSignalled()
{
    std::lock_guard<std::mutex> guard(lock_);
    return signalled_;
}

bool TimerDeletion::WaitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    return done_.wait_for(lock, timeout, [this] { return signalled_; });
}

TimerQueue::TimerQueue(std::shared_ptr<Clock> clock) : clock_(std::move(clock))
{
    clock_->AddListener(this);
    try {
        thread_ = std::thread([this] { Loop(); });
        threadId_ = thread_.get_id();
    } catch (const std::system_error &error) {
        // No timer of this queue fires; the owner keeps running.
        TraceWrite(traces::kThreadStartFailed, TraceThreadId(), error.code().value());
    }
}

TimerQueue::~TimerQueue()
{
    Shutdown();
}

TimerQueue::TimerId TimerQueue::Create(uint32_t dueMs, std::function<void()> callback)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (stop_)
        return 0;
    const TimerId id = nextId_++;
    const Key key{clock_->Now() + Clock::Ms(dueMs), id};
    pending_.emplace(key, std::move(callback));
    keys_.emplace(id, key);
    wake_.notify_all();
    return id;
}

std::shared_ptr<TimerDeletion> TimerQueue::Delete(TimerId id)
{
    auto deletion = std::make_shared<TimerDeletion>();
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = keys_.find(id);
    if (found != keys_.end()) {
        pending_.erase(found->second);
        keys_.erase(found);
        deletion->Signal();
    } else if (id != 0 && running_ == id) {
        // A running timer has left both maps, so repeated Deletes during its callback share one
        // object, which Loop signals when the callback returns.
        if (!runningDeletion_)
            runningDeletion_ = deletion;
        return runningDeletion_;
    } else {
        deletion->Signal(); // already fired, or never existed
    }
    return deletion;
}

void TimerQueue::Shutdown()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stop_ && !thread_.joinable())
            return;
        stop_ = true;
        pending_.clear();
        keys_.clear();
    }
    // lock_ is free by now: the loop needs it to see stop_, and a waiting OnClockAdvanced needs it
    // to return.
    wake_.notify_all();
    settled_.notify_all();
    clock_->RemoveListener(this);
    if (thread_.joinable()) {
        if (OnCallbackThread())
            thread_.detach(); // called from a timer callback: the loop ends after it
        else
            thread_.join();
    }
}

void TimerQueue::OnClockAdvanced()
{
    std::unique_lock<std::mutex> lock(lock_);
    const Clock::Ms target = clock_->Now();
    wake_.notify_all();
    if (OnCallbackThread())
        return; // the loop catches up once this callback returns
    // processedUpTo_ moves when nothing is due, so reaching target means the timers due by then
    // have run, including those their callbacks created.
    settled_.wait(lock, [&] { return stop_ || (processedUpTo_ >= target && running_ == 0); });
}

void TimerQueue::Loop()
{
    std::unique_lock<std::mutex> lock(lock_);
    while (!stop_) {
        const Clock::Ms now = clock_->Now();
        // Keys sort by due time, then id: timers 3 and 4, both due at 50 ms, run as 3, 4.
        if (!pending_.empty() && pending_.begin()->first.first <= now) {
            auto first = pending_.begin();
            running_ = first->first.second;
            // Moved out before the erase destroys the entry; the lock is dropped so that the
            // callback may call Create or Delete.
            std::function<void()> callback = std::move(first->second);
            keys_.erase(running_);
            pending_.erase(first);
            lock.unlock();
            callback();
            lock.lock();
            running_ = 0;
            if (runningDeletion_) {
                runningDeletion_->Signal();
                runningDeletion_.reset();
            }
            continue;
        }
        processedUpTo_ = now;
        settled_.notify_all();
        // A manual clock does not follow real time, so the loop waits for a notification instead
        // of a timeout.
        if (pending_.empty() || clock_->IsManual())
            wake_.wait(lock);
        else
            wake_.wait_for(lock, pending_.begin()->first.first - now);
    }
    settled_.notify_all();
}

} // namespace burrowd
