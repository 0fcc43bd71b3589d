// Burrowd's control stream as a phone could send it, cut into pieces whose sizes the
// input's first byte chooses, every message read as Burrowd reads it; and the same
// bytes as an in-tunnel control frame.
#include "FuzzHarness.h"
#include "TunnelFrame.h"

VANTOR_FUZZ_HARNESS(tunnel_control)
{
    burrowd::TunnelControl control;
    burrowd::ParseTunnelControl(data, size, control);
    if (size == 0)
        return 0;
    const size_t chunk = size_t(data[0] % 16) + 1;
    burrowd::ControlStreamParser parser;
    for (size_t at = 1; at < size; at += chunk) {
        parser.Append(data + at, std::min(chunk, size - at));
        burrowd::ControlMessage message;
        while (parser.Next(message)) {
            burrowd::AddressPayload address;
            burrowd::ParseAddress(message, address);
            burrowd::PathKindOfFlags(address.flags);
            uint32_t word = 0;
            burrowd::ParseFirstWord(message, word);
            for (const auto &network : burrowd::ParsePeerNetworks(message))
                burrowd::PrefixLengthOfMask(network.mask);
        }
    }
    return 0;
}
