// The packets of a USB channel as the host reads them: the kind byte, then a
// password request, an event, a tool authentication request or an answer.
#include "ChannelProtocol.h"
#include "FuzzHarness.h"

namespace channel = usbdevmgr::channel;

VANTOR_FUZZ_HARNESS(channel_packets)
{
    if (size < 1)
        return 0;
    const uint8_t *payload = data + 1;
    const size_t length = size - 1;
    switch (data[0] % 4) {
    case 0: {
        channel::PasswordRequest request;
        if (channel::decode(payload, length, request))
            channel::encode(request);
        break;
    }
    case 1: {
        channel::Event event;
        if (channel::decode(payload, length, event))
            channel::encode(event);
        break;
    }
    case 2: {
        channel::ToolAuthRequest request;
        if (channel::decode(payload, length, request))
            channel::encode(request);
        break;
    }
    default: {
        channel::Answer answer;
        if (channel::decode(payload, length, answer))
            channel::encode(answer);
        break;
    }
    }
    return 0;
}
