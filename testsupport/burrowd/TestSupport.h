#pragma once

// The test's folders for Burrowd's tests, by their short names. Linking this
// library also points VANTOR_PROGRAMDATA into the test's home.

#include "base/Folders.h"

namespace burrowd::test {

using testsupport::ListFiles;
using testsupport::MakeTempFolder;
using testsupport::ReadWholeFile;

} // namespace burrowd::test
