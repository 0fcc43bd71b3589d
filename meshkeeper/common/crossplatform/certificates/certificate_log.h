#pragma once

#include "logging/logging.h"

namespace zel {
namespace certificate {

// The one channel of the certificate store code.
logging::logger_type &certstore_log();

} // namespace certificate
} // namespace zel
