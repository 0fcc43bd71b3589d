#pragma once

#include <atomic>
#include <cstdint>

namespace burrowd {

// Reference-counted base of objects shared across threads. The creator holds the first
// reference.
class ManagedObject
{
public:
    virtual uint32_t AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    virtual uint32_t Release()
    {
        const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            OnFinalRelease();
        return left;
    }
    virtual ~ManagedObject() = default;

protected:
    virtual void OnFinalRelease() { delete this; }

private:
    std::atomic<uint32_t> refs_{1};
};

} // namespace burrowd
