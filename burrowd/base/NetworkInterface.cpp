#include "NetworkInterface.h"

#include <atomic>

namespace burrowd {

namespace {

// The six bytes in the low 48 bits, bit 48 the known flag: one word, read without a
// lock for every frame.
constexpr uint64_t kMacKnown = uint64_t(1) << 48;
std::atomic<uint64_t> g_adapterMac{0};

} // namespace

bool GetAdapterMac(uint8_t mac[6])
{
    const uint64_t value = g_adapterMac.load(std::memory_order_acquire);
    if (!(value & kMacKnown))
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(value >> (8 * (5 - i)));
    return true;
}

void SetAdapterMac(const uint8_t mac[6])
{
    uint64_t value = kMacKnown;
    for (int i = 0; i < 6; ++i)
        value |= static_cast<uint64_t>(mac[i]) << (8 * (5 - i));
    g_adapterMac.store(value, std::memory_order_release);
}

void ClearAdapterMac()
{
    g_adapterMac.store(0, std::memory_order_release);
}

} // namespace burrowd
