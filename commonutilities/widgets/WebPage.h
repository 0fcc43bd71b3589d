#pragma once

#include "PexaCounters.h"

#include <QUrl>
#include <QWebPage>

// The page of a web view: writes the page's console into the log, times each
// page load for the usage counters and lets its owner veto navigations.
class WebPage : public QWebPage
{
    Q_OBJECT
public:
    explicit WebPage(QObject *parent = nullptr);
    ~WebPage() override;

    // The log form of a console message's source: a source on the phone's web
    // server (port 2708) shrinks to its path.
    static QString consoleSource(const QString &sourceID);

public slots:
    bool shouldInterruptJavaScript() override;

signals:
    // Receivers connected directly may clear accept; the navigation is then
    // handed on as a clicked link instead.
    void shouldAcceptNavigation(const QUrl &url, bool &accept);

protected:
    bool acceptNavigationRequest(QWebFrame *frame, const QNetworkRequest &request,
                                 NavigationType type) override;
    void javaScriptConsoleMessage(const QString &message, int lineNumber,
                                  const QString &sourceID) override;

private slots:
    void onLoadStarted();
    void onLoadFinished(bool ok);

private:
    qint64 m_loadStart = 0;
    PexaCounters m_counters;
};
