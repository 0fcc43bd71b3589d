// A received call body as a phone could send it, read as our envelope, as plain
// SDP and through the bare JSON reader.
#include "sip/sip_envelope.h"
#include "FuzzHarness.h"

#include <string_view>

VANTOR_FUZZ_HARNESS(sip_envelope)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto body = zel::sip::read_body(zel::sip::envelope_content_type, text);
    if (body.sdp)
        zel::sip::check_sdp(*body.sdp);
    zel::sip::parse_json(text);
    return 0;
}
