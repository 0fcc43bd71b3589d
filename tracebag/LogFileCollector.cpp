/*
 * Packs diagnostic files into one zip archive. A LogFileSource lists the files of its folder that
 * pass its pattern and age limit and turns them into CollectedFile objects, whose archive names
 * are fixed when they are built. CollectLogFiles first joins the extra files and the results of
 * all sources into one work list, so that the progress dialog knows its total, and then copies
 * file by file. An input that cannot be opened is skipped, while an error of the archive ends the
 * run with false.
 */
#include "LogFileCollector.h"

#include "StandardPaths.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QProgressDialog>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <zlib.h>

#include <memory>

namespace {

constexpr qint64 kCopyBufferSize = 5120;

// The name a climbed folder gives the archive prefix. The user data folders are
// named as support knows them (Local, LocalLow, Roaming), whatever they are called
// on this machine, so that the logs of the normal and of the sandboxed processes
// stay apart under familiar names.
QString prefixFolderName(const QString &path)
{
    static const struct
    {
        StandardPaths::KnownFolder folder;
        const char *name;
    } kNamed[] = {{StandardPaths::LocalAppData, "Local"},
                  {StandardPaths::LocalAppDataLow, "LocalLow"},
                  {StandardPaths::RoamingAppData, "Roaming"}};
    for (const auto &named : kNamed) {
        // An unset folder has an empty path, and so has a climb that went past the root. Without
        // the test for empty below, such a climb would be taken for the unset folder and get its
        // name.
        const QString root = StandardPaths::knownFolderPath(named.folder);
        if (!root.isEmpty() && path == root)
            return QLatin1String(named.name);
    }
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

CollectedFile::CollectedFile(const QFileInfo &fileInfo, int prefixDepth, int keepFullPrefix)
    : info(fileInfo)
{
    QString prefix;
    QString path = QDir::fromNativeSeparators(info.absoluteFilePath());
    for (int i = 0; i < prefixDepth; ++i) {
        // Each round cuts off the last part. For /a/b/c/x.log and depth 2 the path becomes /a/b/c,
        // then /a/b, giving the names c and b. The prefix ends as b/c/ when all are kept,
        // otherwise as b/, because each round then replaces the one before.
        path.truncate(std::max(0, path.lastIndexOf(QLatin1Char('/'))));
        const QString component = prefixFolderName(path);
        prefix =
            keepFullPrefix ? component + QLatin1Char('/') + prefix : component + QLatin1Char('/');
    }
    archiveName = prefix + info.fileName();
}

LogFileSource::LogFileSource(const QString &folderPath, const QString &filePattern, int maxAge,
                             int depth, int keepFull)
    : folder(folderPath), pattern(filePattern), maxAgeMinutes(maxAge), prefixDepth(depth),
      keepFullPrefix(keepFull)
{
}

QList<CollectedFile> LogFileSource::collect(const QDateTime &now) const
{
    QList<CollectedFile> files;
    // A source without a folder (an unset variable) has nothing; QDir would
    // otherwise search the current folder.
    if (folder.path().isEmpty() || folder.path() == QLatin1String("."))
        return files;
    QDir dir(folder);
    dir.setNameFilters({pattern});
    dir.setFilter(QDir::Files);
    dir.setSorting(QDir::Unsorted);
    const QFileInfoList entries = dir.entryInfoList();
    if (entries.isEmpty())
        return files;
    // Widened before the multiplication so that a large age cannot overflow int when turned into
    // seconds. With 60 minutes and now at 12:00 the limit is 11:00.
    const QDateTime limit = now.addSecs(-qint64(maxAgeMinutes) * 60);
    for (const QFileInfo &entry : entries) {
        if (maxAgeMinutes == 0 || limit < entry.lastModified())
            files << CollectedFile(entry, prefixDepth, keepFullPrefix);
    }
    return files;
}

bool LogFileCollector::CollectLogFiles(QList<LogFileSource> sources, QStringList extraFiles,
                                       QString zipPath)
{
    QuaZip zip(zipPath);
    zip.setUtf8Enabled(true);
    if (!zip.open(QuaZip::mdCreate)) {
        qDebug() << QStringLiteral("zip.open(): %1").arg(zip.getZipError());
        return false;
    }

    QList<CollectedFile> work;
    for (const QString &path : qAsConst(extraFiles))
        work << CollectedFile(QFileInfo(path), 0, 0);
    for (const LogFileSource &source : qAsConst(sources))
        work << source.collect(QDateTime::currentDateTime());

    QProgressDialog dialog(QStringLiteral("Vantor Tessel - Collecting logs"),
                           QStringLiteral("Cancel"), 1, work.size());
    dialog.setWindowModality(Qt::WindowModal);
    dialog.show();

    int k = 0;
    for (const CollectedFile &item : qAsConst(work)) {
        // The loop keeps the GUI thread busy, so waiting events get their turn between files. A
        // cancel therefore does not cut an entry short.
        QApplication::processEvents();
        dialog.setValue(k++);
        if (dialog.wasCanceled())
            break;
        // Files can vanish or change between listing and packing.
        if (!item.info.exists() || !item.info.isFile())
            continue;
        const QString path = item.info.absoluteFilePath();
        qDebug() << "zipping file" << path;

        QFile inFile(path);
        if (!inFile.open(QIODevice::ReadOnly)) {
            // One unreadable file must not cost the user the whole report.
            qWarning() << QStringLiteral("inFile.open(): %1").arg(inFile.errorString())
                       << "skipping" << path;
            // No entry has been opened in the archive yet, so the skipped file leaves no empty one
            // behind.
            continue;
        }

        QuaZipFile outFile(&zip);
        // The entry's time is taken from the file at path. The negative window size asks zlib for
        // a bare deflate stream without a zlib header, as the zip format needs.
        if (!outFile.open(QIODevice::WriteOnly, QuaZipNewInfo(item.archiveName, path), nullptr, 0,
                          Z_DEFLATED, Z_DEFAULT_COMPRESSION, false, -MAX_WBITS, 8,
                          Z_DEFAULT_STRATEGY)) {
            qDebug() << QStringLiteral("outFile.open(): %1").arg(outFile.getZipError());
            return false;
        }
        char buffer[kCopyBufferSize];
        while (!inFile.atEnd()) {
            // A file of 12000 bytes is copied in pieces of 5120, 5120 and 1760. After a failed
            // read the entry keeps what was copied so far and the packing goes on.
            const qint64 got = inFile.read(buffer, kCopyBufferSize);
            if (got < 0)
                qWarning() << "reading" << path << "failed:" << inFile.errorString();
            if (got <= 0)
                break;
            if (outFile.write(buffer, got) != got)
                break;
        }
        if (outFile.getZipError() != UNZ_OK) {
            qDebug() << QStringLiteral("outFile.putChar(): %1").arg(outFile.getZipError());
            return false;
        }
        // Closing finishes the compressed data and the entry's size and checksum, so it can fail
        // by itself and is checked anew. The archive takes one open entry at a time, so this must
        // precede the next one.
        outFile.close();
        if (outFile.getZipError() != UNZ_OK) {
            qDebug() << QStringLiteral("outFile.close(): %1").arg(outFile.getZipError());
            return false;
        }
        inFile.close();
    }

    dialog.setValue(work.size());
    // Writes the central directory, without which a reader cannot find the entries. A cancelled
    // run comes through here too and so leaves a readable archive.
    zip.close();
    if (zip.getZipError() != UNZ_OK) {
        qDebug() << QStringLiteral("zip.close(): %1").arg(zip.getZipError());
        return false;
    }
    return true;
}
