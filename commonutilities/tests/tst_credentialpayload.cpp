/*
 * Checks how a CredentialPayload is written to JSON, read back, and carried in a QVariant. Writer
 * and reader have different defaults: a new payload has autoRenew false, while reading an object
 * without that key sets it to true. The writer therefore puts the key in when it is false and
 * leaves it out when true, and the two must change together.
 */
#include "CredentialPayload.h"

#include <QJsonArray>
#include <QtTest>

class TestCredentialPayload : public QObject
{
    Q_OBJECT
private slots:
    void defaultWritesOnlyWhatIsSet()
    {
        const QJsonObject json = CredentialPayload().toJson();
        // The whole object is compared, so cert, viewerState, timeout and clearCache must be
        // missing here, while the empty strings and the empty array must be present.
        QCOMPARE(json, (QJsonObject{{"IP", ""},
                                    {"token", ""},
                                    {"ltoken", ""},
                                    {"version", ""},
                                    {"locale", ""},
                                    {"region", ""},
                                    {"extensions", QJsonArray()},
                                    {"autoRenew", false}}));
    }

    void fullRoundTrip()
    {
        CredentialPayload p;
        p.IP = "fd00::1";
        p.token = "t";
        p.ltoken = "lt";
        p.version = "10.3.1.2";
        p.cert = "-----BEGIN CERTIFICATE-----";
        p.locale = "de_DE";
        p.region = "DE";
        p.viewerState = QJsonObject{{"x", 1}};
        p.timeout = 600;
        p.clearCache = true;
        p.autoRenew = true;
        p.extensions = QStringList{"pdf", "doc"};
        const QJsonObject json = p.toJson();
        QVERIFY(!json.contains("autoRenew"));
        QCOMPARE(json.value("clearCache"), QJsonValue(true));
        // Starts with autoRenew false, so the true that comes back is set by the reader on finding
        // no key.
        CredentialPayload back;
        CredentialPayload::fromJson(json, back);
        QVERIFY(back == p);
    }

    void readerDefaults()
    {
        CredentialPayload p;
        // Filled beforehand to show that reading into a used payload does not clear this field,
        // unlike timeout and autoRenew, which get the reader's defaults.
        p.viewerState = QJsonObject{{"kept", true}};
        CredentialPayload::fromJson(QJsonObject(), p);
        QCOMPARE(p.timeout, 900);
        QCOMPARE(p.autoRenew, true);
        QCOMPARE(p.clearCache, false);
        QCOMPARE(p.viewerState, (QJsonObject{{"kept", true}})); // absent: left as it was
        const QJsonObject written = p.toJson();
        QVERIFY(!written.contains("autoRenew"));
        // A new payload writes no timeout, but one that has been through the reader does, even
        // when the object read was empty.
        QCOMPARE(written.value("timeout").toInt(), 900);
    }

    void readerConversions_data()
    {
        QTest::addColumn<QJsonObject>("in");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QStringList>("extensions");
        QTest::addColumn<QString>("token");
        QTest::newRow("half rounds up")
            << QJsonObject{{"timeout", 899.5}} << 900 << QStringList() << "";
        // Numeric text is not converted: "30" counts as no timeout and the default of 900 applies.
        QTest::newRow("text timeout")
            << QJsonObject{{"timeout", "30"}} << 900 << QStringList() << "";
        // 1e30 is far beyond INT_MAX, and casting such a double to int is undefined in C++, so the
        // limit must be applied before the conversion.
        QTest::newRow("huge timeout clamps")
            << QJsonObject{{"timeout", 1e30}} << INT_MAX << QStringList() << "";
        // Elements that are not strings become text and keep their place, whereas a token that is
        // a number, as in the last row, becomes empty.
        QTest::newRow("mixed extensions") << QJsonObject{{"extensions", QJsonArray{"pdf", 3, true}}}
                                          << 900 << QStringList{"pdf", "3", "true"} << "";
        QTest::newRow("extensions not an array")
            << QJsonObject{{"extensions", "pdf"}} << 900 << QStringList() << "";
        QTest::newRow("token not a string")
            << QJsonObject{{"token", 12}} << 900 << QStringList() << "";
    }
    void readerConversions()
    {
        QFETCH(QJsonObject, in);
        QFETCH(int, timeout);
        QFETCH(QStringList, extensions);
        QFETCH(QString, token);
        CredentialPayload p;
        CredentialPayload::fromJson(in, p);
        QCOMPARE(p.timeout, timeout);
        QCOMPARE(p.extensions, extensions);
        QCOMPARE(p.token, token);
    }

    void travelsInQueuedSignals()
    {
        CredentialPayload p;
        // Asked before fromValue(), which can register the type by itself and so hide a missing
        // registration. Queued connections need the type registered to copy their arguments.
        QVERIFY(QMetaType::type("CredentialPayload") != QMetaType::UnknownType);
        p.token = "x";
        const QVariant v = QVariant::fromValue(p);
        QCOMPARE(v.value<CredentialPayload>().token, QString("x"));
    }
};

QTEST_APPLESS_MAIN(TestCredentialPayload)
#include "tst_credentialpayload.moc"
