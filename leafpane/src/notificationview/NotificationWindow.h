#pragma once

#include "NotificationBaseWindow.h"

// The phone's notifications, bottom right of the screen ("qtNotificationWindow").
class NotificationWindow : public NotificationBaseWindow
{
    Q_OBJECT
public:
    NotificationWindow(const QUrl &url, NetworkAccessManager *manager, SettingService *settings,
                       const QRect &availableGeometry, bool inspector, QWidget *parent = nullptr,
                       QTabWidget *inspectorTabs = nullptr);

    Q_INVOKABLE void hide() override;
    Q_INVOKABLE void requestSize(int height) override;
    QWebElement getSizedContentElement() override;

    // Tessel asks for the notifications (tray): the page decides what to show.
    void showTrayNotifications();

signals:
    void trayNotificationsRequested(bool show);
};
