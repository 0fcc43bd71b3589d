#pragma once

#include "Browser.h"

#include <QAtomicInt>
#include <QByteArrayList>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

class TrafficLog;
class WebEngineBackend;
class WebEngineBrowser;

// The QWebChannel object of one page: the page posts wire texts and says when
// its document is connected; the viewer's messages go out as a signal.
class PageBridge : public QObject
{
    Q_OBJECT
public:
    explicit PageBridge(WebEngineBrowser *browser, QObject *parent);
    void detach() { m_browser = nullptr; }

public slots:
    void postMessage(const QString &wire);
    void pageReady();

signals:
    void message(const QString &wire);

private:
    WebEngineBrowser *m_browser;
};

// Gives each request of one page to its browser's client.
class RequestInterceptor : public QWebEngineUrlRequestInterceptor
{
public:
    RequestInterceptor(std::weak_ptr<Browser> browser, std::shared_ptr<BrowserClient> client,
                       std::shared_ptr<TrafficLog> log, QObject *parent);
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
    // From now on requests go out untouched.
    void detach() { m_detached.storeRelease(1); }

private:
    std::weak_ptr<Browser> m_browser;
    std::shared_ptr<BrowserClient> m_client;
    std::shared_ptr<TrafficLog> m_log;
    QAtomicInt m_detached;
};

// The view of one browser: its context menu and drags go to the client.
class BrowserView : public QWebEngineView
{
    Q_OBJECT
public:
    BrowserView(WebEngineBrowser *browser, QWidget *parent);
    void detach() { m_browser = nullptr; }

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;

private:
    WebEngineBrowser *m_browser;
};

// The page the engine opens for a popup. The engine does not say what the
// popup will show, so this page takes its first navigation, gives the URL to
// the opener's browser and goes; one that never navigates goes after
// kBoundMs.
class PopupProbe : public QWebEnginePage
{
    Q_OBJECT
public:
    static constexpr int kBoundMs = 10000;
    PopupProbe(std::weak_ptr<Browser> opener, QWebEngineProfile *profile, QObject *parent);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    std::weak_ptr<Browser> m_opener;
    bool m_taken = false;
};

class BrowserPage : public QWebEnginePage
{
    Q_OBJECT
public:
    BrowserPage(WebEngineBrowser *browser, QWebEngineProfile *profile, QObject *parent);
    void detach() { m_browser = nullptr; }

protected:
    bool certificateError(const QWebEngineCertificateError &error) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message,
                                  int line, const QString &source) override;
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;

private:
    WebEngineBrowser *m_browser;
};

class WebEngineBrowser : public Browser
{
public:
    WebEngineBrowser(WebEngineBackend *engine, int id, QWidget *parent,
                     std::shared_ptr<BrowserClient> client, const BrowserSettings &settings);
    ~WebEngineBrowser() override;

    // Wires the page's signals; after construction, as they need the shared pointer.
    void connectPage();

    // For the page and its bridge.
    BrowserPtr self() { return shared_from_this(); }
    void fromPage(const QString &wire) { receiveFromPage(wire.toUtf8()); }
    void pageConnected();
    // The engine's traffic log, when there is one.
    const std::shared_ptr<TrafficLog> &trafficLog() const;
    // For the view and the popup probe.
    void showContextMenu(const QPoint &globalPosition);
    bool dragEntered(const QStringList &fileNames);
    void navigationCancelled();
    void openPopup(const QUrl &target) { popupRequested(target); }

protected:
    QWidget *engineView() const override;
    void engineLoad(const QUrl &url) override;
    QUrl engineMainFrameUrl() const override;
    void engineStop() override;
    void engineRequestClose() override;
    void engineSetFocus(bool focus) override;
    void engineSendToPage(const QByteArray &wire) override;
    void engineSetPageScript(const QString &name, const QString &source, bool subFrames) override;
    void engineDestroy() override;
    void engineShowDevTools(Browser &devTools) override;

private:
    struct PageScript
    {
        QString name;
        QString source;
        bool subFrames;
    };
    void installScripts();
    void onLoadStarted();
    void onLoadFinished(bool ok);
    void onSelectClientCertificate(const class QWebEngineClientCertificateSelection &selection);
    void noteRenderProcess();
    void onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status,
                                   int exitCode);

    WebEngineBackend *m_backend;
    QPointer<BrowserView> m_view;
    QPointer<BrowserPage> m_page;
    QPointer<PageBridge> m_bridge;
    RequestInterceptor *m_interceptor = nullptr;
    QUrl m_loadUrl; // of the load under way
    bool m_loading = false;
    bool m_abortExpected = false;
    quint64 m_networkChangesAtStart = 0;
    qint64 m_renderProcessPid = 0; // the last the page told of
    bool m_pageConnected = false;
    QByteArrayList m_toPage;
    QVector<PageScript> m_pageScripts;
};
