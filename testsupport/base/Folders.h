// Folders of one test, below the test's own folders (scripts/run-test makes
// them for every test).
#pragma once

#include <string>

namespace testsupport {

// A new empty folder for Unix sockets (mode 0700) whose paths stay well under
// the 108 bytes a socket address holds, however deep the build tree is:
// $XDG_RUNTIME_DIR/<name>.XXXXXX (run-test makes that folder as /tmp/vrt.XXXXXX
// and removes it after the test), else /tmp/<name>.XXXXXX. Throws when none can
// be made.
std::string makeSocketFolder(const std::string &name);

} // namespace testsupport
