/*
 * Checks the guard in front of Qt's JSON parser, which refuses documents where one object holds
 * the same key twice. findRepeatedKey() works on the raw bytes and returns the offset of the
 * offending key's opening quote, or -1. parse() must refuse what that search finds, with a warning
 * and a filled ParseError, and otherwise hand back Qt's own document or error. A table drives both
 * functions with the same input; the other cases cover error reports, NUL bytes in keys and
 * documents of a megabyte.
 */
#include "OutsideJson.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

class TestOutsideJson : public QObject
{
    Q_OBJECT
private slots:
    void repeatedKeysAreFound_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("offset"); // -1: no repeated key
        // The inner empty key belongs to another object and does not count. The repeat is the
        // third key, whose quote is byte 11.
        QTest::newRow("nested value repeated") << QByteArray("{\"\":{\"\":4},\"\":4}") << 11;
        QTest::newRow("array value repeated") << QByteArray("{\"a\":[1],\"a\":[1]}") << 9;
        QTest::newRow("deep inside an array")
            << QByteArray("[1,{\"x\":{\"k\":1,\"j\":2,\"k\":3}}]") << 21;
        QTest::newRow("escaped letter") << QByteArray("{\"a\":1,\"\\u0061\":2}") << 7;
        QTest::newRow("escaped quote") << QByteArray("{\"\\\"\":1, \"\\u0022\" : 2}") << 9;
        QTest::newRow("surrogate pair and the character")
            << QByteArray("{\"\\ud83d\\ude00\":1,\"\xf0\x9f\x98\x80\":2}") << 18;
        QTest::newRow("after many keys")
            << QByteArray("{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,"
                          "\"g\":7,\"h\":8,\"i\":9,\"j\":10,\"e\":11}")
            << 62;
        QTest::newRow("blanks around") << QByteArray(" {\n \"a\" : 1 ,\t\"a\":2}") << 14;

        QTest::newRow("distinct keys")
            << QByteArray("{\"a\":1,\"b\":{\"a\":1},\"c\":[{\"a\":1,\"b\":2}]}") << -1;
        QTest::newRow("same keys in sibling objects")
            << QByteArray("[{\"a\":1},{\"a\":1},{\"a\":{\"a\":{\"a\":1}}}]") << -1;
        QTest::newRow("key text inside a value")
            << QByteArray("{\"x\":\"{\\\"a\\\":1,\\\"a\\\":2}\",\"a\":\"a\"}") << -1;
        QTest::newRow("keys differing in case")
            << QByteArray("{\"a\":1,\"A\":2,\"\\u0041b\":3}") << -1;
        // Half a surrogate pair is a key of its own and must not match the whole character that
        // begins with it.
        QTest::newRow("lone surrogate and its neighbour")
            << QByteArray("{\"\\ud83d\":1,\"\\ud83d\\ude00\":2}") << -1;
        QTest::newRow("eleven distinct keys")
            << QByteArray("{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,"
                          "\"f\":6,\"g\":7,\"h\":8,\"i\":9,\"j\":10,"
                          "\"k\":11}")
            << -1;
        // The second key is cut off before its closing quote, so it is no repeat. Finding -1 does
        // not mean that the text is valid JSON.
        QTest::newRow("not JSON") << QByteArray("{\"a\":1,\"a") << -1;
        QTest::newRow("unbalanced") << QByteArray("]{\"a\":1,\"a\":2}") << -1;
    }

    void repeatedKeysAreFound()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, offset);
        QCOMPARE(int(OutsideJson::findRepeatedKey(json)), offset);
        OutsideJson::ParseError error;
        // Has to come before parse(). Qt Test also fails the case if the announced warning does
        // not appear.
        if (offset >= 0)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[OutsideJson::parse\\] "
                                                                  "refused a JSON document: the "
                                                                  "key \".*\" repeats"));
        const QJsonDocument document = OutsideJson::parse(json, &error);
        // Rows with -1 are not checked further, because some of them are not valid JSON and
        // parse() may return a null document for them.
        if (offset >= 0) {
            QVERIFY(document.isNull());
            QVERIFY(error.repeatedKey);
            QCOMPARE(error.text, QString("repeated key"));
            QCOMPARE(int(error.offset), offset);
        }
    }

    void acceptedDocumentsAreQtsOwn()
    {
        const QByteArray json = "{\"b\":[1,2,{\"c\":null}],\"a\":\"\\u00e9\",\"d\":1.5}";
        // Starts with leftovers of an earlier failure, to show that a success clears the text and
        // the flag.
        OutsideJson::ParseError error{"left over", 3, true};
        const QJsonDocument document = OutsideJson::parse(json, &error);
        QCOMPARE(document, QJsonDocument::fromJson(json));
        QCOMPARE(document.object().value("a").toString(), QString("\u00e9"));
        QVERIFY(error.text.isEmpty());
        QVERIFY(!error.repeatedKey);
    }

    void qtsErrorsAreReported()
    {
        OutsideJson::ParseError error;
        QVERIFY(OutsideJson::parse("{\"a\":", &error).isNull());
        QCOMPARE(error.text, QString("unterminated object"));
        // The input is five bytes long, so the error lies at its end.
        QCOMPARE(int(error.offset), 5);
        QVERIFY(!error.repeatedKey);
        QVERIFY(OutsideJson::parse("", &error).isNull());
        QVERIFY(!error.text.isEmpty());
    }

    void keysHoldingNulAreRefused()
    {
        // Qt compares keys without escapes only up to a NUL byte: these two
        // count as one for it, and the first one's value leaked.
        const QByteArray nul("\0", 1);
        const QByteArray twoAsOne = "{\"ab" + nul + "x\":{\"a\":[1]},\"ab" + nul + "y\":1}";
        // A raw NUL is reported at the first key that holds one, at byte 1, without waiting for a
        // second key.
        QCOMPARE(int(OutsideJson::findRepeatedKey(twoAsOne)), 1);
        QTest::ignoreMessage(QtWarningMsg,
                             "[OutsideJson::parse] refused a JSON document: the key \"ab?x\" "
                             "holds a NUL byte (offset 1)");
        OutsideJson::ParseError error;
        QVERIFY(OutsideJson::parse(twoAsOne, &error).isNull());
        // The flag is set for a NUL byte too; only the text tells the two refusals apart.
        QVERIFY(error.repeatedKey);
        QCOMPARE(error.text, QString("NUL byte in a key"));
        QCOMPARE(int(error.offset), 1);
        // Alone, deeper down, too.
        QCOMPARE(int(OutsideJson::findRepeatedKey("[{\"a\":1},{\"" + nul + "\":1}]")), 10);

        // An escaped NUL, and a raw NUL in a value, compare whole.
        const QByteArray escaped = "{\"ab\\u0000x\":{\"a\":[1]},\"ab\\u0000y\":\"c" + nul + "d\"}";
        QCOMPARE(int(OutsideJson::findRepeatedKey(escaped)), -1);
        // Both members survive: the escaped keys differ after the NUL and are compared to their
        // full length.
        QCOMPARE(OutsideJson::parse(escaped).object().size(), 2);
    }

    void aFrameFullOfRepeatsIsRefused()
    {
        // The shape that made a process grow by hundreds of megabytes.
        QByteArray json = "{";
        // Each round adds 8 bytes, which makes 131072 members with the same key.
        while (json.size() < 1024 * 1024)
            json += "\"a\":[1],";
        // A last member without a comma keeps the text well-formed, so the repeats are the only
        // reason to refuse it.
        json += "\"b\":0}";
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("repeats in one object"));
        QVERIFY(OutsideJson::parse(json).isNull());

        // A megabyte of distinct keys goes through whole.
        QByteArray distinct = "{";
        int count = 0;
        while (distinct.size() < 1024 * 1024)
            distinct += "\"k" + QByteArray::number(count++) + "\":[1],";
        distinct += "\"end\":0}";
        QCOMPARE(OutsideJson::findRepeatedKey(distinct), qsizetype(-1));
        // The one extra member is "end".
        QCOMPARE(OutsideJson::parse(distinct).object().size(), count + 1);
    }
};

// The parser needs no window, so an application without a display is enough.
QTEST_GUILESS_MAIN(TestOutsideJson)
#include "tst_outsidejson.moc"
