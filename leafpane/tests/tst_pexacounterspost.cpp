// The usage-counter upload against the simulated phone's record of it: one
// multipart POST per tick that found counters, to the root of the phone's
// host whatever the base URL's path, ending exactly with the closing boundary.
#include "application/PexaCountersPost.h"
#include "viewers/WebAppsFixture.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

class TestPexaCountersPost : public QObject
{
    Q_OBJECT

    WebAppsFixture m_phone;

    // One timer tick, at once.
    static void tick(PexaCountersPost &post)
    {
        QVERIFY(QMetaObject::invokeMethod(&post, "onTimeout"));
    }

    // The counters an upload carried; empty unless the body is the one form
    // field, Base64 on one line, and ends with the closing boundary.
    static QJsonObject countersOf(const QJsonObject &sent)
    {
        const QByteArray boundary = sent.value("boundary").toString().toUtf8();
        const QByteArray body = sent.value("body").toString().toUtf8();
        const QByteArray head =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"counters\"\r\n\r\n";
        const QByteArray tail = "\r\n--" + boundary + "--";
        if (!body.startsWith(head) || !body.endsWith(tail))
            return {};
        const QByteArray encoded = body.mid(head.size(), body.size() - head.size() - tail.size());
        if (encoded.contains('\n') || encoded.contains('\r'))
            return {};
        return QJsonDocument::fromJson(QByteArray::fromBase64(encoded)).object();
    }

    bool waitForPosts(int count)
    {
        QDeadlineTimer deadline(WebAppsFixture::kPatienceMs);
        while (m_phone.control().counterPosts().size() < count && !deadline.hasExpired())
            QTest::qWait(50);
        return m_phone.control().counterPosts().size() == count;
    }

private slots:
    void initTestCase() { QVERIFY(m_phone.start()); }

    void uploads()
    {
        PexaCountersPost post(m_phone.baseUrl(), m_phone.manager());
        QCOMPARE(post.targetUrl(),
                 QUrl(m_phone.phone().baseUrl().toString() + "/pexa/broker/counters"));
        PexaCounters counters;
        counters.takeCounters();
        counters.incrementCounter({"OS_Win", "GET", "tesselcore", "x"}, "Accelerated");
        counters.incrementCounter({"OS_Win", "GET", "tesselcore", "x"}, "Accelerated");
        tick(post);
        QVERIFY(waitForPosts(1));
        const QJsonObject sent = m_phone.control().counterPosts().at(0).toObject();
        QCOMPARE(sent.value("path").toString(), QStringLiteral("/pexa/broker/counters"));
        QCOMPARE(sent.value("user_agent").toString(), QStringLiteral("OsmicWebClient "));
        const QString boundary = sent.value("boundary").toString();
        QVERIFY2(QRegularExpression("^---------\\d+$").match(boundary).hasMatch(),
                 qPrintable(boundary));
        QCOMPARE(sent.value("content_type").toString(),
                 "multipart/form-data; boundary=" + boundary);
        QCOMPARE(sent.value("content_length").toString().toInt(),
                 sent.value("body").toString().toUtf8().size());
        QCOMPARE(countersOf(sent),
                 (QJsonObject{{"OS_Win-GET-tesselcore-x", QJsonObject{{"Accelerated", 2}}}}));

        // A tick without counters sends nothing, nor do counters flushed away.
        tick(post);
        counters.incrementCounter({"OS_Win", "GET", "dropped"}, "Accelerated");
        QTest::ignoreMessage(QtWarningMsg, "PEXA Counters not empty but dropping them now...");
        post.flushCountersNow();
        tick(post);
        counters.incrementCounter({"OS_Win", "POST", "y"}, "Un-Accelerated");
        tick(post);
        QVERIFY(waitForPosts(2));
        QCOMPARE(countersOf(m_phone.control().counterPosts().at(1).toObject()),
                 (QJsonObject{{"OS_Win-POST-y", QJsonObject{{"Un-Accelerated", 1}}}}));
    }
};

QTEST_GUILESS_MAIN(TestPexaCountersPost)
#include "tst_pexacounterspost.moc"
