/*
 * Tests that one running copy of a program takes messages from later copies, using QtLocalPeer
 * directly and the helper program siapp as real processes. Siapp's output is the protocol: the
 * first copy prints "primary" and later each "message: ...", while a later copy prints "running"
 * and then "sent". Tests read these lines in order, so a line left unread would shift all
 * following checks. Every test that starts siapp uses an id of its own, which keeps the sockets
 * and locks apart.
 */
#include "QtLocalPeer.h"
#include "QtLockedFile.h"
#include "StandardPaths.h"

#include <QLocalSocket>
#include <QtTest>

#include <csignal>

namespace {

const QString kTesselId = QStringLiteral("{F92AA197-21A7-4996-844D-B9985FBCA15F}");

QString siapp()
{
    return QCoreApplication::applicationDirPath() + "/siapp";
}

// Returns a null string when no full line arrives within 10 seconds of silence or the process
// ends, so a comparison with the expected line fails instead of hanging. The line break is trimmed
// off.
QString nextLine(QProcess &p)
{
    while (!p.canReadLine()) {
        if (!p.waitForReadyRead(10000))
            return QString();
    }
    return QString::fromUtf8(p.readLine()).trimmed();
}

// Starts a copy and waits for its first line.
QString startAndRead(QProcess &p, const QString &program, const QStringList &args)
{
    p.start(program, args);
    return p.waitForStarted(10000) ? nextLine(p) : QString();
}

// A primary copy keeps running to receive messages, so it has to be killed, then waited for so
// that its lock is gone.
void stop(QProcess &p)
{
    p.kill();
    p.waitForFinished(10000);
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT
private slots:
    void names()
    {
        QtLocalPeer peer(nullptr, kTesselId);
        const QByteArray id = kTesselId.toUtf8();
        // FAAADB is made of the first six letters of the id, with digits and signs left out: F,
        // AA, A, D, B. The checksum over the whole UTF-8 id follows in hexadecimal and tells apart
        // ids that share these letters.
        const QString expected = QStringLiteral("qtsingleapp-FAAADB-") +
                                 QString::number(qChecksum(id.constData(), uint(id.size())), 16);
        QCOMPARE(QtLocalPeer::socketBaseName(kTesselId), expected);
        QCOMPARE(peer.socketName(), StandardPaths::runtimePath() + "/" + expected);
        QVERIFY(QFile::exists(peer.socketName() + "-lockfile"));
    }

    void truncateRefused()
    {
        QtLP_Private::QtLockedFile file(StandardPaths::runtimePath() + "/truncate-test");
        // Each expected warning is registered before the call that logs it.
        QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::open(): Truncate mode not allowed.");
        QVERIFY(!file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        QVERIFY(!file.isOpen());
        QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::lock(): file is not opened");
        // The refused open() left the file closed, so locking it must fail as well.
        QVERIFY(!file.lock(QtLP_Private::QtLockedFile::WriteLock));
    }

    void secondInstanceHandsOverItsMessage()
    {
        const QString id = QStringLiteral("handover-test");
        QProcess first;
        QCOMPARE(startAndRead(first, siapp(), {id}), QStringLiteral("primary"));

        QProcess second;
        // The non-ASCII letters show that the text survives the way through arguments, socket and
        // output unchanged.
        QCOMPARE(startAndRead(second, siapp(), {id, QStringLiteral("open the window, ünïcödé")}),
                 QStringLiteral("running"));
        QCOMPARE(nextLine(second), QStringLiteral("sent"));
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(nextLine(first), QStringLiteral("message: open the window, ünïcödé"));

        // The same program under another id is a program of its own.
        QProcess other;
        QCOMPARE(startAndRead(other, siapp(), {QStringLiteral("another-id")}),
                 QStringLiteral("primary"));
        stop(other);
        stop(first);
    }

    void copyInAnotherFolderIsNotTheSameProgram()
    {
        const QString id = QStringLiteral("copy-test");
        const QString folder = QString::fromLocal8Bit(qgetenv("VANTOR_TEST_HOME")) + "/copy";
        QVERIFY(QDir().mkpath(folder));
        // QFile::copy() does not overwrite, so a copy left by an earlier run has to go first.
        QFile::remove(folder + "/siapp");
        QVERIFY(QFile::copy(siapp(), folder + "/siapp"));

        QProcess first;
        QCOMPARE(startAndRead(first, siapp(), {id}), QStringLiteral("primary"));
        QProcess copy;
        // Same id, same binary, but another path: this copy becomes primary too while the first
        // still runs, so the path counts in the identity.
        QCOMPARE(startAndRead(copy, folder + "/siapp", {id}), QStringLiteral("primary"));
        stop(copy);
        stop(first);
    }

    void crashedFirstInstanceDoesNotBlock()
    {
        const QString id = QStringLiteral("crash-test");
        QProcess first;
        QCOMPARE(startAndRead(first, siapp(), {id}), QStringLiteral("primary"));
        ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        // Waits until the process is really gone, since its lock is released only then.
        QVERIFY(first.waitForFinished(10000));

        // The lock died with it; the socket file it left behind is taken over.
        QProcess next;
        QCOMPARE(startAndRead(next, siapp(), {id}), QStringLiteral("primary"));
        QProcess sender;
        QCOMPARE(startAndRead(sender, siapp(), {id, QStringLiteral("hello again")}),
                 QStringLiteral("running"));
        QCOMPARE(nextLine(sender), QStringLiteral("sent"));
        QCOMPARE(nextLine(next), QStringLiteral("message: hello again"));
        sender.waitForFinished(10000);
        stop(next);
    }

    // Bad senders are dropped without harm to the receiver: one announcing a
    // huge message (refused before any memory is reserved), one leaving in the
    // middle of its message (nothing is delivered).
    void badSendersAreDropped()
    {
        const QString id = QStringLiteral("bad-sender-test");
        QProcess first;
        QCOMPARE(startAndRead(first, siapp(), {id}), QStringLiteral("primary"));

        // A message starts with its length in four bytes, highest first. The first frame announces
        // 0x7fffffff, or 2147483647 bytes, and sends none; the second announces 10 and sends 3.
        // The explicit sizes 4 and 7 are needed because the zero bytes would end a plain C string.
        const QByteArray frames[] = {QByteArray("\x7f\xff\xff\xff", 4),
                                     QByteArray("\x00\x00\x00\x0a"
                                                "abc",
                                                7)};
        for (const QByteArray &frame : frames) {
            QLocalSocket bogus;
            bogus.connectToServer(StandardPaths::runtimePath() + "/" +
                                  QtLocalPeer::socketBaseName(id));
            QVERIFY(bogus.waitForConnected(5000));
            bogus.write(frame);
            QVERIFY(bogus.waitForBytesWritten(5000));
            // The longer frame is the sender that leaves midway, so it disconnects itself. For the
            // bare header the receiver has to close the connection, which is waited for.
            if (frame.size() > 4)
                bogus.disconnectFromServer();
            else
                QVERIFY(bogus.waitForDisconnected(10000));
        }

        QProcess sender;
        QCOMPARE(startAndRead(sender, siapp(), {id, QStringLiteral("fine")}),
                 QStringLiteral("running"));
        QCOMPARE(nextLine(sender), QStringLiteral("sent"));
        // The very next line of the first copy is the good message, so neither bad frame produced
        // output before it.
        QCOMPARE(nextLine(first), QStringLiteral("message: fine"));
        sender.waitForFinished(10000);
        stop(first);
    }
};

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
