/*
 * Checks how ViewerArguments turns the first command line argument, percent-encoded JSON, into
 * typed values. Parsed builds a small argv around one argument and parses it while being
 * constructed, so a test that expects a logged error has to register it before creating Parsed.
 * Tests get their input from encoded(), from json() or as raw bytes. isValid() tells whether an
 * argument was given at all; one that can't be read still counts as valid, fills errorString() and
 * leaves the other values at their defaults.
 */
#include "ViewerArguments.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QtTest>

namespace {

// Runs the parser on one first argument, as a viewer gets it.
struct Parsed
{
    // Members are initialised in the order they are declared, and argv points into storage, so
    // storage has to stay first and args last. The non-const data() gives the writable char
    // pointers that argv needs.
    explicit Parsed(const QByteArray &argument)
        : storage{QByteArray("viewer"), argument}, argv{storage[0].data(), storage[1].data(),
                                                        nullptr},
          args(2, argv)
    {
    }
    QByteArray storage[2];
    // Ends with a null pointer, as the argv of main() does. Copying a Parsed would leave these
    // pointers on the buffers of the original.
    char *argv[3];
    ViewerArguments args;
};

// JSON text written with single quotes, which keeps the tables readable.
QByteArray json(const char *text)
{
    // Replaces every single quote, so a table value can't contain an apostrophe.
    return QByteArray(text).replace('\'', '"');
}

QByteArray encoded(const QJsonObject &object)
{
    // Non-ASCII text is encoded as its UTF-8 bytes: "ü" becomes %C3%BC, and the opening brace %7B.
    return QUrl::toPercentEncoding(
        QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

} // namespace

class TestViewerArguments : public QObject
{
    Q_OBJECT
private slots:
    void noArgument()
    {
        // A writable array, because argv takes char pointers and a string literal is const.
        char name[] = "viewer";
        char *argv[] = {name, nullptr};
        ViewerArguments args(1, argv);
        QVERIFY(!args.isValid());
        // Without an argument the base URL is empty, whereas an unreadable argument gives "/".
        QCOMPARE(args.baseUrl(), QString());
        QCOMPARE(args.proxyClientId(), 0);
        QCOMPARE(args.launchedByProxyClientId(), 0);
        QCOMPARE(args.anonymousClient(), QString());
        QVERIFY(!args.clearCache());
        // A missing argument is not reported as an error; isValid() is what tells it apart.
        QVERIFY(args.errorString().isEmpty());
    }

    void fullLaunch()
    {
        // "extra" and "locale" are not read back: they check that further members and non-ASCII
        // text don't disturb the parsing.
        const QJsonObject object{{"args", QJsonObject{{"url", "/tesselcore"}, {"extra", "ü €"}}},
                                 {"host-address", "https://[fd00::1]:2708/"},
                                 {"proxy-client-id", 7},
                                 {"launched-by-proxy-client-id", 1},
                                 {"clear-cache", true},
                                 {"anonymous-client", "12:15"},
                                 {"locale", "de-DE"}};
        Parsed p(encoded(object));
        QVERIFY(p.args.isValid());
        QVERIFY(p.args.errorString().isEmpty());
        // Host address and path are joined with one slash where both bring one, and a closing
        // slash is added if missing: "…:2708/" and "/tesselcore" give "…:2708/tesselcore/".
        QCOMPARE(p.args.baseUrl(), QStringLiteral("https://[fd00::1]:2708/tesselcore/"));
        QCOMPARE(p.args.proxyClientId(), 7);
        QCOMPARE(p.args.launchedByProxyClientId(), 1);
        QVERIFY(p.args.clearCache());
        QCOMPARE(p.args.anonymousClient(), QStringLiteral("12:15"));
    }

    void members_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<int>("proxyId");
        QTest::addColumn<bool>("clearCache");

        // Nothing is put between the two parts if neither has a slash; just the closing one is
        // added.
        QTest::newRow("no slash between host and path")
            << json("{'host-address':'https://[fd00::1]:2708','args':{'url':'tesselcore'}}")
            << "https://[fd00::1]:2708tesselcore/" << 0 << false;
        QTest::newRow("missing args") << json("{'host-address':'https://[fd00::1]:2708/'}")
                                      << "https://[fd00::1]:2708/" << 0 << false;
        QTest::newRow("path ends in slash")
            << json("{'host-address':'https://h/','args':{'url':'/a/'}}") << "https://h/a/" << 0
            << false;
        // With neither host nor path, the closing slash is all that remains of the base URL.
        QTest::newRow("id truncated") << json("{'proxy-client-id':3.9}") << "/" << 3 << false;
        // Gives -3; rounding down would give -4.
        QTest::newRow("negative id truncated toward zero")
            << json("{'proxy-client-id':-3.9}") << "/" << -3 << false;
        // Text is not converted to a number, so the default 0 stands.
        QTest::newRow("id as string") << json("{'proxy-client-id':'5'}") << "/" << 0 << false;
        // 1e20 is far above the largest 32-bit int, 2147483647; the result is the default 0 and
        // not a clipped value.
        QTest::newRow("id beyond int") << json("{'proxy-client-id':1e20}") << "/" << 0 << false;
        QTest::newRow("clear-cache as string")
            << json("{'clear-cache':'true'}") << "/" << 0 << false;
        // A string in place of the "args" object counts as no path, and "h" just gets its closing
        // slash.
        QTest::newRow("args not an object")
            << json("{'host-address':'h','args':'/x'}") << "h/" << 0 << false;
    }
    void members()
    {
        // This local variable hides the json() helper for the rest of the function, which is why
        // the rows call it in members_data().
        QFETCH(QByteArray, json);
        QFETCH(QString, baseUrl);
        QFETCH(int, proxyId);
        QFETCH(bool, clearCache);
        Parsed p(QUrl::toPercentEncoding(QString::fromUtf8(json)));
        QVERIFY(p.args.isValid());
        QVERIFY(p.args.errorString().isEmpty());
        QCOMPARE(p.args.baseUrl(), baseUrl);
        QCOMPARE(p.args.proxyClientId(), proxyId);
        QCOMPARE(p.args.clearCache(), clearCache);
    }

    // Unencoded JSON has nothing to decode and reads the same.
    void plainJson()
    {
        Parsed p(json("{'anonymous-client':'3:4','launched-by-proxy-client-id':2}"));
        QCOMPARE(p.args.anonymousClient(), QStringLiteral("3:4"));
        QCOMPARE(p.args.launchedByProxyClientId(), 2);
    }

    void malformed_data()
    {
        QTest::addColumn<QByteArray>("argument");
        // Decodes to "hello world", which is not JSON.
        QTest::newRow("not json") << QByteArray("hello%20world");
        QTest::newRow("bad escape") << QByteArray("%7B%zz%7D");
        // Decodes to an object that breaks off after the colon of "args".
        QTest::newRow("truncated object") << QByteArray("%7B%22args%22%3A");
        // Decodes to [1,2]: proper JSON, but the top level has to be an object.
        QTest::newRow("array") << QByteArray("%5B1%2C2%5D");
        // An empty argument is still an argument: it is malformed, not missing as in noArgument().
        QTest::newRow("empty") << QByteArray("");
        // 0xff and 0xfe never occur in UTF-8. The zero byte is written as %00 because a raw one
        // would end the C string.
        QTest::newRow("binary") << QByteArray("\xff\xfe%00%01");
    }
    void malformed()
    {
        QFETCH(QByteArray, argument);
        // Registered before Parsed exists, since the constructor logs the message. The ".+" asks
        // for some reason after the colon.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("malformed viewer arguments: .+"));
        Parsed p(argument);
        QVERIFY(p.args.isValid());
        QVERIFY(!p.args.errorString().isEmpty());
        QCOMPARE(p.args.baseUrl(), QStringLiteral("/"));
        QCOMPARE(p.args.proxyClientId(), 0);
        QCOMPARE(p.args.launchedByProxyClientId(), 0);
        QCOMPARE(p.args.anonymousClient(), QString());
        QVERIFY(!p.args.clearCache());
    }
};

QTEST_GUILESS_MAIN(TestViewerArguments)
#include "tst_viewerarguments.moc"
