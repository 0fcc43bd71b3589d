#pragma once

#include "BridgeMessage.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QVector>

#include <memory>
#include <utility>

class Browser;
using BrowserPtr = std::shared_ptr<Browser>;

// The engine's error codes the viewer code looks at.
namespace BrowserError {
constexpr int Failed = -2;          // a load failed for a reason the engine does not tell
constexpr int Aborted = -3;         // the load was stopped or replaced by another
constexpr int NetworkChanged = -21; // the host's network changed during the load
} // namespace BrowserError

// How a navigation began.
enum class NavigationKind
{
    LinkClicked,
    Typed, // loadUrl and other loads of the viewer itself
    FormSubmitted,
    BackForward,
    Reload,
    Redirect,
    Other
};

// One request before it goes out. Header changes replace a header of the same
// name; the engine reads the request's existing headers nowhere, so none are
// listed here.
class ResourceRequest
{
public:
    explicit ResourceRequest(const QUrl &url, const QByteArray &method = "GET",
                             bool isMainFrame = true)
        : m_url(url), m_method(method), m_isMainFrame(isMainFrame)
    {
    }

    const QUrl &url() const { return m_url; }
    const QByteArray &method() const { return m_method; }
    bool isMainFrame() const { return m_isMainFrame; }

    void setHeader(const QByteArray &name, const QByteArray &value)
    {
        for (auto &header : m_headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
                header.second = value;
                return;
            }
        }
        m_headers.append({name, value});
    }
    // The headers set through this request, in the order first set.
    const QVector<std::pair<QByteArray, QByteArray>> &headers() const { return m_headers; }

private:
    QUrl m_url;
    QByteArray m_method;
    bool m_isMainFrame;
    QVector<std::pair<QByteArray, QByteArray>> m_headers;
};

// The answer to a server certificate the engine does not trust. Dropping the
// last reference without an answer rejects the certificate.
class CertificateErrorCallback
{
public:
    virtual ~CertificateErrorCallback() = default;
    virtual void proceed(bool allow) = 0;
};

// The answer to a server's request for a client certificate: the certificate
// and its key (PEM), or none. Dropping the last reference without an answer
// goes on without a certificate.
class ClientCertificateCallback
{
public:
    virtual ~ClientCertificateCallback() = default;
    virtual void select(const QByteArray &certificatePem, const QByteArray &privateKeyPem) = 0;
    virtual void selectNone() = 0;
};

// What the engine asks and tells the owner of a browser. Every callback runs on
// the engine's UI thread (the Qt main thread) except onBeforeResourceLoad,
// which runs on whichever thread the engine checks requests on. The defaults
// let the engine go on as it would by itself.
class BrowserClient
{
public:
    virtual ~BrowserClient() = default;

    // Display.
    // True when the message was dealt with (the engine then does not log it).
    virtual bool onConsoleMessage(const BrowserPtr &, const QString & /*message*/,
                                  const QString & /*source*/, int /*line*/)
    {
        return false;
    }

    // Life span. onAfterCreated comes before the browser's creation returns.
    virtual void onAfterCreated(const BrowserPtr &) {}
    // A close of the browser is under way. False lets the engine close the
    // browser's top-level window, which then sees a second close request; true
    // means the client closes that window itself.
    virtual bool doClose(const BrowserPtr &) { return false; }
    // The browser is gone; it takes no further calls.
    virtual void onBeforeClose(const BrowserPtr &) {}

    // Load (main frame).
    virtual void onLoadStart(const BrowserPtr &) {}
    virtual void onLoadEnd(const BrowserPtr &, int /*httpStatusCode, 0 when unknown*/) {}
    virtual void onLoadError(const BrowserPtr &, int /*errorCode*/, const QString & /*errorText*/,
                             const QUrl & /*failedUrl*/)
    {
    }

    // Requests.
    // True cancels the navigation.
    virtual bool onBeforeBrowse(const BrowserPtr &, const QUrl &, NavigationKind,
                                bool /*isMainFrame*/)
    {
        return false;
    }
    // True cancels the request.
    virtual bool onBeforeResourceLoad(const BrowserPtr &, ResourceRequest &) { return false; }
    // True when the client answers through the callback; false rejects.
    virtual bool onCertificateError(const BrowserPtr &, int /*errorCode*/, const QUrl & /*url*/,
                                    const QList<QSslCertificate> & /*chain, leaf first*/,
                                    std::shared_ptr<CertificateErrorCallback>)
    {
        return false;
    }
    // host is the server's "//host:port". True when the client answers through
    // the callback; false goes on without a certificate.
    virtual bool onSelectClientCertificate(const BrowserPtr &, const QUrl & /*host*/,
                                           std::shared_ptr<ClientCertificateCallback>)
    {
        return false;
    }

    // A message from the browser's page. True when it was dealt with.
    virtual bool onProcessMessageReceived(const BrowserPtr &, const BridgeMessage &)
    {
        return false;
    }
};
