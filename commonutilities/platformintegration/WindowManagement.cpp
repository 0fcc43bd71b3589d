/*
 * Gives the desktop a fixed application id, minimizes windows on request, and reads the machine
 * identity from a small text file.
 */
#include "WindowManagement.h"

#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QWidget>

namespace {
const char kAppUserModelId[] = "Vantor.Tessel";
}

void WindowManagement::setAppUserModelId()
{
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kAppUserModelId));
}

QString WindowManagement::appUserModelId()
{
    return QString::fromLatin1(kAppUserModelId);
}

void WindowManagement::initApplication() {}

void WindowManagement::initWindow(QWidget *mainWindow)
{
    Q_UNUSED(mainWindow);
}

void WindowManagement::minimize(QWidget *window)
{
    if (window)
        window->showMinimized();
}

QString WindowManagement::uniqueId()
{
    // An unset and an empty variable both lead to the default path.
    QString path = QString::fromLocal8Bit(qgetenv("VANTOR_MACHINE_ID_FILE"));
    if (path.isEmpty())
        path = QStringLiteral("/etc/machine-id");
    QFile file(path);
    QString id;
    // Trimming drops the file's final newline, which would otherwise become part of the id.
    if (file.open(QIODevice::ReadOnly))
        id = QString::fromLatin1(file.read(256)).trimmed();
    // Reached for an unopenable file and for a blank one alike.
    if (id.isEmpty())
        qWarning() << "warning: unable to retrieve machine guid";
    return id;
}
