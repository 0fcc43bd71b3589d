/*
 * Keeps a browser window at the right edge of the primary screen and carries traffic between its
 * page and the rest of the program. Height requests and screen changes both end in place(), which
 * gets a rectangle from toastGeometry() or leaves the window as it was. Token signals of the
 * window helper go on to the page as messages. Mouse positions from MouseEvents are tested against
 * the window and, through relay(), become Qt events for the widget that takes the page's input;
 * m_mouseInside carries the pointer's state from one move to the next.
 */
#include "NotificationWindow.h"

#include "MouseEvents.h"
#include "QtWindowHelper.h"

#include <QApplication>
#include <QGridLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <cmath>

NotificationWindow::NotificationWindow(QtWindowHelper *windowHelper, QWidget *parent,
                                       const QString &name)
    : ChromeWindowBase(name, parent,
                       Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::NoDropShadowWindowHint),
      m_windowHelper(windowHelper), m_background(0, 0, 0, 0)
{
    // screenAdded reports only screens that come later, so those already present are hooked up
    // here.
    for (QScreen *screen : QGuiApplication::screens())
        watchScreen(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, &NotificationWindow::watchScreen);

    view()->setAttribute(Qt::WA_TranslucentBackground);
    // close() deletes the window; hide() keeps it for the next showing.
    setAttribute(Qt::WA_DeleteOnClose);

    // The base's layout holds the view; the toast's own grid takes its place.
    delete layout();
    // A widget takes a new layout only when it has none, hence the delete before this. Deleting a
    // layout leaves its widgets alive.
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("NotificationGridView"));
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(view(), 0, 0);
    setMinimumHeight(50);
    setMinimumWidth(kWidth);

    // bottomMargin still has the base value here, even for a derived window, whose constructor
    // body runs later.
    place(height(), 1.0f, -1);

    const QScreen *screen = QGuiApplication::primaryScreen();
    qDebug("Bits per pixel: %d", screen ? screen->depth() : 0);
    hide();

    // Without a helper the toast gets no token messages but still handles the mouse.
    if (m_windowHelper) {
        connect(m_windowHelper, &QtWindowHelper::authTokenPersonalRenewed, this,
                &NotificationWindow::onAuthTokenPersonalRenewed);
        connect(m_windowHelper, &QtWindowHelper::authTokenEnterpriseExpired, this,
                &NotificationWindow::onAuthTokenEnterpriseExpired);
        connect(m_windowHelper, &QtWindowHelper::authTokenEnterpriseExpiryWarning, this,
                &NotificationWindow::onAuthTokenEnterpriseExpiryWarning);
        connect(m_windowHelper, &QtWindowHelper::authTokenEnterpriseRenewed, this,
                &NotificationWindow::onAuthTokenEnterpriseRenewed);
    }
    MouseEvents *mouse = MouseEvents::instance();
    connect(mouse, &MouseEvents::mouseDown, this, &NotificationWindow::onMouseDown);
    connect(mouse, &MouseEvents::mouseMoved, this, &NotificationWindow::onMouseMove);
}

// For example, height 100 at scale 1.5 on a 1920 x 1040 area with top -1 and margin 40 gives 450 x
// 150 at x = 1920 - 40 - 450 = 1430 and y = 1040 - 40 - 150 = 850.
QRect NotificationWindow::toastGeometry(const QSize &area, double height, double scale, int top,
                                        int bottomMargin)
{
    if (!std::isfinite(height) || !std::isfinite(scale) || height <= 0 || scale <= 0)
        return QRect();
    const double areaWidth = area.width();
    const double areaHeight = area.height();
    // A toast wider or taller than the area is cut to it: the page's numbers
    // never move the toast off the screen.
    const double width = std::min(kWidth * scale, std::max(0.0, areaWidth - kRightMargin));
    const double room = top < 0 ? areaHeight - bottomMargin : areaHeight - top;
    const double scaled = std::min(height * scale, std::max(0.0, room));
    const double y = top < 0 ? areaHeight - bottomMargin - scaled : double(top);
    return QRect(int(std::trunc(areaWidth - kRightMargin - width)), int(std::trunc(y)),
                 -int(std::trunc(-width)), int(std::trunc(scaled)));
}

void NotificationWindow::place(int height, float scale, int top)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Without a screen the size is -1 by -1, which leaves no room: the rectangle comes out empty
    // and the window stays put.
    const QSize area = screen ? screen->availableGeometry().size() : QSize();
    const QRect rect = toastGeometry(area, height, scale, top, bottomMargin);
    if (rect.isNull() || rect.isEmpty()) {
        qWarning("[%s] %s: height %d at scale %g not placed", "NotificationWindow::requestHeight",
                 qUtf8Printable(name()), height, double(scale));
        return;
    }
    setGeometry(rect);
}

void NotificationWindow::showNotification()
{
    // Raising comes before the check, so that a toast already open still moves to the front.
    raise();
    if (isVisible()) {
        qDebug("Already visible!");
        return;
    }
    show();
    emit aboutToShow();
}

void NotificationWindow::hideNotification()
{
    qDebug("NotificationWindow::hideNotification");
    // The next showing starts with the pointer outside; a flag left true would relay one extra
    // move from beyond the window.
    m_mouseInside = false;
    if (!isVisible()) {
        qDebug("Already hidden!");
        return;
    }
    hide();
}

void NotificationWindow::itemClicked(const QString &url, bool hideWindow)
{
    if (hideWindow)
        hide();
    // Tolerant parsing encodes stray characters such as a space instead of refusing the URL.
    emit notificationUrlClicked(QUrl(url, QUrl::TolerantMode));
}

void NotificationWindow::requestHeight(int height, float scale)
{
    place(height, scale, -1);
}

void NotificationWindow::sendProcessMessage(const BridgeMessage &message)
{
    view()->sendProcessMessage(message);
}

void NotificationWindow::onAuthTokenPersonalRenewed()
{
    view()->sendMessage(QStringLiteral("authTokenPersonalRenewed"), QByteArray());
}

void NotificationWindow::onAuthTokenEnterpriseExpired()
{
    view()->sendMessage(QStringLiteral("authTokenEnterpriseExpired"), QByteArray());
}

void NotificationWindow::onAuthTokenEnterpriseExpiryWarning(int msRemaining)
{
    view()->sendMessage(QStringLiteral("authTokenEnterpriseExpiryWarning"), msRemaining);
}

void NotificationWindow::onAuthTokenEnterpriseRenewed()
{
    qDebug("NotificationWindow::onAuthTokenEnterpriseRenewed");
    view()->sendMessage(QStringLiteral("authTokenEnterpriseRenewed"), QByteArray());
}

void NotificationWindow::watchScreen(QScreen *screen)
{
    // The index is looked up when the signal arrives, since it shifts as screens come and go.
    const auto resized = [this, screen] {
        onDevedazResized(QGuiApplication::screens().indexOf(screen));
    };
    connect(screen, &QScreen::geometryChanged, this, resized);
    connect(screen, &QScreen::availableGeometryChanged, this, resized);
}

// The move goes through the virtual requestHeight(), so a derived window keeps its own edge.
void NotificationWindow::onDevedazResized(int screen)
{
    if (screen != QGuiApplication::screens().indexOf(QGuiApplication::primaryScreen()))
        return;
    // The height stays; the width goes back to that of scale 1.
    requestHeight(height(), 1.0f);
}

QWidget *NotificationWindow::mouseTarget() const
{
    const BrowserPtr browser = view()->browser();
    QWidget *page = browser ? browser->view() : nullptr;
    if (!page)
        return nullptr;
    // sendEvent() delivers to the given widget and does not pass the event down to a focus proxy,
    // so the proxy is picked here.
    return page->focusProxy() ? page->focusProxy() : page;
}

void NotificationWindow::relay(QEvent::Type type, Qt::MouseButton button,
                               Qt::KeyboardModifiers modifiers, const QPoint &cursor)
{
    QWidget *target = mouseTarget();
    if (!target)
        return;
    // Qt wants the position in the target, in the window and on the screen, in that order. The
    // button also serves as the set of held buttons, so a move reports none.
    QMouseEvent event(type, target->mapFromGlobal(cursor), mapFromGlobal(cursor), cursor, button,
                      Qt::MouseButtons(button), modifiers);
    QApplication::sendEvent(target, &event);
    QApplication::processEvents();
}

void NotificationWindow::onMouseMove(int mouseX, int mouseY)
{
    if (!isVisible() || QApplication::activeWindow())
        return;
    const QPoint cursor(mouseX, mouseY);
    const bool inside = geometry().contains(cursor);
    // Every move inside reaches the page, and the first one after leaving.
    if (!inside && !m_mouseInside)
        return;
    relay(QEvent::MouseMove, Qt::NoButton, Qt::NoModifier, cursor);
    // Of the moves out, in, in, out, out the middle three are relayed.
    m_mouseInside = inside;
    emit applicationActivityDetected();
}

void NotificationWindow::onMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
                                     int mouseX, int mouseY)
{
    const QPoint cursor(mouseX, mouseY);
    if (!isVisible() || !geometry().contains(cursor) || QApplication::activeWindow())
        return;
    relay(QEvent::MouseButtonPress, button, modifiers, cursor);
}

void NotificationWindow::paintEvent(QPaintEvent *)
{
    m_background.setAlpha(0);
    QPainter painter(this);
    painter.fillRect(rect(), m_background);
}

void NotificationWindow::mousePressEvent(QMouseEvent *event)
{
    // Calls QWidget's handler by name, so any press handling in ChromeWindowBase is passed over.
    QWidget::mousePressEvent(event);
}
