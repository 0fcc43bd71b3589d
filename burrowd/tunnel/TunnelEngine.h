#pragma once

// The start of the tunnel engine (the virtual adapter, the multiplexer and the tunnel
// listeners), run once by the run sequence unless "notunnel" is given.

#include <cstdint>

namespace burrowd {

// Starts the engine; port receives the common listening port (host order). False when
// the engine cannot start.
bool InitializeTunnel(uint8_t debug, uint16_t &port);

} // namespace burrowd
