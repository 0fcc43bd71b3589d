#pragma once

// Reads a whole archive back for the tests: every entry in archive order.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

struct ZipEntry
{
    QString name;
    QByteArray data;
    QDateTime time;
    quint16 flags = 0;
};

// False when the archive cannot be opened or an entry cannot be read.
inline bool readZip(const QString &path, QList<ZipEntry> &entries)
{
    entries.clear();
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return false;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            return false;
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        entries << ZipEntry{info.name, file.readAll(), info.dateTime, info.flags};
    }
    return zip.getZipError() == UNZ_OK;
}

inline QStringList entryNames(const QList<ZipEntry> &entries)
{
    QStringList names;
    for (const ZipEntry &entry : entries)
        names << entry.name;
    return names;
}
