/*
 * Holds the answers of one operation between the threads that queue them and the caller that
 * processes them. A queued answer adds one to an eventfd in semaphore mode, and Process on an
 * unbroken operation reads one back, so the descriptor stays readable while answers wait. Break
 * writes to it too, and Process then returns before reading.
 */
#include "Operation.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

ZeldnssdOperation::ZeldnssdOperation() : fd_(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC))
{
}

ZeldnssdOperation::~ZeldnssdOperation()
{
    if (fd_ >= 0)
        close(fd_);
}

void ZeldnssdOperation::Queue(std::function<void()> answer)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (released_)
        return;
    answers_.push_back(std::move(answer));
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
}

void ZeldnssdOperation::Break(DNSServiceErrorType error)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (released_ || broken_ != kDNSServiceErr_NoError)
        return;
    broken_ = error;
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
}

DNSServiceErrorType ZeldnssdOperation::Process()
{
    std::function<void()> answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (broken_ != kDNSServiceErr_NoError)
            return broken_; // stays readable until deallocated
        uint64_t count;
        (void)!read(fd_, &count, sizeof count);
        if (released_ || answers_.empty())
            return kDNSServiceErr_NoError;
        answer = std::move(answers_.front());
        answers_.pop_front();
    }
    // Runs with lock_ free, because a handler may release its own operation or cause more answers
    // to be queued, and both take that mutex.
    answer();
    return kDNSServiceErr_NoError;
}

void ZeldnssdOperation::Release()
{
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    answers_.clear();
}

bool ZeldnssdOperation::Released()
{
    std::lock_guard<std::mutex> guard(lock_);
    return released_;
}
