#pragma once

#include <QObject>
#include <QString>

namespace Leafpane {
class InvokeBrokerClient;
}

// "qtBrowser" of the phone's pages: starts, stops and steers the work browser
// that Courierd runs (invoke commands 19, 20 and 23), and tells the page
// whether it runs and why a start failed.
class BrowserHelper : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
public:
    // Without a broker client the object does nothing.
    explicit BrowserHelper(Leafpane::InvokeBrokerClient *client, QObject *parent = nullptr);

    // The phone's HTTP proxy for the work browser; the viewer application sets
    // it from every credential payload's "IP".
    void setProxyAddress(const QString &address) { m_proxyAddress = address; }
    QString proxyAddress() const { return m_proxyAddress; }

    Q_INVOKABLE void start(const QString &user, const QString &pass, const QString &url);
    Q_INVOKABLE void start(const QString &user, const QString &pass);
    Q_INVOKABLE void start(const QString &user);
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void openUrl(const QString &url);
    Q_INVOKABLE bool active() const { return m_active; }

signals:
    void activeChanged(bool active);
    void browserLaunchChromeNotFound();
    void browserLaunchGeneralError();

private slots:
    void setActive(bool active);
    void chromeLaunchError();
    void generalError();

private:
    Leafpane::InvokeBrokerClient *m_client;
    bool m_active = false;
    QString m_proxyAddress;
};
