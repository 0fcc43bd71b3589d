/*
 * Holds on to a developer-tools browser and ties its window to a container widget's size and
 * closing. Resizes pass from the widget through the handler to the browser's view, and do nothing
 * while there is no view.
 */
#include "DevToolsClientHandler.h"

#include "browser/Browser.h"

#include <QCloseEvent>
#include <QResizeEvent>

void DevToolsClientHandler::onAfterCreated(const BrowserPtr &browser)
{
    ClientHandler::onAfterCreated(browser);
    m_browser = browser;
}

void DevToolsClientHandler::resize(const QRect &rect)
{
    QWidget *window = m_browser ? m_browser->view() : nullptr;
    if (!window)
        return;
    // The rectangle's edges are inclusive, as QRect's right() and bottom() are.
    window->setGeometry(0, 0, rect.right() - rect.left() + 1, rect.bottom() - rect.top() + 1);
}

void DevToolsClientHandler::onBeforeClose(const BrowserPtr &browser)
{
    ClientHandler::onBeforeClose(browser);
    // Closing an earlier browser must not drop a later one that onAfterCreated has put in its
    // place.
    if (m_browser == browser)
        m_browser.reset();
}

ChromeViewInspectorParent::ChromeViewInspectorParent(std::shared_ptr<DevToolsClientHandler> handler,
                                                     QWidget *parent)
    : QWidget(parent), m_handler(std::move(handler))
{
}

void ChromeViewInspectorParent::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_handler)
        m_handler->resize(rect());
}

void ChromeViewInspectorParent::closeEvent(QCloseEvent *event)
{
    // Without a handler there is no browser to wait for, so the widget closes at once.
    if (!m_handler || m_handler->isClosing()) {
        event->accept();
        return;
    }
    m_handler->CloseAllBrowsers(false);
    event->ignore();
}
