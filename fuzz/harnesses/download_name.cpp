// The file name a phone gives a download in "Content-Disposition", reduced to
// one plain name and made unique in a folder.
#include "FuzzHarness.h"
#include "widgets/FileDownloader.h"

VANTOR_FUZZ_HARNESS(download_name)
{
    const QString header = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    QString name =
        FileDownloader::safeFileName(FileDownloader::fileNameFromContentDisposition(header));
    if (!name.isEmpty())
        FileDownloader::uniqueFilePath(QString::fromStdString(fuzz::scratchFolder()), name);
    return 0;
}
