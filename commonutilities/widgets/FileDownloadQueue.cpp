/*
 * Runs file downloads and uploads one after another and reports their state as JSON. addTransfer()
 * only queues records; startDownloadNextQueue() has to be called to run them. It starts one
 * transfer and returns, and the slot that handles that transfer's end finds its record through
 * sender(), sets the status, emits progress and calls startDownloadNextQueue() again. Records stay
 * in m_transfers after they end, so ids stay valid, while the byte totals are shared by all
 * records and reset when the queue runs empty.
 */
#include "FileDownloadQueue.h"

#include "FileDownloader.h"
#include "FileUploader.h"
#include "helpers/NetworkAccessManager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrlQuery>

namespace {
const QString kUpload = QStringLiteral("upload");
}

FileDownloadQueue::FileDownloadQueue(QNetworkAccessManager *networkAccessManager,
                                     const QString &baseUrl, QObject *parent)
    : QObject(parent), m_networkAccessManager(networkAccessManager), m_baseUrl(baseUrl)
{
}

FileDownloadQueue::~FileDownloadQueue()
{
    // m_transfers owns the records; m_pending and m_transfersById hold the same pointers and must
    // not delete them.
    qDeleteAll(m_transfers);
}

// These words go into the progress JSON as each file's status; an unknown value gives a null
// string.
QString FileDownloadQueue::fileTransferStatusString(int status)
{
    switch (status) {
    case Pending:
        return QStringLiteral("pending");
    case InProgress:
        return QStringLiteral("inprogress");
    case Paused:
        return QStringLiteral("paused");
    case Cancelled:
        return QStringLiteral("cancelled");
    case Completed:
        return QStringLiteral("completed");
    default:
        qDebug("not support of status type");
        return QString();
    }
}

QString FileDownloadQueue::overallFileTransferStatusString(int status)
{
    switch (status) {
    case OverallPending:
        return QStringLiteral("pending");
    case OverallInProgress:
        return QStringLiteral("inprogress");
    case OverallPaused:
        return QStringLiteral("paused");
    default:
        qDebug("not support of status type");
        return QString();
    }
}

QString FileDownloadQueue::defaultDownloadFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    // The move into it is a plain rename, so the folder must be there.
    QDir().mkpath(folder);
    return folder;
}

// Encodes each part between slashes on its own, so the slashes stay separators: "a b/c#d" becomes
// "a%20b/c%23d".
QString FileDownloadQueue::encodeQueryString(const QString &path)
{
    if (path.isEmpty()) {
        qDebug("The query string is empty");
        return QString();
    }
    QStringList parts = path.split(QLatin1Char('/'));
    for (QString &part : parts)
        part = QString::fromLatin1(QUrl::toPercentEncoding(part));
    return parts.join(QLatin1Char('/'));
}

// Enters the record in all three containers. The transferId must be set before, as it is the
// lookup key.
void FileDownloadQueue::addRecord(FileTransfer *record)
{
    m_pending.append(record);
    m_transfers.append(record);
    m_transfersById.insert(record->transferId, record);
}

// Turns the JSON request into records. Text that does not parse gives an empty object, so nothing
// is queued and a progress signal with no files goes out.
void FileDownloadQueue::addTransfer(const QString &json, const QString &destination,
                                    bool replaceExisting, const QList<QUrl> &urls)
{
    const QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
    const QString type = object.value(QStringLiteral("type")).toString();
    const QJsonArray files = object.value(QStringLiteral("files")).toArray();
    qDebug().noquote() << QStringLiteral("add %1 files to the transfering queue").arg(files.size());

    // For an upload the files come from urls; the JSON gives only the target folder and the client
    // data.
    if (type == kUpload) {
        addUpload(object.value(QStringLiteral("destination")).toString(), urls, files);
        return;
    }

    // For downloads the total comes from the request, not from summing the entries. JSON numbers
    // are doubles, hence the conversion.
    m_totalSize += qint64(object.value(QStringLiteral("totalSize")).toDouble());
    // Taken before the loop, because addRecord() grows m_transfers. With 3 records present, two
    // new files get the ids 3 and 4.
    const int base = m_transfers.size();
    QList<FileTransfer *> added;
    for (int i = 0; i < files.size(); ++i) {
        const QJsonObject entry = files.at(i).toObject();
        auto *record = new FileTransfer;
        record->type = type;
        record->transferId = base + i;
        record->size = qint64(entry.value(QStringLiteral("size")).toDouble());
        record->replaceExisting = replaceExisting;
        record->sourcePath = entry.value(QStringLiteral("downloadSource")).toString();
        record->fileName = entry.value(QStringLiteral("fileName")).toString();
        record->clientData = entry.value(QStringLiteral("clientData")).toString();
        // One file may be given its full path; a folder (chosen in the folder
        // dialog) always takes the files inside it.
        if (files.size() == 1 && !destination.isEmpty() && !QFileInfo(destination).isDir()) {
            record->destinationPath = destination;
        } else {
            // The page's names become one plain name inside the folder; with no
            // folder given the user's download folder takes the files.
            QString name = FileDownloader::safeFileName(record->fileName);
            // The name falls back in steps: the page's file name, then the last part of the source
            // path, then a default.
            if (name.isEmpty())
                name = FileDownloader::safeFileName(QFileInfo(record->sourcePath).fileName());
            if (name.isEmpty())
                name = FileDownloader::defaultFileName();
            const QString folder = destination.isEmpty() ? defaultDownloadFolder() : destination;
            record->destinationPath = QDir(folder).filePath(name);
        }
        // startDownload() reads actionType back out of this URL, so the two must agree.
        record->downloadUrl = m_baseUrl + encodeQueryString(record->sourcePath) +
                              QStringLiteral("?download=1&actionType=save");
        addRecord(record);
        added.append(record);
    }
    // One signal covers the whole batch, so a listener sees all new files at once.
    emitProgress(added);
}

// Queues local files. Folders are skipped with a debug message, and sizes come from the disk, each
// added to the total here.
void FileDownloadQueue::addUpload(const QString &destinationFolder, const QList<QUrl> &urls,
                                  const QJsonArray &entries)
{
    QList<FileTransfer *> added;
    for (const QUrl &url : urls) {
        const QFileInfo info(url.toLocalFile());
        if (info.isDir()) {
            qDebug("Not support uploading folders");
            continue;
        }
        auto *record = new FileTransfer;
        record->type = kUpload;
        // The current count is the next free id, so a skipped folder leaves no gap.
        record->transferId = m_transfers.size();
        record->size = info.size();
        m_totalSize += record->size;
        record->sourcePath = info.absoluteFilePath();
        record->fileName = info.fileName();
        // Entries are matched by file name alone. If several match, the last one wins; if none
        // does, the client data stays empty.
        for (const QJsonValue &value : entries) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("fileName")).toString() == record->fileName)
                record->clientData = entry.value(QStringLiteral("clientData")).toString();
        }
        record->uploadFolderUrl = m_baseUrl + destinationFolder;
        // Only the file name is encoded; the folder part is used as the request gave it.
        record->destinationPath =
            record->uploadFolderUrl + QLatin1Char('/') + encodeQueryString(record->fileName);
        addRecord(record);
        added.append(record);
    }
    emitProgress(added);
}

// Loops until a transfer is really under way. A start that fails at once, such as an unreadable
// upload file, leaves its record Cancelled and the loop takes the next one. When nothing is
// pending, the final state is logged before the totals go back to zero.
void FileDownloadQueue::startDownloadNextQueue()
{
    m_busy = true;
    for (;;) {
        if (m_pending.isEmpty()) {
            m_busy = false;
            qDebug("Download queue is empty, file transfer is finished");
            m_overallStatus = OverallPending;
            qDebug().noquote() << "Response Json" << transferStatus();
            m_totalBytesTransferred = 0;
            m_totalSize = 0;
            return;
        }
        FileTransfer *record = m_pending.takeFirst();
        // Cancelling a waiting transfer leaves it in m_pending, so it is dropped here.
        if (record->status == Cancelled)
            continue;
        if (record->type == kUpload)
            startUpload(record);
        else
            startDownload(record);
        if (record->status == InProgress)
            return;
    }
}

// Opens the file first, since the reply reads from it while sending; the file therefore has to
// outlive this method and goes to the uploader together with the reply. On a failed open no reply
// exists and no slot will fire, so fail() reports it and the caller's loop moves on.
void FileDownloadQueue::startUpload(FileTransfer *record)
{
    auto *file = new QFile(record->sourcePath, this);
    if (!file->open(QIODevice::ReadOnly)) {
        fail(record, QStringLiteral("cannot read %1").arg(record->sourcePath));
        delete file;
        return;
    }
    QNetworkRequest request(QUrl(record->destinationPath, QUrl::TolerantMode));
    request.setAttribute(NetworkAccessManager::FileTransferAttribute, true);
    QNetworkReply *reply = m_networkAccessManager->put(request, file);
    // Kept so that fileTransferControl() can abort the running transfer.
    m_currentReply = reply;
    auto *uploader = new FileUploader(reply, file, this, record->transferId);
    setStatus(record, InProgress);
    m_overallStatus = OverallInProgress;
    connect(uploader, &FileUploader::uploadFinished, this, &FileDownloadQueue::onUploadFinished);
    connect(uploader, &FileUploader::uploadProgress, this,
            &FileDownloadQueue::onFileUploadProgress);
    connect(uploader, &FileUploader::canceled, this, &FileDownloadQueue::onUploadCanceled);
    connect(uploader, &FileUploader::uploadFailed, this, &FileDownloadQueue::onTransferFailed);
}

// Starts the request and sets InProgress, which makes the loop in startDownloadNextQueue() return.
// The next step then comes from one of the downloader's signals.
void FileDownloadQueue::startDownload(FileTransfer *record)
{
    QNetworkRequest request{QUrl(record->downloadUrl)};
    request.setAttribute(NetworkAccessManager::FileTransferAttribute, true);
    QNetworkReply *reply = m_networkAccessManager->get(request);
    m_currentReply = reply;
    m_overallStatus = OverallInProgress;
    setStatus(record, InProgress);
    // The URL read as a bare query string: its first item's key holds the
    // scheme and path, which does not matter for "actionType".
    const QUrlQuery query(record->downloadUrl);
    // A URL built by addTransfer() ends in "?download=1&actionType=save". Splitting at "&" leaves
    // actionType with the value "save", so save is true and the downloader gets false.
    const bool save = query.queryItemValue(QStringLiteral("actionType")) == QLatin1String("save");
    auto *downloader = new FileDownloader(reply, !save, this, record->transferId);
    connect(downloader, &FileDownloader::fmdownloadFinished, this,
            &FileDownloadQueue::onDownloadFinished);
    connect(downloader, &FileDownloader::fmProgressChanged, this,
            &FileDownloadQueue::onAttachmentProgressChanged);
    connect(downloader, &FileDownloader::cancelDownload, this,
            &FileDownloadQueue::onCancelDownload);
    connect(downloader, &FileDownloader::downloadFailed, this,
            &FileDownloadQueue::onDownloadFailed);
}

// Works only while a slot is running for a downloader's or uploader's signal; plain calls from one
// slot to another keep the same sender. Ids start at 0, so -1 matches no record and the result is
// null.
FileDownloadQueue::FileTransfer *FileDownloadQueue::recordOfSender() const
{
    int id = -1;
    if (auto *downloader = qobject_cast<FileDownloader *>(sender()))
        id = downloader->transferId();
    else if (auto *uploader = qobject_cast<FileUploader *>(sender()))
        id = uploader->transferId();
    return m_transfersById.value(id, nullptr);
}

void FileDownloadQueue::setStatus(FileTransfer *record, int status)
{
    record->status = status;
    // A cancelled transfer leaves the totals. With a total of 300 and 140 transferred, cancelling
    // a record of 100 with 40 done leaves 200 and 100. A second Cancelled for the same record
    // would subtract it twice.
    if (status == Cancelled) {
        m_totalSize -= record->size;
        m_totalBytesTransferred -= record->bytesProcessed;
    }
}

// A failure is stored as Cancelled plus an error text. An empty reason is replaced, because
// progressJson() writes the error field only when there is text. Starting the next transfer is
// left to the caller.
void FileDownloadQueue::fail(FileTransfer *record, const QString &reason)
{
    qWarning("[%s] transfer %d failed: %s", __FUNCTION__, record->transferId,
             qUtf8Printable(reason));
    record->error = reason.isEmpty() ? QStringLiteral("failed") : reason;
    setStatus(record, Cancelled);
    emitProgress(record);
}

// bytes is the record's running count, not an increase, so its old share is taken out first. With
// 500 in total and 200 from this record, a report of 350 gives 300 + 350 = 650.
void FileDownloadQueue::updateTransferred(FileTransfer *record, qint64 bytes)
{
    const double rest = double(m_totalBytesTransferred) - double(record->bytesProcessed);
    m_totalBytesTransferred = rest <= 0 ? bytes : qint64(rest + double(bytes));
    record->bytesProcessed = bytes;
}

// The file list holds just the given records, but the totals and the status always describe the
// whole queue.
QString FileDownloadQueue::progressJson(const QList<FileTransfer *> &records) const
{
    QJsonArray files;
    for (const FileTransfer *record : records) {
        QJsonObject file{{QStringLiteral("type"), record->type},
                         {QStringLiteral("transferId"), record->transferId},
                         {QStringLiteral("status"), fileTransferStatusString(record->status)},
                         {QStringLiteral("sourcePath"), record->sourcePath},
                         {QStringLiteral("size"), double(record->size)},
                         {QStringLiteral("fileName"), record->fileName},
                         {QStringLiteral("destinationPath"), record->destinationPath},
                         {QStringLiteral("bytesProcessed"), double(record->bytesProcessed)},
                         {QStringLiteral("clientData"), record->clientData}};
        if (!record->error.isEmpty())
            file.insert(QStringLiteral("error"), record->error);
        files.append(file);
    }
    const QJsonObject object{
        {QStringLiteral("files"), files},
        {QStringLiteral("totalBytesTransferred"), double(m_totalBytesTransferred)},
        {QStringLiteral("totalSize"), double(m_totalSize)},
        {QStringLiteral("status"), overallFileTransferStatusString(m_overallStatus)}};
    return QString::fromUtf8(QJsonDocument(object).toJson());
}

// Covers every record ever added, including completed and cancelled ones.
QString FileDownloadQueue::transferStatus() const
{
    return progressJson(m_transfers);
}

void FileDownloadQueue::emitProgress(const QList<FileTransfer *> &records)
{
    emit fileTransferProgressChanged(progressJson(records));
}

void FileDownloadQueue::emitProgress(FileTransfer *record)
{
    emitProgress(QList<FileTransfer *>{record});
}

void FileDownloadQueue::onAttachmentProgressChanged(qint64 bytesRead, const QString &)
{
    if (FileTransfer *record = recordOfSender()) {
        updateTransferred(record, bytesRead);
        emitProgress(record);
    }
}

void FileDownloadQueue::onFileUploadProgress(qint64 bytesRead, qint64)
{
    // A plain call, so sender() is still the uploader and the record is found.
    onAttachmentProgressChanged(bytesRead, QString());
}

// The downloaded file lies at filePath; moving it is left to whoever receives sendMoveFileRequest.
// A missing path or destination counts as a failure. The queue goes on in either case, even when
// no record was found.
void FileDownloadQueue::onDownloadFinished(const QString &, const QString &filePath)
{
    FileTransfer *record = recordOfSender();
    if (record && !filePath.isEmpty() && !record->destinationPath.isEmpty()) {
        QString destination = record->destinationPath;
        qDebug().noquote() << "moving file" << filePath << "to" << destination;
        // Without permission to replace, the name goes through uniqueFilePath() and the
        // destination is rebuilt from what that call leaves in name.
        if (!record->replaceExisting) {
            const QFileInfo info(destination);
            QString name = info.fileName();
            FileDownloader::uniqueFilePath(info.absolutePath(), name);
            destination = QDir(info.absolutePath()).filePath(name);
        }
        emit sendMoveFileRequest(filePath, destination);
        setStatus(record, Completed);
        emitProgress(record);
    } else if (record) {
        fail(record, QStringLiteral("the download has no place to go"));
    }
    startDownloadNextQueue();
}

void FileDownloadQueue::onCancelDownload()
{
    qDebug("onCancelDownload");
    onUploadCanceled();
}

// Sets the count to the full size first, so listeners get one report with all bytes still in
// progress and then one that is completed.
void FileDownloadQueue::onUploadFinished()
{
    if (FileTransfer *record = recordOfSender()) {
        updateTransferred(record, record->size);
        emitProgress(record);
        setStatus(record, Completed);
        emitProgress(record);
    }
    startDownloadNextQueue();
}

// Ends cancelled uploads and, through onCancelDownload(), downloads too. setStatus() takes the
// record out of the totals before the report goes out.
void FileDownloadQueue::onUploadCanceled()
{
    if (FileTransfer *record = recordOfSender()) {
        setStatus(record, Cancelled);
        emitProgress(record);
    }
    startDownloadNextQueue();
}

void FileDownloadQueue::onDownloadFailed(const QString &, const QString &reason)
{
    onTransferFailed(reason);
}

// Shared end for failed uploads and downloads; fail() does the bookkeeping and the queue then
// moves on.
void FileDownloadQueue::onTransferFailed(const QString &reason)
{
    if (FileTransfer *record = recordOfSender())
        fail(record, reason);
    startDownloadNextQueue();
}

// Acts on one transfer by id. Unknown ids and commands are ignored, and so is a cancel for a
// transfer that has already ended.
void FileDownloadQueue::fileTransferControl(const QString &command, int transferId,
                                            const QString &value)
{
    FileTransfer *record = m_transfersById.value(transferId, nullptr);
    if (!record) {
        qDebug("Non existing transferId");
        return;
    }
    if (command == QLatin1String("cancel")) {
        // Only one transfer runs at a time, so m_currentReply belongs to this record. The abort
        // leaves the status alone; the slots above set it when the transfer's end is reported.
        if (record->status == InProgress) {
            if (m_currentReply)
                m_currentReply->abort();
        } else if (record->status == Pending) {
            // A waiting transfer has no reply to abort, so it is marked here and skipped when its
            // turn comes. It has no bytes processed, so only its size leaves the totals.
            record->status = Cancelled;
            emitProgress(record);
            m_totalSize -= record->size;
        }
    } else if (command == QLatin1String("clientData")) {
        // Allowed in any state; no signal is sent, and the new value appears in the record's next
        // progress report.
        record->clientData = value;
    }
}
