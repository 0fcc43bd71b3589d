// Programs started from a Qt program begin with their standard channels only,
// whichever way they are started, and with the umask they are meant to have;
// what the program itself writes is private.
#include "ChildProcess.h"
#include "PrivateFiles.h"
#include "log4qt/LogManager.h"
#include "log4qt/Logger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The helper program is looked up next to the test binary by absolute path, so neither PATH nor
// the working folder passed to a start can change which program runs. It needs the application
// object, which the main macro at the end creates.
QString probe()
{
    return QCoreApplication::applicationDirPath() + "/child_probe";
}

// What one child reported about itself. The umask stays text because the rows compare it digit for
// digit, as "022".
struct Started
{
    QMap<int, QString> fds;
    QString umask;
};

// Parses the report a child wrote. A line "fd 1 /tmp/a b" gives key 1 and value "/tmp/a b": the
// last section runs to the end of the line, so blanks in a path survive. An unreadable file gives
// an empty result, which then fails the caller's comparisons.
Started readProbe(const QString &path)
{
    Started started;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return started;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("fd "))
            started.fds.insert(line.section(' ', 1, 1).toInt(), line.section(' ', 2));
        else if (line.startsWith("umask "))
            started.umask = line.mid(6);
    }
    return started;
}

} // namespace

class TestChildProcess : public QObject
{
    Q_OBJECT

    QTemporaryDir m_work;
    QString m_leftOpen;
    QString m_configuredLog;
    int m_leftOpenFd = -1;

private slots:
    // What a library may leave: a descriptor without close-on-exec, and a log
    // appender a properties file configured.
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        ::umask(022);
        // Comes after the umask is set to 022, the value userUmask() must still report later, and
        // before the log file is made, whose permissions are checked.
        PrivateFiles::restrictNewFiles();
        m_leftOpen = m_work.filePath("left-open");
        m_leftOpenFd = ::open(QFile::encodeName(m_leftOpen).constData(), O_WRONLY | O_CREAT, 0600);
        // Above 2 means it is not a standard channel, which a child may rightly hold.
        QVERIFY(m_leftOpenFd > 2);
        m_configuredLog = m_work.filePath("configured.log");
        QFile properties(m_work.filePath("log4qt.properties"));
        QVERIFY(properties.open(QIODevice::WriteOnly));
        properties.write("log4j.rootLogger=DEBUG, F\n"
                         "log4j.appender.F=org.apache.log4j.FileAppender\n"
                         "log4j.appender.F.File=" +
                         QFile::encodeName(m_configuredLog) +
                         "\n"
                         "log4j.appender.F.layout=org.apache.log4j.TTCCLayout\n");
        properties.close();
        QVERIFY(Log4Qt::LogManager::configureFromFile(properties.fileName()));
        Log4Qt::Logger::rootLogger()->info("children start");
    }
    void cleanupTestCase() { ::close(m_leftOpenFd); }

    // Made under the program's own umask: private.
    void newFilesArePrivate()
    {
        // Qt reports the bits of the current user beside those of the owner, so a file of mode
        // 0600 shows both pairs.
        QCOMPARE(QFileInfo(m_configuredLog).permissions(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        // Two missing levels at once: the folder made on the way to the last one must be closed to
        // others too, and that is the one checked.
        QVERIFY(QDir().mkpath(m_work.filePath("made/below")));
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFileInfo(m_work.filePath("made")).permissions() & others, QFile::Permissions());
        // The number is octal, 18 in decimal. The environment variable carries the same value as
        // octal digits without the leading zero, "22".
        QCOMPARE(int(PrivateFiles::userUmask()), 022);
        // Handed down to the programs below, whatever umask starts them.
        QCOMPARE(qgetenv(PrivateFiles::kUserUmaskVariable), QByteArray("22"));
    }

    // The file kind travels as an int column and is cast back in the test. "022" is the user's
    // umask from before the restriction; "077" takes away all group and other bits.
    void childrenStartWithTheirChannelsOnly_data()
    {
        QTest::addColumn<bool>("detached");
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("umask");
        QTest::newRow("detached, as the user's")
            << true << int(ChildProcess::Files::AsTheUsers) << "022";
        QTest::newRow("detached, private") << true << int(ChildProcess::Files::Private) << "077";
        QTest::newRow("process, as the user's")
            << false << int(ChildProcess::Files::AsTheUsers) << "022";
    }
    void childrenStartWithTheirChannelsOnly()
    {
        QFETCH(bool, detached);
        QFETCH(int, files);
        QFETCH(QString, umask);
        // The row's name is part of the file name, so a report left by an earlier row cannot end
        // the wait below.
        const QString out = m_work.filePath(QString("started-%1").arg(QTest::currentDataTag()));
        const auto kind = ChildProcess::Files(files);
        ChildProcess::Process process(nullptr, kind);
        if (detached) {
            qint64 pid = 0;
            QVERIFY(ChildProcess::startDetached(probe(), {out}, m_work.path(), kind, &pid));
            QVERIFY(pid > 0);
        } else {
            process.start(probe(), {out});
            QVERIFY(process.waitForFinished(30000));
            QCOMPARE(process.exitCode(), 0);
        }
        // A detached child is not waited for and hands back no exit code; its report appearing is
        // the sign that it ran.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 30000);
        const Started started = readProbe(out);
        QCOMPARE(started.umask, umask);
        // QMap returns its keys sorted, so this is an exact match: a closed standard channel fails
        // it just as an extra descriptor does.
        QCOMPARE(started.fds.keys(), (QList<int>{0, 1, 2}));
        // The numbers alone would not show a leaked file that had ended up as 0, 1 or 2, so the
        // targets are checked as well.
        QVERIFY(!started.fds.values().contains(m_leftOpen));
        QVERIFY(!started.fds.values().contains(m_configuredLog));
    }

    void missingProgramIsAFailedStart()
    {
        // Three different causes must all reach the caller as false: an absolute path that does
        // not exist, a bare name to be searched for, and a good program with a missing working
        // folder.
        QVERIFY(!ChildProcess::startDetached(m_work.filePath("no-such-program"), {}, QString()));
        QVERIFY(!ChildProcess::startDetached("no-such-program-on-the-path", {}, QString()));
        QVERIFY(!ChildProcess::startDetached(probe(), {}, m_work.filePath("no-such-folder")));
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)
#include "tst_childprocess.moc"
