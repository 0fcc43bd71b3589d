// A program that runs once: the first copy prints "primary" and then every
// message it receives as "message: <text>"; a later copy prints whether it found
// another one running ("running" or "alone") and, when told to, sends its
// message and prints "sent" or "not sent".
//   siapp <app id> [message]
#include "QtSingleApplication.h"

#include <QTextStream>

int main(int argc, char **argv)
{
    const QString id = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    QtSingleApplication app(id, argc, argv);
    QTextStream out(stdout);
    if (app.isRunning()) {
        out << "running" << Qt::endl;
        if (argc > 2) {
            const bool sent = app.sendMessage(QString::fromLocal8Bit(argv[2]), 5000);
            out << (sent ? "sent" : "not sent") << Qt::endl;
            return sent ? 0 : 1;
        }
        return 0;
    }
    out << "primary" << Qt::endl;
    QObject::connect(&app, &QtSingleApplication::messageReceived,
                     [&out](const QString &message) { out << "message: " << message << Qt::endl; });
    return app.exec();
}
