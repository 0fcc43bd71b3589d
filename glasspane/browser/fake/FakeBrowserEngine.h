#pragma once

#include "BrowserEngine.h"

#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QVector>
#include <QWidget>

class FakeBrowserEngine;

// What a fake server does with a request for one URL.
struct FakeResponse
{
    int errorCode = 0; // 0: the page loads; else the load fails with this code
    QString errorText;
    // A certificate error with this chain (leaf first) before anything else.
    bool certificateError = false;
    int certificateErrorCode = -202;
    QList<QSslCertificate> serverChain;
    // The server asks for a client certificate; with acceptedClientCertificate
    // set, only that one (PEM) gets through, any other answer fails the load.
    bool asksClientCertificate = false;
    QByteArray acceptedClientCertificate;
};

// One request as the fake server saw it.
struct FakeRequest
{
    int browserId = 0;
    QUrl url;
    QVector<std::pair<QByteArray, QByteArray>> headers; // as the client set them
    QString cookies;                                    // the Cookie header's value
    QByteArray clientCertificate;                       // PEM, empty when none was sent
};

// The cookie store of the fake engine. Cookies are host-only by their URL; a
// secure cookie goes only to https.
class FakeCookieManager : public CookieManager
{
public:
    void setSupportedSchemes(const QStringList &schemes) override;
    void setCookie(const QUrl &url, const CookieRecord &cookie) override;
    void whenCookiesSet(std::function<void()> done) override;

    // What a request to url would carry as its Cookie header.
    QString cookieHeaderFor(const QUrl &url) const;
    QList<std::pair<QUrl, CookieRecord>> cookies() const;
    QStringList supportedSchemes() const;
    // Whether each setCookie ran on the engine's IO thread.
    bool allSetOnIoThread() const;

private:
    mutable QMutex m_mutex;
    QList<std::pair<QUrl, CookieRecord>> m_cookies;
    QStringList m_schemes;
    bool m_allOnIo = true;
};

// A browser of the fake engine: a plain widget for a view, loads played by the
// fake server in posting order, and a page that records what it receives and
// sends what the test tells it to.
class FakeBrowser : public Browser
{
public:
    FakeBrowser(FakeBrowserEngine *engine, int id, QWidget *parent,
                std::shared_ptr<BrowserClient> client, const BrowserSettings &settings);
    ~FakeBrowser() override;
    // Ends the browser when its view is destroyed from outside.
    void watchView();

    // The page's side.
    void pageSend(const BridgeMessage &message); // through the wire form
    void pageSendWire(const QByteArray &wire);
    void pageConsole(const QString &message, const QString &source, int line);
    // Messages the page received, decoded from their wire form.
    QList<BridgeMessage> pageReceived() const { return m_received; }
    // The page answers every message with the same name and arguments.
    void setPageEchoes(bool echo) { m_echo = echo; }
    // The page's unload handler keeps the page open against closes that are not forced.
    void setPageRefusesUnload(bool refuses) { m_refusesUnload = refuses; }
    QHash<QString, QString> pageScripts() const { return m_scripts; }
    const BrowserSettings &settings() const { return m_settings; }
    bool hasFocus() const { return m_focus; }
    // The page asks for a popup showing target.
    void pageOpensPopup(const QUrl &target) { popupRequested(target); }
    // The page's render process ends.
    void endRenderProcess(const RenderProcessEnd &end) { renderProcessEnded(end); }
    // The browser that shows this one's developer tools, 0 for none.
    int devToolsBrowserId() const { return m_devToolsId; }

protected:
    QWidget *engineView() const override { return m_view; }
    void engineLoad(const QUrl &url) override;
    QUrl engineMainFrameUrl() const override { return m_url; }
    void engineStop() override;
    void engineRequestClose() override;
    void engineSetFocus(bool focus) override { m_focus = focus; }
    void engineSendToPage(const QByteArray &wire) override;
    void engineSetPageScript(const QString &name, const QString &source, bool subFrames) override;
    void engineDestroy() override;
    void engineShowDevTools(Browser &devTools) override { m_devToolsId = devTools.identifier(); }

private:
    struct Load;
    void runLoad(const std::shared_ptr<Load> &load);
    void step(const std::shared_ptr<Load> &load);
    void endLoad(const std::shared_ptr<Load> &load, int errorCode, const QString &text);

    FakeBrowserEngine *m_fake;
    QPointer<QWidget> m_view;
    BrowserSettings m_settings;
    QUrl m_url;
    std::shared_ptr<Load> m_load; // the load under way
    QList<BridgeMessage> m_received;
    QHash<QString, QString> m_scripts;
    bool m_echo = false;
    bool m_refusesUnload = false;
    bool m_focus = false;
    int m_devToolsId = 0;
};

// The deterministic engine of the tests: no Chromium, every event posted to the
// Qt main loop in a fixed order.
class FakeBrowserEngine : public BrowserEngine
{
    Q_OBJECT
public:
    explicit FakeBrowserEngine(QObject *parent = nullptr);
    ~FakeBrowserEngine() override;

    CookieManager *cookieManager() override { return &m_cookies; }
    FakeCookieManager &fakeCookies() { return m_cookies; }
    void setClientIdentity(const QByteArray &certificatePem,
                           const QByteArray &privateKeyPem) override;
    QByteArray clientCertificate() const { return m_certificatePem; }

    void setResponse(const QUrl &url, const FakeResponse &response);
    FakeResponse response(const QUrl &url) const;
    QList<FakeRequest> requests() const { return m_requests; }
    void recordRequest(const FakeRequest &request) { m_requests.append(request); }

    std::shared_ptr<FakeBrowser> fakeBrowser(int id) const;

protected:
    BrowserPtr makeBrowser(int id, QWidget *parent, std::shared_ptr<BrowserClient> client,
                           const BrowserSettings &settings) override;

private:
    FakeCookieManager m_cookies;
    QHash<QUrl, FakeResponse> m_responses;
    QList<FakeRequest> m_requests;
    QByteArray m_certificatePem;
};
