// The workspace flag of two users on one machine, as root: each user's key
// comes from a file in the user's own runtime folder, so two users' keys
// differ with one /tmp between them, and a segment at a user's key that is
// not that user's own is refused, never used.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kUserA = 61041;
constexpr uid_t kUserB = 61042;

// The probe as one user: its ids and its folders.
class AsUser : public QProcess
{
public:
    AsUser(uid_t uid, const QString &home) : m_uid(uid)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_RUNTIME_DIR", home + "/run");
        setProcessEnvironment(env);
    }

protected:
    void setupChildProcess() override
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(m_uid) != 0 || ::setuid(m_uid) != 0)
            ::_exit(126);
    }

private:
    uid_t m_uid;
};

} // namespace

class TestWorkspaceFlag : public QObject
{
    Q_OBJECT

    // Both users' folders in the one /tmp (the test's own folder is root's alone).
    QTemporaryDir m_shared{QStringLiteral("/tmp/vantor-workspace-XXXXXX")};
    QString m_probe;

    QString home(uid_t uid) const { return m_shared.filePath(QString::number(uid)); }
    QString runtime(uid_t uid) const { return home(uid) + "/run/vantor"; }

    // Starts the probe as uid; its first line, or empty when it gave none.
    QString start(AsUser &probe, const QStringList &arguments)
    {
        probe.start(m_probe, arguments);
        if (!probe.waitForStarted(30000))
            return QString();
        while (!probe.canReadLine()) {
            if (!probe.waitForReadyRead(30000))
                return QString();
        }
        return QString::fromUtf8(probe.readLine()).trimmed();
    }
    static void end(AsUser &probe)
    {
        probe.closeWriteChannel();
        if (!probe.waitForFinished(30000))
            probe.kill();
    }
    // The owner of the segment at the key, or -1 when there is none.
    static long ownerOf(const QString &keyLine)
    {
        const key_t key = key_t(keyLine.mid(4).toUInt(nullptr, 16));
        const int id = ::shmget(key, 0, 0);
        struct shmid_ds state;
        return id >= 0 && ::shmctl(id, IPC_STAT, &state) == 0 ? long(state.shm_perm.cuid) : -1;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("needs root: it runs the probe as two users");
        QVERIFY(m_shared.isValid());
        QVERIFY(QFile::setPermissions(m_shared.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ExeOwner | QFile::ExeGroup |
                                                           QFile::ExeOther));
        // Every user can run the probe from there.
        m_probe = m_shared.filePath("workspace_probe");
        QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/workspace_probe", m_probe));
        QVERIFY(::chmod(QFile::encodeName(m_probe).constData(), 0755) == 0);
        for (const uid_t uid : {kUserA, kUserB}) {
            QVERIFY(QDir().mkpath(runtime(uid)));
            for (const QString &folder : {home(uid), home(uid) + "/run", runtime(uid)}) {
                const QByteArray path = QFile::encodeName(folder);
                QVERIFY(::chown(path.constData(), uid, uid) == 0);
                QVERIFY(::chmod(path.constData(), 0700) == 0);
            }
        }
    }

    void twoUsersHaveTwoKeys()
    {
        AsUser a(kUserA, home(kUserA)), b(kUserB, home(kUserB));
        const QString keyA = start(a, {"create", runtime(kUserA)});
        const QString keyB = start(b, {"create", runtime(kUserB)});
        QVERIFY2(keyA.startsWith("key 0x"), qPrintable(keyA));
        QVERIFY2(keyB.startsWith("key 0x"), qPrintable(keyB));
        QVERIFY(keyA != keyB);
        QCOMPARE(ownerOf(keyA), long(kUserA));
        QCOMPARE(ownerOf(keyB), long(kUserB));
        // Each user reads its own flag.
        AsUser readerA(kUserA, home(kUserA));
        QCOMPARE(start(readerA, {"attach", runtime(kUserA)}), QStringLiteral("flag 0"));
        end(readerA);
        end(a);
        end(b);
        QCOMPARE(ownerOf(keyA), -1L);
    }

    // Another user holds a segment at the key: an error, not that segment.
    void aCollisionIsAnError()
    {
        AsUser keyOfA(kUserA, home(kUserA));
        const QString key = start(keyOfA, {"key", runtime(kUserA)});
        end(keyOfA);
        QVERIFY2(key.startsWith("key 0x"), qPrintable(key));
        AsUser squatter(kUserB, home(kUserB));
        QCOMPARE(start(squatter, {"squat", key.mid(6)}), QStringLiteral("squatting"));

        for (const char *mode : {"create", "attach"}) {
            AsUser a(kUserA, home(kUserA));
            const QString answer = start(a, {mode, runtime(kUserA)});
            QVERIFY2(answer.startsWith("error ") && answer.contains("refused"), qPrintable(answer));
            end(a);
            QCOMPARE(a.exitCode(), 1);
        }
        // The segment stays the other user's, untouched.
        QCOMPARE(ownerOf(key), long(kUserB));
        end(squatter);
    }
};

QTEST_GUILESS_MAIN(TestWorkspaceFlag)
#include "tst_workspaceflag.moc"
