#include "DevToolsClientHandler.h"

#include <QCloseEvent>
#include <QVBoxLayout>

void DevToolsClientHandler::onAfterCreated(const BrowserPtr &browser)
{
    ClientHandler::onAfterCreated(browser);
    m_browser = browser;
}

void DevToolsClientHandler::onBeforeClose(const BrowserPtr &browser)
{
    ClientHandler::onBeforeClose(browser);
    if (m_browser == browser)
        m_browser.reset();
}

ChromeViewInspectorParent::ChromeViewInspectorParent(std::shared_ptr<DevToolsClientHandler> handler,
                                                     QWidget *parent)
    : QWidget(parent), m_handler(std::move(handler))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void ChromeViewInspectorParent::closeEvent(QCloseEvent *event)
{
    if (!m_handler || m_handler->isClosing()) {
        event->accept();
        return;
    }
    m_handler->CloseAllBrowsers(false);
    event->ignore();
}
