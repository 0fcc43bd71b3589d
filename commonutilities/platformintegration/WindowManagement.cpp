#include "WindowManagement.h"

#include <QDebug>
#include <QFile>

QString WindowManagement::uniqueId()
{
    QString path = QString::fromLocal8Bit(qgetenv("VANTOR_MACHINE_ID_FILE"));
    if (path.isEmpty())
        path = QStringLiteral("/etc/machine-id");
    QFile file(path);
    QString id;
    if (file.open(QIODevice::ReadOnly))
        id = QString::fromLatin1(file.read(256)).trimmed();
    if (id.isEmpty())
        qWarning() << "warning: unable to retrieve machine guid";
    return id;
}
