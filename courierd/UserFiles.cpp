/*
 * Judges file moves requested by a viewer and maintains the desktop entry that starts a program at
 * log-on. checkMove moves nothing: it turns both paths into a canonical folder plus a name,
 * compares them with the permitted roots and hands back the resolved paths, which are the ones
 * that were judged. setAutostart passes the program through quoteExecArgument before it writes the
 * entry. No state is kept between calls.
 */
#include "UserFiles.h"

#include "widgets/FileDownloader.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace UserFiles {

namespace {

// Compares text only, so both paths must already be canonical. The added slash keeps siblings out:
// with root /home/a, /home/a/x is inside and /home/ab/x is not. The root itself counts as inside.
bool isInside(const QString &path, const QString &root)
{
    if (root.isEmpty() || path.isEmpty())
        return false;
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + '/');
}

// The canonical path of the folder that will hold fileName, with the name.
QString resolveInFolder(const QString &path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    // These names would be appended after the folder was resolved, so ".." could climb back out of
    // it. A path ending in a slash has an empty name.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    // Only the folder is resolved, since the last part may not exist yet. If /home/a/l links to
    // /etc, /home/a/l/x becomes /etc/x. A missing folder gives an empty string, which checkMove
    // refuses.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name;
}

} // namespace

QStringList moveSourceFolders()
{
    QStringList folders;
    for (const QString &folder : {attachmentsFolderPath(), QStandardPaths::writableLocation(
                                                               QStandardPaths::DownloadLocation)}) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (!canonical.isEmpty())
            folders << canonical;
    }
    return folders;
}

bool checkMove(const QString &source, const QString &destination, QString *resolvedSource,
               QString *resolvedDestination, QString *reason)
{
    if (QDir::isRelativePath(source) || QDir::isRelativePath(destination)) {
        *reason = QStringLiteral("paths must be absolute");
        return false;
    }
    const QFileInfo sourceInfo(source);
    // isFile follows links and is true for a link to a regular file, so links need their own test.
    if (sourceInfo.isSymLink() || !sourceInfo.isFile()) {
        *reason = QStringLiteral("the source is not a file");
        return false;
    }
    const QString from = resolveInFolder(source);
    bool allowed = false;
    for (const QString &folder : moveSourceFolders())
        allowed = allowed || isInside(from, folder);
    if (!allowed) {
        *reason = QStringLiteral("the source is outside the attachments and download folders");
        return false;
    }
    const QString to = resolveInFolder(destination);
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    // isInside accepts the root itself, hence the separate comparison with home.
    if (to.isEmpty() || !isInside(to, home) || to == home) {
        *reason = QStringLiteral("the destination is outside the user's folders");
        return false;
    }
    const QFileInfo target(to);
    if (target.isDir() && !target.isSymLink()) {
        *reason = QStringLiteral("the destination is a folder");
        return false;
    }
    *resolvedSource = from;
    *resolvedDestination = to;
    return true;
}

QString autostartEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/tessel.desktop");
}

QString quoteExecArgument(const QString &program)
{
    // Inside double quotes the Exec key reserves " ` $ and \; the desktop
    // entry's string escapes then double every backslash, and % is a field
    // code.
    QString quoted;
    // The escape goes in before the character itself: a dollar sign ends up behind two
    // backslashes, a backslash becomes four, and % becomes %%.
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$'))
            quoted += QLatin1String("\\\\");
        else if (c == QLatin1Char('\\'))
            quoted += QLatin1String("\\\\\\");
        else if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        // A line break would end the Exec line and let the rest of the path start a new key.
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            return QString();
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool setAutostart(const QString &program)
{
    const QString exec = quoteExecArgument(program);
    // Accepted programs come back with their quotes, so an empty result means a refusal.
    if (exec.isEmpty())
        return false;
    const QString path = autostartEntryPath();
    QDir().mkpath(QFileInfo(path).path());
    // Data goes to a temporary file that commit renames over the entry, so a failed write leaves
    // the old entry intact and shows up as false from commit.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Vantor Tessel\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(exec);
    file.write(entry.toUtf8());
    return file.commit();
}

bool removeAutostart()
{
    QFile file(autostartEntryPath());
    // A missing entry counts as removed, so repeated calls succeed.
    return !file.exists() || file.remove();
}

} // namespace UserFiles
