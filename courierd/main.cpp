// Courierd, the invoke broker: carries invoke commands between Tessel and the
// viewers of one user.
#include "CrashDump.h"
#include "ExitSignals.h"
#include "InvokeApp.h"
#include "LogInitializer.h"
#include "PrivateFiles.h"
#include "Version.h"
#include "VersionLogger.h"

#include <QDebug>

int main(int argc, char *argv[])
{
    PrivateFiles::restrictNewFiles();
    InvokeApp app(argc, argv);
    initializeOpenSsl();
    ExitSignals exitSignals;
    QObject::connect(&exitSignals, &ExitSignals::exitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    CrashDump::init(QStringLiteral("Courierd"), true);
    QCoreApplication::setOrganizationName(QStringLiteral("Vantor"));
    QCoreApplication::setApplicationName(QStringLiteral("Courierd"));
    LogInitializer logInitializer(QStringLiteral("Courierd"), argc, argv, Log4Qt::Level::DEBUG_INT);
    auto *versionLogger = new VersionLogger(&app);
    qDebug() << "Courierd version:" << Version::applicationVersion().toString();

    // Tests shorten the wait for the first client.
    const QByteArray timeout = qgetenv("VANTOR_COURIERD_STARTUP_TIMEOUT_MS");
    if (!timeout.isEmpty()) {
        bool ok = false;
        const int milliseconds = timeout.toInt(&ok);
        if (ok && milliseconds > 0)
            app.setStartupTimeout(milliseconds);
        else
            qWarning("Ignoring VANTOR_COURIERD_STARTUP_TIMEOUT_MS=%s", timeout.constData());
    }

    const int rc = app.run();
    qDebug() << "Rc is " << rc;
    // Withdrawn while a SIGTERM still only ends the loop: after this function
    // the default action would end the process halfway, leaving the service's
    // lock file behind.
    app.releaseServers();
    delete versionLogger;
    // Without the connection manager's library the broker cannot serve.
    return rc == InvokeApp::LibraryUnavailable ? 1 : 0;
}
