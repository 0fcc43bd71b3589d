/*
 * Anchors the pop-up by its bottom edge, so that taller content makes it grow upwards, and picks
 * the part of the page that sets its height.
 */
#include "NotificationWindow.h"

#include <QDebug>

namespace {

constexpr int kWidth = 300;
// Measured from the right side of the area to the pop-up's left side: 340 less the width of 300
// leaves a gap of 40.
constexpr int kRightEdge = 340;

} // namespace

NotificationWindow::NotificationWindow(const QUrl &url, NetworkAccessManager *manager,
                                       SettingService *settings, const QRect &availableGeometry,
                                       bool inspector, QWidget *parent, QTabWidget *inspectorTabs)
    : NotificationBaseWindow(url, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint,
                             manager, settings, availableGeometry, inspector, parent, inspectorTabs,
                             QStringLiteral("Notifications"))
{
    setPageObjectName(QStringLiteral("qtNotificationWindow"));
    setMargins(0, 40);
}

void NotificationWindow::hide()
{
    qDebug("NotificationWindow::hide");
    NotificationBaseWindow::hide();
}

void NotificationWindow::requestSize(int height)
{
    qDebug("NotificationWindow::requestSize");
    const QRect available = initialGeometry();
    // In an area of 1920 by 1040, a height of 200 gives x = 1580 and y = 1040 - 40 - 200 = 800.
    setGeometry(available.width() - kRightEdge, available.height() - bottomMargin() - height,
                kWidth, height);
}

QWebElement NotificationWindow::getSizedContentElement()
{
    // The locked element comes first, so it decides the height even if another is displayed.
    return sizedContentElement(QStringLiteral("#notifications"),
                               {QStringLiteral("#tesselLocked"),
                                QStringLiteral("#trayNotifications"),
                                QStringLiteral("#jitNotifications")});
}

void NotificationWindow::showTrayNotifications()
{
    qDebug("NotificationWindow::showTrayNotifications");
    emit trayNotificationsRequested(true);
}
