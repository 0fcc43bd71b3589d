#pragma once

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

// One file to pack and the name it gets in the archive.
class CollectedFile
{
public:
    // The archive name is the file name behind a prefix of prefixDepth parent
    // folders: only the topmost climbed one, or all of them with keepFullPrefix.
    CollectedFile(const QFileInfo &info, int prefixDepth, int keepFullPrefix);

    QString archiveName;
    QFileInfo info;
};

// A place diagnostic files are taken from: the plain files of one folder (not
// recursive) matching one wildcard pattern regardless of case, younger than a
// maximum age.
class LogFileSource
{
public:
    LogFileSource(const QString &folderPath, const QString &pattern, int maxAgeMinutes,
                  int prefixDepth, int keepFullPrefix);

    // The matching files in the folder's order. A file is taken when it was last
    // modified strictly later than now minus the maximum age; an age of 0 takes all.
    QList<CollectedFile> collect(const QDateTime &now) const;

    QDir folder;
    QString pattern;
    int maxAgeMinutes;
    int prefixDepth;
    int keepFullPrefix;
};

// Writes the report archive: the extra files first, then the files of every source
// in order, behind a progress dialog that can cancel. Entry names are UTF-8.
class LogFileCollector
{
public:
    // True when the archive was written and closed without error, also after a
    // cancel. A file that cannot be read is left out with a log line naming it;
    // any failure of the archive itself ends the packing with false.
    static bool CollectLogFiles(QList<LogFileSource> sources, QStringList extraFiles,
                                QString zipPath);
};
