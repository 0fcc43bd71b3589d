// The phone's answer to a token renewal, as a viewer reads it.
#include "FuzzHarness.h"
#include "auth/AuthRequest.h"

VANTOR_FUZZ_HARNESS(renewal_reply)
{
    AuthRequest::readAnswer(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
