#include "ConnectionPage.h"

static void registerConnectionPage()
{
    // The resources live in a static library: registering them by name also
    // keeps the linker from dropping them.
    Q_INIT_RESOURCE(connectionpage);
}

QUrl ConnectionPage::url()
{
    static const bool registered = (registerConnectionPage(), true);
    Q_UNUSED(registered)
    return QUrl(QStringLiteral("qrc:/www/index.html"));
}
