#pragma once

#include <QString>

namespace Glassling {

// The program's file name; it lies beside Glasspane.
constexpr char kProgramName[] = "glassling";

// Before the browser engine starts: its render and other child processes run
// the glassling program of programFolder, with touch events on. False (and
// the engine's own program kept) when the program is not there.
bool useAsEngineSubProcess(const QString &programFolder);

} // namespace Glassling
