/*
 * Deletes a folder tree from the inside out, calling itself for each real subfolder before
 * removing the emptied folder.
 */
#include "FolderHelper.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

void FolderHelper::removeDir(const QString &path)
{
    QDir dir(path);
    if (!dir.exists())
        return;
    const QFileInfoList entries = dir.entryInfoList(QDir::NoDotAndDotDot | QDir::System |
                                                        QDir::Hidden | QDir::AllDirs | QDir::Files,
                                                    QDir::DirsFirst);
    for (const QFileInfo &entry : entries) {
        // isDir() is also true for a link to a folder; without the link test the contents of the
        // link's target would be deleted.
        if (entry.isDir() && !entry.isSymLink()) {
            removeDir(entry.absoluteFilePath());
            continue;
        }
        QFile file(entry.absoluteFilePath());
        // A read-only file goes too; nobody else gets access on the way.
        if (!entry.isSymLink())
            file.setPermissions(file.permissions() | QFileDevice::WriteOwner);
        if (!file.remove())
            qCritical().noquote() << "Failed to delete file " + entry.absoluteFilePath();
    }
    // rmdir removes only an empty folder, so one undeletable file keeps its parent folders in
    // place.
    dir.rmdir(dir.absolutePath());
}
