#pragma once

#include "BridgeMessage.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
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

// How the render process that showed a browser's page ended.
enum class RenderTermination
{
    Normal,   // it ended by itself with exit code 0
    Abnormal, // it ended by itself with another exit code
    Crashed,  // a fatal signal ended it
    Killed    // it was killed
};

struct RenderProcessEnd
{
    RenderTermination status = RenderTermination::Normal;
    int exitCode = 0; // as the engine tells it
    qint64 pid = 0;   // the process's id, 0 when the engine never told it
};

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

// Command ids of context menu entries. The engine's own entries keep these
// ids; entries that a client adds take ids from UserFirst to UserLast.
namespace MenuId {
constexpr int Back = 100;
constexpr int Forward = 101;
constexpr int Reload = 102;
constexpr int ReloadNoCache = 103;
constexpr int StopLoad = 104;
constexpr int Undo = 110;
constexpr int Redo = 111;
constexpr int Cut = 112;
constexpr int Copy = 113;
constexpr int Paste = 114;
constexpr int Delete = 115;
constexpr int SelectAll = 116;
constexpr int Find = 130;
constexpr int Print = 131;
constexpr int ViewSource = 132;
constexpr int SpellCheckSuggestionFirst = 200; // and on, one per suggestion
constexpr int EngineOtherFirst = 1000;         // the engine's other entries
constexpr int UserFirst = 26500;
constexpr int UserLast = 28500;
} // namespace MenuId

// One entry of a context menu; its label is shown as plain text.
struct ContextMenuEntry
{
    int commandId = 0;
    QString label;
    bool separator = false;
    bool enabled = true;
};
using ContextMenuModel = QVector<ContextMenuEntry>;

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

    // The render process that showed the browser's page has ended; the page
    // is gone until the browser loads again.
    virtual void onRenderProcessTerminated(const BrowserPtr &, const RenderProcessEnd &) {}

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

    // The page asks for a new window that shows target. True prevents it;
    // false lets the engine open target in a new top-level browser with the
    // same client.
    virtual bool onBeforePopup(const BrowserPtr & /*opener*/, const QUrl & /*target*/)
    {
        return false;
    }

    // Context menu: the engine's entries, which the client may change; an
    // empty model shows no menu.
    virtual void onBeforeContextMenu(const BrowserPtr &, ContextMenuModel &) {}
    // An entry was chosen. True when the client ran it; false lets the engine
    // run its own command.
    virtual bool onContextMenuCommand(const BrowserPtr &, int /*commandId*/) { return false; }
    // The menu closed, after its command when one was chosen.
    virtual void onContextMenuDismissed(const BrowserPtr &) {}

    // Something is dragged into the view; fileNames holds its local files (may
    // be empty). True refuses the drag.
    virtual bool onDragEnter(const BrowserPtr &, const QStringList & /*fileNames*/)
    {
        return false;
    }

    // A message from the browser's page. True when it was dealt with.
    virtual bool onProcessMessageReceived(const BrowserPtr &, const BridgeMessage &)
    {
        return false;
    }
};
