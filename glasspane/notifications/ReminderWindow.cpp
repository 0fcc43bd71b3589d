/*
 * Places the toast from the top instead of the bottom, by changing the margins and overriding the
 * height request.
 */
#include "ReminderWindow.h"

ReminderWindow::ReminderWindow(QtWindowHelper *windowHelper, QWidget *parent)
    : NotificationWindow(windowHelper, parent, QStringLiteral("reminders"))
{
    topMargin = 40;
    bottomMargin = 0;
}

void ReminderWindow::requestHeight(int height, float scale)
{
    qDebug("ReminderWindow::requestHeight");
    place(height, scale, topMargin);
}
