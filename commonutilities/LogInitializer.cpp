/*
 * Builds a program's logging in the constructor and takes it down in the destructor, so the object
 * has to outlive whatever logs. The constructor names the application, narrows access to the
 * user's folders, then reads the arguments; these either hand the set-up to a properties file and
 * end it there, or yield the level for a rolling file appender on the root logger. OpenSSL's start
 * is separate and shares no state with this.
 */
#include "LogInitializer.h"

#include "PrivateFiles.h"
#include "StandardPaths.h"
#include "log4qt/LogManager.h"
#include "log4qt/Logger.h"
#include "log4qt/RollingFileAppender.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <log4cplus/helpers/property.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

// What an earlier version left readable by others: the shared log folder,
// this program's data folder, the suite's settings, and the roots of its data
// and caches.
void tightenUserFiles()
{
    PrivateFiles::tightenTree(StandardPaths::logsPath());
    PrivateFiles::tightenTree(StandardPaths::dataPath());
    const QString vantor = QStringLiteral("/Vantor");
    PrivateFiles::tightenTree(StandardPaths::knownFolderPath(StandardPaths::RoamingAppData) +
                              vantor);
    // These roots get only their own mode changed, not their contents: 0755 becomes 0700. Since
    // lstat does not follow links, a root that is a symbolic link is left alone, as is a missing
    // one.
    for (const QString &root :
         {StandardPaths::makerDataPath(), StandardPaths::makerLowDataPath(),
          QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + vantor}) {
        struct stat st;
        const QByteArray native = QFile::encodeName(root);
        if (::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            ::chmod(native.constData(), S_IRWXU);
    }
}

} // namespace

LogInitializer::LogInitializer(const QString &applicationName, int argc, char **argv,
                               Log4Qt::Level defaultLevel)
{
    // A name that is already set wins over the argument. This has to come before the log path is
    // built, because the file is named after it.
    if (QCoreApplication::applicationName().isEmpty())
        QCoreApplication::setApplicationName(applicationName);
    if (QCoreApplication::organizationName().isEmpty())
        QCoreApplication::setOrganizationName(QStringLiteral("Vantor"));
    tightenUserFiles();

    Log4Qt::Level level = defaultLevel;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--log-loadcfgfile")) {
            if (QFile::exists(QStringLiteral("log4qt.properties"))) {
                // Returning here leaves m_logFile empty and ignores any level given, before or
                // after this option. Without the file, the loop goes on and the built-in set-up
                // applies.
                Log4Qt::LogManager::startup();
                return;
            }
            std::fputs("No log configuration file found\n", stdout);
            std::fflush(stdout);
        } else if (arg == QLatin1String("--log-level") && i + 1 < argc) {
            bool ok = false;
            // A bad value leaves the level as it was, and the last valid one wins. An option with
            // no value after it is ignored.
            const Log4Qt::Level requested =
                Log4Qt::Level::fromString(QString::fromLocal8Bit(argv[i + 1]), &ok);
            if (!ok) {
                std::fputs("Invalid log level requested\n", stdout);
                std::fflush(stdout);
            } else {
                level = requested;
            }
        }
    }

    // Makes sure the logging system exists before its objects are built.
    Log4Qt::Logger *root = Log4Qt::Logger::rootLogger();

    log4cplus::helpers::Properties layoutProps;
    layoutProps.setProperty(LOG4CPLUS_TEXT("DateFormat"), LOG4CPLUS_TEXT("%Y-%m-%d %H:%M:%S.%q"));
    std::unique_ptr<log4cplus::Layout> layout(new log4cplus::TTCCLayout(layoutProps));

    const QString folder = StandardPaths::logsPath();
    PrivateFiles::makeFolder(folder);
    // Nothing is put between folder and name, so logsPath() has to end with a separator.
    m_logFile = folder + QCoreApplication::applicationName() + QStringLiteral(".log");

    // Written straight through (nothing is lost in a crash), and never
    // inherited by the programs this one starts.
    log4cplus::SharedAppenderPtr appender(new Log4Qt::RollingFileAppender(
        QFile::encodeName(m_logFile).toStdString(), kMaxFileSize, kMaxBackups));
    appender->setName(LOG4CPLUS_TEXT("My Appender"));
    appender->setLayout(std::move(layout));

    Log4Qt::LogManager::setHandleQtMessages(true);
    root->setLevel(level);
    log4cplus::Logger::getRoot().addAppender(appender);
}

LogInitializer::~LogInitializer()
{
    // Qt's messages are unhooked first, so that none is routed into a logging system already shut
    // down.
    Log4Qt::LogManager::setHandleQtMessages(false);
    Log4Qt::LogManager::shutdown();
}

void initializeOpenSsl()
{
    // Has to run before other OpenSSL use, whose implicit initialisation may load the
    // configuration file.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}
