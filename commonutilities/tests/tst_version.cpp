#include "Version.h"

#include <QtTest>

class TestVersion : public QObject
{
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("parts");
        QTest::newRow("four parts") << "10.3.1.2" << QList<int>{10, 3, 1, 2};
        QTest::newRow("three parts") << "10.3.1" << QList<int>{0, 0, 0, 0};
        QTest::newRow("five parts") << "10.3.1.2.5" << QList<int>{0, 0, 0, 0};
        QTest::newRow("empty part") << "10..1.2" << QList<int>{10, 0, 1, 2};
        QTest::newRow("not a number") << "1.x.3.4" << QList<int>{1, 0, 3, 4};
        QTest::newRow("negative") << "-1.0.0.0" << QList<int>{-1, 0, 0, 0};
        QTest::newRow("empty text") << "" << QList<int>{0, 0, 0, 0};
        QTest::newRow("application")
            << Version::applicationVersion().toString() << QList<int>{1, 2, 0, 50};
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, parts);
        const Version v(text);
        // The extra brackets are needed because the preprocessor would take the commas inside the
        // braces as separators of macro arguments.
        QCOMPARE((QList<int>{v.major(), v.minor(), v.build(), v.revision()}), parts);
    }

    void order_data()
    {
        QTest::addColumn<QString>("lower");
        QTest::addColumn<QString>("higher");
        QTest::newRow("revision") << "10.3.1.0"
                                  << "10.3.1.2";
        QTest::newRow("minor beats build") << "10.2.9.9"
                                           << "10.3.0.0";
        // Compared as text "1.10" would come before "1.2"; as numbers 10 is greater than 2.
        QTest::newRow("numeric, not text") << "1.2.0.50"
                                           << "1.10.0.0";
        QTest::newRow("signed") << "-1.0.0.0"
                                << "0.0.0.0";
    }
    void order()
    {
        QFETCH(QString, lower);
        QFETCH(QString, higher);
        QVERIFY(Version(lower) < Version(higher));
        // Checks the other direction too, since an operator that always said true would pass the
        // line above.
        QVERIFY(!(Version(higher) < Version(lower)));
        QVERIFY(Version(lower) != Version(higher));
        QVERIFY(Version(lower) == Version(lower));
    }

    void helpers()
    {
        QVERIFY(Version("127.1.0.0").majorIs127());
        // The digits 1, 2 and 7 are there, but the major number is 12.
        QVERIFY(!Version("12.7.0.0").majorIs127());
        QVERIFY(Version("10.3.5.6").sameMajorMinor(Version("10.3.0.0")));
        QVERIFY(!Version("10.3.5.6").sameMajorMinor(Version("10.4.5.6")));
    }
};

QTEST_APPLESS_MAIN(TestVersion)
#include "tst_version.moc"
