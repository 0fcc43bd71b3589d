// bench/transfer: downloads and uploads one large file from the simulated phone
// over TLS with a client certificate, with our downloader and uploader and with
// curl against the same server in the same run, and prints the rates.
//
//   transfer [--size MiB] [--rounds N]
//
// The last line is "ratio: <ours/curl>" for the direction where we fall
// furthest behind curl.

#include "FileDownloader.h"
#include "FileUploader.h"
#include "PhoneSim.h"
#include "helpers/NetworkAccessManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

namespace {

const QString kPhoneName = QStringLiteral("phonesim-bench");

struct Setup
{
    PhoneSim *phone;
    NetworkAccessManager *nam;
    QString dir;
    qint64 size;
};

bool makeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 131 + 7) & 0xff);
    for (qint64 done = 0; done < size; done += block.size()) {
        block[0] = char(done >> 20); // no two blocks alike
        if (file.write(block.constData(), std::min<qint64>(block.size(), size - done)) < 0)
            return false;
    }
    return true;
}

QUrl fileUrl(const Setup &s, const QString &name)
{
    return QUrl(s.phone->baseUrl().toString() + QStringLiteral("/tesselcore/parley/files/") + name);
}

// Seconds for one download with FileDownloader, or -1 on failure.
double oursDownload(const Setup &s)
{
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = s.nam->get(QNetworkRequest(fileUrl(s, QStringLiteral("source.bin"))));
    FileDownloader downloader(reply, false, nullptr, 0);
    QEventLoop loop;
    QString stored;
    QObject::connect(&downloader, &FileDownloader::downloadFinished, &loop,
                     [&](const QString &path) {
                         stored = path;
                         loop.quit();
                     });
    QObject::connect(&downloader, &FileDownloader::downloadFailed, &loop, &QEventLoop::quit);
    QObject::connect(&downloader, &FileDownloader::cancelDownload, &loop, &QEventLoop::quit);
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    const bool ok = QFileInfo(stored).size() == s.size;
    QFile::remove(stored);
    return ok ? seconds : -1;
}

// Seconds for a bare reply whose data is thrown away: the network stack's own pace.
double bareDownload(const Setup &s)
{
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = s.nam->get(QNetworkRequest(fileUrl(s, QStringLiteral("source.bin"))));
    qint64 total = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { total += reply->readAll().size(); });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    total += reply->readAll().size();
    delete reply;
    return total == s.size ? timer.nsecsElapsed() / 1e9 : -1;
}

// Seconds for one upload with FileUploader, or -1 on failure.
double oursUpload(const Setup &s)
{
    QFile *file = new QFile(s.dir + QStringLiteral("/upload.bin"));
    if (!file->open(QIODevice::ReadOnly))
        return -1;
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply =
        s.nam->put(QNetworkRequest(fileUrl(s, QStringLiteral("up/ours.bin"))), file);
    FileUploader uploader(reply, file, nullptr, 0);
    file->setParent(&uploader);
    QEventLoop loop;
    bool ok = false;
    QObject::connect(&uploader, &FileUploader::uploadFinished, &loop, [&] {
        ok = true;
        loop.quit();
    });
    QObject::connect(&uploader, &FileUploader::uploadFailed, &loop, &QEventLoop::quit);
    QObject::connect(&uploader, &FileUploader::canceled, &loop, &QEventLoop::quit);
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    const QString stored = s.dir + QStringLiteral("/phone/up/ours.bin");
    ok = ok && QFileInfo(stored).size() == s.size;
    QFile::remove(stored);
    return ok ? seconds : -1;
}

// Seconds for one curl run with these extra arguments, or -1 on failure.
double curl(const Setup &s, const QStringList &extra, const QString &name)
{
    QUrl url = fileUrl(s, name);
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
    args += extra;
    args.append(url.toString());
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("curl"), args);
    const bool ok = process.waitForFinished(600000) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    const double seconds = timer.nsecsElapsed() / 1e9;
    QFile::remove(s.dir + QStringLiteral("/curl-out.bin"));
    QFile::remove(s.dir + QStringLiteral("/phone/up/curl.bin"));
    return ok ? seconds : -1;
}

double best(double a, double b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return std::min(a, b);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // Our downloader keeps its files under the user's data folder: keep them here.
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);

    qint64 mib = 256;
    int rounds = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--size"))
            mib = args.at(i + 1).toLongLong();
        else if (args.at(i) == QLatin1String("--rounds"))
            rounds = args.at(i + 1).toInt();
    }
    if (mib <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: transfer [--size MiB] [--rounds N]\n");
        return 2;
    }
    const qint64 size = mib << 20;

    const phonesim::KeyPair desktop = PhoneSim::makeIdentity(QStringLiteral("desktop"));
    if (!PhoneSim::writeIdentity(desktop, dir.filePath(QStringLiteral("desktop.pem")),
                                 dir.filePath(QStringLiteral("desktop.key"))) ||
        !QDir().mkpath(dir.filePath(QStringLiteral("phone/up"))) ||
        !makeFile(dir.filePath(QStringLiteral("phone/source.bin")), size) ||
        !makeFile(dir.filePath(QStringLiteral("upload.bin")), size)) {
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
    nam.addDevedazCert(QString::fromStdString(desktop.certificatePem),
                       QString::fromStdString(desktop.privateKeyPem));
    nam.addDeviceCert(phone.certificatePem());
    const Setup setup{&phone, &nam, dir.path(), size};

    double ourDown = -1, bareDown = -1, curlDown = -1, ourUp = -1, curlUp = -1;
    for (int round = 0; round < rounds; ++round) {
        ourDown = best(ourDown, oursDownload(setup));
        bareDown = best(bareDown, bareDownload(setup));
        curlDown = best(curlDown, curl(setup, {}, QStringLiteral("source.bin")));
        ourUp = best(ourUp, oursUpload(setup));
        curlUp = best(
            curlUp, curl(setup, {QStringLiteral("-T"), dir.filePath(QStringLiteral("upload.bin"))},
                         QStringLiteral("up/curl.bin")));
    }
    if (ourDown < 0 || curlDown < 0 || ourUp < 0 || curlUp < 0) {
        std::fprintf(stderr, "transfer: a transfer failed\n%s", qPrintable(phone.log()));
        return 1;
    }
    auto rate = [&](double seconds) { return double(mib) / seconds; };
    out << QStringLiteral("file: %1 MiB, best of %2 rounds, TLS with a client certificate\n")
               .arg(mib)
               .arg(rounds);
    out << QStringLiteral("download ours: %1 MiB/s\n").arg(rate(ourDown), 0, 'f', 1);
    out << QStringLiteral("download curl: %1 MiB/s\n").arg(rate(curlDown), 0, 'f', 1);
    out << QStringLiteral("download, the network manager alone (data thrown away): %1 MiB/s\n")
               .arg(rate(bareDown), 0, 'f', 1);
    out << QStringLiteral("upload ours:   %1 MiB/s\n").arg(rate(ourUp), 0, 'f', 1);
    out << QStringLiteral("upload curl:   %1 MiB/s\n").arg(rate(curlUp), 0, 'f', 1);
    const double down = curlDown / ourDown;
    const double up = curlUp / ourUp;
    out << QStringLiteral("download ratio: %1, upload ratio: %2\n")
               .arg(down, 0, 'f', 2)
               .arg(up, 0, 'f', 2);
    out << QStringLiteral("ratio: %1\n").arg(std::min(down, up), 0, 'f', 2);
    return 0;
}
