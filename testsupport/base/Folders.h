#pragma once

// Folders and files of one test, below the test's own folders (scripts/run-test
// makes them for every test).

#include <string>
#include <vector>

namespace testsupport {

// A new empty folder under the test's own home ($VANTOR_TEST_HOME, else $TMPDIR,
// else /tmp).
std::string MakeTempFolder(const std::string &name);

// A new empty folder for Unix sockets (mode 0700) whose paths stay well under
// the 108 bytes a socket address holds, however deep the build tree is:
// $XDG_RUNTIME_DIR/<name>.XXXXXX (run-test makes that folder as /tmp/vrt.XXXXXX
// and removes it after the test), else /tmp/<name>.XXXXXX. Throws when none can
// be made.
std::string MakeSocketFolder(const std::string &name);

// Files of folder whose names start with prefix, sorted.
std::vector<std::string> ListFiles(const std::string &folder, const std::string &prefix);

std::string ReadWholeFile(const std::string &path);

} // namespace testsupport
