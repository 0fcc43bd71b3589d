#pragma once

#include "BrowserClient.h"

#include <QString>
#include <QUrl>

#include <memory>

class BrowserEngine;
class QWidget;

// Settings fixed when a browser is created.
struct BrowserSettings
{
    bool localStorage = true;
    bool applicationCache = true;
};

// One browser of the engine: a page in a view widget, known by an integer
// identifier that is unique for the engine's life (the first browser is 1).
// It lives from BrowserEngine::createBrowserSync until its client's
// onBeforeClose; afterwards every operation does nothing. All operations run on
// the engine's UI thread.
//
// Closing: closeBrowser runs the page's unload handlers (unless forced), then
// asks the client's doClose. When that answers false, the browser's top-level
// window gets a close request; if the window accepts it, the browser and every
// other browser shown in that window are gone (onBeforeClose), the closing one
// first. A window that refuses keeps its browsers open.
class Browser : public std::enable_shared_from_this<Browser>
{
public:
    virtual ~Browser();
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    int identifier() const { return m_id; }
    bool isSame(const BrowserPtr &other) const { return other.get() == this; }
    bool isClosed() const { return m_state == State::Closed; }
    // Null once closed.
    std::shared_ptr<BrowserClient> client() const { return m_client; }
    // The widget that shows the page; null once closed.
    QWidget *view() const;

    void loadUrl(const QUrl &url);
    QUrl mainFrameUrl() const;
    void stopLoad();
    void closeBrowser(bool force);
    void setFocus(bool focus);
    // Sends the message to the page; false when the browser is closed or the
    // message is larger than the wire allows.
    bool sendProcessMessage(const BridgeMessage &message);
    // Adds or replaces the named script that runs at the start of every later
    // document of this browser (sub-frames too when asked), inside a function
    // of its own, after the bridge is there; an empty source removes it.
    void setPageScript(const QString &name, const QString &source, bool subFrames);
    // Opens the developer tools of this browser's page in a new browser whose
    // view is a child of parent, served by client; null when closed.
    BrowserPtr showDevTools(QWidget *parent, std::shared_ptr<BrowserClient> client);

protected:
    Browser(BrowserEngine *engine, int id, std::shared_ptr<BrowserClient> client);

    // The back-end's part.
    virtual QWidget *engineView() const = 0;
    virtual void engineLoad(const QUrl &url) = 0;
    virtual QUrl engineMainFrameUrl() const = 0;
    virtual void engineStop() = 0;
    // Runs the page's unload handlers; pageAllowsClose follows when they agree.
    virtual void engineRequestClose() = 0;
    virtual void engineSetFocus(bool focus) = 0;
    virtual void engineSendToPage(const QByteArray &wire) = 0;
    virtual void engineSetPageScript(const QString &name, const QString &source,
                                     bool subFrames) = 0;
    // Releases the page and its view (the view may already be gone).
    virtual void engineDestroy() = 0;
    // Makes devTools show the developer tools of this browser's page.
    virtual void engineShowDevTools(Browser &devTools) = 0;

    // Called by the back-end.
    void receiveFromPage(const QByteArray &wire);
    void pageAllowsClose();
    void viewDestroyed();
    // The render process that showed the page has ended.
    void renderProcessEnded(const RenderProcessEnd &end);
    // The page asked for a new window that shows target: the client decides,
    // and an allowed popup becomes a new top-level browser with its client.
    void popupRequested(const QUrl &target);

    BrowserEngine *engine() const { return m_engine; }

private:
    friend class BrowserEngine;
    enum class State
    {
        Open,
        CloseRequested,
        Closing,
        Closed
    };

    void continueClose();
    void closeRefused();
    void finishClose();

    BrowserEngine *m_engine;
    const int m_id;
    std::shared_ptr<BrowserClient> m_client;
    State m_state = State::Open;
};
