#pragma once

// Spaces Burrowd's WAN requests to one phone: one request per interval, the interval
// starting at 30 s and doubling up to 180 s while requests keep coming, forgotten after
// a whole interval without one or as soon as a WAN tunnel exists. tetherkit hears of
// every change.

#include "CommonTimer.h"
#include "TunnelAddress.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace burrowd {

class WanThrottle
{
public:
    static constexpr uint32_t kFirstIntervalS = 30;
    static constexpr uint32_t kLongestIntervalS = 180;

    // peer, interval (s), credits left, 1 while throttling
    using Notify = std::function<void(const Ipv6Address &peer, uint32_t intervalS, int32_t credits,
                                      uint8_t active)>;

    explicit WanThrottle(Notify notify);
    ~WanThrottle();
    WanThrottle(const WanThrottle &) = delete;
    WanThrottle &operator=(const WanThrottle &) = delete;

    // Whether a WAN request to the peer may go now (it takes the credit when so).
    bool Allow(const Ipv6Address &peer);
    // A WAN tunnel exists, or tetherkit says so: the peer's record goes.
    void Reset(const Ipv6Address &peer);
    bool HasRecord(const Ipv6Address &peer);

private:
    struct Record
    {
        Record(WanThrottle &owner, const Ipv6Address &peer);
        WanThrottle &owner;
        Ipv6Address peer;
        uint32_t intervalS = kFirstIntervalS;
        int32_t credits = 1;
        bool active = true;
        bool busy = false;
        CommonTimer timer;
    };
    static void OnTimer(void *record);
    void Expired(Record *record);

    Notify notify_;
    std::mutex lock_;
    std::map<Ipv6Address, Record *> records_;
};

} // namespace burrowd
