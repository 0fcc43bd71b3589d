/*
 * Decides for the views' browsers what becomes of a link, a page message, a context menu, a drag,
 * and the end of a load or of a browser. Navigations and popups both go through redirectUrl, which
 * keeps the phone's pages inside the views and hands web and mail links on. The page's menu
 * entries wait in m_pageMenuItems from a "showContextMenu" message until the menu is dismissed, so
 * that message has to arrive before the menu is built.
 */
#include "MainWindowClientHandler.h"

#include "BridgeMessages.h"
#include "QtWindowHelper.h"
#include "browser/Browser.h"

#include <QCoreApplication>

#include <algorithm>
#include <iterator>

MainWindowClientHandler::MainWindowClientHandler(ClientHandlerCallback *callback,
                                                 const QString &host, ClientCertStore *store)
    : ClientHandler(host, store), m_callback(callback)
{
}

bool MainWindowClientHandler::redirectUrl(const BrowserPtr &browser, const QString &text)
{
    const QUrl url(text, QUrl::TolerantMode);
    qDebug("MainWindowClientHandler::redirectUrl %s", qUtf8Printable(url.toString()));
    // Without a browser there is no one to ask or to tell, so the URL is simply dropped.
    if (!browser)
        return true;
    // Only the hosts are compared: an http link to the phone's host is offered to acceptNavigation
    // and never becomes "httpLinkClicked".
    if (m_callback->baseUrl().host(QUrl::FullyDecoded) == url.host(QUrl::FullyDecoded)) {
        if (m_callback->acceptNavigation(browser->identifier(), text))
            return false;
        // The asking browser stays on its page while the URL opens in the view it belongs to.
        m_callback->loadUrlInTab(text);
        return true;
    }
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        browser->sendProcessMessage(
            BridgeMessage(QStringLiteral("httpLinkClicked")).add(url.toString()));
        return true;
    }
    if (scheme == QLatin1String("mailto")) {
        m_callback->openMailTo(url);
        return true;
    }
    // A file URL is swallowed without further action; a scheme not named above gives false, which
    // leaves the URL to the browser.
    return scheme == QLatin1String("file");
}

bool MainWindowClientHandler::onBeforeBrowse(const BrowserPtr &browser, const QUrl &url,
                                             NavigationKind kind, bool)
{
    // These views never step through their history; a reload keeps its page.
    if (kind == NavigationKind::BackForward)
        return true;
    if (kind == NavigationKind::Reload)
        return false;
    return redirectUrl(browser, url.toString());
}

bool MainWindowClientHandler::beforePopup(const BrowserPtr &opener, const QUrl &target)
{
    // The opener stands for the asking browser, so "httpLinkClicked" reaches the page that wanted
    // the popup.
    return redirectUrl(opener, target.toString());
}

bool MainWindowClientHandler::onProcessMessageReceived(const BrowserPtr &,
                                                       const BridgeMessage &message)
{
    if (message.name() == QLatin1String("showContextMenu")) {
        // A new list replaces the one before, it is not added to it.
        m_pageMenuItems = Bridge::contextMenuEntries(message);
        return true;
    }
    if (QtWindowHelper *helper = m_callback->windowHelper())
        helper->handleMessage(message);
    return true;
}

void MainWindowClientHandler::onBeforeContextMenu(const BrowserPtr &, ContextMenuModel &model)
{
    // History, reloads, find, print and the page's source are not for these views.
    static const int removed[] = {MenuId::Back,          MenuId::Forward,   MenuId::Reload,
                                  MenuId::ReloadNoCache, MenuId::StopLoad,  MenuId::Find,
                                  MenuId::Print,         MenuId::ViewSource};
    // Backwards, because removing an entry moves the later ones down; going forwards would skip
    // the entry after each removed one.
    for (int i = model.size() - 1; i >= 0; --i) {
        const ContextMenuEntry &entry = model.at(i);
        if (entry.separator ||
            std::find(std::begin(removed), std::end(removed), entry.commandId) != std::end(removed))
            model.remove(i);
    }
    for (int i = 0; i < m_pageMenuItems.size(); ++i)
        model.append({kFirstPageMenuId + i, m_pageMenuItems.at(i), false, true});
}

bool MainWindowClientHandler::contextMenuCommand(const BrowserPtr &browser, int commandId)
{
    qDebug("clicked on %d", commandId);
    // Undoes the numbering of onBeforeContextMenu: the third page entry has the id
    // kFirstPageMenuId + 2 and gives index 2. The engine's ids fall outside the range and are left
    // to it.
    const int index = commandId - kFirstPageMenuId;
    if (index < 0 || index >= m_pageMenuItems.size())
        return false;
    if (browser)
        browser->sendProcessMessage(
            BridgeMessage(QStringLiteral("ctxMenuClicked")).add(qint32(index)));
    return true;
}

void MainWindowClientHandler::contextMenuDismissed(const BrowserPtr &browser)
{
    // Keeps these entries out of the next menu. A command must be handled before this, since
    // contextMenuCommand checks its index against the list.
    m_pageMenuItems.clear();
    if (browser)
        browser->sendProcessMessage(BridgeMessage(QStringLiteral("contextMenuClosed")));
}

void MainWindowClientHandler::dragEntered(const QStringList &fileNames)
{
    QStringList urls;
    for (const QString &name : fileNames) {
        if (!name.isEmpty())
            urls << QUrl::fromLocalFile(name).toString();
    }
    if (!urls.isEmpty())
        m_callback->setDraggedFiles(urls);
}

void MainWindowClientHandler::onLoadEnd(const BrowserPtr &browser, int)
{
    m_callback->onBrowserLoaded(browser->identifier());
}

void MainWindowClientHandler::onLoadError(const BrowserPtr &browser, int errorCode,
                                          const QString &errorText, const QUrl &failedUrl)
{
    m_callback->onLoadError();
    ClientHandler::onLoadError(browser, errorCode, errorText, failedUrl);
}

void MainWindowClientHandler::onBeforeClose(const BrowserPtr &browser)
{
    // Comes first because the count below is meant to be the one without this browser.
    ClientHandler::onBeforeClose(browser);
    qDebug("num browsers after %d", int(browsers().size()));
    if (browsers().isEmpty()) {
        qDebug("Calling quit message loop");
        // Emitted before quit, so that directly connected receivers run before the loop is told to
        // end.
        emit lastBrowserClosed();
        QCoreApplication::quit();
    }
}
