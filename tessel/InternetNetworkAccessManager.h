#pragma once

#include <QDialog>
#include <QList>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>

#include <functional>
#include <memory>

class QAuthenticator;
class QLineEdit;

// Asks the system for the proxy once and then reuses the answer for every
// request of its manager, until the cache is cleared. Lookups wait for each
// other; with proxy support switched off every request goes direct.
class ProxyFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;
    void clearCache();

private:
    QMutex m_lock;
    QList<QNetworkProxy> m_cached;
    bool m_cacheValid = false;
};

// The process-wide system proxy lookup. Each lookup runs on a thread of its
// own and the caller waits for it at most the given time, so a slow automatic
// proxy discovery cannot hang the caller; while a lookup that overran still
// runs, every new query answers "no proxy" at once.
class WinProxyResolver
{
public:
    using Lookup = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery &)>;

    static WinProxyResolver *instance();

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query, unsigned long milliseconds);

    // The system query the lookup threads run (QNetworkProxyFactory::
    // systemProxyForQuery unless replaced, which tests do) and how many
    // lookup threads were started so far.
    static void setSystemLookup(Lookup lookup);
    static int lookupCount();

private:
    struct Run;
    WinProxyResolver() = default;
    static void WinProxyResolverThread(std::shared_ptr<Run> run);

    std::shared_ptr<Run> m_thread;
};

// The prompt for a proxy's user name and password.
class CredentialsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit CredentialsDialog(const QString &prompt, QWidget *parent = nullptr);

    QString userName() const;
    QString password() const;

private:
    QLineEdit *m_userName;
    QLineEdit *m_password;
};

// The network access manager of Tessel's requests to internet services: it
// goes through the user's proxy and asks the user for the proxy's
// credentials when the proxy demands them (never storing them).
class InternetNetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit InternetNetworkAccessManager(QObject *parent = nullptr);

    void clearProxyCache();

    // The window the credential prompts of every manager belong to.
    static void setCredentialsParent(QWidget *parent);

private slots:
    void onProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private:
    ProxyFactory *m_factory;
};
