// The file transfer queue with its downloader and uploader, against the
// simulated phone over TLS, with the broker's end of the move played by a
// local socket server speaking the invoke frames.
#include "InvokeClient.h"
#include "LocalClientHelper.h"
#include "LocalSocket.h"
#include "StandardPaths.h"
#include "qt/PhoneSim.h"
#include "widgets/FileDownloadQueue.h"
#include "widgets/FileDownloader.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

namespace {

// Used both in the queue's base URL and in the fault rules, so the rules match the requests the
// queue sends.
const QString kFiles = QStringLiteral("/tesselcore/parley/files");

// The marker keeps a file that cannot be opened apart from an empty one in a comparison.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Creates the folders on the way and reports a short write as a failure.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Test data in which a misplaced block shows. The first term alone repeats after 256 bytes, so a
// lost or doubled block of 4096 would go unnoticed; the second adds 1 for each such block. Byte 0
// is 0, byte 1 is 7, and byte 4096 is 1 where the first term alone would give 0 again.
QByteArray pattern(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 4096) & 0xff);
    return data;
}

} // namespace

// The broker's end of invoke command 18: moves the file as the broker does.
class MoveBroker : public QObject
{
    Q_OBJECT
public:
    // Listens under the given name and gives each connection an InvokeClient of its own, whose
    // commands all end in onCommand(). It shares the thread of the tests, so moves happen only
    // while the event loop runs.
    explicit MoveBroker(const QString &name)
    {
        m_server.listen(name);
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            auto *socket = new LocalSocketWrapper(m_server.nextPendingConnection());
            auto *client = new InvokeClient(new LocalClientHelper(socket), this);
            // Connected before initialize(), so no command can arrive without a receiver.
            connect(client, &InvokeClient::commandReceived, this, &MoveBroker::onCommand);
            client->initialize();
        });
    }
    QStringList moves; // "source -> destination"

private:
    void onCommand(InvokeClient::InvokeMessageId id, const QJsonObject &obj)
    {
        if (id != InvokeClient::INVOKE_CMD_MOVE_FILE)
            return;
        const QString source = obj.value("source").toString();
        const QString destination = obj.value("destination").toString();
        // QFile::rename does not overwrite, so an existing destination is removed first. If that
        // removal fails, the rename is not tried and the source stays where it is.
        if (!QFile::exists(destination) || QFile::remove(destination))
            QFile::rename(source, destination);
        // Recorded whether or not the rename worked: the list counts the requests, and the tests
        // check the files themselves.
        moves.append(source + " -> " + destination);
    }
    QLocalServer m_server;
};

// A download passes through three parties here: the queue fetches the file from the phone into the
// attachments folder, then asks for a move by signal, and the broker puts the file at its
// destination. Phone, network manager and broker are set up once and shared, while each case makes
// its own queue and so starts again at transfer id 0.
class TestFileTransfer : public QObject
{
    Q_OBJECT
private:
    // Holds the keys, the phone's files and the destinations. Declared first, it is destroyed
    // last, after the members that work with files inside it.
    QTemporaryDir m_dir;
    PhoneSim m_phone;
    std::unique_ptr<NetworkAccessManager> m_nam;
    std::unique_ptr<MoveBroker> m_broker;
    std::unique_ptr<InvokeClient> m_invoke;
    QString m_phoneFiles;
    QString m_workingFolder;

    QString local(const QString &name) const { return m_dir.filePath(name); }
    // The phone by its address, so that transfers run on the manager's
    // transfer thread; tst_filetransfer_qtstack names it instead, so that
    // they stay with Qt's HTTP stack.
    QString baseUrl() const
    {
        // Without the environment variable the host stays as the phone reports it; only the host
        // is replaced, so the port is kept.
        QUrl url = m_phone.baseUrl();
        url.setHost(qEnvironmentVariable("VANTOR_TEST_PHONE_HOST", url.host()));
        return url.toString() + kFiles;
    }

    // Adds fault rules on the phone for the next requests.
    void setFaults(const QString &json)
    {
        // An empty text sends a DELETE, which clears the rules, and anything else is posted as new
        // rules. init() relies on the first form to undo what the previous case set.
        QNetworkRequest request(QUrl(m_phone.baseUrl().toString() + "/phonesim/faults"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        std::unique_ptr<QNetworkReply> reply(json.isEmpty() ? m_nam->deleteResource(request)
                                                            : m_nam->post(request, json.toUtf8()));
        QSignalSpy done(reply.get(), &QNetworkReply::finished);
        // The reply may have finished already, and then waiting for its signal would only run into
        // the timeout, so that is asked first.
        QVERIFY(reply->isFinished() || done.wait(5000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
    }

    std::unique_ptr<FileDownloadQueue> makeQueue()
    {
        auto queue = std::make_unique<FileDownloadQueue>(m_nam.get(), baseUrl());
        // The queue does not move files itself. This connection plays the application's part and
        // passes its request on to the broker; without it downloads would never reach their
        // destination.
        connect(queue.get(), &FileDownloadQueue::sendMoveFileRequest, m_invoke.get(),
                [this](const QString &source, const QString &destination) {
                    m_invoke->sendCommand(InvokeClient::INVOKE_CMD_MOVE_FILE,
                                          {{"source", source}, {"destination", destination}});
                });
        return queue;
    }

    static QString downloadJson(const QJsonArray &files, qint64 totalSize = 0)
    {
        // Builds the request text as the page would send it. Sizes travel as double, which holds
        // whole numbers exactly up to 2^53.
        return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", "download"},
                                                           {"files", files},
                                                           {"totalSize", double(totalSize)}})
                                     .toJson());
    }
    static QJsonObject entry(const QString &source, const QString &name, qint64 size = 0)
    {
        // The client data is derived from the name, so a test can tell whose data comes back in a
        // report.
        return {{"downloadSource", source},
                {"fileName", name},
                {"size", double(size)},
                {"clientData", "cd-" + name}};
    }

    // Runs the queue until it is idle and the broker has done `moves` moves.
    bool run(FileDownloadQueue &queue, int moves)
    {
        // A queue that is already running is not started again, so a case may start it, step in
        // and then call this to see it through.
        if (!queue.isBusy())
            queue.startDownloadNextQueue();
        QDeadlineTimer deadline(20000);
        // The queue can be idle before the broker has handled the last request, so both are waited
        // for. qWait keeps the event loop going, which the queue and the broker need in order to
        // get any further.
        while ((queue.isBusy() || m_broker->moves.size() < moves) && !deadline.hasExpired())
            QTest::qWait(5);
        // Compares for equality, so an additional move fails the case too. The count runs over the
        // whole case: a second run on the same list has to pass the sum.
        return !queue.isBusy() && m_broker->moves.size() == moves;
    }

    static QJsonObject lastState(const QSignalSpy &spy, int transferId)
    {
        // Searches from the newest report backwards and by transfer id, because a report need not
        // contain the wanted transfer, nor have it at the index of its id. Gives an empty object
        // if it was never reported.
        for (int i = spy.size() - 1; i >= 0; --i) {
            const QJsonObject doc =
                QJsonDocument::fromJson(spy.at(i).at(0).toString().toUtf8()).object();
            for (const QJsonValue &file : doc.value("files").toArray()) {
                if (file.toObject().value("transferId").toInt() == transferId)
                    return file.toObject();
            }
        }
        return {};
    }

    static QStringList attachments()
    {
        // Hidden files and, with the System flag, broken links are listed as well, so leftovers
        // under unusual names are found too.
        return QDir(attachmentsFolderPath()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

private slots:
    void initTestCase()
    {
        // Taken before the first download, for cleanup() to compare with.
        m_workingFolder = QDir::currentPath();
        // The two sides have to know each other: the phone is started with the desktop's
        // certificate, and the manager gets that certificate with its key as well as the phone's
        // certificate.
        const phonesim::KeyPair desktop = PhoneSim::makeIdentity("desktop");
        QVERIFY(PhoneSim::writeIdentity(desktop, local("desktop.pem"), local("desktop.key")));
        m_phoneFiles = local("phone");
        QVERIFY(writeFile(m_phoneFiles + "/My File.pdf", "my file"));
        QVERIFY(writeFile(m_phoneFiles + "/shared/report.pdf", "new report"));
        QVERIFY(writeFile(m_phoneFiles + "/shared/notes.txt", "notes"));
        // 4 << 20 is 4194304 bytes, enough for a transfer to be cut or cancelled on its way.
        QVERIFY(writeFile(m_phoneFiles + "/big.bin", pattern(4 << 20)));
        QVERIFY(
            m_phone.start({"--desktop-cert", local("desktop.pem"), "--files-root", m_phoneFiles}));
        m_nam.reset(new NetworkAccessManager);
        m_nam->addDevedazCert(QString::fromStdString(desktop.certificatePem),
                              QString::fromStdString(desktop.privateKeyPem));
        m_nam->addDeviceCert(m_phone.certificatePem());

        const QString brokerName = StandardPaths::runtimePath() + "/Courierd";
        // The server has to listen under this name before the client below connects to it.
        m_broker.reset(new MoveBroker(brokerName));
        m_invoke.reset(new InvokeClient(new LocalClientHelper));
        m_invoke->setServerName(brokerName);
        m_invoke->initialize();
    }

    // QtTest calls this before each data row as well as before each plain case, so neither moves
    // nor fault rules nor cached files carry over.
    void init()
    {
        m_broker->moves.clear();
        setFaults(QString());
        clearAttachmentsFolder();
    }

    void cleanup()
    {
        // No download leaves anything behind in the attachments folder, and
        // none changes the working folder.
        QCOMPARE(attachments(), QStringList());
        QCOMPARE(QDir::currentPath(), m_workingFolder);
    }

    void namesTheFileFromEachDispositionForm_data()
    {
        QTest::addColumn<QString>("disposition");
        QTest::addColumn<QString>("cachedName");
        // The words "quoted", "plain", "none" and "empty" choose a form that the simulated phone
        // builds itself; after "raw:" comes the header text to send as it stands.
        QTest::newRow("quoted, encoded") << "quoted"
                                         << "My File.pdf";
        QTest::newRow("unquoted") << "plain"
                                  << "My File.pdf";
        QTest::newRow("other name") << "raw:attachment; filename=\"Other%20Name.pdf\""
                                    << "Other Name.pdf";
        // If the header is absent or gives no name, the last part of the URL is used instead.
        QTest::newRow("no blank: from the URL") << "raw:attachment;filename=\"Other.pdf\""
                                                << "My File.pdf";
        QTest::newRow("no header: from the URL") << "none"
                                                 << "My File.pdf";
        QTest::newRow("two quotes") << "empty"
                                    << "\"\"";
        // Decoding comes before the reduction to a plain name: %2F turns into a slash, and then
        // only the part after the last one is kept.
        QTest::newRow("climbing out") << "raw:attachment; filename=\"..%2F..%2Fevil.sh\""
                                      << "evil.sh";
        QTest::newRow("absolute") << "raw:attachment; filename=\"%2Fetc%2Fpasswd\""
                                  << "passwd";
        QTest::newRow("hidden") << "raw:attachment; filename=\"..profile\""
                                << "profile";
        QTest::newRow("control characters") << "raw:attachment; filename=\"a%0Ab%00c.txt\""
                                            << "abc.txt";
    }
    void namesTheFileFromEachDispositionForm()
    {
        QFETCH(QString, disposition);
        QFETCH(QString, cachedName);
        // The header text contains quotes and must be escaped for JSON. It is wrapped in an array,
        // written compactly, and stripped of the first and last character: ["none"] becomes "none"
        // with its quotes. One arg() call fills both places, so a %2F within the header is not
        // taken for a placeholder.
        setFaults(QString(R"({"faults": [{"path": "%1/My File.pdf", "disposition": %2}]})")
                      .arg(kFiles, QString::fromUtf8(QJsonDocument(QJsonArray{disposition})
                                                         .toJson(QJsonDocument::Compact))
                                       .mid(1)
                                       .chopped(1)));
        auto queue = makeQueue();
        QVERIFY(QDir().mkpath(local("named")));
        // Named after the row, so the rows do not meet each other's files.
        const QString destination = local("named/" + QString(QTest::currentDataTag()) + ".pdf");
        queue->addTransfer(downloadJson({entry("/My File.pdf", "My File.pdf", 7)}), destination,
                           true, {});
        QVERIFY(run(*queue, 1));
        // The source of the move is the cached file, the one place where the name chosen for the
        // download can be seen.
        const QString source = m_broker->moves.first().section(" -> ", 0, 0);
        QCOMPARE(QFileInfo(source).fileName(), cachedName);
        // The file must lie directly in the attachments folder, whatever folders the header named.
        QCOMPARE(QFileInfo(source).absolutePath() + "/",
                 QFileInfo(attachmentsFolderPath()).absolutePath() + "/");
        QCOMPARE(readAll(destination), QByteArray("my file"));
    }

    void progressAndCompletion()
    {
        auto queue = makeQueue();
        QSignalSpy progress(queue.get(), &FileDownloadQueue::fileTransferProgressChanged);
        QVERIFY(QDir().mkpath(local("progress")));
        queue->addTransfer(downloadJson({entry("/big.bin", "big.bin", 4 << 20)}, 4 << 20),
                           local("progress/big.bin"), false, {});
        // The first report comes from addTransfer() itself, before anything is started: the queue
        // is "paused" and its file "pending".
        QJsonObject first =
            QJsonDocument::fromJson(progress.first().at(0).toString().toUtf8()).object();
        QCOMPARE(first.value("status").toString(), QString("paused"));
        QCOMPARE(first.value("totalSize").toDouble(), double(4 << 20));
        QCOMPARE(first.value("files").toArray().at(0).toObject().value("status").toString(),
                 QString("pending"));

        QVERIFY(run(*queue, 1));
        QCOMPARE(readAll(local("progress/big.bin")), pattern(4 << 20));
        const QJsonObject last = lastState(progress, 0);
        QCOMPARE(last.value("status").toString(), QString("completed"));
        QCOMPARE(last.value("bytesProcessed").toDouble(), double(4 << 20));
        QCOMPARE(last.value("clientData").toString(), QString("cd-big.bin"));
        const QJsonObject lastDoc =
            QJsonDocument::fromJson(progress.last().at(0).toString().toUtf8()).object();
        // The last report was sent while the queue still counted as running, although its file was
        // complete; the reset shows only in transferStatus().
        QCOMPARE(lastDoc.value("status").toString(), QString("inprogress"));

        // Once empty the queue reports totals of 0 and status "pending".
        const QJsonObject status =
            QJsonDocument::fromJson(queue->transferStatus().toUtf8()).object();
        QCOMPARE(status.value("status").toString(), QString("pending"));
        QCOMPARE(status.value("totalSize").toDouble(), 0.0);
        QCOMPARE(status.value("totalBytesTransferred").toDouble(), 0.0);
        progress.clear();
        queue->addTransfer(downloadJson({entry("/My File.pdf", "x.pdf")}), local("progress/x.pdf"),
                           false, {});
        const QJsonObject again =
            QJsonDocument::fromJson(progress.first().at(0).toString().toUtf8()).object();
        QCOMPARE(again.value("status").toString(), QString("pending"));
        // Ids go on counting within one queue, even after it has run empty.
        QCOMPARE(again.value("files").toArray().at(0).toObject().value("transferId").toInt(), 1);
        // 2, because the move of big.bin is still in the list; init() clears it only between
        // cases.
        QVERIFY(run(*queue, 2));
    }

    void existingDestinations()
    {
        for (const bool replace : {false, true}) {
            const QString folder = local(replace ? "replace" : "keep");
            QVERIFY(writeFile(folder + "/report.pdf", "old report"));
            // Both turns belong to one case, so init() does not clear the list between them.
            m_broker->moves.clear();
            auto queue = makeQueue();
            queue->addTransfer(downloadJson({entry("/shared/report.pdf", "report.pdf")}),
                               folder + "/report.pdf", replace, {});
            QVERIFY(run(*queue, 1));
            if (replace) {
                // With replacing allowed the old file gives way; otherwise it stays and the new
                // one is numbered "report (1).pdf".
                QCOMPARE(readAll(folder + "/report.pdf"), QByteArray("new report"));
            } else {
                QCOMPARE(readAll(folder + "/report.pdf"), QByteArray("old report"));
                QCOMPARE(readAll(folder + "/report (1).pdf"), QByteArray("new report"));
            }
        }
    }

    void severalFilesGoIntoTheFolderUnderPlainNames()
    {
        auto queue = makeQueue();
        const QString folder = local("several");
        QVERIFY(QDir().mkpath(folder));
        // The names come from the page and contain folders. Each is cut down to its last part, so
        // "../../notes.txt" lands in the chosen folder and not two levels above it.
        queue->addTransfer(downloadJson({entry("/shared/notes.txt", "../../notes.txt"),
                                         entry("/shared/report.pdf", "sub/report.pdf")}),
                           folder, false, {});
        QVERIFY(run(*queue, 2));
        QCOMPARE(QDir(folder).entryList(QDir::Files), (QStringList{"notes.txt", "report.pdf"}));
        QCOMPARE(readAll(folder + "/notes.txt"), QByteArray("notes"));
    }

    void oneFileIntoAChosenFolder()
    {
        auto queue = makeQueue();
        const QString folder = local("chosen");
        QVERIFY(QDir().mkpath(folder));
        // The destination is an existing folder although there is one file: it has to go inside
        // under its own name, and the folder must not be taken for the file to write.
        queue->addTransfer(downloadJson({entry("/shared/notes.txt", "notes.txt")}), folder, false,
                           {});
        QVERIFY(run(*queue, 1));
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"notes.txt"});
        QVERIFY(QFileInfo(folder).isDir());
    }

    void noDestinationMeansTheDownloadFolder()
    {
        // This case writes below the home folder, so it should run with HOME set to a scratch
        // location.
        const QString downloads = FileDownloadQueue::defaultDownloadFolder();
        QVERIFY(downloads.startsWith(QDir::homePath()));
        auto queue = makeQueue();
        QSignalSpy progress(queue.get(), &FileDownloadQueue::fileTransferProgressChanged);
        queue->addTransfer(downloadJson({entry("/shared/notes.txt", "notes.txt")}), QString(),
                           false, {});
        QVERIFY(run(*queue, 1));
        QCOMPARE(readAll(downloads + "/notes.txt"), QByteArray("notes"));
        QCOMPARE(lastState(progress, 0).value("status").toString(), QString("completed"));
    }

    void brokenTransfersLoseNothing_data()
    {
        QTest::addColumn<QString>("fault");
        // Each text is a JSON fragment that is put into the rule for big.bin. The cut comes after
        // 1000000 of 4194304 bytes.
        QTest::newRow("cut in the middle") << R"("cut_after": 1000000)";
        QTest::newRow("refused with a status") << R"("refuse": 503)";
        QTest::newRow("refused by closing") << R"("refuse": "close")";
        QTest::newRow("cut before the body") << R"("cut_after": 0)";
        // A redirect is not followed but counts as a failed download.
        QTest::newRow("redirected") << R"("refuse": 302)";
    }
    void brokenTransfersLoseNothing()
    {
        QFETCH(QString, fault);
        setFaults(QString(R"({"faults": [{"path": "%1/big.bin", %2}]})").arg(kFiles, fault));
        const QString destination = local("broken/big.bin");
        // Replacing is allowed below, yet the old file may be given up only for a complete new
        // one. A failed transfer must never get as far as the move.
        QVERIFY(writeFile(destination, "precious"));
        auto queue = makeQueue();
        QSignalSpy progress(queue.get(), &FileDownloadQueue::fileTransferProgressChanged);
        queue->addTransfer(downloadJson({entry("/big.bin", "big.bin", 4 << 20)}, 4 << 20),
                           destination, true, {});
        // A second, healthy transfer shows that the queue goes on after a failure.
        queue->addTransfer(downloadJson({entry("/shared/notes.txt", "notes.txt", 5)}, 5),
                           local("broken/notes.txt"), true, {});
        QVERIFY(run(*queue, 1)); // only the second is moved
        QCOMPARE(readAll(destination), QByteArray("precious"));
        const QJsonObject failed = lastState(progress, 0);
        // A failure has the same status as a cancellation by the user; the error text tells them
        // apart, and cancelRunningAndPending() checks that a real cancellation has none.
        QCOMPARE(failed.value("status").toString(), QString("cancelled"));
        QVERIFY(!failed.value("error").toString().isEmpty());
        QCOMPARE(lastState(progress, 1).value("status").toString(), QString("completed"));
        QCOMPARE(readAll(local("broken/notes.txt")), QByteArray("notes"));
    }

    void cancelRunningAndPending()
    {
        // Slows big.bin down, so that transfer 0 is still running when it is cancelled.
        setFaults(QString(R"({"faults": [{"path": "%1/big.bin", "rate": 400000}]})").arg(kFiles));
        auto queue = makeQueue();
        QSignalSpy progress(queue.get(), &FileDownloadQueue::fileTransferProgressChanged);
        queue->addTransfer(downloadJson({entry("/big.bin", "big.bin", 4 << 20),
                                         entry("/big.bin", "big2.bin", 4 << 20),
                                         entry("/shared/notes.txt", "notes.txt", 5)},
                                        (8 << 20) + 5),
                           local("cancel"), false, {});
        QVERIFY(QDir().mkpath(local("cancel")));
        queue->startDownloadNextQueue();
        // Waits until bytes have really arrived; otherwise the later cancellation might hit a
        // transfer that had not begun.
        QTRY_VERIFY_WITH_TIMEOUT(lastState(progress, 0).value("bytesProcessed").toDouble() > 0,
                                 10000);

        // Transfer 1 is still waiting at this point, so this is the case of cancelling without a
        // connection to stop.
        queue->fileTransferControl("cancel", 1, QString());
        QJsonObject doc =
            QJsonDocument::fromJson(progress.last().at(0).toString().toUtf8()).object();
        // Index 0 of this report is the cancelled transfer, not transfer 0, which is still
        // running.
        QCOMPARE(doc.value("files").toArray().at(0).toObject().value("status").toString(),
                 QString("cancelled"));
        QCOMPARE(doc.value("totalSize").toDouble(),
                 double((8 << 20) + 5)); // lowered after the report
        // The sum was 8388613; without the 4194304 of the cancelled file 4194309 remain.
        QCOMPARE(QJsonDocument::fromJson(queue->transferStatus().toUtf8())
                     .object()
                     .value("totalSize")
                     .toDouble(),
                 double((4 << 20) + 5));

        queue->fileTransferControl("cancel", 0, QString());
        // The queue goes on to transfer 2 by itself, the one file that is moved.
        QVERIFY(run(*queue, 1));
        QCOMPARE(lastState(progress, 0).value("status").toString(), QString("cancelled"));
        QVERIFY(!lastState(progress, 0).contains("error"));
        QCOMPARE(lastState(progress, 2).value("status").toString(), QString("completed"));
        QVERIFY(!QFile::exists(local("cancel/big.bin")));
        QVERIFY(!QFile::exists(local("cancel/big2.bin")));

        // Cancelling a finished or unknown transfer changes nothing.
        progress.clear();
        queue->fileTransferControl("cancel", 2, QString());
        queue->fileTransferControl("cancel", 99, QString());
        // New client data is stored without a report, so it shows up only in transferStatus(),
        // where files stand in the order they were added.
        queue->fileTransferControl("clientData", 2, "new data");
        QCOMPARE(progress.size(), 0);
        const QJsonArray files = QJsonDocument::fromJson(queue->transferStatus().toUtf8())
                                     .object()
                                     .value("files")
                                     .toArray();
        QCOMPARE(files.at(2).toObject().value("status").toString(), QString("completed"));
        QCOMPARE(files.at(2).toObject().value("clientData").toString(), QString("new data"));
    }

    void uploads()
    {
        QVERIFY(writeFile(local("up/photo 1.jpg"), pattern(3 << 20)));
        QVERIFY(writeFile(local("up/b.txt"), "bee"));
        QVERIFY(QDir().mkpath(local("up/folder")));
        auto queue = makeQueue();
        QSignalSpy progress(queue.get(), &FileDownloadQueue::fileTransferProgressChanged);
        // The request names b.txt alone. Its client data is matched by file name, not by position,
        // since b.txt becomes the second transfer.
        const QJsonObject request{
            {"type", "upload"},
            {"destination", "/incoming"},
            {"files", QJsonArray{QJsonObject{{"fileName", "b.txt"}, {"clientData", "B"}}}}};
        queue->addTransfer(QString::fromUtf8(QJsonDocument(request).toJson()), QString(), false,
                           {QUrl::fromLocalFile(local("up/photo 1.jpg")),
                            QUrl::fromLocalFile(local("up/folder")),
                            QUrl::fromLocalFile(local("up/b.txt"))});
        const QJsonArray added = QJsonDocument::fromJson(progress.first().at(0).toString().toUtf8())
                                     .object()
                                     .value("files")
                                     .toArray();
        // Three URLs were given, but the folder is left out and takes up no id.
        QCOMPARE(added.size(), 2);
        QCOMPARE(added.at(1).toObject().value("transferId").toInt(), 1);
        QCOMPARE(added.at(1).toObject().value("clientData").toString(), QString("B"));
        // Base URL, destination folder and encoded file name are put together; the blank becomes
        // %20.
        QCOMPARE(added.at(0).toObject().value("destinationPath").toString(),
                 baseUrl() + "/incoming/photo%201.jpg");
        // No moves are expected, because uploads read the local file directly and do not involve
        // the broker.
        QVERIFY(run(*queue, 0));
        QCOMPARE(readAll(m_phoneFiles + "/incoming/photo 1.jpg"), pattern(3 << 20));
        QCOMPARE(readAll(m_phoneFiles + "/incoming/b.txt"), QByteArray("bee"));
        QCOMPARE(lastState(progress, 0).value("status").toString(), QString("completed"));
        QCOMPARE(lastState(progress, 0).value("bytesProcessed").toDouble(), double(3 << 20));
    }

    void brokenUploadsAreReported_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("cut in the middle") << R"("cut_after": 1000000)";
        QTest::newRow("refused") << R"("refuse": 403)";
        QTest::newRow("redirected") << R"("refuse": 307)";
    }
    void brokenUploadsAreReported()
    {
        QFETCH(QString, fault);
        // A prefix rule, which covers whatever is uploaded below this folder.
        setFaults(QString(R"({"faults": [{"prefix": "%1/refusing/", %2}]})").arg(kFiles, fault));
        QVERIFY(writeFile(local("up/large.bin"), pattern(3 << 20)));
        auto queue = makeQueue();
        QSignalSpy progress(queue.get(), &FileDownloadQueue::fileTransferProgressChanged);
        // Enters the queue directly, without the JSON request that uploads() goes through.
        queue->addUpload("/refusing", {QUrl::fromLocalFile(local("up/large.bin"))}, {});
        QVERIFY(run(*queue, 0));
        const QJsonObject state = lastState(progress, 0);
        QCOMPARE(state.value("status").toString(), QString("cancelled"));
        QVERIFY(!state.value("error").toString().isEmpty());
        // The phone must not keep a partial file, and the local original has to be unchanged.
        QVERIFY(!QFile::exists(m_phoneFiles + "/refusing/large.bin"));
        QCOMPARE(readAll(local("up/large.bin")), pattern(3 << 20));
    }

    void badRequestsFromThePage()
    {
        auto queue = makeQueue();
        QSignalSpy progress(queue.get(), &FileDownloadQueue::fileTransferProgressChanged);
        queue->addTransfer("{not json", local("x"), false, {});
        // Unreadable text still gives one report, with an empty file list, so the page gets an
        // answer.
        QCOMPARE(progress.size(), 1);
        const QJsonObject doc =
            QJsonDocument::fromJson(progress.first().at(0).toString().toUtf8()).object();
        QCOMPARE(doc.value("files").toArray().size(), 0);
        // Starting a queue with nothing in it must leave it idle, not stuck as busy.
        queue->startDownloadNextQueue();
        QVERIFY(!queue->isBusy());
    }

    void encodeQueryString_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("encoded");
        // Slashes stay and each part between them is encoded by itself, byte by byte in UTF-8: ä
        // is two bytes and becomes %C3%A4.
        QTest::newRow("spaces") << "/shared/My File.pdf"
                                << "/shared/My%20File.pdf";
        QTest::newRow("non-ASCII") << "/ä/ß.txt"
                                   << "/%C3%A4/%C3%9F.txt";
        // Left as they are, ? and # would end the path and begin a query or a fragment.
        QTest::newRow("reserved") << "/a?b#c&d"
                                  << "/a%3Fb%23c%26d";
        QTest::newRow("empty parts kept") << "//x/"
                                          << "//x/";
        QTest::newRow("unreserved") << "/a-b.c_d~e"
                                    << "/a-b.c_d~e";
        QTest::newRow("empty") << ""
                               << "";
    }
    void encodeQueryString()
    {
        QFETCH(QString, path);
        QFETCH(QString, encoded);
        QCOMPARE(FileDownloadQueue::encodeQueryString(path), encoded);
    }
};

QTEST_GUILESS_MAIN(TestFileTransfer)
#include "tst_filetransfer.moc"
