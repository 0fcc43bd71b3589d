// Leafpane, the viewer on the Qt web engine: shows the connected phone's web
// applications. Courierd starts it with the viewer arguments; started bare, it
// starts Tessel from its own folder and ends.
#include "AllStrings.h"
#include "ChildProcess.h"
#include "CrashDump.h"
#include "LogInitializer.h"
#include "MouseEvents.h"
#include "PrivateFiles.h"
#include "VersionLogger.h"
#include "ViewerArguments.h"
#include "application/LeafpaneApplication.h"
#include "platformintegration/WindowManagement.h"

#include <QDebug>

#include <cstdio>

namespace {

// Needs the application object, because applicationDirPath depends on it. Tessel is started
// detached, so it lives on when this process ends right afterwards.
void startTessel()
{
    const QString folder = QCoreApplication::applicationDirPath();
    const QString tessel = folder + QStringLiteral("/tessel");
    if (!ChildProcess::startDetached(tessel, QStringList(), folder))
        qWarning("Failed to start Vantor Tessel");
    qDebug().noquote() << "starting " + tessel;
}

} // namespace

int main(int argc, char *argv[])
{
    PrivateFiles::restrictNewFiles();
    WindowManagement::setAppUserModelId();
    initializeOpenSsl();
    LogInitializer logInitializer(QStringLiteral("Leafpane"), argc, argv,
                                  Log4Qt::Level(Log4Qt::Level::DEBUG_INT));

    // The constructor already reads the viewer arguments and builds the viewer from them; the
    // branches below only ask how that went.
    LeafpaneApplication app(argc, argv);
    CrashDump::init(QStringLiteral("Leafpane"), true);
    QCoreApplication::setOrganizationName(QStringLiteral("Vantor"));
    QCoreApplication::setApplicationName(AllStrings::VantorLoom());
    // The application is the parent and deletes the logger.
    new VersionLogger(&app);

    if (argc > 1) {
        // Nothing was built in this case, so the event loop is not entered and the reason goes to
        // standard error.
        if (!app.isViewer()) {
            std::fprintf(stderr, "leafpane: malformed viewer arguments: %s\n",
                         qUtf8Printable(app.argumentsError()));
            return ViewerArguments::MalformedArgumentsExitCode;
        }
        // The loop's result is only logged; a viewer that ran ends with 0 whatever it was.
        const int rc = app.exec();
        qDebug() << "Closing rc=" << rc;
        MouseEvents::shutdown();
        return 0;
    }
    startTessel();
    return 0;
}
