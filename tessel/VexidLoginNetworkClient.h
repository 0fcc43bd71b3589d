#pragma once

#include "InternetNetworkAccessManager.h"
#include "VexidLoginSession.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QSharedPointer>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QWebPage>

class QNetworkReply;

// The sign-in page's network access manager: goes through the user's proxy
// and reports every request it starts, with up to 100 KiB of its body.
class VexidNetworkAccessManager : public InternetNetworkAccessManager
{
    Q_OBJECT
public:
    static constexpr qint64 kMaxPeek = 102400;

    // Takes over the cache and the cookie jar of the manager it replaces.
    explicit VexidNetworkAccessManager(QNetworkAccessManager *replaced, QObject *parent = nullptr);

signals:
    void beforeRequest(QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
                       const QByteArray &data);

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override;
};

// The sign-in page, with the user agent the sign-in session asks for.
class VexidLoginWebPage : public QWebPage
{
    Q_OBJECT
public:
    using QWebPage::QWebPage;

    void setUserAgent(const QString &userAgent) { m_userAgent = userAgent; }

protected:
    QString userAgentForUrl(const QUrl &url) const override;

private:
    QString m_userAgent;
};

// Loads the account sign-in page that a sign-in session describes, watches its
// requests for the session's return address, and reports when the page can be
// shown and when the sign-in completed or failed. Lives on the GUI thread.
class VexidLoginNetworkClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int kNotifyDelayMs = 5000;
    static constexpr int kErrorDelayMs = 5000;

    explicit VexidLoginNetworkClient(QObject *parent = nullptr);

    QWebPage *page() { return &m_page; }
    // Tests shorten the two delays.
    void setDelays(int notifyMs, int errorMs);

signals:
    void signal_signInLoaded(QWebPage *page);
    void signal_loginComplete(bool success, const QByteArray &data);

public slots:
    void slot_loadSignIn(QSharedPointer<internal_zel_vexid_login_session> session);

private slots:
    void slot_beforeRequest(QNetworkAccessManager::Operation operation,
                            const QNetworkRequest &request, const QByteArray &data);
    void slot_sslError(QNetworkReply *reply, const QList<QSslError> &errors);
    void slot_linkClicked(const QUrl &url);
    void slot_loadFinished(bool ok);
    void slot_loadStarted();
    void slot_notifyClients();
    void slot_httpResponseFinished(QNetworkReply *reply);
    void slot_handleErrorTimer();

private:
    VexidLoginWebPage m_page;
    VexidNetworkAccessManager *m_manager;
    int m_replyKind = 0;
    QString m_returnUrl;
    bool m_completed = false;
    QTimer m_notifyTimer;
    QTimer m_errorTimer;
    bool m_loading = false;
    int m_notifyDelayMs = kNotifyDelayMs;
    int m_errorDelayMs = kErrorDelayMs;
};
