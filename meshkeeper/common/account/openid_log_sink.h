// The program's log sink for the account library: channel "openid_logger", errors
// at severity 1 and the rest at 4, each text as it stands. One per process; every
// profile the account manager makes writes to it.
#pragma once

#include "account/openid_logger.h"

namespace zel {
namespace vexidex {

vexid::OpenIDLogger &openid_logger();

} // namespace vexidex
} // namespace zel
