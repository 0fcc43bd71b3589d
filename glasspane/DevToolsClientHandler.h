#pragma once

#include "ClientHandler.h"

#include <QRect>
#include <QWidget>

// The client handler of one developer-tools browser, which a view opens when
// the debug inspector is switched on: it keeps that browser among its own, so
// that closing reaches it, and sizes its window to the inspector's container;
// everything else is the base handler's.
class DevToolsClientHandler : public ClientHandler
{
    Q_OBJECT
public:
    DevToolsClientHandler() : ClientHandler(QString(), nullptr) {}

    // The developer-tools browser made with this handler last, or null.
    BrowserPtr devToolsBrowser() const { return m_browser; }

    // Moves the developer-tools window to the top-left corner of its parent
    // with the rectangle's size, keeping its stacking order; nothing before
    // the browser exists.
    void resize(const QRect &rect);

    void onAfterCreated(const BrowserPtr &browser) override;
    void onBeforeClose(const BrowserPtr &browser) override;

private:
    BrowserPtr m_browser;
};

// The tab of the debug tab widget that holds one developer-tools browser; the
// browser's window follows the tab's size. A close request first closes the
// browser; the tab's window goes with the second request.
class ChromeViewInspectorParent : public QWidget
{
    Q_OBJECT
public:
    ChromeViewInspectorParent(std::shared_ptr<DevToolsClientHandler> handler, QWidget *parent);

    DevToolsClientHandler *handler() const { return m_handler.get(); }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    std::shared_ptr<DevToolsClientHandler> m_handler;
};
