#pragma once

#include "browser/BrowserClient.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class QtWindowHelper;

// The desktop certificate and its key (PEM) as the broker delivers them; the
// client handlers present them to the phone. Written and read on the GUI thread.
class ClientCertStore : public QObject
{
    Q_OBJECT
public:
    explicit ClientCertStore(QObject *parent = nullptr) : QObject(parent) {}

    QString certificate() const { return m_certificate; }
    QString privateKey() const { return m_privateKey; }

public slots:
    void OnClientCertReceived(const QString &certificate, const QString &privateKey);

private:
    QString m_certificate;
    QString m_privateKey;
};

// What the main window's client handler needs of the application.
class ClientHandlerCallback
{
public:
    virtual ~ClientHandlerCallback() = default;

    virtual void onLoadError() = 0;
    virtual void onBrowserLoaded(int browserId) = 0;
    virtual QUrl baseUrl() const = 0;
    virtual QtWindowHelper *windowHelper() const = 0;
    virtual void setDraggedFiles(const QStringList &fileUrls) = 0;
    // True keeps a same-host URL in the browser that is about to open it.
    virtual bool acceptNavigation(int browserId, const QString &url) = 0;
    virtual void loadUrlInTab(const QString &url) = 0;
    virtual void openMailTo(const QUrl &url) = 0;
};

// The Qt side of a client handler.
class QClientHandler : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // A load failed for another reason than being stopped; the view decides
    // whether to retry.
    void loadFailed(const QString &url, int errorCode);
};

// The engine client of Glasspane's browsers: it keeps the browsers it serves,
// gives every request the viewer's language and region headers, keeps the
// phone's live paths out of the cache, accepts only the paired phone's
// certificate on the phone's host, presents the desktop certificate to the
// phone's pages only, reports load errors and render processes that crashed,
// and plays its part of the two-step close.
//
// Held by shared_ptr (the engine keeps references while its browsers live);
// lives on the GUI thread. The header values and the phone certificate may be
// replaced while the engine reads them on another thread.
class ClientHandler : public QClientHandler,
                      public BrowserClient,
                      public std::enable_shared_from_this<ClientHandler>
{
    Q_OBJECT
public:
    // host: the phone's host as the base URL gives it (empty for developer
    // tools); store: the desktop identity, not owned, may be null.
    ClientHandler(const QString &host, ClientCertStore *store);
    ~ClientHandler() override;

    void setHeaderValues(const QString &language, const QString &region);
    void setPhoneCertificate(const QString &pem);
    bool isClosing() const { return m_closing; }
    // Closes every browser of this handler; callable from any thread.
    void CloseAllBrowsers(bool force);

    QString host() const { return m_host; }
    QList<BrowserPtr> browsers() const { return m_browsers; }

    // Paths of the phone whose answers must never come from the cache.
    static bool bypassesCache(const QString &path);

    bool onConsoleMessage(const BrowserPtr &, const QString &message, const QString &source,
                          int line) override;
    void onAfterCreated(const BrowserPtr &browser) override;
    bool doClose(const BrowserPtr &browser) override;
    void onBeforeClose(const BrowserPtr &browser) override;
    void onLoadStart(const BrowserPtr &browser) override;
    // A render process that did not end normally is logged and leaves a dump
    // of Glassling's name: the engine runs its render processes in a sandbox
    // where no crash handler of ours runs.
    void onRenderProcessTerminated(const BrowserPtr &browser, const RenderProcessEnd &end) override;
    void onLoadError(const BrowserPtr &browser, int errorCode, const QString &errorText,
                     const QUrl &failedUrl) override;
    bool onBeforeResourceLoad(const BrowserPtr &browser, ResourceRequest &request) override;
    bool onCertificateError(const BrowserPtr &browser, int errorCode, const QUrl &url,
                            const QList<QSslCertificate> &chain,
                            std::shared_ptr<CertificateErrorCallback> callback) override;
    bool onSelectClientCertificate(const BrowserPtr &browser, const QUrl &server,
                                   std::shared_ptr<ClientCertificateCallback> callback) override;
    // No context menu.
    void onBeforeContextMenu(const BrowserPtr &, ContextMenuModel &model) override
    {
        model.clear();
    }

private:
    // What a credential payload sets, replaced as a whole.
    struct Values
    {
        QByteArray language;
        QByteArray region;
        QByteArray phoneCertificateDer;
    };
    std::shared_ptr<const Values> values() const;
    void replaceValues(const std::function<void(Values &)> &change);
    bool isPhoneHost(const QUrl &url) const;

    QList<BrowserPtr> m_browsers;
    bool m_closing = false;
    const QString m_host;
    QPointer<ClientCertStore> m_store;
    std::shared_ptr<const Values> m_values;
};
