#include "BrowserProcessMonitor.h"

#include <QDebug>

BrowserProcessMonitor::BrowserProcessMonitor(QObject *parent) : QObject(parent) {}

BrowserProcessMonitor::BrowserLaunchError
BrowserProcessMonitor::start(const QString &, const QString &, const QString &, const QString &)
{
    qWarning("[%s] no work browser available", "BrowserProcessMonitor::start");
    return ChromeNotFound;
}

void BrowserProcessMonitor::stop()
{
    qDebug("[%s] no work browser runs", "BrowserProcessMonitor::stop");
}

void BrowserProcessMonitor::openUrl(const QString &)
{
    qDebug("[%s] no work browser runs", "BrowserProcessMonitor::openUrl");
}

void BrowserProcessMonitor::setWorkspaceUnlocked(bool unlocked)
{
    m_workspaceUnlocked = unlocked;
}
