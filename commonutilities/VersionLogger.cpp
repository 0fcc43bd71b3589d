#include "VersionLogger.h"

#include "ProcessInfo.h"
#include "Version.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QSysInfo>

VersionLogger::VersionLogger(QObject *parent) : QObject(parent)
{
    const QString path = ProcessInfo::executablePath();
    qInfo().noquote() << "Running on Linux from " + path;

    // The programs carry no version resource: file and product version are the
    // version the build was made with.
    const Version v = Version::applicationVersion();
    const QString text = QStringLiteral("%1.%2.%3.%4")
                             .arg(v.major())
                             .arg(v.minor())
                             .arg(v.build())
                             .arg(v.revision());
    qInfo().noquote() << "File Version:" << text;
    qInfo().noquote() << "Product Version:" << text;
    qInfo().noquote() << "Operating system version" << QSysInfo::prettyProductName()
                      << QSysInfo::kernelType() << QSysInfo::kernelVersion();
}
