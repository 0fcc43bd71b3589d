/*
 * Drives a web page through an account sign-in and turns its network traffic into two results: the
 * page can be shown, and the sign-in has ended. Loading a session stores what to look for and
 * posts the session's data; from then on the network manager emits a signal ahead of each request
 * it creates, and a request whose method and address fit the session yields the reply. Two
 * single-shot timers cover the rest: one leaves room for redirects before the page is announced,
 * the other gives a failed load time to recover. The completed flag joins these paths, so a load
 * error after the reply is not reported as a failure.
 */
#include "VexidLoginNetworkClient.h"

#include "CommonSettings.h"
#include "log4qt/Logger.h"

#include <QAbstractNetworkCache>
#include <QDesktopServices>
#include <QLocale>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QWebFrame>

#include <cstring>

namespace {

Log4Qt::Logger *pageLogger()
{
    return Log4Qt::Logger::logger(QStringLiteral("VexidService"));
}

// An address for the log: the query of the return address carries the
// sign-in's result, so it is left out.
QString withoutQuery(const QUrl &url)
{
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace

// Qt's setters make this manager the owner of the cache and the cookie jar, so both outlive the
// manager being replaced. With a null replaced manager it starts without them.
VexidNetworkAccessManager::VexidNetworkAccessManager(QNetworkAccessManager *replaced,
                                                     QObject *parent)
    : InternetNetworkAccessManager(parent)
{
    if (replaced) {
        if (QAbstractNetworkCache *cache = replaced->cache())
            setCache(cache);
        if (QNetworkCookieJar *jar = replaced->cookieJar())
            setCookieJar(jar);
    }
}

QNetworkReply *VexidNetworkAccessManager::createRequest(Operation operation,
                                                        const QNetworkRequest &request,
                                                        QIODevice *outgoingData)
{
    // peek() leaves the body in the device, so the base class can still send all of it.
    const QByteArray data = outgoingData ? outgoingData->peek(kMaxPeek) : QByteArray();
    // Emitted before the request is created, so listeners learn the address even if the load fails
    // later. The request goes out whatever they do with it.
    emit beforeRequest(operation, request, data);
    return InternetNetworkAccessManager::createRequest(operation, request, outgoingData);
}

QString VexidLoginWebPage::userAgentForUrl(const QUrl &url) const
{
    return m_userAgent.isEmpty() ? QWebPage::userAgentForUrl(url) : m_userAgent;
}

// m_page must stay declared before m_manager: the manager's initialiser already asks the page for
// its default manager.
VexidLoginNetworkClient::VexidLoginNetworkClient(QObject *parent)
    : QObject(parent), m_page(this),
      m_manager(new VexidNetworkAccessManager(m_page.networkAccessManager(), this))
{
    m_page.setNetworkAccessManager(m_manager);
    // Links the user follows leave the sign-in for the desktop's browser.
    m_page.setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
    m_page.mainFrame()->setScrollBarPolicy(Qt::Vertical, Qt::ScrollBarAlwaysOn);
    m_page.mainFrame()->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOn);
    m_notifyTimer.setSingleShot(true);
    m_errorTimer.setSingleShot(true);

    connect(m_manager, &QNetworkAccessManager::sslErrors, this,
            &VexidLoginNetworkClient::slot_sslError);
    connect(m_manager, &VexidNetworkAccessManager::beforeRequest, this,
            &VexidLoginNetworkClient::slot_beforeRequest);
    // No page is loaded yet, so the current frame is the main frame; loads that finish in
    // subframes do not reach the slot.
    connect(m_page.currentFrame(), &QWebFrame::loadFinished, this,
            &VexidLoginNetworkClient::slot_loadFinished);
    connect(&m_page, &QWebPage::loadStarted, this, &VexidLoginNetworkClient::slot_loadStarted);
    connect(&m_page, &QWebPage::linkClicked, this, &VexidLoginNetworkClient::slot_linkClicked);
    connect(&m_notifyTimer, &QTimer::timeout, this, &VexidLoginNetworkClient::slot_notifyClients);
    connect(&m_errorTimer, &QTimer::timeout, this, &VexidLoginNetworkClient::slot_handleErrorTimer);
    connect(m_manager, &QNetworkAccessManager::finished, this,
            &VexidLoginNetworkClient::slot_httpResponseFinished);
}

void VexidLoginNetworkClient::setDelays(int notifyMs, int errorMs)
{
    m_notifyDelayMs = notifyMs;
    m_errorDelayMs = errorMs;
}

void VexidLoginNetworkClient::slot_loadSignIn(
    QSharedPointer<internal_zel_vexid_login_session> session)
{
    if (!session) {
        pageLogger()->error("slot_loadSignIn: no sign-in session");
        return;
    }
    const QUrl address(QString::fromUtf8(zelFieldText(session->login_url)));
    pageLogger()->debug(QStringLiteral("slot_loadSignIn: ") + withoutQuery(address));
    QNetworkRequest request(address);

    // The Accept-Language value in the session's header block is not used. The locale override
    // replaces it or, without one, the system's first UI language.
    QString language = CommonSettings::localeOverride();
    if (language.isEmpty())
        language = QLocale::system().uiLanguages().value(0);

    const QString block = QString::fromUtf8(zelFieldText(session->login_header));
    // Each line splits at its first colon and nothing is trimmed: "A:b:c" gives the name "A" and
    // the value "b:c". A line without a colon gets an empty value; blank lines and lines that
    // begin with a colon are skipped.
    for (const QString &line : block.split(QStringLiteral("\r\n"))) {
        const int colon = line.indexOf(QLatin1Char(':'));
        const QString name = colon < 0 ? line : line.left(colon);
        const QString value = colon < 0 ? QString() : line.mid(colon + 1);
        if (name.isEmpty())
            continue;
        // The agent goes to the page, not to this request, so that later requests of the page
        // carry it as well.
        if (name.compare(QLatin1String("User-Agent"), Qt::CaseInsensitive) == 0)
            m_page.setUserAgent(value);
        else if (name.compare(QLatin1String("Accept-Language"), Qt::CaseInsensitive) == 0)
            request.setRawHeader("Accept-Language", language.toLatin1());
        else
            request.setRawHeader(name.toLatin1(), value.toLatin1());
    }

    m_manager->clearProxyCache();
    // Allows one page announcement for this sign-in; slot_notifyClients closes it again.
    m_loading = true;
    // A new sign-in starts undecided, whatever the previous one did.
    m_completed = false;
    m_errorTimer.stop();
    // Reply kind and return address must be in place before load(), because slot_beforeRequest
    // checks the very first request against them.
    m_replyKind = session->reply_kind;
    m_returnUrl = QString::fromUtf8(zelFieldText(session->return_url));
    m_page.currentFrame()->load(request, QNetworkAccessManager::PostOperation,
                                zelFieldText(session->login_post_data));
}

void VexidLoginNetworkClient::slot_beforeRequest(QNetworkAccessManager::Operation operation,
                                                 const QNetworkRequest &request,
                                                 const QByteArray &data)
{
    // Reply kind 1 brings the result back in the address of a GET, any other kind in the body of a
    // POST. With kind 1 the opening POST of the sign-in is therefore passed over.
    const QNetworkAccessManager::Operation expected = m_replyKind == 1
                                                          ? QNetworkAccessManager::GetOperation
                                                          : QNetworkAccessManager::PostOperation;
    if (operation != expected)
        return;
    pageLogger()->debug(QStringLiteral("URL: ") + withoutQuery(request.url()));
    // Without a return address nothing ends the sign-in.
    // The address as sent, percent-encoding kept, so that the reply reaches
    // the connection manager exactly as the page produced it.
    const QString address = request.url().toString(QUrl::FullyEncoded);
    // A prefix is enough, since the page may append its result: the return address followed by
    // "?a=1" still matches. The empty check has to come first, as every string starts with the
    // empty one.
    if (m_returnUrl.isEmpty() || !address.startsWith(m_returnUrl))
        return;
    pageLogger()->debug("Hit return URL");
    const QByteArray reply =
        expected == QNetworkAccessManager::GetOperation ? address.toLatin1() : data;
    // Set before the signal so that a failing load of the return address itself no longer starts
    // the error timer.
    m_completed = true;
    m_errorTimer.stop();
    // True only says that the return address was requested; the receiver has to judge the reply.
    emit signal_loginComplete(true, reply);
}

// Only logs. It does not call ignoreSslErrors(), so it does nothing to let the connection go on.
void VexidLoginNetworkClient::slot_sslError(QNetworkReply *, const QList<QSslError> &errors)
{
    pageLogger()->debug("sslErrorHandler:");
    for (const QSslError &error : errors)
        pageLogger()->debug(QStringLiteral("ssl error: ") + error.errorString());
}

void VexidLoginNetworkClient::slot_linkClicked(const QUrl &url)
{
    pageLogger()->debug(QStringLiteral("slot_linkClicked: ") + withoutQuery(url));
    // A link to the return address is the sign-in's own end: the page follows
    // it, so that the request reaches slot_beforeRequest.
    if (!m_returnUrl.isEmpty() && url.toString(QUrl::FullyEncoded).startsWith(m_returnUrl)) {
        m_page.currentFrame()->load(url);
        return;
    }
    // Only web addresses leave the page; anything else could start a program.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        pageLogger()->warn(
            QStringLiteral("slot_linkClicked: refused to open a \"%1\" link").arg(scheme));
        return;
    }
    QDesktopServices::openUrl(url);
}

void VexidLoginNetworkClient::slot_loadFinished(bool ok)
{
    const char *name = "VexidLoginNetworkClient::slot_loadFinished";
    pageLogger()->debug("[%s] received, ok = %s", name, ok ? "true" : "false");
    if (ok) {
        if (!m_loading)
            return;
        // A second finished load within the delay announces the page at once. With 5000 ms, loads
        // that end at 0 s and 2 s announce it at 2 s, while a single load announces it at 5 s.
        if (m_notifyTimer.isActive()) {
            pageLogger()->debug("[%s] immediate notify", name);
            m_notifyTimer.start(0);
        } else {
            pageLogger()->debug("[%s] delayed notify", name);
            m_notifyTimer.start(m_notifyDelayMs);
        }
        return;
    }
    if (m_completed)
        return;
    pageLogger()->debug("Error timer started");
    if (m_errorTimer.isActive()) {
        pageLogger()->debug("Stopping previous error timer.");
        m_errorTimer.stop();
    }
    // Each failure restarts the full delay: with 5000 ms, failures at 0 s and 3 s are reported
    // once, at 8 s, unless the return address is hit before then.
    m_errorTimer.start(m_errorDelayMs);
}

void VexidLoginNetworkClient::slot_loadStarted()
{
    pageLogger()->debug("slot_loadStarted: ");
}

void VexidLoginNetworkClient::slot_notifyClients()
{
    pageLogger()->debug("[%s] send", "VexidLoginNetworkClient::slot_notifyClients");
    // The page remains a member of this client, so receivers may show it but must not delete it.
    emit signal_signInLoaded(&m_page);
    m_loading = false;
}

// Covers every reply of the manager, subresources included, and has no influence on the sign-in.
void VexidLoginNetworkClient::slot_httpResponseFinished(QNetworkReply *reply)
{
    pageLogger()->debug(QStringLiteral("httpResponseFinished.  Url: %1 Error: %2 ErrorString: %3")
                            .arg(withoutQuery(reply->url()))
                            .arg(int(reply->error()))
                            .arg(reply->errorString()));
}

void VexidLoginNetworkClient::slot_handleErrorTimer()
{
    pageLogger()->debug("Handle login error timer");
    if (m_completed) {
        pageLogger()->debug("login completed after initial error.");
        return;
    }
    pageLogger()->debug("Signaling login failed.");
    emit signal_loginComplete(false, QByteArray());
}
