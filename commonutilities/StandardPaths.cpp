/*
 * Builds the folder paths for data, logs, settings and sockets by adding fixed names to a few base
 * folders taken from Qt or the environment. The short path functions chain onto one another and
 * only build text. knownFolderAppPath() also creates folders, and so do the functions that go
 * through dataPath(), as well as runtimePath(). The low-integrity flag, read from the environment,
 * moves dataPath() and zipFilePath() to folders below "low".
 */
#include "StandardPaths.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace {

QString fromEnvOr(const char *name, const QString &fallback)
{
    const QByteArray value = qgetenv(name);
    // A variable that is set but empty counts as unset.
    return value.isEmpty() ? fallback : QString::fromLocal8Bit(value);
}

QString dropTrailingSlash(QString path)
{
    // Callers add their own slash, so "/data/" has to become "/data" to avoid a double one.
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

QString StandardPaths::knownFolderPath(KnownFolder folder)
{
    switch (folder) {
    case LocalAppData:
        return dropTrailingSlash(
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    case LocalAppDataLow:
        // Lies inside the normal data folder: "/data" gives "/data/low".
        return knownFolderPath(LocalAppData) + QStringLiteral("/low");
    case RoamingAppData:
        return dropTrailingSlash(
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    case Desktop:
        return dropTrailingSlash(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    case ProgramData:
        return dropTrailingSlash(fromEnvOr("VANTOR_PROGRAMDATA", QStringLiteral("/var/lib")));
    }
    return QString();
}

QString StandardPaths::knownFolderAppPath(KnownFolder folder)
{
    QString path = knownFolderPath(folder);
    // This changes the name for the whole process, which QSettings and Qt's application-specific
    // locations use too.
    if (QCoreApplication::organizationName().isEmpty())
        QCoreApplication::setOrganizationName(QStringLiteral("Vantor"));
    // Each level is created on its own, as the parent always exists but for the first.
    const QString org = QCoreApplication::organizationName();
    const QString app = QCoreApplication::applicationName();
    QDir().mkpath(path);
    if (!org.isEmpty()) {
        path += QLatin1Char('/') + org;
        // mkdir also returns false for a folder that already exists, so its result says nothing
        // here.
        QDir().mkdir(path);
    }
    if (!app.isEmpty()) {
        path += QLatin1Char('/') + app;
        QDir().mkdir(path);
    }
    return path;
}

bool StandardPaths::isLowIntegrity()
{
    // Only the exact text "1" counts; "true" or an unset variable means normal integrity.
    return qgetenv("VANTOR_LOW_INTEGRITY") == "1";
}

QString StandardPaths::dataPath()
{
    return knownFolderAppPath(isLowIntegrity() ? LocalAppDataLow : LocalAppData);
}

QString StandardPaths::logsPath()
{
    // Strips what knownFolderAppPath() added, in reverse order: "/data/Vantor/Viewer" loses the
    // application, then the organization, and "/data" becomes "/data/Vantor/Tessel/Logs/". Calling
    // dataPath() creates its own folder, but the Logs folder is not made here.
    QString path = dropTrailingSlash(dataPath());
    const QString app = QCoreApplication::applicationName();
    // Read after dataPath(), which may just have set the organization name; an earlier read could
    // be empty and leave that level in the path.
    const QString org = QCoreApplication::organizationName();
    if (!app.isEmpty() && path.endsWith(QLatin1Char('/') + app))
        path.chop(app.size() + 1);
    if (!org.isEmpty() && path.endsWith(QLatin1Char('/') + org))
        path.chop(org.size() + 1);
    return path + QStringLiteral("/Vantor/Tessel/Logs/");
}

QDir StandardPaths::bugReportsDir()
{
    const QString path = dataPath() + QDir::separator() + QStringLiteral("BugReports");
    QDir().mkpath(path);
    return QDir(path);
}

QString StandardPaths::zipFilePath()
{
    // Comes before the desktop is considered. The folder returned is not created here.
    if (isLowIntegrity())
        return appLowDataPath();
    QString path = knownFolderPath(Desktop);
    if (!path.isEmpty()) {
        qDebug() << "Devedaz path is " << path;
        return path;
    }
    // Reached only when Qt names no desktop folder.
    path = QDir::tempPath();
    qDebug() << "Temp path found is " << path;
    return path;
}

QString StandardPaths::makerDataPath()
{
    // From "/data" this chain gives "/data/Vantor", then "/data/Vantor/Tessel" and its "/Logs". It
    // does not look at isLowIntegrity(); a caller has to choose between the normal and the low
    // variant.
    return knownFolderPath(LocalAppData) + QStringLiteral("/Vantor");
}
QString StandardPaths::makerLowDataPath()
{
    return knownFolderPath(LocalAppDataLow) + QStringLiteral("/Vantor");
}
QString StandardPaths::appDataPath()
{
    return makerDataPath() + QStringLiteral("/Tessel");
}
QString StandardPaths::appLowDataPath()
{
    return makerLowDataPath() + QStringLiteral("/Tessel");
}
QString StandardPaths::appLogsPath()
{
    return appDataPath() + QStringLiteral("/Logs");
}
QString StandardPaths::appLowLogsPath()
{
    return appLowDataPath() + QStringLiteral("/Logs");
}
QString StandardPaths::localAppDataPath()
{
    return knownFolderPath(LocalAppData) + QStringLiteral("/Zelwerk");
}
QString StandardPaths::roamingAppDataPath()
{
    return knownFolderPath(RoamingAppData) + QStringLiteral("/Zelwerk");
}
QString StandardPaths::devedazSuiteDataPath()
{
    // Hangs below "Zelwerk", apart from the makerDataPath() chain: "/data/Zelwerk/Vantor 10
    // Devedaz". The spaces need quoting wherever the path enters a shell command.
    return localAppDataPath() + QStringLiteral("/Vantor 10 Devedaz");
}
QString StandardPaths::devedazSuiteLogsPath()
{
    return devedazSuiteDataPath() + QStringLiteral("/Logs");
}
QString StandardPaths::peerToPeerUserLogsPath()
{
    return devedazSuiteLogsPath() + QStringLiteral("/PeerToPeer");
}
QString StandardPaths::devedazSuiteRoamingPath()
{
    // Based on Qt's configuration folder, not its data folder, so the RemoteAccess and nginx paths
    // built on it lie there as well.
    return roamingAppDataPath() + QStringLiteral("/Vantor 10 Devedaz");
}
QString StandardPaths::remoteAccessPath()
{
    return devedazSuiteRoamingPath() + QStringLiteral("/RemoteAccess");
}
QString StandardPaths::nginxConfPath()
{
    return remoteAccessPath() + QStringLiteral("/nginx/conf");
}

QString StandardPaths::tunnelServiceDataPath()
{
    // ProgramData does not depend on the user: by default this is "/var/lib/Zelwerk/Tunnel
    // Manager", and VANTOR_PROGRAMDATA replaces the "/var/lib" part.
    return knownFolderPath(ProgramData) + QStringLiteral("/Zelwerk/Tunnel Manager");
}

QString StandardPaths::peerToPeerServiceLogsPath()
{
    // Spelled out in full because devedazSuiteLogsPath() starts from the user's data folder, while
    // this one starts from ProgramData.
    return knownFolderPath(ProgramData) +
           QStringLiteral("/Zelwerk/Vantor 10 Devedaz/Logs/PeerToPeer");
}

QString StandardPaths::runtimePath()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QString path = dropTrailingSlash(base) + QStringLiteral("/vantor");
    const QByteArray native = QFile::encodeName(path);
    // Creates a single level, so the base folder has to exist. A folder that is already there
    // counts as success, and the path is returned even after a failure, which is only logged.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        qWarning("[%s] cannot create %s", __FUNCTION__, native.constData());
    return path;
}
