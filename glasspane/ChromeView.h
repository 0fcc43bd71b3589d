#pragma once

#include "ClientHandler.h"
#include "browser/Browser.h"

#include <QPointer>
#include <QWidget>

class QKeyEvent;
class QTabWidget;

// A widget that shows one browser of the engine: it loads URLs into it,
// sends messages to its page, passes key events on, and reloads once a page
// whose load the host's network change broke.
class ChromeView : public QWidget
{
    Q_OBJECT
public:
    // name: the view type ("dashboard", "parley", "messages", "other",
    // "notifications", "reminders"), which the page learns from the view-type
    // message.
    ChromeView(const QString &name, QWidget *parent);
    ~ChromeView() override;

    // With inspectorTabs, the first load also opens the browser's developer
    // tools in a tab of it named after the view.
    void createBrowser(const std::shared_ptr<ClientHandler> &handler,
                       QTabWidget *inspectorTabs = nullptr);
    // Nothing happens before createBrowser or after closeBrowser.
    void loadUrl(const QUrl &url);
    QUrl currentUrl() const;
    void closeBrowser(bool force);
    // A message whose only argument, when data is not empty, is data as UTF-8
    // text up to its first zero byte.
    void sendMessage(const QString &name, const QByteArray &data);
    void sendMessage(const QString &name, int value);
    void sendProcessMessage(const BridgeMessage &message);
    // Gives the keyboard focus to the browser.
    void focusBrowser();
    void setHeaderValues(const QString &language, const QString &region);
    // True without a handler, or once its browsers are closing.
    bool isClosing() const;
    // Key presses and releases that reached the Qt window go to the page.
    void forwardKeyEvent(QKeyEvent *event);

    QString name() const { return m_name; }
    int browserId() const { return m_browserId; }
    BrowserPtr browser() const { return m_browser; }

private slots:
    void onLoadUrlFailed(const QString &url, int errorCode);

private:
    void showDevTools();

    const QString m_name;
    BrowserPtr m_browser;
    std::shared_ptr<ClientHandler> m_handler;
    int m_browserId = 0;
    QUrl m_lastUrl;
    QPointer<QTabWidget> m_inspectorTabs;
    bool m_inspectorShown = false;
};

// A top-level window of Glasspane around its primary view, named after the
// window's role. A close request first closes the browser; the window goes
// only with the second request, once the browser is closing.
class ChromeWindowBase : public QWidget
{
    Q_OBJECT
public:
    ChromeWindowBase(const QString &name, QWidget *parent, Qt::WindowFlags flags = {});

    virtual void loadUrl(const QUrl &url);
    virtual void createBrowser(const std::shared_ptr<ClientHandler> &handler);
    // Hides the window and closes its browser.
    virtual void closeBrowser(bool force);
    void setHeaderValues(const QString &language, const QString &region);

    ChromeView *view() const { return m_view; }
    QString name() const { return m_name; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    const QString m_name;
    ChromeView *m_view;
};
