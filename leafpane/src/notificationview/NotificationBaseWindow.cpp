/*
 * Drives a pop-up from the web page it hosts. Whenever the page's window object is cleared, this
 * window and the settings are put back into it as page objects, and through them the page calls
 * show(), hide() and the rest. show() first measures the content, has the subclass set the
 * geometry through requestSize() and then makes the window visible. The desktop's mouse takes a
 * second path: MouseEvents reports screen positions, which are checked against the geometry and
 * sent to the view as Qt events.
 */
#include "NotificationBaseWindow.h"

#include "MouseEvents.h"
#include "services/SettingService.h"
#include "widgets/TesselWindow.h"
#include "widgets/WebView.h"

#include <QApplication>
#include <QDebug>
#include <QGridLayout>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWebFrame>
#include <QWebPage>

NotificationBaseWindow::NotificationBaseWindow(const QUrl &url, Qt::WindowFlags flags,
                                               NetworkAccessManager *manager,
                                               SettingService *settings,
                                               const QRect &availableGeometry, bool inspector,
                                               QWidget *parent, QTabWidget *inspectorTabs,
                                               const QString &inspectorName)
    : BaseView(url, manager, availableGeometry, true, inspector, parent, flags, inspectorTabs,
               inspectorName),
      m_settings(settings)
{
    setVisible(false);
    // Nothing is painted behind the page, whose own background is all but clear.
    setOpacityProperty(1.0f);
    setBackgroundColor(QColor(0, 0, 0, 0));
    webView()->setStyleSheet(QStringLiteral("background-color: rgba(0,0,0,0.004);"));
    setOpacity(1.0f);

    // With margins and spacing at zero the view fills the pop-up, so a content height can serve as
    // the window height unchanged.
    auto *outer = new QGridLayout(this);
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *column = new QVBoxLayout;
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    auto *inner = new QGridLayout;
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(webView(), 0, 0);
    column->addLayout(inner);
    outer->addLayout(column, 0, 0);

    // Bound to the main frame of the page the view has now; a page that comes later has its own
    // frame, which connectPage() hooks up.
    connect(webView()->page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
            &NotificationBaseWindow::onJSWindowObjectCleared);

    m_mouse = MouseEvents::instance();
    connect(m_mouse, &MouseEvents::mouseMoved, this, &NotificationBaseWindow::forwardMouseMove);
    // forwardMouseDown() is virtual, so a subclass's override runs through this connection too.
    connect(m_mouse, &MouseEvents::mouseDown, this, &NotificationBaseWindow::forwardMouseDown);
}

void NotificationBaseWindow::setMargins(int top, int bottom)
{
    // Stored only: the window moves when a subclass's requestSize() next reads them.
    m_topMargin = top;
    m_bottomMargin = bottom;
}

void NotificationBaseWindow::loadContent()
{
    webView()->load(url());
}

void NotificationBaseWindow::onJSWindowObjectCleared()
{
    qDebug().noquote() << QStringLiteral("%1: %2").arg(
        QLatin1String("NotificationBaseWindow::onJSWindowObjectCleared"), m_pageObjectName);
    // A direct call has no sender, in which case the main frame is used.
    auto *frame = qobject_cast<QWebFrame *>(sender());
    if (!frame)
        frame = webView()->page()->mainFrame();
    // The name is set in the subclass's constructor, after this class's has finished, so content
    // must not load before construction is complete.
    TesselWindow::addPageObject(frame, m_pageObjectName.toLatin1().constData(), this, true);
    TesselWindow::addPageObject(frame, "qtSettings", m_settings, true);
}

void NotificationBaseWindow::redirect(const QUrl &url)
{
    // Hidden before the view changes pages: QtWebKit crashes when a view
    // that shows is hidden right after it got a new, empty page.
    hide();
    BaseView::redirect(url);
}

void NotificationBaseWindow::connectPage(QWebView *view)
{
    qDebug().noquote() << QStringLiteral("%1: %2").arg(
        QLatin1String("NotificationBaseWindow::pageChanged"), m_pageObjectName);
    // UniqueConnection keeps a second call for the same page from registering the objects twice at
    // each clearing.
    connect(view->page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
            &NotificationBaseWindow::onJSWindowObjectCleared, Qt::UniqueConnection);
    hide();
}

// --- the page's calls ---

void NotificationBaseWindow::show()
{
    qDebug("NotificationBaseWindow::show");
    // A disabled feature only blocks showing; a pop-up that is already visible stays.
    if (!isFeatureEnabled()) {
        qDebug().noquote() << "Feature is disabled " + m_pageObjectName;
        return;
    }
    requestHeight();
    showNotificationWindow();
}

void NotificationBaseWindow::showNotificationWindow()
{
    // Raised before the visibility check, so a repeated show() still brings the pop-up to the
    // front.
    raise();
    if (isVisible()) {
        qDebug("Already visible!");
        return;
    }
    // The qualified call is needed: a plain show() would run this class's own and come back here
    // without end.
    BaseView::show();
    emit aboutToShow();
}

void NotificationBaseWindow::hide()
{
    qDebug("NotificationBaseWindow::hide");
    if (!isVisible()) {
        qDebug("Already hidden!");
        return;
    }
    // Without this reset, the first move outside after the next showing would be passed to the
    // page as one leaving the pop-up.
    m_cursorInside = false;
    emit aboutToHide();
    BaseView::hide();
}

void NotificationBaseWindow::itemClicked(const QString &url, bool hideWindow)
{
    qDebug("NotificationBaseWindow::itemClicked");
    // Hiding comes first, so aboutToHide precedes notificationOpened.
    if (hideWindow)
        hide();
    emit notificationOpened(url);
}

void NotificationBaseWindow::requestHeight()
{
    qDebug("NotificationBaseWindow::requestHeight");
    // An equal height skips requestSize(), which leaves position and width alone as well.
    const int height = getSizedContentElement().geometry().height();
    if (height != this->height())
        requestSize(height);
}

bool NotificationBaseWindow::isFeatureEnabled()
{
    return true;
}

QWebElement NotificationBaseWindow::sizedContentElement(const QString &rootSelector,
                                                        const QStringList &candidates)
{
    const QWebElement root = webView()->page()->mainFrame()->findFirstElement(rootSelector);
    // The order of candidates is their priority. A selector without a match gives a null element
    // with an empty display and is passed over; if the root is missing too, the null root returned
    // has height 0.
    for (const QString &selector : candidates) {
        const QWebElement element = root.findFirst(selector);
        const QString display =
            element.styleProperty(QStringLiteral("display"), QWebElement::ComputedStyle);
        if (!display.isEmpty() && display != QLatin1String("none")) {
            qDebug().noquote() << "element is visible: " + selector;
            return element;
        }
    }
    return root;
}

void NotificationBaseWindow::handleDeviceDisconnected()
{
    hide();
}

// --- the desktop's mouse ---

void NotificationBaseWindow::sendToView(QEvent::Type type, Qt::MouseButton button,
                                        Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers,
                                        const QPoint &globalPosition)
{
    QWidget *view = webView();
    const QPointF local = view->mapFromGlobal(globalPosition);
    // Qt wants the position three times: within the view, within the pop-up and on the screen.
    QMouseEvent event(type, local, mapFromGlobal(globalPosition), globalPosition, button, buttons,
                      modifiers);
    QApplication::sendEvent(view, &event);
    // Lets the page's reaction run before returning, so slots, hide() among them, may run inside
    // this call.
    QApplication::processEvents();
}

void NotificationBaseWindow::forwardMouseMove(int x, int y)
{
    if (isHidden() || QApplication::activeWindow())
        return;
    const QPoint cursor(x, y);
    const bool inside = geometry().contains(cursor);
    // Moves inside, and the first one out, reach the page.
    if (!inside && !m_cursorInside)
        return;
    sendToView(QEvent::MouseMove, Qt::NoButton, Qt::NoButton, Qt::NoModifier, cursor);
    // After a move inside, the first one outside still gets here, lets the page end its hover
    // effects and clears the flag; the next one outside returns early.
    m_cursorInside = inside;
    emit applicationActivityDetected();
}

void NotificationBaseWindow::forwardMouseDown(Qt::MouseButton button,
                                              Qt::KeyboardModifiers modifiers, int x, int y)
{
    const QPoint cursor(x, y);
    if (isHidden() || !geometry().contains(cursor) || QApplication::activeWindow())
        return;
    // The pressed button is also passed as the set of held buttons, as Qt does for a press.
    sendToView(QEvent::MouseButtonPress, button, button, modifiers, cursor);
}
