#include "Resources.h"

#include "ConnectionPage.h"

#include <QtGlobal>

static void registerOnce()
{
    // The resources live in static libraries: registering them by name also
    // keeps the linker from dropping them.
    Q_INIT_RESOURCE(tessel);
    ConnectionPage::url();
}

void registerTesselResources()
{
    static const bool registered = (registerOnce(), true);
    Q_UNUSED(registered)
}
