#pragma once

#include "ClientHandler.h"

#include <QStringList>

// The client handler shared by the main window's views: where a link opens,
// the page's own context menu entries, files dragged into a view, the
// application told of each loaded page, the page's other messages to the
// window helper, and the end of the viewer when the last view has closed.
class MainWindowClientHandler : public ClientHandler
{
    Q_OBJECT
public:
    // Page menu entries get command ids from this one on, in their order.
    static constexpr int kFirstPageMenuId = MenuId::UserFirst;

    MainWindowClientHandler(ClientHandlerCallback *callback, const QString &host,
                            ClientCertStore *store);

    // The link policy: true when the handler took the URL over and the
    // browser must not open it.
    bool redirectUrl(const BrowserPtr &browser, const QString &url);

    // The page's menu entries (plain text) that follow the engine's own when a
    // menu opens.
    QStringList pageMenuItems() const { return m_pageMenuItems; }
    // A menu command: true when it was a page entry (the page is told its
    // index); false leaves it to the engine.
    bool contextMenuCommand(const BrowserPtr &browser, int commandId);
    void contextMenuDismissed(const BrowserPtr &browser);
    // Local files (paths) dragged into a view; the drag goes on either way.
    void dragEntered(const QStringList &fileNames);
    // A popup the page asks for, once its target is known: true drops it.
    bool beforePopup(const BrowserPtr &opener, const QUrl &target);

    bool onProcessMessageReceived(const BrowserPtr &browser, const BridgeMessage &message) override;
    bool onBeforePopup(const BrowserPtr &opener, const QUrl &target) override
    {
        return beforePopup(opener, target);
    }
    // The engine's editing entries stay, the page's entries follow them.
    void onBeforeContextMenu(const BrowserPtr &browser, ContextMenuModel &model) override;
    bool onContextMenuCommand(const BrowserPtr &browser, int commandId) override
    {
        return contextMenuCommand(browser, commandId);
    }
    void onContextMenuDismissed(const BrowserPtr &browser) override
    {
        contextMenuDismissed(browser);
    }
    bool onDragEnter(const BrowserPtr &, const QStringList &fileNames) override
    {
        dragEntered(fileNames);
        return false;
    }
    void onBeforeClose(const BrowserPtr &browser) override;
    void onLoadEnd(const BrowserPtr &browser, int httpStatusCode) override;
    void onLoadError(const BrowserPtr &browser, int errorCode, const QString &errorText,
                     const QUrl &failedUrl) override;
    bool onBeforeBrowse(const BrowserPtr &browser, const QUrl &url, NavigationKind kind,
                        bool isMainFrame) override;

signals:
    // The handler's last browser has closed; the viewer's loop ends with it.
    void lastBrowserClosed();

private:
    ClientHandlerCallback *m_callback;
    QStringList m_pageMenuItems;
};
