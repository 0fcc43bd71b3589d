// Where the build's programs are, for the fixtures that start them.
#pragma once

#include <string>

namespace testsupport {

// The program of that name in the build's program folder: $VANTOR_BIN_DIR
// (every test's environment names it), else the folder of the build this
// library belongs to.
std::string programPath(const std::string &name);

} // namespace testsupport
