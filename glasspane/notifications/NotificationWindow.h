#pragma once

#include "ChromeView.h"
#include "NotificationsClientHandler.h"

#include <QColor>
#include <QEvent>
#include <QRect>
#include <QSize>

class QScreen;
class QtWindowHelper;

// The notification toast: a frameless window on top at the right edge of the
// primary screen, near the bottom, showing the phone's notification page. The
// page shows, hides and sizes it and reports clicked items; the toast has no
// timers of its own. While no window of Glasspane is active, the desktop's
// mouse hook is relayed to the page so that hovering and clicking work
// without activating the toast.
class NotificationWindow : public ChromeWindowBase, public NotificationWindowCallback
{
    Q_OBJECT
public:
    static constexpr int kWidth = 300;
    static constexpr int kRightMargin = 40;

    NotificationWindow(QtWindowHelper *windowHelper, QWidget *parent,
                       const QString &name = QStringLiteral("notifications"));

    // The toast's rectangle for a content height (page pixels) and scale on an
    // available area of that size, its origin taken as 0, 0. top < 0 hangs
    // the toast bottomMargin above the bottom edge; else it starts at top.
    // Values that cannot be placed (not finite, not positive) give a null
    // rectangle; a toast larger than the area is cut to fit it.
    static QRect toastGeometry(const QSize &area, double height, double scale, int top,
                               int bottomMargin);

    void showNotification() override;
    void hideNotification() override;
    void itemClicked(const QString &url, bool hideWindow) override;
    void requestHeight(int height, float scale) override;
    QtWindowHelper *windowHelper() const override { return m_windowHelper; }

    // Passes a ready-made message to the toast's page.
    void sendProcessMessage(const BridgeMessage &message);

signals:
    void applicationActivityDetected();
    void aboutToShow();
    // A clicked item's URL, for the main window to open.
    void notificationUrlClicked(const QUrl &url);

public slots:
    void onAuthTokenPersonalRenewed();
    void onAuthTokenEnterpriseExpired();
    void onAuthTokenEnterpriseExpiryWarning(int msRemaining);
    void onAuthTokenEnterpriseRenewed();
    void onMouseMove(int mouseX, int mouseY);
    void onMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int mouseX,
                     int mouseY);

protected slots:
    // A screen (its index among the application's screens) changed its size.
    virtual void onDevedazResized(int screen);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    // Places the toast at the given top (see toastGeometry); a request that
    // cannot be placed is logged and changes nothing.
    void place(int height, float scale, int top);

    int topMargin = 0;
    int bottomMargin = 40;

private:
    // The widget of the page that takes mouse input; null without a browser.
    QWidget *mouseTarget() const;
    void watchScreen(QScreen *screen);
    void relay(QEvent::Type type, Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
               const QPoint &cursor);

    QtWindowHelper *m_windowHelper;
    QColor m_background;
    bool m_mouseInside = false;
};
