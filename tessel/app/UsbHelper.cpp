/*
 * Registers or unregisters the trigger script with the launch agent registry, under a path built
 * from the folder the running program sits in.
 */
#include "UsbHelper.h"

#include "platformintegration/LaunchAgentRegistry.h"

#include <QCoreApplication>
#include <QDebug>

QString UsbHelper::triggerScriptPath(const QString &applicationFolder)
{
    QString path = applicationFolder;
    // "C:/Tessel" gains a closing slash, while "C:/" already has one and isn't given a second;
    // both then end in one backslash before the script's name.
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return path + QLatin1String(kTriggerScript);
}

void UsbHelper::setStartOnUsbConnect(bool enable)
{
    const QString path = triggerScriptPath(QCoreApplication::applicationDirPath());
    if (enable) {
        const int rc = LaunchAgentRegistry::enable(path, false);
        if (rc != 0)
            qDebug() << "Failed to enable autolaunch. Error: " << rc;
    } else {
        const int rc = LaunchAgentRegistry::disable(path, false);
        if (rc != 0)
            qDebug() << "Failed to disable autolaunch. Error: " << rc;
    }
}
