// bench/transfer: downloads and uploads one large file from and to the simulated
// phone over TLS with a client certificate, through the file transfer queue a
// page uses (downloader, uploader, progress as JSON) and with curl against the
// same server in the same run, and prints the rates and the CPU time each side
// spends. For comparison it also runs plain requests through Qt's own HTTP
// stack (the road file transfers took before they had a thread of their own).
// A second part moves a sparse file of --sparse MiB each way and prints the
// peak resident memory of this process during each transfer.
//
//   transfer [--size MiB] [--rounds N] [--sparse MiB] [--only download|upload]
//
// The last line is "ratio: <ours/curl>" for the direction where we fall
// furthest behind curl.

#include "FileDownloadQueue.h"
#include "helpers/NetworkAccessManager.h"
#include "qt/PhoneSim.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// The simulated phone is started under this name, and curl puts it in its URL and maps it to the
// phone's address with --resolve, so both uses must stay the same string.
const QString kPhoneName = QStringLiteral("phonesim-bench");
// URL prefix of the phone's files. What follows it is a path below the --files-root folder: this
// prefix plus "/up/qt.bin" ends up in phone/up/qt.bin of the temporary folder.
const QString kFiles = QStringLiteral("/tesselcore/parley/files");

// What each transfer needs. The pointers are borrowed: main owns both objects and keeps them alive
// until the last run is over.
struct Setup
{
    PhoneSim *phone;
    NetworkAccessManager *nam;
    QString dir;
};

// One measured transfer: wall time and CPU time, in seconds; -1 when it failed.
struct Run
{
    // Starts as failed: a run sets its times only after it has succeeded, and keepBest and main's
    // final check treat a negative value as failure.
    double seconds = -1;
    double cpu = -1;
    // Counted by runQueue only. It stays 0 for curl and for Qt's stack, and the report then leaves
    // the message count out.
    int progressMessages = 0;
    qint64 peakResidentKiB = 0;
};

// User plus system time. RUSAGE_SELF covers all threads of this process, so the transfer thread is
// included. RUSAGE_CHILDREN covers only children that have ended and been waited for, so a child
// still running adds nothing.
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// "VmHWM" or "VmRSS" of this process, in KiB.
qint64 statusKiB(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon makes the match exact. From a line such as "VmHWM:   51200 kB" the rest is trimmed
    // to "51200 kB", and its first field gives 51200.
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Starts the peak resident memory count afresh from what is resident now.
void resetPeakResident()
{
    // Without this reset VmHWM would still hold the highest point of an earlier transfer. If the
    // file cannot be opened the peak simply goes on counting from before.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

bool makeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, '\0');
    // Fills the block with a fixed pattern instead of zeros: bytes 0, 1 and 2 become 7, 138 and 13
    // (269 & 0xff). As 131 is odd, the pattern runs through all 256 values before it repeats.
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 131 + 7) & 0xff);
    for (qint64 done = 0; done < size; done += block.size()) {
        block[0] = char(done >> 20); // no two blocks alike
        // The last write is cut to what is left: for 2.5 MiB the third one writes 512 KiB.
        if (file.write(block.constData(), std::min<qint64>(block.size(), size - done)) < 0)
            return false;
    }
    return true;
}

bool makeSparseFile(const QString &path, qint64 size)
{
    // Resizing sets the length without writing data, so even a file of several GiB takes hardly
    // any disk space and reads back as zeros. Size 0 gives an empty file, which main never
    // transfers.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

// Runs whatever the queue holds until its one transfer ends; the bench plays
// the broker that moves finished downloads to their place.
Run runQueue(FileDownloadQueue &queue)
{
    Run run;
    QEventLoop loop;
    bool ok = false;
    // Both handlers are connected before the queue starts, so no signal is missed. With the loop
    // as their context they run in this thread, even for a signal sent from another, and they are
    // disconnected when the loop goes, before the locals they refer to.
    QObject::connect(&queue, &FileDownloadQueue::sendMoveFileRequest, &loop,
                     [](const QString &from, const QString &to) {
                         // QFile::rename does not replace an existing file, so an old destination
                         // has to go first.
                         QFile::remove(to);
                         QFile::rename(from, to);
                     });
    QObject::connect(
        &queue, &FileDownloadQueue::fileTransferProgressChanged, &loop, [&](const QString &json) {
            ++run.progressMessages;
            // The part read here looks like {"files":[{"status":"completed"}]}. If the array is
            // empty or the text is no JSON, the status comes out empty and the loop just goes on
            // waiting.
            const QJsonArray files = QJsonDocument::fromJson(json.toUtf8())
                                         .object()
                                         .value(QStringLiteral("files"))
                                         .toArray();
            const QString status =
                files.at(0).toObject().value(QStringLiteral("status")).toString();
            // Only these two states end the wait. Any other message is counted and otherwise
            // ignored.
            if (status == QLatin1String("completed") || status == QLatin1String("cancelled")) {
                ok = status == QLatin1String("completed");
                loop.quit();
            }
        });
    QElapsedTimer timer;
    // The CPU time is that of the whole process, so parsing the progress messages above is part of
    // our cost, as it would be for a page's host.
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    resetPeakResident();
    timer.start();
    queue.startDownloadNextQueue();
    loop.exec();
    // A cancelled transfer keeps -1 as its time. The peak is read right here, before later work
    // can raise it.
    if (ok) {
        run.seconds = timer.nsecsElapsed() / 1e9;
        run.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        run.peakResidentKiB = statusKiB("VmHWM");
    }
    return run;
}

// One download through the queue, checked for its size at the destination.
Run oursDownload(const Setup &s, const QString &source, qint64 size)
{
    // Each run gets a queue of its own, so nothing queued or counted in an earlier run carries
    // over.
    FileDownloadQueue queue(s.nam, s.phone->baseUrl().toString() + kFiles);
    const QString destination = s.dir + QStringLiteral("/down/ours.bin");
    // The source is a path relative to the base URL given to the queue, for example "/source.bin".
    // The size is passed as a double because JSON numbers are doubles; whole byte counts up to
    // 2^53 stay exact.
    const QJsonObject request{
        {QStringLiteral("type"), QStringLiteral("download")},
        {QStringLiteral("totalSize"), double(size)},
        {QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("downloadSource"), source},
                                                         {QStringLiteral("fileName"), source},
                                                         {QStringLiteral("size"), double(size)}}}}};
    queue.addTransfer(QString::fromUtf8(QJsonDocument(request).toJson()), destination, true, {});
    Run run = runQueue(queue);
    // A missing file has size 0 here, so a download reported as completed but never moved into
    // place fails as well.
    if (QFileInfo(destination).size() != size)
        run.seconds = -1;
    QFile::remove(destination);
    return run;
}

// One upload through the queue, checked for its size on the phone.
Run oursUpload(const Setup &s, const QString &file, qint64 size)
{
    FileDownloadQueue queue(s.nam, s.phone->baseUrl().toString() + kFiles);
    queue.addUpload(QStringLiteral("/up"), {QUrl::fromLocalFile(file)}, {});
    Run run = runQueue(queue);
    // The phone's root is the "phone" folder, so upload.bin sent to "/up" must appear as
    // phone/up/upload.bin. The file is read straight from disk, without asking the phone.
    const QString stored = s.dir + QStringLiteral("/phone/up/") + QFileInfo(file).fileName();
    if (QFileInfo(stored).size() != size)
        run.seconds = -1;
    // Removed so that the next round cannot pass its size check with the file of this one.
    QFile::remove(stored);
    return run;
}

// A plain GET through Qt's HTTP stack whose data is thrown away: that stack's own pace.
Run qtStackDownload(const Setup &s)
{
    Run run;
    QElapsedTimer timer;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    timer.start();
    QNetworkReply *reply = s.nam->get(QNetworkRequest(
        QUrl(s.phone->baseUrl().toString() + kFiles + QStringLiteral("/source.bin"))));
    qint64 total = 0;
    // Draining the reply as data comes in keeps it from piling up in memory; only the byte count
    // is kept. The connection ends with the reply, which is deleted while total still exists.
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { total += reply->readAll().size(); });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Picks up whatever was still buffered when the reply finished.
    total += reply->readAll().size();
    const bool ok = reply->error() == QNetworkReply::NoError;
    delete reply;
    // A reply without an error but also without data does not count as a download.
    if (ok && total > 0) {
        run.seconds = timer.nsecsElapsed() / 1e9;
        run.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    }
    return run;
}

// A plain PUT through Qt's HTTP stack with the body in memory: that stack's own pace.
Run qtStackUpload(const Setup &s, const QByteArray &body)
{
    Run run;
    QElapsedTimer timer;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    timer.start();
    // The body is already in memory, so unlike our upload and curl's this time holds no reading
    // from disk.
    QNetworkReply *reply = s.nam->put(QNetworkRequest(QUrl(s.phone->baseUrl().toString() + kFiles +
                                                           QStringLiteral("/up/qt.bin"))),
                                      body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError;
    delete reply;
    if (ok) {
        run.seconds = timer.nsecsElapsed() / 1e9;
        run.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    }
    QFile::remove(s.dir + QStringLiteral("/phone/up/qt.bin"));
    return run;
}

// One curl run with these extra arguments.
Run curl(const Setup &s, const QStringList &extra, const QString &name)
{
    // The URL keeps the port but gets the phone's name as its host. The --resolve entry, of the
    // form name:port:address, then lets curl connect to the real address without a DNS lookup.
    QUrl url(s.phone->baseUrl().toString() + kFiles + QLatin1Char('/') + name);
    url.setHost(kPhoneName);
    QStringList args{
        QStringLiteral("-sS"),
        QStringLiteral("--fail"),
        QStringLiteral("--cacert"),
        s.phone->certificateFile(),
        QStringLiteral("--cert"),
        s.dir + QStringLiteral("/desktop.pem"),
        QStringLiteral("--key"),
        s.dir + QStringLiteral("/desktop.key"),
        QStringLiteral("--resolve"),
        QStringLiteral("%1:%2:%3").arg(kPhoneName).arg(s.phone->port()).arg(s.phone->address()),
        QStringLiteral("-o"),
        s.dir + QStringLiteral("/curl-out.bin")};
    // With "-T FILE" in here curl uploads to the URL instead of downloading from it; -o then takes
    // whatever the server answers.
    args += extra;
    args.append(url.toString());
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Run run;
    QElapsedTimer timer;
    // waitForFinished below reaps curl, which adds its CPU time to RUSAGE_CHILDREN, so the
    // difference of the two readings is this curl run alone. The wall time includes starting the
    // process.
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    timer.start();
    process.start(QStringLiteral("curl"), args);
    // Waits ten minutes at most. Because of --fail an HTTP error status makes curl's exit code
    // nonzero, so it is not taken for a fast transfer.
    const bool ok = process.waitForFinished(600000) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok) {
        run.seconds = timer.nsecsElapsed() / 1e9;
        run.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    }
    QFile::remove(s.dir + QStringLiteral("/curl-out.bin"));
    QFile::remove(s.dir + QStringLiteral("/phone/up/curl.bin"));
    return run;
}

// Keeps the faster run of the two.
void keepBest(Run &best, const Run &run)
{
    // A failed run never replaces a good one, and any good run replaces a failed one: -1, 2.0, -1,
    // 1.5 ends with 1.5. The whole Run is copied, so CPU time and message count belong to the same
    // round as the time.
    if (run.seconds >= 0 && (best.seconds < 0 || run.seconds < best.seconds))
        best = run;
}

// The first field of the file is the average over the last minute.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll().split(' ').first());
}

} // namespace

int main(int argc, char **argv)
{
    // Declared before the phone and the network manager, so the folder is removed only after both
    // are gone.
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // Our downloader keeps its files under the user's data folder: keep them here.
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
    QCoreApplication app(argc, argv);
    // The transfer classes' debug lines would only get in the way of the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QTextStream out(stdout);

    qint64 mib = 256;
    qint64 sparseMib = 2048;
    int rounds = 3;
    QString only;
    const QStringList args = app.arguments();
    // Options are read in pairs. An unknown name is skipped with its value, and a last name
    // without a value is ignored. Text that is no number becomes 0, which the check below rejects
    // for --size and --rounds, while for --sparse it turns the memory check off.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--size"))
            mib = args.at(i + 1).toLongLong();
        else if (args.at(i) == QLatin1String("--rounds"))
            rounds = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--sparse"))
            sparseMib = args.at(i + 1).toLongLong();
        else if (args.at(i) == QLatin1String("--only"))
            only = args.at(i + 1);
    }
    const bool downloads = only.isEmpty() || only == QLatin1String("download");
    const bool uploads = only.isEmpty() || only == QLatin1String("upload");
    if (mib <= 0 || rounds <= 0 || sparseMib < 0 || (!downloads && !uploads)) {
        std::fprintf(stderr, "usage: transfer [--size MiB] [--rounds N] [--sparse MiB] "
                             "[--only download|upload]\n");
        return 2;
    }
    // MiB to bytes: 256 << 20 is 268435456.
    const qint64 size = mib << 20;
    const qint64 sparseSize = sparseMib << 20;

    const phonesim::KeyPair desktop = PhoneSim::makeIdentity(QStringLiteral("desktop"));
    // The order matters: making phone/up also makes the phone folder that source.bin and
    // sparse.bin are written into. The key files must exist before phonesim starts, since it is
    // given the certificate's path, and curl reads both later.
    if (!PhoneSim::writeIdentity(desktop, dir.filePath(QStringLiteral("desktop.pem")),
                                 dir.filePath(QStringLiteral("desktop.key"))) ||
        !QDir().mkpath(dir.filePath(QStringLiteral("phone/up"))) ||
        !QDir().mkpath(dir.filePath(QStringLiteral("down"))) ||
        !makeFile(dir.filePath(QStringLiteral("phone/source.bin")), size) ||
        !makeFile(dir.filePath(QStringLiteral("upload.bin")), size) ||
        !makeSparseFile(dir.filePath(QStringLiteral("phone/sparse.bin")), sparseSize) ||
        !makeSparseFile(dir.filePath(QStringLiteral("sparse.bin")), sparseSize)) {
        std::fprintf(stderr, "transfer: cannot prepare the files\n");
        return 1;
    }
    PhoneSim phone;
    if (!phone.start({QStringLiteral("--quiet"), QStringLiteral("--name"), kPhoneName,
                      QStringLiteral("--desktop-cert"), dir.filePath(QStringLiteral("desktop.pem")),
                      QStringLiteral("--files-root"), dir.filePath(QStringLiteral("phone"))})) {
        std::fprintf(stderr, "transfer: phonesim did not start\n");
        return 1;
    }
    NetworkAccessManager nam;
    // The same identity curl reads from files, so both clients present the same certificate to the
    // phone.
    nam.addDevedazCert(QString::fromStdString(desktop.certificatePem),
                       QString::fromStdString(desktop.privateKeyPem));
    nam.addDeviceCert(phone.certificatePem());
    const Setup setup{&phone, &nam, dir.path()};
    const QString loadBefore = loadAverage();

    // The memory check first, while the heap holds nothing of earlier rounds.
    Run sparseDown, sparseUp;
    const qint64 residentBefore = statusKiB("VmRSS");
    if (sparseSize > 0 && downloads)
        sparseDown = oursDownload(setup, QStringLiteral("/sparse.bin"), sparseSize);
    if (sparseSize > 0 && uploads)
        sparseUp = oursUpload(setup, dir.filePath(QStringLiteral("sparse.bin")), sparseSize);

    Run ourDown, qtDown, curlDown, ourUp, qtUp, curlUp;
    // Loaded only after the memory check; otherwise the whole file would count as resident memory
    // in the sparse transfers.
    QByteArray uploadBody;
    if (uploads) {
        QFile file(dir.filePath(QStringLiteral("upload.bin")));
        if (file.open(QIODevice::ReadOnly))
            uploadBody = file.readAll();
    }
    // The ways take turns within a round, so a change in the machine's load during the bench falls
    // on all of them and not on one alone.
    for (int round = 0; round < rounds; ++round) {
        if (downloads) {
            keepBest(ourDown, oursDownload(setup, QStringLiteral("/source.bin"), size));
            keepBest(qtDown, qtStackDownload(setup));
            keepBest(curlDown, curl(setup, {}, QStringLiteral("source.bin")));
        }
        if (uploads) {
            keepBest(ourUp, oursUpload(setup, dir.filePath(QStringLiteral("upload.bin")), size));
            keepBest(qtUp, qtStackUpload(setup, uploadBody));
            keepBest(curlUp,
                     curl(setup, {QStringLiteral("-T"), dir.filePath(QStringLiteral("upload.bin"))},
                          QStringLiteral("up/curl.bin")));
        }
    }
    // A direction fails only if none of its rounds succeeded. Qt's stack is there for comparison
    // and does not decide the result.
    const bool failed = (downloads && (ourDown.seconds < 0 || curlDown.seconds < 0 ||
                                       (sparseSize > 0 && sparseDown.seconds < 0))) ||
                        (uploads && (ourUp.seconds < 0 || curlUp.seconds < 0 ||
                                     (sparseSize > 0 && sparseUp.seconds < 0)));
    if (failed) {
        std::fprintf(stderr, "transfer: a transfer failed\n%s", qPrintable(phone.log()));
        return 1;
    }

    // The cores this process may run on (taskset narrows them), of all there are.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int usable =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    out << QStringLiteral("file: %1 MiB, best of %2 rounds, TLS with a client certificate; "
                          "load average %3 before, %4 after, on %5 of %6 cores\n")
               .arg(mib)
               .arg(rounds)
               .arg(loadBefore, loadAverage())
               .arg(usable)
               .arg(cores);
    // Example: 256 MiB in 0.5 s is 512.0 MiB/s, and 0.25 s of CPU time for it is 1.00 s per GiB.
    // The negative width pads the label on the right, so the figures line up.
    auto line = [&](const QString &what, const Run &run, qint64 megabytes) {
        out << QStringLiteral("%1 %2 MiB/s, CPU %3 s per GiB")
                   .arg(what, -22)
                   .arg(double(megabytes) / run.seconds, 7, 'f', 1)
                   .arg(run.cpu * 1024.0 / double(megabytes), 5, 'f', 2);
        if (run.progressMessages > 0)
            out << QStringLiteral(", %1 progress messages").arg(run.progressMessages);
        out << '\n';
    };
    // Only a start value for the minimum: the option check made sure that at least one direction
    // runs and replaces it.
    double ratio = 1e9;
    if (downloads) {
        line(QStringLiteral("download ours:"), ourDown, mib);
        line(QStringLiteral("download curl:"), curlDown, mib);
        line(QStringLiteral("download, Qt's stack:"), qtDown, mib);
        // Both moved the same number of bytes, so the times turned over give the ratio of the
        // rates: curl 0.5 s against our 0.625 s is 0.80, and below 1 means we are slower.
        ratio = std::min(ratio, curlDown.seconds / ourDown.seconds);
    }
    if (uploads) {
        line(QStringLiteral("upload ours:"), ourUp, mib);
        line(QStringLiteral("upload curl:"), curlUp, mib);
        line(QStringLiteral("upload, Qt's stack:"), qtUp, mib);
        ratio = std::min(ratio, curlUp.seconds / ourUp.seconds);
    }
    if (downloads && uploads) {
        out << QStringLiteral("download ratio: %1, upload ratio: %2\n")
                   .arg(curlDown.seconds / ourDown.seconds, 0, 'f', 2)
                   .arg(curlUp.seconds / ourUp.seconds, 0, 'f', 2);
    }
    if (sparseSize > 0) {
        out << QStringLiteral("sparse %1 MiB file: resident %2 MiB before;")
                   .arg(sparseMib)
                   .arg(residentBefore / 1024);
        if (downloads)
            out << QStringLiteral(" download peak %1 MiB (%2 MiB/s);")
                       .arg(sparseDown.peakResidentKiB / 1024)
                       .arg(double(sparseMib) / sparseDown.seconds, 0, 'f', 1);
        if (uploads)
            out << QStringLiteral(" upload peak %1 MiB (%2 MiB/s)")
                       .arg(sparseUp.peakResidentKiB / 1024)
                       .arg(double(sparseMib) / sparseUp.seconds, 0, 'f', 1);
        out << '\n';
    }
    out << QStringLiteral("ratio: %1\n").arg(ratio, 0, 'f', 2);
    out.flush();
    return 0;
}
