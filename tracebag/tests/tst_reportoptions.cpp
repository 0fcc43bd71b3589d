// The command line of the reporter: which words take effect and which are ignored.

#include "ReportOptions.h"

#include <QRegularExpression>
#include <QtTest>

// Feeds word lists to ReportOptions and checks the archive name, report id and error text that
// come out. Each _data slot fills a table, and Qt Test runs the slot of the same name once per
// row. Where a result depends on the clock or on chance, the table holds a marker word or a flag,
// and the slot checks the form of the result instead of a fixed text.
class TestReportOptions : public QObject
{
    Q_OBJECT

private slots:
    // "default" stands for the name made from the local time, "new" for a fresh id.
    void commandLine_data()
    {
        // Names and types must match the QFETCH calls in commandLine(). The rows leave out the
        // program name, which commandLine() puts in front.
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QString>("zipFileName");
        QTest::addColumn<QString>("reportId");
        const QString kDefault = QStringLiteral("default");
        const QString kNew = QStringLiteral("new");
        QTest::newRow("none") << QStringList{} << kDefault << kNew;
        QTest::newRow("logreport") << QStringList{"/logreport", "my.zip"} << "my.zip" << kNew;
        QTest::newRow("logreport last") << QStringList{"/logreport"} << kDefault << kNew;
        QTest::newRow("non-ASCII name")
            << QStringList{"/logreport", "Bericht_Ä_日本.zip"} << "Bericht_Ä_日本.zip" << kNew;
        QTest::newRow("id") << QStringList{"/id", "abc-1"} << kDefault << "abc-1";
        // "-logreport" becomes the id, so x.zip is left as a stray word and the archive keeps its
        // default name.
        QTest::newRow("id takes the next word whatever it is")
            << QStringList{"/id", "-logreport", "x.zip"} << kDefault << "-logreport";
        QTest::newRow("id empty") << QStringList{"/id", ""} << kDefault << kNew;
        // Words are compared whole: the space makes this one unknown word, not an option with its
        // value.
        QTest::newRow("id and value as one word") << QStringList{"/id abc"} << kDefault << kNew;
        QTest::newRow("later overrides")
            << QStringList{"/logreport", "a.zip", "/id", "1", "/logreport", "b.zip", "/id", "2"}
            << "b.zip"
            << "2";
        QTest::newRow("flags without effect")
            << QStringList{"/crashreport", "/bugreport", "/flushqueueonly"} << kDefault << kNew;
        // The values here look like options themselves. If /deviceInfo did not swallow the first
        // /id, that /id would take "/dsversion" as the report id and the row would fail.
        QTest::newRow("value options consume their value")
            << QStringList{"/deviceInfo", "/id", "/dsversion", "/logreport", "/source", "/id"}
            << kDefault << kNew;
        QTest::newRow("version and its number")
            << QStringList{"/version", "1.2.3", "/id", "7"} << kDefault << "7";
        QTest::newRow("case-sensitive")
            << QStringList{"/ID", "x", "/LogReport", "y.zip"} << kDefault << kNew;
        QTest::newRow("log options are ignored words")
            << QStringList{"--log-level", "INFO", "--log-loadcfgfile"} << kDefault << kNew;
    }
    void commandLine()
    {
        QFETCH(QStringList, words);
        QFETCH(QString, zipFileName);
        QFETCH(QString, reportId);
        // The clock is read on both sides of the constructor to bound the time in a default name.
        const QDateTime before = QDateTime::currentDateTime();
        const ReportOptions options(QStringList{"tracebag"} + words);
        const QDateTime after = QDateTime::currentDateTime();

        if (zipFileName == QLatin1String("default")) {
            // Capture 1 is the whole stamp, a four-digit year and five two-digit groups, such as
            // 2026_12_17_09_05_30.
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("^Vantor_Tessel_(\\d{4}(_\\d\\d){5})\\.zip$"))
                    .match(options.zipFileName);
            QVERIFY2(match.hasMatch(), qPrintable(options.zipFileName));
            const QDateTime named =
                QDateTime::fromString(match.captured(1), QStringLiteral("yyyy_MM_dd_HH_mm_ss"));
            // The name holds whole seconds, so the lower bound is cut to its second: a name made
            // at 10:00:00.700 reads 10:00:00 and would otherwise seem older than before.
            QVERIFY(named >= before.addMSecs(-before.time().msec()) && named <= after);
        } else {
            QCOMPARE(options.zipFileName, zipFileName);
        }
        if (reportId == QLatin1String("new")) {
            QVERIFY2(
                QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))
                    .match(options.reportId)
                    .hasMatch(),
                qPrintable(options.reportId));
        } else {
            QCOMPARE(options.reportId, reportId);
        }
    }

    // The id becomes a folder name: only a plain name is taken.
    void idThatIsNoPlainNameIsRefused_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("taken");
        QTest::newRow("name") << "Report_1.a" << true;
        QTest::newRow("dots inside") << "a..b" << true;
        QTest::newRow("non-ASCII") << "Bericht-Ä" << true;
        // This row and the last one sit on either side of the length limit; an x is one byte in
        // UTF-8, so characters and bytes agree.
        QTest::newRow("200 bytes") << QString(200, 'x') << true;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("current") << "." << false;
        QTest::newRow("climbs out") << "../../.ssh" << false;
        QTest::newRow("a path") << "a/b" << false;
        QTest::newRow("absolute") << "/tmp/x" << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("line break") << "a\nb" << false;
        // U+2028 separates lines but is no control character, so a test for control characters
        // alone would let it through.
        QTest::newRow("line separator") << QString("a") + QChar(0x2028) + "b" << false;
        QTest::newRow("201 bytes") << QString(201, 'x') << false;
    }
    void idThatIsNoPlainNameIsRefused()
    {
        QFETCH(QString, id);
        QFETCH(bool, taken);
        const ReportOptions options(QStringList{"tracebag", "/id", id});
        // One comparison serves both outcomes: a taken id comes back unchanged, a refused one must
        // not come back at all.
        QCOMPARE(options.reportId == id, taken);
        QCOMPARE(options.error.isEmpty(), taken);
        if (!taken) {
            QVERIFY(options.error.contains("not a plain name"));
            QVERIFY(
                QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))
                    .match(options.reportId)
                    .hasMatch());
            // The folder is named after the fresh id, so nothing of the refused text reaches the
            // last part of the path.
            QCOMPARE(QFileInfo(options.reportFolder()).fileName(), "Report-" + options.reportId);
        }
    }

    void idsDifferBetweenRuns()
    {
        QVERIFY(ReportOptions(QStringList{"tracebag"}).reportId !=
                ReportOptions(QStringList{"tracebag"}).reportId);
    }

    void argvIsDecodedLikeTheCommandLine()
    {
        // encodeName gives the bytes a file name has on this system, as a shell would pass them.
        // The array must outlive the constructor call, since argv points into it.
        QByteArray name = QFile::encodeName(QStringLiteral("Bericht_Ä.zip"));
        char program[] = "tracebag";
        char option[] = "/logreport";
        char *argv[] = {program, option, name.data(), nullptr};
        QCOMPARE(ReportOptions(3, argv).zipFileName, QStringLiteral("Bericht_Ä.zip"));
    }
};

// Needs no display: the application object made here is a QCoreApplication.
QTEST_GUILESS_MAIN(TestReportOptions)
#include "tst_reportoptions.moc"
