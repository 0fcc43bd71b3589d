#pragma once

#include "CookieManager.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QNetworkCookie;
class QWebEngineCookieStore;

// The engine's cookie store through the profile's QWebEngineCookieStore, which
// tells of no completion: a cookie counts as set when the store reports it
// added. whenCookiesSet waits for that, for at most kConfirmMs.
class WebEngineCookieManager : public QObject, public CookieManager
{
    Q_OBJECT
public:
    static constexpr int kConfirmMs = 5000;

    explicit WebEngineCookieManager(QWebEngineCookieStore *store, QObject *parent = nullptr);

    void setSupportedSchemes(const QStringList &schemes) override;
    // From any thread; the store is used on the UI thread.
    void setCookie(const QUrl &url, const CookieRecord &cookie) override;
    void whenCookiesSet(std::function<void()> done) override;

private:
    struct Expected
    {
        quint64 serial;
        QString name;
        QString value;
        QString host;
    };
    struct Waiter
    {
        quint64 upTo; // the serial of the last cookie it waits for
        std::function<void()> done;
    };

    void storeCookie(const QUrl &url, const CookieRecord &cookie);
    void addWaiter(std::function<void()> done);
    void onCookieAdded(const QNetworkCookie &cookie);
    void giveUp(quint64 upTo);
    void completeWaiters();

    QPointer<QWebEngineCookieStore> m_store;
    QList<Expected> m_expected;
    QList<Waiter> m_waiters;
    quint64 m_serial = 0;
};
