#include "TunnelEngine.h"

#include "TunnelTraces.h"

namespace burrowd {

bool InitializeTunnel(uint8_t debug, uint16_t &port)
{
    // This build has no tunnel engine yet: Burrowd runs only with "notunnel".
    port = 0;
    TraceWrite(traces::kTunnelEngineMissing, TraceThreadId(), debug);
    return false;
}

} // namespace burrowd
