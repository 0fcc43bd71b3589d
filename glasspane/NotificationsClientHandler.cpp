/*
 * Turns the messages of a pop-up's page into calls on its window, and passes names it does not
 * know to the window helper, if there is one. Each message is reported as handled, even when
 * nothing was done with it.
 */
#include "NotificationsClientHandler.h"

#include "QtWindowHelper.h"

#include <cmath>

NotificationsClientHandler::NotificationsClientHandler(NotificationWindowCallback *window,
                                                       const QString &host, ClientCertStore *store)
    : ClientHandler(host, store), m_window(window)
{
}

namespace {

// The scale a page gives as text; 1.0 when it is missing or no usable number.
float scaleArgument(const BridgeMessage &message)
{
    // Bridge numbers are 32-bit integers, so a fraction such as 1.25 has to travel as text.
    if (message.kind(1) != BridgeMessage::String)
        return 1.0f;
    bool ok = false;
    const double scale = message.stringAt(1).toDouble(&ok);
    // "1.25" passes; "0", "-1", "nan" and "150" all fall back to 1.0.
    if (!ok || !std::isfinite(scale) || scale <= 0 || scale > 100)
        return 1.0f;
    return float(scale);
}

} // namespace

bool NotificationsClientHandler::onProcessMessageReceived(const BrowserPtr &,
                                                          const BridgeMessage &message)
{
    const QString &name = message.name();
    if (name == QLatin1String("hide")) {
        m_window->hideNotification();
    } else if (name == QLatin1String("show")) {
        m_window->showNotification();
    } else if (name == QLatin1String("itemClicked")) {
        if (message.size() >= 1) {
            // Without a second argument boolAt gives false, so hiding is not asked for.
            m_window->itemClicked(message.stringAt(0), message.boolAt(1));
        }
    } else if (name == QLatin1String("requestHeight")) {
        m_window->requestHeight(message.intAt(0), scaleArgument(message));
    } else if (QtWindowHelper *helper = m_window->windowHelper()) {
        helper->handleMessage(message);
    }
    return true;
}
