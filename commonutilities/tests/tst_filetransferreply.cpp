// File transfers on the network access manager's transfer thread
// (FileTransferReply), against the simulated phone over TLS with a client
// certificate: which requests take that road, and that on it a reply ends,
// fails and is trusted as on Qt's own.
#include "qt/PhoneSim.h"
#include "widgets/helpers/FileTransferReply.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QtTest>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>

namespace {

// Exercises marked and unmarked requests through a NetworkAccessManager and checks what the
// replies, the simulated phone and its file directory show afterwards. initTestCase() creates the
// desktop identity, starts the phone and gives the shared manager the certificates; init() clears
// the phone's faults before every test function and data row, so a fault set through setFaults()
// does not leak into the next one. A qobject_cast to FileTransferReply tells which road a request
// took, and run() condenses a transfer into an Outcome that can be compared between roads.
// Manager, phone and directory are shared by the tests, so proxy, locale and region are reset in
// the test that sets them.
const QString kFiles = QStringLiteral("/tesselcore/parley/files");

// Runs the event loop until the reply finishes and returns false on timeout. The isFinished()
// check comes first because a spy created after the signal was emitted would wait in vain.
bool finish(QNetworkReply *reply, int timeoutMs = 20000)
{
    if (reply->isFinished())
        return true;
    QSignalSpy spy(reply, &QNetworkReply::finished);
    return spy.wait(timeoutMs);
}

// Makes test data in which lost or shifted blocks show. The bytes step by 7, which alone would
// repeat every 256 bytes, so i / 4096 moves each 4096-byte block on by one: byte 0 is 0, byte 1 is
// 7, and byte 4096 is 1, because 4096 * 7 is a multiple of 256. The whole pattern repeats only
// after 4096 * 256 bytes, which is 1 MiB.
QByteArray pattern(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 4096) & 0xff);
    return data;
}

// Creates the parent directories as needed and replaces an existing file. A short write counts as
// failure, as does a file that cannot be opened.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Returns a marker text for a file that cannot be opened, so that a missing file does not compare
// equal to an empty one. The empty upload in uploadsFromTheFilePosition() depends on this.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The attribute is a request, not a guarantee: choosesTheRoad() lists marked requests that still
// take Qt's own road.
QNetworkRequest marked(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(NetworkAccessManager::FileTransferAttribute, true);
    return request;
}

// The open descriptors by number, with the file each refers to.
std::map<int, std::pair<dev_t, ino_t>> descriptors()
{
    std::map<int, std::pair<dev_t, ino_t>> found;
    // The entries are symbolic links, and those of sockets lead to no existing path, so QDir lists
    // them only with the System filter.
    for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System)) {
        // A descriptor closed since the listing fails fstat() and is left out. Device and inode
        // are kept because a number alone can be reused for another file.
        struct stat info;
        if (::fstat(name.toInt(), &info) == 0)
            found[name.toInt()] = {info.st_dev, info.st_ino};
    }
    return found;
}

} // namespace

class TestFileTransferReply : public QObject
{
    Q_OBJECT
private:
    phonesim::KeyPair m_desktop;
    QTemporaryDir m_dir;
    // Declared after m_dir and before m_nam. Members are destroyed in reverse order, so the
    // manager goes first, then the phone, then the directory the phone serves from.
    PhoneSim m_phone;
    std::unique_ptr<NetworkAccessManager> m_nam;
    // Local directory passed to the phone as its files root. A file big.bin in it is requested as
    // kFiles + "/big.bin", so tests can prepare downloads and inspect uploads directly on disk.
    QString m_phoneFiles;

    // Takes the phone as a parameter because trustRestsOnTheCertificateList() also addresses a
    // second one. The path must start with a slash, as it is simply appended.
    QUrl phoneUrl(const QString &path, const PhoneSim &phone) const
    {
        return QUrl(phone.baseUrl().toString() + path);
    }
    QUrl fileUrl(const QString &name) const { return phoneUrl(kFiles + '/' + name, m_phone); }

    // Gives the manager an identity to present and the certificate to accept. The accepted one is
    // m_phone's whatever desktop is passed, so a manager with a foreign identity still accepts the
    // phone and can only be turned away by it.
    void trust(NetworkAccessManager &nam, const phonesim::KeyPair &desktop)
    {
        nam.addDevedazCert(QString::fromStdString(desktop.certificatePem),
                           QString::fromStdString(desktop.privateKeyPem));
        nam.addDeviceCert(m_phone.certificatePem());
    }

    // Posts the faults to the phone, or deletes them when the text is empty. The request is not
    // marked, so the setup does not depend on the transfer road under test. A failed check returns
    // from this helper only, not from the calling test function.
    void setFaults(const QString &json)
    {
        QNetworkRequest request(phoneUrl("/phonesim/faults", m_phone));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        std::unique_ptr<QNetworkReply> reply(json.isEmpty() ? m_nam->deleteResource(request)
                                                            : m_nam->post(request, json.toUtf8()));
        QVERIFY(finish(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
    }

    // Runs one request to its end and reads its whole body as it arrives.
    struct Outcome
    {
        // TimeoutError if the reply did not end within the time finish() allows.
        QNetworkReply::NetworkError error;
        // The HTTP status, or 0 when the reply carries none, since an invalid QVariant converts to
        // 0.
        int status;
        QByteArray body;
        int finishedSignals;
        bool direct;
    };
    // Sends a PUT with the given body; every other method name is sent as GET, and the body is
    // then ignored. Callers may therefore pass a file in both cases.
    Outcome run(const QString &method, QNetworkRequest request, QIODevice *body = nullptr)
    {
        std::unique_ptr<QNetworkReply> reply(method == "PUT" ? m_nam->put(request, body)
                                                             : m_nam->get(request));
        // Separate from the spy inside finish(), which only waits. This one keeps the count, so a
        // caller can require exactly one signal.
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QByteArray received;
        // Reading as data arrives keeps the unread part small, which matters because a marked
        // reply fails when too much waits unread. The readAll() after finish() collects what is
        // left.
        connect(reply.get(), &QNetworkReply::readyRead, this,
                [&] { received += reply->readAll(); });
        const bool ended = finish(reply.get());
        received += reply->readAll();
        return {ended ? reply->error() : QNetworkReply::TimeoutError,
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), received,
                finished.size(), qobject_cast<FileTransferReply *>(reply.get()) != nullptr};
    }

private slots:
    // The certificate files and the served files are written before the phone starts, because its
    // arguments name them.
    void initTestCase()
    {
        m_desktop = PhoneSim::makeIdentity(QStringLiteral("desktop"));
        QVERIFY(PhoneSim::writeIdentity(m_desktop, m_dir.filePath("desktop.pem"),
                                        m_dir.filePath("desktop.key")));
        m_phoneFiles = m_dir.filePath("phone");
        // 6 << 20 is 6291456 bytes. That is well beyond the cuts at 1000000 bytes and the 512 KiB
        // read buffer, so those tests stop inside the body, yet below the 16 MiB limit for unread
        // data.
        QVERIFY(writeFile(m_phoneFiles + "/big.bin", pattern(6 << 20)));
        QVERIFY(writeFile(m_phoneFiles + "/small.txt", "small"));
        QVERIFY(m_phone.start(
            {"--desktop-cert", m_dir.filePath("desktop.pem"), "--files-root", m_phoneFiles}));
        m_nam.reset(new NetworkAccessManager);
        trust(*m_nam, m_desktop);
    }

    // Also runs before each data row, not only before each test function.
    void init() { setFaults(QString()); }

    // Two rows expect the direct road, a marked GET by address and a marked PUT of a file. Each
    // other row differs from one of these in a single respect, so a failing row points at the
    // condition that was misjudged.
    void choosesTheRoad_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("mark");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("direct");
        QTest::newRow("GET by address") << "GET" << true << QString() << QString() << true;
        QTest::newRow("GET not marked") << "GET" << false << QString() << QString() << false;
        QTest::newRow("GET by name") << "GET" << true << "localhost" << QString() << false;
        QTest::newRow("PUT of a file") << "PUT" << true << QString() << QString() << true;
        QTest::newRow("PUT of a buffer") << "PUT" << true << QString() << "buffer" << false;
        QTest::newRow("POST of a file") << "POST" << true << QString() << QString() << false;
        QTest::newRow("through a proxy") << "GET" << true << QString() << "proxy" << false;
        QTest::newRow("following redirections")
            << "GET" << true << QString() << "redirections" << false;
    }
    // The road is settled by the time get(), put() or post() returns, so the type of the reply is
    // checked without running the event loop. No transfer has to succeed, and the proxy need not
    // exist.
    void choosesTheRoad()
    {
        QFETCH(QString, method);
        QFETCH(bool, mark);
        QFETCH(QString, host);
        QFETCH(QString, setting);
        QFETCH(bool, direct);
        QUrl url = fileUrl(method == "GET" ? "small.txt" : "up/road.txt");
        if (!host.isEmpty())
            url.setHost(host);
        QNetworkRequest request = mark ? marked(url) : QNetworkRequest(url);
        if (setting == "redirections")
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::NoLessSafeRedirectPolicy);
        if (setting == "proxy")
            m_nam->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "192.0.2.1", 3128));
        QFile file(m_dir.filePath("road.txt"));
        QVERIFY(writeFile(file.fileName(), "road"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QBuffer buffer;
        buffer.setData("road");
        buffer.open(QIODevice::ReadOnly);
        // The cast gives both branches a common type, since QBuffer and QFile pointers do not
        // convert to each other.
        QIODevice *body = setting == "buffer" ? static_cast<QIODevice *>(&buffer) : &file;
        // Declared after the file and the buffer, so the reply is destroyed before the device it
        // was given as body.
        std::unique_ptr<QNetworkReply> reply(method == "GET"   ? m_nam->get(request)
                                             : method == "PUT" ? m_nam->put(request, body)
                                                               : m_nam->post(request, body));
        // The manager is shared, so the proxy is taken off right after the request is created and
        // before a check can leave the function.
        m_nam->setProxy(QNetworkProxy());
        QCOMPARE(qobject_cast<FileTransferReply *>(reply.get()) != nullptr, direct);
        reply->abort();
    }

    void sameOutcomeOnBothRoads_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("name");
        // A fragment of JSON that is pasted into the fault object built by the test; empty means
        // the phone behaves normally.
        QTest::addColumn<QString>("fault");
        QTest::newRow("whole file") << "GET"
                                    << "big.bin" << QString();
        QTest::newRow("missing") << "GET"
                                 << "nothing.bin" << QString();
        QTest::newRow("refused with 503") << "GET"
                                          << "big.bin"
                                          << R"("refuse": 503)";
        QTest::newRow("refused with 403") << "GET"
                                          << "big.bin"
                                          << R"("refuse": 403)";
        QTest::newRow("redirected") << "GET"
                                    << "big.bin"
                                    << R"("refuse": 302)";
        QTest::newRow("refused by closing") << "GET"
                                            << "big.bin"
                                            << R"("refuse": "close")";
        QTest::newRow("cut in the middle") << "GET"
                                           << "big.bin"
                                           << R"("cut_after": 1000000)";
        QTest::newRow("cut before the body") << "GET"
                                             << "big.bin"
                                             << R"("cut_after": 0)";
        QTest::newRow("upload") << "PUT"
                                << "up/big.bin" << QString();
        QTest::newRow("upload refused") << "PUT"
                                        << "up/big.bin"
                                        << R"("refuse": 403)";
        QTest::newRow("upload cut") << "PUT"
                                    << "up/big.bin"
                                    << R"("cut_after": 1000000)";
    }
    void sameOutcomeOnBothRoads()
    {
        QFETCH(QString, method);
        QFETCH(QString, name);
        QFETCH(QString, fault);
        // For "cut in the middle" this sends {"faults": [{"path":
        // "/tesselcore/parley/files/big.bin", "cut_after": 1000000}]}. It is set once, before the
        // loop, so both roads meet the same fault.
        if (!fault.isEmpty())
            setFaults(QString(R"({"faults": [{"path": "%1/%2", %3}]})").arg(kFiles, name, fault));
        // Indexed by the road: 0 holds the outcome of Qt's own reply, 1 that of the direct one.
        Outcome outcomes[2];
        for (const bool direct : {false, true}) {
            // Opened anew in each round because an upload reads from the current position, and the
            // second one must start at 0 again.
            QFile file(m_phoneFiles + "/big.bin");
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QNetworkRequest request =
                direct ? marked(fileUrl(name)) : QNetworkRequest(fileUrl(name));
            outcomes[direct] = run(method, request, &file);
            QCOMPARE(outcomes[direct].direct, direct);
            QCOMPARE(outcomes[direct].finishedSignals, 1);
            if (method == "PUT" && outcomes[direct].error == QNetworkReply::NoError)
                QCOMPARE(readFile(m_phoneFiles + '/' + name), pattern(6 << 20));
            // Without this, the second round could find the first round's upload and pass although
            // it stored nothing itself.
            if (method == "PUT")
                QFile::remove(m_phoneFiles + '/' + name);
        }
        // Qt's own reply is the reference here. The table names no expected error codes, so the
        // direct road must report whatever Qt reports for the same fault.
        QCOMPARE(outcomes[1].error, outcomes[0].error);
        QCOMPARE(outcomes[1].status, outcomes[0].status);
        // Limited to complete downloads; a new upload answers 201. Bodies of failed transfers are
        // not compared, as the amount received before a cut may differ.
        if (outcomes[0].error == QNetworkReply::NoError && outcomes[0].status == 200)
            QCOMPARE(outcomes[1].body, pattern(6 << 20));
    }

    void trustRestsOnTheCertificateList()
    {
        // A host whose certificate is neither the phone's nor the desktop's.
        PhoneSim stranger;
        QVERIFY(stranger.start());
        // The mark puts this on the direct road, and the request has to fail in the handshake,
        // before any body is delivered.
        Outcome outcome = run("GET", marked(phoneUrl("/phonesim/echo", stranger)));
        QVERIFY(outcome.direct);
        QCOMPARE(outcome.error, QNetworkReply::SslHandshakeFailedError);
        QVERIFY(outcome.body.isEmpty());

        // Once trusted, it is reached although its certificate names another host.
        m_nam->addDeviceCert(stranger.certificatePem());
        outcome = run("GET", marked(phoneUrl("/phonesim/echo", stranger)));
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        trust(*m_nam, m_desktop);

        // The phone lets in only its own desktop's certificate.
        NetworkAccessManager other;
        // This manager holds the phone's certificate but a different identity, so the failure has
        // to come from the phone's side. Only the presence of an error is checked, not which one.
        trust(other, PhoneSim::makeIdentity(QStringLiteral("other desktop")));
        std::unique_ptr<QNetworkReply> reply(other.get(marked(fileUrl("small.txt"))));
        QVERIFY(qobject_cast<FileTransferReply *>(reply.get()));
        QVERIFY(finish(reply.get()));
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QVERIFY(reply->readAll().isEmpty());
        trust(*m_nam, m_desktop);
    }

    void headersAndCookies()
    {
        m_nam->setLocale(QStringLiteral("de-DE"));
        m_nam->setRegion(QStringLiteral("AT"));
        const QUrl echo = phoneUrl("/phonesim/echo", m_phone);
        // Stored for the same URL the request goes to, so the jar has to supply it as the Cookie
        // header.
        m_nam->cookieJar()->setCookiesFromUrl({QNetworkCookie("page", "p1")}, echo);
        QUrl url = echo;
        // The phone decodes %3D to "=" and answers with the cookie session=s2. It arrives with the
        // response, so the echoed request still carries page=p1 alone.
        url.setQuery("set-cookie=session%3Ds2");
        QNetworkRequest request = marked(url);
        // A line break in a value would start a second header on the wire. The checks below expect
        // the whole header to be dropped: neither X-Note nor X-Injected may reach the phone.
        request.setRawHeader("X-Note", "a\r\nX-Injected: 1");
        const Outcome outcome = run("GET", request);
        m_nam->setLocale(QString());
        m_nam->setRegion(QString());
        QVERIFY(outcome.direct);
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        const QJsonObject headers =
            QJsonDocument::fromJson(outcome.body).object().value("headers").toObject();
        QCOMPARE(headers.value("Accept-Language").toString(), QString("de-DE"));
        QCOMPARE(headers.value("TesselRegion").toString(), QString("AT"));
        QCOMPARE(headers.value("Cookie").toString(), QString("page=p1"));
        QVERIFY(!headers.contains("Expect"));
        QVERIFY(!headers.contains("X-Injected"));
        QVERIFY(!headers.contains("X-Note"));
        QStringList stored;
        for (const QNetworkCookie &cookie : m_nam->cookieJar()->cookiesForUrl(echo))
            stored.append(QString::fromUtf8(cookie.toRawForm(QNetworkCookie::NameAndValueOnly)));
        // Makes the comparison independent of the order in which the jar returns the cookies.
        stored.sort();
        QCOMPARE(stored, (QStringList{"page=p1", "session=s2"}));
    }

    void readBufferHoldsTheBodyBack()
    {
        constexpr qint64 kLimit = 512 * 1024;
        std::unique_ptr<QNetworkReply> reply(m_nam->get(marked(fileUrl("big.bin"))));
        reply->setReadBufferSize(kLimit);
        qint64 mostReceived = 0;
        connect(reply.get(), &QNetworkReply::downloadProgress, this,
                [&](qint64 received, qint64) { mostReceived = qMax(mostReceived, received); });
        // Proves first that the buffer does fill. The pause after it gives a transfer that ignored
        // the limit time to run past it.
        QTRY_VERIFY_WITH_TIMEOUT(reply->bytesAvailable() >= kLimit, 20000);
        // Unread, the body stops at the limit (and one piece of libcurl's).
        QTest::qWait(300);
        QVERIFY(!reply->isFinished());
        // The bound is 524288 + 16384 = 540672 bytes, far below the 6291456 of the file, so a body
        // that was not held back would exceed it clearly.
        QVERIFY2(reply->bytesAvailable() <= kLimit + 16 * 1024,
                 qPrintable(QString::number(reply->bytesAvailable())));
        // Progress must not run ahead of the held-back body either.
        QVERIFY(mostReceived <= kLimit + 16 * 1024);

        QByteArray body;
        connect(reply.get(), &QNetworkReply::readyRead, this, [&] { body += reply->readAll(); });
        // The transfer is paused on a full buffer, so no new readyRead can be counted on. This
        // read makes room and sets it going again; the connected lambda handles the rest.
        body += reply->readAll();
        QVERIFY(finish(reply.get()));
        body += reply->readAll();
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(body, pattern(6 << 20));
    }

    void unreadAnswerHasALimit()
    {
        // Without a read buffer size nothing holds the body back, but no more
        // than 16 MiB of it may wait unread.
        QVERIFY(writeFile(m_phoneFiles + "/large.bin", QByteArray(20 << 20, 'x')));
        std::unique_ptr<QNetworkReply> reply(m_nam->get(marked(fileUrl("large.bin"))));
        QVERIFY(finish(reply.get(), 60000));
        QCOMPARE(reply->error(), QNetworkReply::UnknownContentError);
        QVERIFY(reply->bytesAvailable() <= 16 << 20);
        QFile::remove(m_phoneFiles + "/large.bin");
    }

    void uploadsFromTheFilePosition()
    {
        const QByteArray data = pattern(1000);
        QVERIFY(writeFile(m_dir.filePath("part.bin"), data));
        QFile file(m_dir.filePath("part.bin"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The upload must begin at the current position: of 1000 bytes the phone should store the
        // last 900.
        QVERIFY(file.seek(100));
        QCOMPARE(run("PUT", marked(fileUrl("up/part.bin")), &file).status, 201);
        QCOMPARE(readFile(m_phoneFiles + "/up/part.bin"), data.mid(100));

        // An empty body must still create the file. readFile() would return its marker text if it
        // had not.
        QVERIFY(writeFile(m_dir.filePath("empty.bin"), QByteArray()));
        QFile empty(m_dir.filePath("empty.bin"));
        QVERIFY(empty.open(QIODevice::ReadOnly));
        QCOMPARE(run("PUT", marked(fileUrl("up/empty.bin")), &empty).status, 201);
        QCOMPARE(readFile(m_phoneFiles + "/up/empty.bin"), QByteArray());
    }

    void abortAndCancel()
    {
        // Slow enough to stop halfway, fast enough for the phone to see the end soon.
        setFaults(QString(R"({"faults": [{"path": "%1/big.bin", "rate": 2000000},
                                          {"prefix": "%1/slow/", "rate": 2000000}]})")
                      .arg(kFiles));
        // A download aborted halfway ends at once, as cancelled.
        std::unique_ptr<QNetworkReply> reply(m_nam->get(marked(fileUrl("big.bin"))));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // Waits for the first data, so that abort() meets a transfer that is really running.
        QTRY_VERIFY_WITH_TIMEOUT(reply->bytesAvailable() > 0, 20000);
        reply->abort();
        // Checked with no event loop in between, so abort() has to emit finished itself, and only
        // once.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);

        // The manager's cancel ends an upload; the phone keeps nothing of it.
        QFile file(m_phoneFiles + "/big.bin");
        QVERIFY(file.open(QIODevice::ReadOnly));
        reply.reset(m_nam->put(marked(fileUrl("slow/big.bin")), &file));
        QSignalSpy progress(reply.get(), &QNetworkReply::uploadProgress);
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), 20000);
        // As with abort(), the reply must have finished by the time the emit returns.
        emit m_nam->cancel();
        QVERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        file.close(); // the transfer thread reads a descriptor of its own
        // The phone notices the broken connection in its own time. Only after it has logged it
        // does the absence of the file mean that the partial upload was discarded.
        QTRY_VERIFY_WITH_TIMEOUT(m_phone.log().contains("connection broke"), 20000);
        QVERIFY(!QFile::exists(m_phoneFiles + "/slow/big.bin"));

        // A manager that goes away stops what it still runs; as with Qt's own
        // replies, such a reply never finishes, and it can still be deleted.
        auto nam = std::make_unique<NetworkAccessManager>();
        trust(*nam, m_desktop);
        reply.reset(nam->get(marked(fileUrl("big.bin"))));
        // A reply is a child of its manager and would be deleted along with it, leaving the
        // unique_ptr to delete it a second time.
        reply->setParent(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(reply->bytesAvailable() > 0, 20000);
        nam.reset();
        // Runs the event loop so that a late finished signal from the stopped transfer would be
        // delivered and noticed.
        QTest::qWait(100);
        QVERIFY(!reply->isFinished());
        reply.reset();
    }

    void descriptorsAreCloseOnExec()
    {
        // Taken before the new manager exists, so whatever its transfer opens shows up as a
        // difference.
        const auto before = descriptors();
        NetworkAccessManager nam;
        trust(nam, m_desktop);
        std::unique_ptr<QNetworkReply> reply(nam.get(marked(fileUrl("small.txt"))));
        QVERIFY(finish(reply.get()));
        QCOMPARE(reply->readAll(), QByteArray("small"));
        // The transfer thread, its wake-up sockets and the kept connection are there now.
        int added = 0;
        for (const auto &entry : descriptors()) {
            // A descriptor counts as old only if number and file both match; a number that was
            // closed and reused for something else is checked as new.
            const auto old = before.find(entry.first);
            if (old != before.end() && old->second == entry.second)
                continue;
            ++added;
            // Without the flag, a program started by this process would inherit the descriptor.
            // The failure message shows what it refers to.
            QVERIFY2(
                ::fcntl(entry.first, F_GETFD) & FD_CLOEXEC,
                qPrintable(QFile::symLinkTarget(QString("/proc/self/fd/%1").arg(entry.first))));
        }
        // Keeps the test from passing with nothing to check, for instance if the listing missed
        // the sockets.
        QVERIFY(added >= 3);
    }
};

// Runs the tests with a QCoreApplication, which provides the event loop that the waits need
// without requiring a display.
QTEST_GUILESS_MAIN(TestFileTransferReply)
#include "tst_filetransferreply.moc"
