#pragma once

#include "Browser.h"
#include "CookieManager.h"

#include <QList>
#include <QMap>
#include <QObject>

#include <functional>
#include <memory>

class QThread;

enum class EngineThread
{
    UI, // the Qt main thread
    IO  // the engine's thread for cookie work
};

// The embedded browser engine, one per process: browsers under integer ids,
// tasks on the UI and IO threads, the cookie store and the desktop's client
// identity. A back-end (Qt WebEngine, or the deterministic fake of the tests)
// derives from it; constructing one installs it as the process's engine.
//
// Tasks posted to one thread run there in posting order.
class BrowserEngine : public QObject
{
    Q_OBJECT
public:
    ~BrowserEngine() override;

    // The installed engine, or null.
    static BrowserEngine *instance();
    static bool currentlyOn(EngineThread thread);
    // False (and the task dropped) when no engine is installed.
    static bool postTask(EngineThread thread, std::function<void()> task);
    static CookieManager *globalCookieManager();

    // Creates a browser whose view is a child of parent (a top-level window
    // when parent is null) and loads url when it is not empty. The client's
    // onAfterCreated has run when this returns. UI thread only.
    BrowserPtr createBrowserSync(QWidget *parent, std::shared_ptr<BrowserClient> client,
                                 const QUrl &url, const BrowserSettings &settings = {});
    // An open browser by id, or null.
    BrowserPtr browser(int id) const;
    // The open browsers in creation order.
    QList<BrowserPtr> browsers() const;

    virtual CookieManager *cookieManager() = 0;
    // The certificate and key (PEM) with which the desktop answers servers that
    // ask for a client certificate. Loads started while the back-end is taking
    // them in wait until it is done.
    virtual void setClientIdentity(const QByteArray &certificatePem,
                                   const QByteArray &privateKeyPem) = 0;

protected:
    explicit BrowserEngine(QObject *parent = nullptr);
    // Ends every open browser at once (onBeforeClose, views released), as an
    // engine shutting down must; back-ends call it first in their destructor.
    void closeAllNow();
    // Stops the IO thread; back-ends call it in their destructor, before what
    // its tasks use goes away.
    void stopIoThread();

    virtual BrowserPtr makeBrowser(int id, QWidget *parent, std::shared_ptr<BrowserClient> client,
                                   const BrowserSettings &settings) = 0;

private:
    friend class Browser;
    // The second step of a close: the browser's top-level window is asked to close.
    void closeTopLevelOf(const BrowserPtr &closing);
    void forget(const Browser *browser);

    QThread *m_uiThread;
    QThread *m_ioThread;
    QObject *m_ioContext;
    QMap<int, BrowserPtr> m_browsers;
    int m_lastId = 0;
};
