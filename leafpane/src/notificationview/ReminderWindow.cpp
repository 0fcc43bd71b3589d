/*
 * Anchors the pop-up by its top edge, so that taller content extends it downwards, and picks the
 * part of the page that sets its height.
 */
#include "ReminderWindow.h"

#include "CommonSettings.h"

#include <QDebug>

namespace {

constexpr int kWidth = 300;
constexpr int kRightEdge = 340;

} // namespace

ReminderWindow::ReminderWindow(const QUrl &url, NetworkAccessManager *manager,
                               SettingService *settings, const QRect &availableGeometry,
                               bool inspector, QWidget *parent, QTabWidget *inspectorTabs)
    : NotificationBaseWindow(url, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint, manager,
                             settings, availableGeometry, inspector, parent, inspectorTabs,
                             QStringLiteral("Reminders"))
{
    setPageObjectName(QStringLiteral("qtReminderWindow"));
    // Only the top margin counts here, since requestSize() does not read the bottom one.
    setMargins(40, 0);
}

void ReminderWindow::requestSize(int height)
{
    qDebug("ReminderWindow::requestSize");
    // In an area 1920 wide this gives x = 1580 and y = 40 at any height, with 1920 - 1580 - 300 =
    // 40 left free on the right.
    setGeometry(initialGeometry().width() - kRightEdge, topMargin(), kWidth, height);
}

QWebElement ReminderWindow::getSizedContentElement()
{
    return sizedContentElement(
        QStringLiteral("#remindersTopElement"),
        {QStringLiteral("#tesselLocked"), QStringLiteral("#tesselUnlocked")});
}

bool ReminderWindow::isFeatureEnabled()
{
    qDebug().noquote() << QStringLiteral("%1: %2").arg(
        QLatin1String("ReminderWindow::isFeatureEnabled"),
        QString::number(CommonSettings::isRemindersEnabled() ? 1 : 0));
    return true;
}
