/*
 * Answers the engine's callbacks for the browsers that share one handler. Requests and certificate
 * errors are judged by a snapshot of settings that the GUI thread replaces as a whole, so a reader
 * on another thread sees either the old set or the new one. Browsers join the list once created
 * and leave it just before they are gone; closing merely starts that process. Load failures other
 * than aborted ones go out as a signal, and a render process that ends badly is logged and gets a
 * dump.
 */
#include "ClientHandler.h"

#include "BridgeMessages.h"
#include "CrashDump.h"
#include "browser/Browser.h"
#include "browser/BrowserEngine.h"

#include <atomic>

// Replaces both halves together. Handlers read the store at each certificate request, so a new
// pair takes effect without creating them anew.
void ClientCertStore::OnClientCertReceived(const QString &certificate, const QString &privateKey)
{
    m_certificate = certificate;
    m_privateKey = privateKey;
}

namespace {

// The host as a URL holds it: lower case, no brackets around an IPv6 address.
QString normalizedHost(const QString &host)
{
    // Passing through QUrl gives the same spelling that isPhoneHost reads from a request's URL. A
    // host that QUrl rejects comes out empty and then matches no URL.
    QUrl url;
    url.setHost(host);
    return url.host(QUrl::FullyDecoded);
}

} // namespace

// The snapshot starts out as an empty set, not null, so readers can use it without a check before
// any setter has run.
ClientHandler::ClientHandler(const QString &host, ClientCertStore *store)
    : m_host(host.isEmpty() ? QString() : normalizedHost(host)), m_store(store),
      m_values(std::make_shared<const Values>())
{
}

ClientHandler::~ClientHandler() = default;

// The returned pointer keeps its snapshot alive even if a replacement is stored while the caller
// still reads. Take it once per decision, so that all values come from the same set.
std::shared_ptr<const ClientHandler::Values> ClientHandler::values() const
{
    return std::atomic_load(&m_values);
}

void ClientHandler::replaceValues(const std::function<void(Values &)> &change)
{
    // Only the GUI thread writes, so a copy made here cannot lose another change.
    auto next = std::make_shared<Values>(*values());
    // The change is made on the private copy before it is published; a snapshot that readers may
    // hold is never modified.
    change(*next);
    std::atomic_store(&m_values, std::shared_ptr<const Values>(std::move(next)));
}

void ClientHandler::setHeaderValues(const QString &language, const QString &region)
{
    replaceValues([&](Values &v) {
        v.language = language.toUtf8();
        v.region = region.toUtf8();
    });
}

// Takes the first certificate in the text. If none can be read, the stored form is empty, and
// onCertificateError then accepts nothing, so an unreadable PEM also withdraws the earlier
// certificate.
void ClientHandler::setPhoneCertificate(const QString &pem)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem.toLatin1());
    const QByteArray der = certificates.isEmpty() ? QByteArray() : certificates.first().toDer();
    replaceValues([&](Values &v) { v.phoneCertificateDer = der; });
}

// Matching is case-sensitive and looks at the path alone. "/tesselcore/device/info" bypasses the
// cache, but "/tesselcore/device" does not, as the prefix ends in a slash. A "/broker/" or
// "/sbroker/" segment counts anywhere, though just below "/tesselcore/".
bool ClientHandler::bypassesCache(const QString &path)
{
    static const char *const prefixes[] = {"/tesselcore/parley/files/", "/tesselcore/device/",
                                           "/tesselcore/tessel/locale/",
                                           "/tesselcore/tessel/locale_region/"};
    if (!path.startsWith(QLatin1String("/tesselcore/")))
        return false;
    if (path.contains(QLatin1String("/broker/")) || path.contains(QLatin1String("/sbroker/")))
        return true;
    for (const char *prefix : prefixes) {
        if (path.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

void ClientHandler::CloseAllBrowsers(bool force)
{
    if (!BrowserEngine::currentlyOn(EngineThread::UI)) {
        // A weak reference, so the waiting task does not prolong the handler's life; if the
        // handler is gone by then, the task does nothing. This relies on the handler being held by
        // a shared_ptr.
        std::weak_ptr<ClientHandler> weak = weak_from_this();
        BrowserEngine::postTask(EngineThread::UI, [weak, force] {
            if (auto self = weak.lock())
                self->CloseAllBrowsers(force);
        });
        return;
    }
    qDebug("ClientHandler::CloseAllBrowsers");
    if (m_browsers.isEmpty()) {
        qDebug("browser list empty.  Nothing to do!");
        return;
    }
    // Closing is asynchronous: entries leave the list in onBeforeClose.
    const QList<BrowserPtr> browsers = m_browsers;
    // Walks the copy, because a browser that closes at once would remove itself from m_browsers
    // during the loop.
    for (const BrowserPtr &browser : browsers)
        browser->closeBrowser(force);
}

bool ClientHandler::onConsoleMessage(const BrowserPtr &, const QString &message,
                                     const QString &source, int line)
{
    qDebug("%s at %s line %d", qUtf8Printable(message), qUtf8Printable(source), line);
    return true;
}

void ClientHandler::onAfterCreated(const BrowserPtr &browser)
{
    qDebug("ClientHandler::OnAfterCreated");
    m_browsers.append(browser);
}

// One flag serves all browsers of the handler and is never cleared: the first one to close marks
// the handler as closing, which ChromeView::isClosing reports to the window.
bool ClientHandler::doClose(const BrowserPtr &)
{
    qDebug("ClientHandler::DoClose");
    m_closing = true;
    return false;
}

void ClientHandler::onBeforeClose(const BrowserPtr &browser)
{
    qDebug("ClientHandler::OnBeforeClose");
    qDebug("num browsers %d", int(m_browsers.size()));
    // Entries are matched with isSame, not by pointer. Nothing happens for a browser that is not
    // listed, and the count logged above still includes the one that is leaving.
    for (int i = m_browsers.size() - 1; i >= 0; --i) {
        if (m_browsers.at(i)->isSame(browser)) {
            m_browsers.removeAt(i);
            break;
        }
    }
}

void ClientHandler::onLoadStart(const BrowserPtr &)
{
    qDebug("ClientHandler::OnLoadStart");
}

namespace {

const char *terminationName(RenderTermination status)
{
    switch (status) {
    case RenderTermination::Normal:
        return "normal";
    case RenderTermination::Abnormal:
        return "abnormal";
    case RenderTermination::Crashed:
        return "crashed";
    case RenderTermination::Killed:
        return "killed";
    }
    // Reached for a number that is none of the listed values, so the log and the dump still get a
    // word.
    return "unknown";
}

} // namespace

// A normal end leaves a debug line and no dump. The browser may be null; the report then shows id
// 0 and an empty page.
void ClientHandler::onRenderProcessTerminated(const BrowserPtr &browser,
                                              const RenderProcessEnd &end)
{
    const char *where = "ClientHandler::OnRenderProcessTerminated";
    const int id = browser ? browser->identifier() : 0;
    if (end.status == RenderTermination::Normal) {
        qDebug("[%s] browser %d: render process %lld ended", where, id, end.pid);
        return;
    }
    // The page's address without its query, which may carry what is not ours to log.
    const QString page =
        browser ? browser->mainFrameUrl()
                      .adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
                      .toString()
                : QString();
    const QString status = QStringLiteral("termination status: %1 (%2), exit code %3")
                               .arg(QLatin1String(terminationName(end.status)))
                               .arg(int(end.status))
                               .arg(end.exitCode);
    // Logged before the dump is attempted, so the end of the process is on record even if no dump
    // can be written.
    qCritical("[%s] browser %d: render process %lld ended, %s; page %s", where, id, end.pid,
              qUtf8Printable(status), qUtf8Printable(page));
    const QString dump = CrashDump::writeProcessEndDump(
        QStringLiteral("Glassling"), end.pid,
        {QStringLiteral("render process of browser %1").arg(id), status,
         QStringLiteral("page: ") + page,
         QStringLiteral("no registers, backtrace or memory map: the engine runs its render "
                        "processes in a sandbox where no crash handler of ours runs")});
    if (!dump.isEmpty())
        qCritical("Created minidump %s", qUtf8Printable(dump));
}

void ClientHandler::onLoadError(const BrowserPtr &, int errorCode, const QString &errorText,
                                const QUrl &failedUrl)
{
    // An aborted load was stopped, not broken, so it must not reach the view's retry logic.
    if (errorCode == BrowserError::Aborted)
        return;
    // Written with toString, as ChromeView does with the URL it remembers, so that the two texts
    // can be compared.
    const QString url = failedUrl.toString();
    qDebug("ClientHandler::OnLoadError Failed to load URL %s with error %s (%d)",
           qUtf8Printable(url), qUtf8Printable(errorText), errorCode);
    emit loadFailed(url, errorCode);
}

bool ClientHandler::onBeforeResourceLoad(const BrowserPtr &, ResourceRequest &request)
{
    // A single snapshot for both headers, so language and region always belong to the same update.
    const auto current = values();
    request.setHeader("Accept-Language", current->language);
    request.setHeader("TesselRegion", current->region);
    // The path is decoded first, so a percent-encoded spelling of a live path is recognized as
    // well.
    if (bypassesCache(request.url().path(QUrl::FullyDecoded)))
        request.setHeader("Cache-Control", "no-cache");
    return false;
}

// An empty host, as developer tools have, matches nothing. Scheme and port are not looked at here;
// a caller that cares must check them itself.
bool ClientHandler::isPhoneHost(const QUrl &url) const
{
    return !m_host.isEmpty() && url.host(QUrl::FullyDecoded) == m_host;
}

// Accepts a certificate the engine objected to if the server is the phone's host and its own
// certificate, the first in the chain, equals the stored one byte for byte. Another certificate
// from the same issuer does not pass. On refusal the callback is left untouched.
bool ClientHandler::onCertificateError(const BrowserPtr &, int, const QUrl &url,
                                       const QList<QSslCertificate> &chain,
                                       std::shared_ptr<CertificateErrorCallback> callback)
{
    qDebug("ClientHandler::OnCertificateError");
    // An empty stored certificate has to be refused explicitly, since a null certificate in the
    // chain also has an empty DER form and would compare equal.
    const QByteArray phoneDer = values()->phoneCertificateDer;
    if (!isPhoneHost(url) || phoneDer.isEmpty() || chain.isEmpty() ||
        chain.first().toDer() != phoneDer)
        return false;
    callback->proceed(true);
    return true;
}

// Besides the host, the URL must name port 2708 explicitly; without a port QUrl gives -1, which is
// refused like any other number.
bool ClientHandler::onSelectClientCertificate(const BrowserPtr &, const QUrl &server,
                                              std::shared_ptr<ClientCertificateCallback> callback)
{
    qDebug("ClientHandler::OnSelectClientCertificate");
    // The desktop's identity is for the phone's pages only, never for a site
    // a page links to.
    if (!isPhoneHost(server) || server.port() != Bridge::kPagePort) {
        qDebug("not presented to a server other than the phone's pages");
        return false;
    }
    // The store is not owned, so the pointer may have turned null since construction. Certificate
    // and key are needed together; one without the other counts as missing.
    if (!m_store || m_store->certificate().isEmpty() || m_store->privateKey().isEmpty()) {
        qDebug("aborted - missing desktop credentials");
        return false;
    }
    // PEM text is plain ASCII, so the conversion to Latin-1 loses nothing.
    callback->select(m_store->certificate().toLatin1(), m_store->privateKey().toLatin1());
    return true;
}
