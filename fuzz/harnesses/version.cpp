// Version numbers from outside: the phone's "Server" header and the update
// feed's attributes.
#include "Version.h"
#include "FuzzHarness.h"

VANTOR_FUZZ_HARNESS(version)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const Version version(text);
    const Version own = Version::applicationVersion();
    (void)(version < own);
    (void)version.sameMajorMinor(own);
    version.toString();
    return 0;
}
