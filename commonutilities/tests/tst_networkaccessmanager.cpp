// NetworkAccessManager against the simulated phone over TLS with a client
// certificate. Runs in its own network namespace, so the phone can take its
// real port 2708 for the usage counters.
#include "PexaCounters.h"
#include "qt/PhoneSim.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslKey>
#include <QtTest>

#include <memory>

namespace {

// Waits for the reply to finish; false on time-out.
bool finish(QNetworkReply *reply, int timeoutMs = 10000)
{
    // finished() is emitted once. A spy set up after that would wait in vain until the time-out.
    if (reply->isFinished())
        return true;
    QSignalSpy spy(reply, &QNetworkReply::finished);
    return spy.wait(timeoutMs);
}

} // namespace

// The cases share one manager and one phone, and Qt Test runs them in the order of declaration.
// What a case adds to the certificates stays for the next ones, so some cases end with
// trustPhone() to restore the list, and certificateLists() counts on starting from exactly that
// state.
class TestNetworkAccessManager : public QObject
{
    Q_OBJECT
private:
    phonesim::KeyPair m_desktop;
    QTemporaryDir m_dir;
    PhoneSim m_phone;
    // Declared last and so destroyed first: the manager goes before the phone its connections lead
    // to.
    std::unique_ptr<NetworkAccessManager> m_nam;

    // Without a phone given, the shared one is meant. TolerantMode keeps percent-encoding as
    // written, so "%64evice" goes in as an encoded "d"; the default mode would encode the percent
    // sign itself.
    QUrl phoneUrl(const QString &path, PhoneSim *phone = nullptr) const
    {
        QUrl url = (phone ? phone : &m_phone)->baseUrl();
        url.setPath(path, QUrl::TolerantMode);
        return url;
    }

    // Sends the request through the shared manager and returns the phone's JSON description of
    // what arrived, with the request headers under "headers". A failure gives an empty object, so
    // a caller should first check a value that must be there.
    QJsonObject echo(const QNetworkRequest &request)
    {
        std::unique_ptr<QNetworkReply> reply(m_nam->get(request));
        if (!finish(reply.get()) || reply->error() != QNetworkReply::NoError) {
            qWarning() << "echo failed" << reply->errorString();
            return {};
        }
        return QJsonDocument::fromJson(reply->readAll()).object();
    }

    // The order matters: addDevedazCert() starts the certificate list anew with the desktop's
    // certificate, and addDeviceCert() appends to it. The other way round the phone's certificate
    // would be lost.
    void trustPhone()
    {
        m_nam->addDevedazCert(QString::fromStdString(m_desktop.certificatePem),
                              QString::fromStdString(m_desktop.privateKeyPem));
        m_nam->addDeviceCert(m_phone.certificatePem());
    }

private slots:
    // The identity must be on disk before the phone starts, as the phone takes the desktop's
    // certificate as a file.
    void initTestCase()
    {
        m_desktop = PhoneSim::makeIdentity(QStringLiteral("desktop"));
        QVERIFY(m_desktop.valid());
        const QString desktopFile = m_dir.filePath(QStringLiteral("desktop.pem"));
        QVERIFY(PhoneSim::writeIdentity(m_desktop, desktopFile, m_dir.filePath("desktop.key")));
        // Answers under /slow take 20 seconds, longer than the 10 that finish() waits, so such a
        // request cannot end by itself within a case.
        QVERIFY(m_phone.start(
            {"--desktop-cert", desktopFile, "--fault", "prefix=/slow,delay_ms=20000"}));
        m_nam.reset(new NetworkAccessManager);
        trustPhone();
    }

    // save and load are the cache attributes expected on the request as sent. An invalid QVariant
    // for doNotBuffer means that the attribute must not be set at all.
    void cacheAndBufferAttributes_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("save");
        QTest::addColumn<int>("load");
        QTest::addColumn<QVariant>("doNotBuffer");
        const int preferNetwork = QNetworkRequest::PreferNetwork;
        const QVariant none;
        QTest::newRow("device at the start")
            << "GET"
            << "/tesselcore/device/list" << false << preferNetwork << none;
        // The device path counts only at the start of the path, while the broker paths below count
        // anywhere in it.
        QTest::newRow("device elsewhere")
            << "GET"
            << "/x/tesselcore/device/y" << true << preferNetwork << none;
        QTest::newRow("broker anywhere")
            << "GET"
            << "/x/tesselcore/broker/y" << false << preferNetwork << none;
        QTest::newRow("sbroker anywhere")
            << "GET"
            << "/x/tesselcore/sbroker/y" << false << preferNetwork << none;
        QTest::newRow("files") << "GET"
                               << "/tesselcore/parley/files/a.pdf" << false << preferNetwork
                               << none;
        QTest::newRow("locale") << "GET"
                                << "/tesselcore/tessel/locale/en" << false << preferNetwork << none;
        QTest::newRow("locale region")
            << "GET"
            << "/tesselcore/tessel/locale_region/x" << false << preferNetwork << none;
        // The comparison is case-sensitive, so this path is treated as an ordinary one and may be
        // stored.
        QTest::newRow("case counts") << "GET"
                                     << "/TESSELCORE/device/" << true << preferNetwork << none;
        // %64 is the letter d. The path is decoded to /tesselcore/device/x before it is compared,
        // so an encoded spelling does not get a private answer stored.
        QTest::newRow("decoded first")
            << "GET"
            << "/tesselcore/%64evice/x" << false << preferNetwork << none;
        QTest::newRow("post") << "POST"
                              << "/phonesim/echo" << true << int(QNetworkRequest::AlwaysNetwork)
                              << QVariant(false);
        QTest::newRow("put") << "PUT"
                             << "/phonesim/echo" << true << preferNetwork << none;
    }
    void cacheAndBufferAttributes()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(bool, save);
        QFETCH(int, load);
        QFETCH(QVariant, doNotBuffer);
        const QNetworkRequest request(phoneUrl(path));
        std::unique_ptr<QNetworkReply> reply(method == "GET" ? m_nam->get(request)
                                             : method == "POST"
                                                 ? m_nam->post(request, QByteArray("x"))
                                                 : m_nam->put(request, QByteArray("x")));
        QVERIFY(finish(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        // The manager sets the attributes on its own copy of the request; the local one above
        // stays without them.
        const QNetworkRequest sent = reply->request();
        QCOMPARE(sent.attribute(QNetworkRequest::CacheSaveControlAttribute).toBool(), save);
        QCOMPARE(sent.attribute(QNetworkRequest::CacheLoadControlAttribute).toInt(), load);
        // Compared as QVariant, since toBool() would make an unset attribute and one set to false
        // look alike.
        QCOMPARE(sent.attribute(QNetworkRequest::DoNotBufferUploadDataAttribute), doNotBuffer);
    }

    // Relies on the phone not having been asked for these two paths before, because the hit count
    // is compared with exact numbers.
    void pagesComeFromTheCacheUnlessPrivate()
    {
        // A page may be stored and is then served from the cache; a device page never is.
        for (const QString &path :
             {QStringLiteral("/pages/app.html"), QStringLiteral("/tesselcore/device/info")}) {
            const bool storable = !path.contains("device");
            for (int round = 1; round <= 2; ++round) {
                std::unique_ptr<QNetworkReply> reply(m_nam->get(QNetworkRequest(phoneUrl(path))));
                QVERIFY(finish(reply.get()));
                QCOMPARE(reply->error(), QNetworkReply::NoError);
                const bool fromCache =
                    reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool();
                QCOMPARE(fromCache, storable && round == 2);
                // The header carries the phone's count of requests for the path. A page from the
                // cache repeats the stored 1 in round 2; the device page, fetched again, goes from
                // 1 to 2.
                QCOMPARE(reply->rawHeader("X-Phonesim-Hits").toInt(), storable ? 1 : round);
                QVERIFY(reply->readAll().contains(path.toUtf8()));
            }
        }
    }

    void languageAndRegionHeaders()
    {
        QNetworkRequest request(phoneUrl("/phonesim/echo"));
        request.setRawHeader("Accept-Language", "fr-CA");
        QJsonObject headers = echo(request).value("headers").toObject();
        QCOMPARE(headers.value("Accept-Language").toString(), QString("fr-CA"));
        // An empty object from a failed echo() would pass here too, but the comparison above has
        // already ruled that out.
        QVERIFY(!headers.contains("TesselRegion"));

        m_nam->setLocale(QStringLiteral("de-DE"));
        m_nam->setRegion(QStringLiteral("AT"));
        headers = echo(request).value("headers").toObject();
        // The request still carries fr-CA: a locale set on the manager replaces the request's own
        // header.
        QCOMPARE(headers.value("Accept-Language").toString(), QString("de-DE"));
        QCOMPARE(headers.value("TesselRegion").toString(), QString("AT"));
        // The manager is shared, so both settings are cleared for the cases that follow.
        m_nam->setLocale(QString());
        m_nam->setRegion(QString());
    }

    void trustRestsOnTheCertificateList()
    {
        // A host whose certificate is neither the phone's nor the desktop's.
        PhoneSim stranger;
        QVERIFY(stranger.start());
        std::unique_ptr<QNetworkReply> reply(m_nam->get(QNetworkRequest(phoneUrl("/", &stranger))));
        QVERIFY(finish(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);

        // Once trusted, the same host is reached although its name does not match.
        // (Connections already made keep the certificates they were made with.)
        m_nam->addDeviceCert(stranger.certificatePem());
        m_nam->clearConnectionCache();
        reply.reset(m_nam->get(QNetworkRequest(phoneUrl("/", &stranger))));
        QVERIFY(finish(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
    }

    void phoneRefusesAnotherDesktop()
    {
        const phonesim::KeyPair other = PhoneSim::makeIdentity(QStringLiteral("other desktop"));
        // A manager of its own has no open connection yet, so the phone gets to see the other
        // desktop's certificate. m_nam could reuse one made with the right certificate.
        NetworkAccessManager nam;
        nam.addDevedazCert(QString::fromStdString(other.certificatePem),
                           QString::fromStdString(other.privateKeyPem));
        nam.addDeviceCert(m_phone.certificatePem());
        std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(phoneUrl("/phonesim/echo"))));
        QVERIFY(finish(reply.get()));
        // Which error the client sees is left open; the phone's log tells the reason for the
        // refusal.
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QVERIFY(m_phone.log().contains("not the desktop's"));
        // The certificates live in a configuration shared by the managers, so the local one has
        // replaced the desktop identity for m_nam too.
        trustPhone();
    }

    void certificateLists()
    {
        const QString phone = m_phone.certificatePem();
        m_nam->addDeviceCert(phone);
        m_nam->addDeviceCert(phone);
        QList<QSslCertificate> cas =
            NetworkAccessManager::sharedSslConfiguration().caCertificates();
        // Two entries were there from trustPhone(), and two more were added. Repeated certificates
        // are kept, not merged.
        QCOMPARE(cas.size(), 4); // the desktop, then the phone three times
        QCOMPARE(cas.count(QSslCertificate(phone.toUtf8())), 3);

        // Bad texts publish nothing.
        m_nam->addDeviceCert(QStringLiteral("not a certificate"));
        QCOMPARE(NetworkAccessManager::sharedSslConfiguration().caCertificates().size(), 4);
        // The certificate is good but the key is not. Neither may be taken over, or the list would
        // shrink to one entry and the key would be lost.
        m_nam->addDevedazCert(QString::fromStdString(m_desktop.certificatePem),
                              QStringLiteral("no key"));
        QCOMPARE(NetworkAccessManager::sharedSslConfiguration().caCertificates().size(), 4);
        QVERIFY(!NetworkAccessManager::sharedSslConfiguration().privateKey().isNull());

        trustPhone();
        cas = NetworkAccessManager::sharedSslConfiguration().caCertificates();
        // A valid desktop certificate starts the list anew, so the four entries shrink to the
        // desktop and the phone.
        QCOMPARE(cas.size(), 2);
        QCOMPARE(NetworkAccessManager::sharedSslConfiguration().localCertificate(),
                 QSslCertificate(QByteArray::fromStdString(m_desktop.certificatePem)));
    }

    void cancelAbortsEveryOutstandingReply()
    {
        std::unique_ptr<QNetworkReply> first(m_nam->get(QNetworkRequest(phoneUrl("/slow/1"))));
        std::unique_ptr<QNetworkReply> second(m_nam->get(QNetworkRequest(phoneUrl("/slow/2"))));
        // Lets the event loop run once, so that the requests get under way before they are
        // cancelled.
        QTest::qWait(0);
        emit m_nam->cancel();
        QVERIFY(finish(first.get()));
        QVERIFY(finish(second.get()));
        // This is the error abort() leaves. A reply that cancel() had missed would still be
        // waiting for the phone, and finish() would have timed out.
        QCOMPARE(first->error(), QNetworkReply::OperationCanceledError);
        QCOMPARE(second->error(), QNetworkReply::OperationCanceledError);
    }

    void countsOnlyThePhonesPort()
    {
        PhoneSim phone2708;
        QVERIFY(phone2708.start({"--port", "2708"}));
        m_nam->addDeviceCert(phone2708.certificatePem());
        PexaCounters counters;
        // Takes out and discards what the earlier cases have counted.
        counters.takeCounters();

        QUrl counted = phoneUrl("/tesselcore/device/info", &phone2708);
        counted.setPort(2708);
        std::unique_ptr<QNetworkReply> reply(m_nam->get(QNetworkRequest(counted)));
        QVERIFY(finish(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        reply.reset(m_nam->get(QNetworkRequest(QUrl(counted.toString() + "/skipped"))));
        // Set after get() but before the event loop runs again, so it is in place when the reply
        // finishes and is counted.
        reply->setProperty("NoPexa", true);
        QVERIFY(finish(reply.get()));
        // The shared phone listens on another port, so this request must leave no key.
        reply.reset(m_nam->get(QNetworkRequest(phoneUrl("/other/port"))));
        QVERIFY(finish(reply.get()));

        const QJsonObject store =
            QJsonDocument::fromJson(counters.takeCounters().toUtf8()).object();
        // A key is the groups of counterGroups() joined by hyphens. Of the three requests only the
        // first appears, once as a count and once as a lag.
        QCOMPARE(store.keys(), (QStringList{"OS_Win-GET-tesselcore-device-info",
                                            "OS_Win-GET-tesselcore-device-info-Tessel_Lag"}));
        const QJsonObject buckets = store.value("OS_Win-GET-tesselcore-device-info").toObject();
        QCOMPARE(buckets.value("Un-Accelerated").toInt(), 1);
        QCOMPARE(buckets.value("Not-From-Cache").toInt(), 1);
    }

    void debugDumpHidesCredentials()
    {
        // A message handler is a plain function pointer, so the lambda cannot capture; a static
        // list is reachable without that. It outlives the call and is therefore cleared first.
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &text) { lines.append(text); });
        QUrl url = phoneUrl("/phonesim/echo");
        // Asks the phone to send a Set-Cookie header. %3D is the equals sign inside the value.
        url.setQuery("set-cookie=Authi_P%3Dsecret-token");
        std::unique_ptr<QNetworkReply> reply(m_nam->get(QNetworkRequest(url)));
        const bool finished = finish(reply.get());
        // Drops what was printed during the request, so that only the dump is judged.
        lines.clear();
        m_nam->dbgPrintReply(reply.get());
        // Put back before the first check: a failing QVERIFY returns at once and would leave the
        // handler installed for the later cases.
        qInstallMessageHandler(previous);
        QVERIFY(finished);
        // The reply itself keeps the value; only the dump hides it. This also shows that there was
        // something to hide.
        QCOMPARE(reply->rawHeader("Set-Cookie"), QByteArray("Authi_P=secret-token"));
        const QString all = lines.join('\n');
        QVERIFY2(all.contains("Set-Cookie: <hidden>"), qPrintable(all));
        QVERIFY2(all.contains("Content-Type: application/json"), qPrintable(all));
        QVERIFY2(!all.contains("secret-token"), qPrintable(all));
    }

    void counterGroupsAndNames()
    {
        // The host, the empty segment between the slashes, the encoded question mark and the
        // fragment leave no trace in the groups.
        QCOMPARE(NetworkAccessManager::counterGroups(QNetworkAccessManager::GetOperation,
                                                     QUrl("https://[fd00::1]:2708/a//b%3F#frag")),
                 (QStringList{"OS_Win", "GET", "a", "b"}));
        // The index is the value of Qt's operation enum, from HeadOperation = 1 to CustomOperation
        // = 6. The values on either side, 0 and 7, give an empty name.
        const QStringList names{"", "HEAD", "GET", "PUT", "POST", "DELETE", "CUSTOM", ""};
        for (int op = 0; op < names.size(); ++op)
            QCOMPARE(NetworkAccessManager::operationName(op), names.at(op));
        // Scheme, host and port are cut off for port 2708 only, and the query stays. With 2709 the
        // address comes back whole.
        QCOMPARE(NetworkAccessManager::shortUrl("https://[fd00::5]:2708/tesselcore/x?y=1"),
                 QString("/tesselcore/x?y=1"));
        QCOMPARE(NetworkAccessManager::shortUrl("https://[fd00::5]:2709/a"),
                 QString("https://[fd00::5]:2709/a"));
    }
};

QTEST_GUILESS_MAIN(TestNetworkAccessManager)
#include "tst_networkaccessmanager.moc"
