/*
 * Checks JsonWriter against QJsonDocument::toJson(), which gives the expected bytes for each
 * comparison. Hand-picked rows cover known edge cases, a sweep covers the UTF-16 code units, and
 * seeded random documents cover mixtures of them. Two tests write into a buffer that already holds
 * text, which must stay in front of the new output. The random helpers call each other to build
 * nested values and draw from one generator passed by reference, so adding or removing a draw
 * changes what later iterations test.
 */
#include "JsonWriter.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <iterator>
#include <limits>

// The writer must give Qt's indented text byte for byte: peers read it.
class TestJsonWriter : public QObject
{
    Q_OBJECT
private slots:
    void writesWhatQtWrites_data()
    {
        QTest::addColumn<QJsonDocument>("doc");
        // Mixes characters with a short escape (\n, \t), controls without one (0x01, 0x1f), and
        // the slash and 0x7f, which Qt writes as they are.
        const QString all16(QStringLiteral("\"\\/\b\f\n\r\t\x01\x1f\x7f"));
        QTest::newRow("empty object") << QJsonDocument(QJsonObject());
        QTest::newRow("empty array") << QJsonDocument(QJsonArray());
        QTest::newRow("empty ones inside")
            << QJsonDocument(QJsonObject{{"a", QJsonObject()},
                                         {"b", QJsonArray()},
                                         {"c", QJsonArray{QJsonObject(), QJsonArray()}}});
        QTest::newRow("scalars") << QJsonDocument(QJsonObject{
            {"t", true}, {"f", false}, {"n", QJsonValue()}, {"s", "text"}, {"i", 4}, {"neg", -17}});
        // 9007199254740991 is 2^53 - 1, the end of the range in which a double holds every whole
        // number exactly. 2^53 itself is in the next row.
        QTest::newRow("whole numbers at the edges")
            << QJsonDocument(QJsonArray{0, -0.0, 1e15, -1e15, 9007199254740991.0,
                                        -9007199254740991.0, std::numeric_limits<int>::min()});
        // Left to Qt's writer: the text must still be Qt's.
        QTest::newRow("fractions and large numbers")
            << QJsonDocument(QJsonObject{{"half", 0.5},
                                         {"deep", QJsonArray{QJsonObject{{"x", 1e20}}}},
                                         {"2^53", 9007199254740992.0},
                                         {"tiny", 5e-324},
                                         {"big", std::numeric_limits<double>::max()}});
        QTest::newRow("escapes in keys and values")
            << QJsonDocument(QJsonObject{{all16, all16}, {"", ""}});
        // Covers UTF-8 sequences of two, three and four bytes; the four-byte one is a surrogate
        // pair in the QString. Noncharacters are still valid code points and take three bytes
        // each.
        QTest::newRow("beyond ASCII") << QJsonDocument(
            QJsonObject{{QString::fromUtf8("\xc3\xa9t\xc3\xa9"),
                         QString::fromUtf8("\xe2\x82\xac \xf0\x9f\x98\x80")},
                        {"nonchar", QString(QChar(0xfffe)) + QChar(0xffff) + QChar(0xfdd0)}});
        // In order: a high surrogate alone, a low one alone, a pair the wrong way round, a high
        // one before a valid pair, and a high one before a plain letter.
        QTest::newRow("lone surrogates") << QJsonDocument(QJsonArray{
            QString(QChar(0xd83d)), QString(QChar(0xde00)), QString(QChar(0xde00)) + QChar(0xd83d),
            QString(QChar(0xd83d)) + QChar(0xd83d) + QChar(0xde00),
            QString(QChar(0xd83d)) + QLatin1Char('a')});
        QJsonArray placed;
        // Most of these sit on either side of a limit: 0x1f and 0x20 for controls, 0x7f and 0x80
        // for ASCII, 0x7fff and 0x8000 for the sign of a 16-bit value.
        for (const QChar c :
             {QChar('"'), QChar('\\'), QChar(0x1f), QChar(0x20), QChar(0x7e), QChar(0x7f),
              QChar(0x80), QChar(0x7fff), QChar(0x8000), QChar(0xd83d), QChar(0xffff)}) {
            // Places 0 to 19 of 24 put the character at each offset of a 16-unit block and past
            // its end, with at least four plain letters after it.
            for (int at = 0; at < 20; ++at) {
                QString s(24, QLatin1Char('a'));
                s[at] = c;
                placed.append(s);
            }
        }
        QTest::newRow("special characters at every place in long strings") << QJsonDocument(placed);
        QJsonValue deep = QJsonArray{1, "x"};
        // Each turn wraps the value in an array and an object, so 40 turns put 80 levels around
        // the inner array. The result is an object, as toObject() below needs.
        for (int i = 0; i < 40; ++i)
            deep = QJsonObject{{"k", QJsonArray{deep, i}}, {"l", i}};
        QTest::newRow("deep nesting") << QJsonDocument(deep.toObject());
        QTest::newRow("a long string") << QJsonDocument(QJsonArray{QString(100000, QChar(0x20ac))});
    }
    void writesWhatQtWrites()
    {
        QFETCH(QJsonDocument, doc);
        QCOMPARE(JsonWriter::indented(doc), doc.toJson());
    }

    // Every UTF-16 code unit alone, and every surrogate next to each kind of
    // neighbour.
    void everyCodeUnit()
    {
        QJsonArray strings;
        // The counter is an int because a ushort would wrap from 0xffff to 0 and the loop would
        // not end.
        for (int u = 0; u <= 0xffff; ++u)
            strings.append(QString(QChar(ushort(u))));
        // Starts one unit before the surrogates and ends one after them, so both borders are
        // paired with each neighbour too.
        for (ushort u = 0xd7ff; u <= 0xe000; u += 1) {
            for (ushort next : {ushort(0x41), ushort(0xd800), ushort(0xdbff), ushort(0xdc00),
                                ushort(0xdfff), ushort(0xe000)})
                strings.append(QString(QChar(u)) + QChar(next));
        }
        const QJsonDocument doc(strings);
        QCOMPARE(JsonWriter::indented(doc), doc.toJson());
    }

    // Documents of every shape, from a fixed seed.
    void randomDocuments()
    {
        QRandomGenerator random(20261219);
        for (int i = 0; i < 2000; ++i) {
            const QJsonValue value = randomContainer(random, 0);
            // A QJsonDocument holds only an object or an array at its root, hence a random
            // container and not a random value.
            const QJsonDocument doc =
                value.isObject() ? QJsonDocument(value.toObject()) : QJsonDocument(value.toArray());
            const QByteArray expected = doc.toJson();
            if (JsonWriter::indented(doc) != expected)
                QFAIL(qPrintable(QStringLiteral("document %1 differs:\n").arg(i) +
                                 QString::fromUtf8(expected)));
        }
    }

    // An object written as holding one more member, or another value for
    // one it has, against Qt's writing of a copy given that member.
    void writesAnObjectWithAMemberSet()
    {
        QRandomGenerator random(1912);
        int replaced = 0;
        for (int i = 0; i < 2000; ++i) {
            QJsonObject object;
            // A key drawn twice replaces the earlier member, so the object may end up with fewer
            // members than were drawn.
            for (int members = random.bounded(6); members > 0; --members)
                object.insert(randomString(random), randomValue(random, 1));
            QString key;
            switch (random.bounded(3)) {
            case 0:
                key = QStringLiteral("command");
                break;
            case 1:
                // An empty object has no key to pick, and at() on its empty key list would be out
                // of range; the empty key is used instead.
                key =
                    object.isEmpty() ? QString() : object.keys().at(random.bounded(object.size()));
                break;
            default:
                key = randomString(random);
            }
            // Counted on the object before the member is set; the copy below contains the key in
            // either case.
            replaced += object.contains(key);
            const QJsonValue value = randomValue(random, 3);
            QJsonObject copy = object;
            copy.insert(key, value);
            QByteArray out("7\n");
            // Gets the object without the new member, while the expected text comes from the copy
            // that has it. The member must therefore also land at the place Qt's key order gives
            // it.
            JsonWriter::appendIndented(out, object, key, value);
            if (out != "7\n" + QJsonDocument(copy).toJson())
                QFAIL(
                    qPrintable(QStringLiteral("object %1 with \"%2\" differs:\n").arg(i).arg(key) +
                               QString::fromUtf8(QJsonDocument(copy).toJson())));
        }
        // Picking an existing key succeeds in about 2000 * 1/3 * 5/6 = 556 rounds, since one
        // object in six is empty, so 300 leaves a wide margin.
        QVERIFY(replaced > 300); // both kinds were written
    }

    void appendsToWhatIsThere()
    {
        // One whole number and one fraction, because the rows above treat fractions as a separate
        // path; both must append.
        for (const QJsonDocument &doc :
             {QJsonDocument(QJsonObject{{"a", 1}}), QJsonDocument(QJsonObject{{"a", 1.5}})}) {
            QByteArray out("12\n");
            JsonWriter::appendIndented(out, doc);
            QCOMPARE(out, "12\n" + doc.toJson());
        }
    }

private:
    // Gives 0 to 39 code units, each drawn on its own, so surrogates often end up without a
    // partner.
    static QString randomString(QRandomGenerator &random)
    {
        QString s;
        const int length = random.bounded(40);
        for (int i = 0; i < length; ++i) {
            switch (random.bounded(4)) {
            case 0: // mostly printable ASCII
            case 1:
                s += QChar(ushort(0x20 + random.bounded(0x5f)));
                break;
            case 2: // anything
                s += QChar(ushort(random.bounded(0x10000)));
                break;
            default: { // the quote, the backslash, controls, surrogates
                static const ushort awkward[] = {'"', '\\', 0, 0x1f, '\n', 0xd800, 0xdc00};
                // std::size gives a size_t; the cast selects the int overload of bounded().
                s += QChar(awkward[random.bounded(int(std::size(awkward)))]);
            }
            }
        }
        return s;
    }

    static QJsonValue randomNumber(QRandomGenerator &random)
    {
        switch (random.bounded(4)) {
        case 0:
            return int(random.bounded(2000)) - 1000;
        case 1:
            // A shift of 11 to 63 leaves between 53 and 1 bits, so the number converts to double
            // exactly, and small and large magnitudes both turn up. A zero times -1 gives -0.0.
            return double(qint64(random.generate64() >> random.bounded(11, 64))) *
                   (random.bounded(2) ? 1 : -1);
        case 2:
            return random.generateDouble() * 1000;
        default:
            // The exponents go beyond both ends of double: results can underflow to zero or
            // overflow to infinity, which Qt writes as null.
            return std::ldexp(random.generateDouble(), random.bounded(-1100, 1100));
        }
    }

    static QJsonValue randomValue(QRandomGenerator &random, int depth)
    {
        // Below depth 4, two of seven outcomes are containers. From depth 4 on, only the five
        // scalar outcomes remain, which ends the recursion.
        switch (random.bounded(depth < 4 ? 7 : 5)) {
        case 0:
            return QJsonValue();
        case 1:
            return random.bounded(2) == 1;
        case 2:
            return randomNumber(random);
        case 3:
        case 4:
            return randomString(random);
        default:
            return randomContainer(random, depth + 1);
        }
    }

    // Passes its depth on unchanged; randomValue adds the one for a nested container. A count of 0
    // keeps empty containers in the mix.
    static QJsonValue randomContainer(QRandomGenerator &random, int depth)
    {
        const int count = random.bounded(6);
        if (random.bounded(2)) {
            QJsonArray array;
            for (int i = 0; i < count; ++i)
                array.append(randomValue(random, depth));
            return array;
        }
        QJsonObject object;
        for (int i = 0; i < count; ++i)
            object.insert(randomString(random), randomValue(random, depth));
        return object;
    }
};

// No application object is created; these tests need no event loop.
QTEST_APPLESS_MAIN(TestJsonWriter)
#include "tst_jsonwriter.moc"
