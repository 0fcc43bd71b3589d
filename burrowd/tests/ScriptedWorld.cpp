// The one part of the test build of Burrowd that the program has not: with
// ZELDNSSD_SCRIPTED naming a control socket, the scripted DNS-SD world takes avahi's
// place. It is linked straight into the test build, so that this choice is made before
// main and the program's first DNS-SD call.
#include <zeldnssd/scripted.h>

namespace {

const bool g_scripted = zeldnssd::scripted::UseScriptedBackendFromEnvironment();

} // namespace
