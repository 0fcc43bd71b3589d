#pragma once

#include "NotificationBaseWindow.h"

// The phone's reminders, top right of the screen ("qtReminderWindow").
class ReminderWindow : public NotificationBaseWindow
{
    Q_OBJECT
public:
    ReminderWindow(const QUrl &url, NetworkAccessManager *manager, SettingService *settings,
                   const QRect &availableGeometry, bool inspector, QWidget *parent = nullptr,
                   QTabWidget *inspectorTabs = nullptr);

    Q_INVOKABLE void requestSize(int height) override;
    QWebElement getSizedContentElement() override;
    // Logs the reminders setting; reminders show whatever it says.
    bool isFeatureEnabled() override;
};
