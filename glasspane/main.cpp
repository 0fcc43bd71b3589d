// Glasspane, the viewer on the embedded browser engine: shows the connected
// phone's web applications. Courierd starts it with the viewer arguments and
// its switches for the engine; started bare, it starts Tessel from its own
// folder and ends without starting the engine.
#include "BrowserEngine.h"
#include "ChildProcess.h"
#include "ClientRenderDelegate.h"
#include "CommonSettings.h"
#include "CrashDump.h"
#include "GlasspaneApplication.h"
#include "KnownPhone.h"
#include "LogInitializer.h"
#include "MouseEvents.h"
#include "NssClientIdentity.h"
#include "PrivateFiles.h"
#include "StandardPaths.h"
#include "SubProcess.h"
#include "VersionLogger.h"
#include "ViewerArguments.h"
#include "WebEngineBackend.h"
#include "debugconfig/TesselConfig.h"
#include "widgets/FolderHelper.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QWebEngineProfile>

#include <cstdio>
#include <memory>

namespace {

void startTessel()
{
    const QString folder = QCoreApplication::applicationDirPath();
    const QString tessel = folder + QStringLiteral("/tessel");
    qDebug().noquote() << "starting " + tessel;
    if (!ChildProcess::startDetached(tessel, QStringList(), folder))
        qWarning("Failed to start Vantor Tessel");
}

// The engine's files: the disk cache and the pages' storage in
// "chrome_cache" of the data folder, removed first when asked; with the
// "debug-no-cache" switch a memory cache and no files at all.
QWebEngineProfile *makeProfile(bool clearCache)
{
    auto *profile = new QWebEngineProfile(QStringLiteral("Glasspane"), qApp);
    if (TesselConfig::debugNoCache()) {
        delete profile;
        // Without a storage name the profile keeps everything in memory.
        profile = new QWebEngineProfile(qApp);
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        return profile;
    }
    const QString cache = StandardPaths::dataPath() + QStringLiteral("/chrome_cache");
    if (clearCache || CommonSettings::clearCacheOnStartup()) {
        qDebug().noquote() << "removing the cache " + cache;
        FolderHelper::removeDir(cache);
    }
    profile->setCachePath(cache);
    profile->setPersistentStoragePath(cache + QStringLiteral("/storage"));
    return profile;
}

} // namespace

int main(int argc, char *argv[])
{
    PrivateFiles::restrictNewFiles();
    initializeOpenSsl();
    LogInitializer logInitializer(QStringLiteral("Glasspane"), argc, argv,
                                  Log4Qt::Level(Log4Qt::Level::DEBUG_INT));
    if (argc <= 1) {
        QCoreApplication app(argc, argv);
        startTessel();
        return 0;
    }

    const ViewerArguments arguments(argc, argv);
    if (!arguments.errorString().isEmpty()) {
        std::fprintf(stderr, "glasspane: malformed viewer arguments: %s\n",
                     qUtf8Printable(arguments.errorString()));
        return ViewerArguments::MalformedArgumentsExitCode;
    }
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vantor"));
    QCoreApplication::setApplicationName(QStringLiteral("Glasspane"));
    new VersionLogger(&app);

    // Courierd's switches for the engine (the spell-check language among them)
    // go where the engine reads them once any is set; the phone's key it names
    // joins the last phone's in the one switch the engine reads.
    const QByteArrayList phoneKeys =
        WebEngineBackend::keepCommandLineSwitches(QCoreApplication::arguments());
    Glassling::useAsEngineSubProcess(QCoreApplication::applicationDirPath());
    // The desktop identity's own NSS database, before the engine starts NSS.
    NssClientIdentity::openPrivateDatabase();
    // The engine's verifier trusts the last phone's certificate, so that its
    // pages may come from the cache, and the phone's Courierd names, so that no
    // first handshake fails on it (the handlers accept any other phone's past
    // the error, uncached).
    const QSslCertificate phone = KnownPhone::certificate();
    WebEngineBackend::acceptServerKeys(
        phone.isNull() ? QList<QSslCertificate>() : QList<QSslCertificate>{phone}, phoneKeys);
    QWebEngineProfile *profile = makeProfile(arguments.clearCache());
    auto engine = std::make_unique<WebEngineBackend>(profile);
    // With "debug-http-traffic" the engine's verbose "debug.log" in the log
    // folder: Qt WebEngine writes no log file of its own, so the viewer's
    // hooks into it write the pages' traffic there.
    if (TesselConfig::debugHttpTraffic())
        engine->setTrafficLog(StandardPaths::logsPath() + QStringLiteral("debug.log"));
    if (CookieManager *cookies = BrowserEngine::globalCookieManager())
        cookies->setSupportedSchemes({QStringLiteral("http"), QStringLiteral("https"),
                                      QStringLiteral("wss"), QStringLiteral("ws")});
    auto pages =
        std::make_shared<client_renderer::ClientRenderDelegate>(QCoreApplication::arguments());
    pages->setPhoneHost(QUrl(arguments.baseUrl()).host(QUrl::FullyDecoded));
    engine->setRenderHandler(pages);
    CrashDump::init(QStringLiteral("Glasspane"), true);

    int rc = 0;
    {
        GlasspaneApplication application(arguments, MouseEvents::instance());
        application.initialiseBrowsers();
        QCoreApplication::processEvents();
        // The loop ends with the last main-window browser.
        rc = app.exec();
        qDebug("About to shut down (%d)", rc);
        engine->setRenderHandler(nullptr);
        engine.reset();
    }
    MouseEvents::shutdown();
    NssClientIdentity::removePrivateDatabase();
    return 0;
}
