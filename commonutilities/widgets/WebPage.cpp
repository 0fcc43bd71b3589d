/*
 * Writes the page's console output and load times to the log and lets a receiver refuse
 * navigations. The two load slots work as a pair: the first stamps the start time, the second
 * turns it into a duration, logs the address and passes both to the usage counters. A refused
 * navigation ends here and comes out again as a link click.
 */
#include "WebPage.h"

#include "debugconfig/TesselConfig.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkRequest>
#include <QWebFrame>

namespace {

const QString kRule = QString(116, QLatin1Char('='));

} // namespace

WebPage::WebPage(QObject *parent) : QWebPage(parent)
{
    connect(this, &QWebPage::loadStarted, this, &WebPage::onLoadStarted);
    connect(this, &QWebPage::loadFinished, this, &WebPage::onLoadFinished);
}

WebPage::~WebPage()
{
    // The base class ends a running load while it is destroyed, after our
    // members are gone: our slots must not hear of it.
    QObject::disconnect(this, nullptr, this, nullptr);
}

QString WebPage::consoleSource(const QString &sourceID)
{
    // The bracket closes an IPv6 host, so a source holding "]:2708/js/a.js" is cut to "/js/a.js";
    // one without bracket and port comes back whole.
    static const QString phone = QStringLiteral("]:2708");
    const int at = sourceID.lastIndexOf(phone);
    return at < 0 ? sourceID : sourceID.mid(at + phone.size());
}

void WebPage::onLoadStarted()
{
    if (TesselConfig::debugWebpageLoad()) {
        qDebug().noquote() << "";
        qDebug().noquote() << " Load started";
        qDebug().noquote() << kRule;
    }
    // Taken outside the debug check, since the counters need the duration either way.
    m_loadStart = QDateTime::currentMSecsSinceEpoch();
}

void WebPage::onLoadFinished(bool ok)
{
    Q_UNUSED(ok)
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - m_loadStart;
    const QUrl url = mainFrame()->url();
    if (TesselConfig::debugWebpageLoad()) {
        qDebug().noquote() << "";
        qDebug().noquote() << kRule;
        qDebug().noquote() << "Time to load : " + url.toString() + " " + QString::number(elapsed) +
                                  " ms";
        qDebug().noquote() << kRule;
    } else {
        qDebug().noquote() << "Navigating to " + url.toString();
    }
    m_counters.countPageLoad(url, elapsed);
    m_loadStart = 0;
}

bool WebPage::shouldInterruptJavaScript()
{
    qDebug("JS - Should interrupt Javascript alert!");
    return QWebPage::shouldInterruptJavaScript();
}

void WebPage::javaScriptConsoleMessage(const QString &message, int lineNumber,
                                       const QString &sourceID)
{
    qDebug().noquote() << "HTML/JS - " + consoleSource(sourceID) + ":" +
                              QString::number(lineNumber) + " " + message;
}

bool WebPage::acceptNavigationRequest(QWebFrame *frame, const QNetworkRequest &request,
                                      NavigationType type)
{
    // Starts as true, so with no receiver connected the base class decides.
    bool accept = true;
    emit shouldAcceptNavigation(request.url(), accept);
    if (accept)
        return QWebPage::acceptNavigationRequest(frame, request, type);
    emit linkClicked(request.url());
    return false;
}
