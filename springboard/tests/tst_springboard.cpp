// Springboard as the browser runs it: frames on its standard input, the reply
// (or nothing) on its standard output, the flag in a segment this test makes as
// Courierd does.

#include "NativeHost.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

QByteArray frame(const QByteArray &payload)
{
    // The length goes out lowest byte first: the 31 bytes of kRequest give the header 1f 00 00 00,
    // and 0x10a bytes give 0a 01 00 00.
    const quint32 n = quint32(payload.size());
    const char header[4] = {char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff),
                            char(n >> 24 & 0xff)};
    return QByteArray(header, 4) + payload;
}

const QByteArray kRequest = "{\"tessel\": \"workspaceUnlocked\"}";

// The workspace flag's segment as Courierd makes it: its key from the key file
// in the runtime folder, mode 0600 unless told otherwise.
class Flag
{
public:
    explicit Flag(const QByteArray &content, int mode = 0600)
    {
        const QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/vantor";
        QVERIFY(QDir().mkpath(folder));
        QFile keyFile(folder + "/QSharedMemory_Tessel_WorkspaceUnlocked");
        QVERIFY(keyFile.open(QIODevice::WriteOnly));
        // ftok needs an existing file, which the open above has created. The key follows from that
        // file and the letter 'Q', so a reader finds this segment only with the same two.
        const key_t key = ::ftok(QFile::encodeName(keyFile.fileName()).constData(), 'Q');
        QVERIFY(key != -1);
        // IPC_EXCL makes creation fail when a segment with this key is left over, so a test cannot
        // run on old contents. The mode counts as given, since umask does not apply to shmget.
        m_id = ::shmget(key, size_t(content.size()), IPC_CREAT | IPC_EXCL | mode);
        QVERIFY2(m_id >= 0, strerror(errno));
        void *data = ::shmat(m_id, nullptr, 0);
        // shmat reports failure as -1, not as a null pointer.
        QVERIFY(data != reinterpret_cast<void *>(-1));
        memcpy(data, content.constData(), size_t(content.size()));
        ::shmdt(data);
    }
    ~Flag()
    {
        // A System V segment outlives both the detaching and the process, so without this removal
        // the next Flag would fail on IPC_EXCL. The id is still -1 when no segment was made.
        if (m_id >= 0)
            ::shmctl(m_id, IPC_RMID, nullptr);
    }

private:
    int m_id = -1;
};

struct Run
{
    bool finished = false;
    int exitCode = -1;
    QByteArray output;
};

// Feeds input to a new Springboard; with keepInputOpen the process must end on
// what it read so far, without waiting for more.
Run runSpringboard(const QByteArray &input, bool keepInputOpen = false)
{
    QProcess process;
    process.start(qEnvironmentVariable("VANTOR_BIN_DIR") + QStringLiteral("/springboard"),
                  QStringList());
    Run run;
    if (!process.waitForStarted(30000))
        return run;
    // Written in two pieces, so that the request arrives in more than one read.
    process.write(input.left(input.size() / 2));
    process.waitForBytesWritten(30000);
    process.write(input.mid(input.size() / 2));
    process.waitForBytesWritten(30000);
    if (!keepInputOpen)
        process.closeWriteChannel();
    // With the channel left open, a host that waits for more input runs into this timeout and
    // comes back with finished false.
    run.finished = process.waitForFinished(60000);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(30000);
    }
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    return run;
}

} // namespace

class TestSpringboard : public QObject
{
    Q_OBJECT

private slots:
    void replyCarriesTheFlag_data()
    {
        QTest::addColumn<QByteArray>("segment");
        QTest::addColumn<QByteArray>("flag");
        QTest::newRow("unlocked") << QByteArray("1\0", 2) << QByteArray("1");
        QTest::newRow("locked") << QByteArray("0\0", 2) << QByteArray("0");
        // The flag must end at the zero byte: were the rest copied too, its quote and brace would
        // end the reply's JSON string early.
        QTest::newRow("bytes after the zero byte")
            << QByteArray("1\0\"}junk", 8) << QByteArray("1");
    }
    void replyCarriesTheFlag()
    {
        QFETCH(QByteArray, segment);
        QFETCH(QByteArray, flag);
        Flag writer(segment);
        const Run run = runSpringboard(frame(kRequest));
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        // Spelled out instead of built with frame(), so that a mistake there cannot cancel out:
        // 0x1a is 26, the length of the JSON text with its one-character flag.
        const QByteArray expected =
            QByteArray("\x1a\0\0\0", 4) + "{\"workspaceUnlocked\": \"" + flag + "\"}";
        QCOMPARE(expected.size(), 30);
        QCOMPARE(run.output, expected);
    }

    // Longer requests are read whole, in any number of pieces; length bytes that
    // a text stream would translate (10, 13, 26) pass unchanged.
    void longRequestsAreReadWhole_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("300 bytes") << 300;
        QTest::newRow("low byte 10") << 0x10a;
        QTest::newRow("low byte 13") << 0x10d;
        QTest::newRow("low byte 26") << 0x11a;
        QTest::newRow("four pieces of 64 KiB and more") << 300000;
        QTest::newRow("exactly 1 MiB, the largest taken") << 1024 * 1024;
    }
    void longRequestsAreReadWhole()
    {
        QFETCH(int, length);
        QByteArray request = "{\"tessel\": \"workspaceUnlocked\", \"pad\": \"";
        // Pads to the exact length: the opening text has 40 bytes and the closing quote and brace
        // 2, so 300 takes 258 x's.
        request += QByteArray(length - request.size() - 2, 'x') + "\"}";
        QCOMPARE(request.size(), length);
        Flag writer(QByteArray("1\0", 2));
        const Run run = runSpringboard(frame(request));
        QVERIFY(run.finished);
        QCOMPARE(run.output, frame("{\"workspaceUnlocked\": \"1\"}"));
    }

    void requestEndsAtItsZeroByte()
    {
        Flag writer(QByteArray("1\0", 2));
        // The header counts 41 bytes, 31 of request and 10 after it, so the tail belongs to the
        // message and yet must not spoil it.
        const Run run = runSpringboard(frame(kRequest + QByteArray("\0}{garbage", 10)));
        QCOMPARE(run.output, frame("{\"workspaceUnlocked\": \"1\"}"));
    }

    // A segment at the key that others may write is not Courierd's: no reply.
    void segmentOthersMayWriteIsRefused()
    {
        // Content and request are those of tests that do get a reply; only the mode differs, so
        // the empty output is due to it.
        Flag writer(QByteArray("1\0", 2), 0666);
        const Run run = runSpringboard(frame(kRequest));
        QVERIFY(run.finished);
        QCOMPARE(run.output, QByteArray());
    }

    void failuresEndWithoutReply_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("withSegment");
        QTest::addColumn<bool>("keepInputOpen");
        QTest::newRow("no segment") << frame(kRequest) << false << false;
        // Input stays open in the rows whose four length bytes are enough to refuse the message: a
        // host that waited for a payload would not finish.
        QTest::newRow("length 0") << QByteArray(4, '\0') << true << true;
        QTest::newRow("not JSON") << frame("workspaceUnlocked") << true << false;
        QTest::newRow("not an object") << frame("[\"workspaceUnlocked\"]") << true << false;
        QTest::newRow("tessel missing")
            << frame("{\"command\": \"workspaceUnlocked\"}") << true << false;
        QTest::newRow("tessel a number") << frame("{\"tessel\": 1}") << true << false;
        QTest::newRow("tessel an object")
            << frame("{\"tessel\": {\"a\": \"workspaceUnlocked\"}}") << true << false;
        QTest::newRow("other case")
            << frame("{\"tessel\": \"WorkspaceUnlocked\"}") << true << false;
        QTest::newRow("other command")
            << frame("{\"tessel\": \"workspaceLocked\"}") << true << false;
        QTest::newRow("length 0xFFFFFFFF") << QByteArray("\xff\xff\xff\xff", 4) << true << true;
        // Lowest byte first, 01 00 10 00 is 0x100001 or 1048577, one more than the largest length
        // taken.
        QTest::newRow("length 1 MiB + 1") << QByteArray("\x01\x00\x10\x00", 4) << true << true;
        QTest::newRow("payload cut short") << frame(kRequest).left(20) << true << false;
        QTest::newRow("length cut short") << QByteArray("\x1f\x00", 2) << true << false;
        QTest::newRow("no input") << QByteArray() << true << false;
    }
    void failuresEndWithoutReply()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, withSegment);
        QFETCH(bool, keepInputOpen);
        std::unique_ptr<Flag> writer;
        // The segment exists in every row but the first, so a missing reply there is due to the
        // input and not to a missing flag.
        if (withSegment)
            writer = std::make_unique<Flag>(QByteArray("1\0", 2));
        const Run run = runSpringboard(input, keepInputOpen);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.output, QByteArray());
    }
};

// Runs the slots under a QCoreApplication, without a display. The moc include is needed because
// Q_OBJECT stands in a .cpp file.
QTEST_GUILESS_MAIN(TestSpringboard)
#include "tst_springboard.moc"
