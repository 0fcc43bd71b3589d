// Meshkeeper's diagnostics XML as the client library turns it into records.
#include "DiagnosticInfo.h"
#include "FuzzHarness.h"

VANTOR_FUZZ_HARNESS(diagnostic_xml)
{
    const std::string xml(reinterpret_cast<const char *>(data), size);
    zel_p2p_internal::freeDiagnosticInfo(zel_p2p_internal::buildDiagnosticInfo(xml));
    return 0;
}
