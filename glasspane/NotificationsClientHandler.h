#pragma once

#include "ClientHandler.h"

// What a pop-up window (the notification or the reminder toast) does for
// its page.
class NotificationWindowCallback
{
public:
    virtual ~NotificationWindowCallback() = default;
    virtual void showNotification() = 0;
    virtual void hideNotification() = 0;
    virtual void itemClicked(const QString &url, bool hideWindow) = 0;
    // height in page pixels, scale the page's device pixel ratio.
    virtual void requestHeight(int height, float scale) = 0;
    virtual QtWindowHelper *windowHelper() const = 0;
};

// The client handler of one pop-up window: its page shows, hides and sizes
// the window and reports clicked items; other messages go to the window helper.
class NotificationsClientHandler : public ClientHandler
{
    Q_OBJECT
public:
    NotificationsClientHandler(NotificationWindowCallback *window, const QString &host,
                               ClientCertStore *store);

    bool onProcessMessageReceived(const BrowserPtr &browser, const BridgeMessage &message) override;

private:
    NotificationWindowCallback *m_window;
};
