#include "BrowserHelper.h"

#include "invoke/InvokeBrokerClient.h"

#include <QDebug>

BrowserHelper::BrowserHelper(Leafpane::InvokeBrokerClient *client, QObject *parent)
    : QObject(parent), m_client(client)
{
    if (!m_client) {
        qWarning("BrowserHelper ERROR: NULL invoke client received, will not function properly.");
        return;
    }
    connect(m_client, &Leafpane::InvokeBrokerClient::browserActiveChanged, this,
            &BrowserHelper::setActive);
    connect(m_client, &Leafpane::InvokeBrokerClient::browserLaunchChromeNotFound, this,
            &BrowserHelper::chromeLaunchError);
    connect(m_client, &Leafpane::InvokeBrokerClient::browserLaunchGeneralError, this,
            &BrowserHelper::generalError);
}

void BrowserHelper::start(const QString &user, const QString &pass, const QString &url)
{
    if (m_proxyAddress.isEmpty()) {
        qWarning("Proxy address not set, unable to start browser.");
        return;
    }
    if (m_client)
        m_client->startBrowser(m_proxyAddress, user, pass, url);
}

void BrowserHelper::start(const QString &user, const QString &pass)
{
    start(user, pass, QString());
}

void BrowserHelper::start(const QString &user)
{
    start(user, QString(), QString());
}

void BrowserHelper::start()
{
    start(QString(), QString(), QString());
}

void BrowserHelper::stop()
{
    if (m_client)
        m_client->stopBrowser();
}

void BrowserHelper::openUrl(const QString &url)
{
    if (url.isEmpty()) {
        qWarning("Invalid URL.");
        return;
    }
    if (m_client)
        m_client->openUrlInWorkBrowser(url);
}

void BrowserHelper::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    emit activeChanged(active);
}

void BrowserHelper::chromeLaunchError()
{
    emit browserLaunchChromeNotFound();
}

void BrowserHelper::generalError()
{
    emit browserLaunchGeneralError();
}
