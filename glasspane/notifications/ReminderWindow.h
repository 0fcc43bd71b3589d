#pragma once

#include "NotificationWindow.h"

// The reminder toast: the notification toast hung 40 pixels below the top
// edge of the primary screen, showing the phone's reminder page.
class ReminderWindow : public NotificationWindow
{
    Q_OBJECT
public:
    ReminderWindow(QtWindowHelper *windowHelper, QWidget *parent);

    void requestHeight(int height, float scale) override;
};
