// The shared settings stores. A second process (this program started with
// "--set"/"--get") writes and reads, so what one process writes the other
// must see at once.
#include "CommonSettings.h"

#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <cstdio>

// The cases share the stores on disk and Qt Test runs them in the order declared, so a value
// written by one is still there for the next. The run has to begin with a config folder that holds
// none of these values.
class TestCommonSettings : public QObject
{
    Q_OBJECT

    static QString other(const QStringList &args)
    {
        // Runs this same executable again; main() sees the leading "--" and acts as the other
        // process. A failed start, a timeout or a non-zero exit code gives a text that no case
        // expects, so the caller's comparison fails and shows it.
        QProcess p;
        p.start(QCoreApplication::applicationFilePath(), args);
        if (!p.waitForFinished(10000) || p.exitCode() != 0)
            return QStringLiteral("<failed>");
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // Hidden files and all subfolders are included, so a stray file shows up however deep it lies
    // or whatever its name begins with.
    static QStringList filesUnderConfig()
    {
        QStringList files;
        QDirIterator it(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                        QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }

private slots:
    // Has to stay the first case: the later ones write the values that are expected to be unset
    // here.
    void defaults()
    {
        QCOMPARE(CommonSettings::localeOverride(), QString());
        QCOMPARE(CommonSettings::viewerCacheVersion(), QString());
        QCOMPARE(CommonSettings::demoMode(), false);
        QCOMPARE(CommonSettings::isRemindersEnabled(), false);
        QCOMPARE(CommonSettings::clearCacheOnStartup(), false);
        QCOMPARE(CommonSettings::untrustedValue("anything"), QString());
        QVERIFY(CommonSettings::untrustedValues().isEmpty());
    }

    void storesLiveUnderConfigHome()
    {
        // main() sets no organization or application name, so the names in these paths have to
        // come from CommonSettings itself.
        const QString root =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QCOMPARE(CommonSettings::applicationStorePath(), root + "/Vantor/Tessel.conf");
        QCOMPARE(CommonSettings::viewerStorePath(), root + "/Vantor/Viewer.conf");
        QCOMPARE(CommonSettings::untrustedStorePath(), root + "/Vantor/Tessel/untrusted.conf");
    }

    void writesSeenByAnotherProcessAtOnce()
    {
        CommonSettings::setViewerCacheVersion("1.0");
        // The new process has only the file to go by, so the value must be on disk by the time the
        // setter returns.
        QCOMPARE(other({"--get", "version"}), QString("1.0"));
        for (int i = 0; i < 5; ++i) {
            // Same size, written back to back: each value must still be seen.
            const QString v = QString("v%1").arg(i);
            QCOMPARE(other({"--set-untrusted", "key", v}), QString("ok"));
            // From the second round on this process has already handled the key. In round 1 the
            // other process replaces "v0x" with "v1"; a remembered copy would still give "v0x"
            // here.
            QCOMPARE(CommonSettings::untrustedValue("key"), v);
            CommonSettings::setUntrustedValue("key", v + "x");
            QCOMPARE(other({"--get-untrusted", "key"}), v + "x");
        }
        CommonSettings::setDemoMode(true);
        CommonSettings::setClearCacheOnStartup(true);
        // One answer carries two flags, demo mode first and then cache clearing, joined by a blank
        // in main().
        QCOMPARE(other({"--get", "demo"}), QString("true true"));
    }

    // Every store is the user's alone, in a folder only the user enters; a
    // store left readable by others is tightened at its next write.
    void storesArePrivate()
    {
        const QString vantor = QFileInfo(CommonSettings::applicationStorePath()).path();
        // The folder may not exist yet when this case is run by itself, and opening a file does
        // not create its folder.
        QVERIFY(QDir().mkpath(vantor));
        QFile loose(CommonSettings::viewerStorePath());
        QVERIFY(loose.open(QIODevice::WriteOnly));
        loose.close();
        // Mode 0644 on the store and, below, 0705 on its folder: both are open to others before
        // the writes that must tighten them.
        QVERIFY(loose.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                     QFile::ReadOther));
        QVERIFY(QFile::setPermissions(vantor, QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadOther |
                                                  QFile::ExeOther));
        // Tightening happens on a write, so these calls together have to reach all three stores
        // before the modes are compared.
        CommonSettings::setViewerMode(CommonSettings::ViewerMode(1));
        CommonSettings::setDemoMode(false);
        CommonSettings::setUntrustedValue("k", "v");
        // Qt also reports the current user's bits; masking them off leaves plain owner, group and
        // other bits to compare with 0600 and 0700.
        const auto mode = [](const QString &path) {
            return QFileInfo(path).permissions() &
                   (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                    QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                    QFile::ExeOther);
        };
        const QFile::Permissions file = QFile::ReadOwner | QFile::WriteOwner;
        const QFile::Permissions folder = file | QFile::ExeOwner;
        // Two of the stores share a folder and the third lies one level deeper, so both folders
        // get checked.
        for (const QString &store :
             {CommonSettings::applicationStorePath(), CommonSettings::viewerStorePath(),
              CommonSettings::untrustedStorePath()}) {
            QCOMPARE(mode(store), file);
            QCOMPARE(mode(QFileInfo(store).path()), folder);
        }
    }

    void viewerModeStoredAsNumber()
    {
        // Has to be announced before the call that logs it; Qt Test fails the case if the message
        // does not come.
        QTest::ignoreMessage(QtDebugMsg, "Setting viewer mode to 2");
        CommonSettings::setViewerMode(CommonSettings::ViewerMode(2));
        // Reads the raw entry instead of asking CommonSettings. A mode stored as a name would turn
        // into 0, and the 1 written by an earlier case would not match either.
        QSettings store(CommonSettings::applicationStorePath(), QSettings::IniFormat);
        QCOMPARE(store.value("viewerMode").toInt(), 2);
    }

    // Keys come from web pages: they name values inside the one store, never files.
    void untrustedKeysNeverBecomePaths()
    {
        // The untrusted store is taken out of both lists because the writes below may create it;
        // any other new file makes the lists differ.
        QStringList before = filesUnderConfig();
        before.removeAll(CommonSettings::untrustedStorePath());
        // Each key is awkward in its own way: steps to a parent folder, an absolute path, the
        // slash QSettings uses to separate groups, a backslash, dots in percent form, no text at
        // all, and letters outside ASCII.
        const QStringList keys{"../../escape",
                               "/etc/passwd",
                               "group/inner",
                               "a\\b",
                               "%2e%2e",
                               "",
                               QString::fromUtf8("\xc3\xa9t\xc3\xa9")};
        for (const QString &k : keys)
            CommonSettings::setUntrustedValue(k, "v:" + k);
        QStringList after = filesUnderConfig();
        after.removeAll(CommonSettings::untrustedStorePath());
        QCOMPARE(after, before);
        for (const QString &k : keys) {
            // The empty key is written to show that it creates no file, but what reading it
            // returns is left open. For the others the value repeats the key, so two keys falling
            // together would be noticed.
            if (!k.isEmpty())
                QCOMPARE(CommonSettings::untrustedValue(k), "v:" + k);
        }
        // The full listing must give keys back as they were passed in, with the slash neither
        // escaped nor cut off as a group.
        const QHash<QString, QString> all = CommonSettings::untrustedValues();
        QCOMPARE(all.value("group/inner"), QString("v:group/inner"));
    }
};

// One binary in two roles. Qt Test's own options start with a single dash, so a normal test run
// does not enter the first branch. There an unknown command, or a set without its value, returns
// 2, which other() reports as a failure.
int main(int argc, char **argv)
{
    // The second process of the cross-process cases.
    if (argc >= 3 && QByteArray(argv[1]).startsWith("--")) {
        QCoreApplication app(argc, argv);
        const QString cmd = argv[1];
        const QString key = argv[2];
        QString out;
        if (cmd == "--get" && key == "version")
            out = CommonSettings::viewerCacheVersion();
        else if (cmd == "--get" && key == "demo")
            out = QString("%1 %2").arg(CommonSettings::demoMode() ? "true" : "false",
                                       CommonSettings::clearCacheOnStartup() ? "true" : "false");
        else if (cmd == "--get-untrusted")
            out = CommonSettings::untrustedValue(key);
        else if (cmd == "--set-untrusted" && argc >= 4)
            CommonSettings::setUntrustedValue(key, argv[3]), out = "ok";
        else
            return 2;
        // No newline is added, because other() returns the output untrimmed and the cases compare
        // it exactly.
        std::fputs(out.toUtf8().constData(), stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestCommonSettings t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_commonsettings.moc"
