#pragma once

#include "zel_p2p.h"

#include <string>

namespace zel_p2p_internal {

// Builds the diagnostic record from Meshkeeper's diagnostics XML, stamped
// with the current UTC time; null when the text is not a diagnostics document.
zel_p2p_diagnostic_info *buildDiagnosticInfo(const std::string &xml);
// Frees a record of buildDiagnosticInfo; other pointers and null are ignored.
void freeDiagnosticInfo(zel_p2p_diagnostic_info *info);

} // namespace zel_p2p_internal
